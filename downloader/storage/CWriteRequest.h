#pragma once

#include "common/TPool.h"
#include "common/TPoolable.h"

#include <cstdint>
#include <memory>

namespace downloader
{

class CFileSegmentInfo;
class CWriteRequest;

using WriteRequestPtr = common::TPooledPtr<CWriteRequest>;

// One block of received data on its way to the file writer. Pooled: a
// returned request keeps its buffer and its fields, so whoever acquires one
// sets offset, size, discard and target.
class CWriteRequest : public common::TPoolable<CWriteRequest>
{
public:
    static constexpr int32_t kBufferSize = 8192;

    // The process-wide pool, 1024 requests created on first use.
    static common::TPool<CWriteRequest>& Pool() { return common::TPool<CWriteRequest>::Instance(); }
    // Throws std::runtime_error("Out of resource") when the pool is exhausted.
    static WriteRequestPtr Acquire() { return Pool().Acquire(); }

    // Provided, not defaulted: the pool's new T() would otherwise zero the
    // buffer of every request it creates, which only received bytes fill.
    CWriteRequest() {}
    ~CWriteRequest() override = default;

    // File offset of buffer[0], bytes.
    virtual void SetOffset(int64_t offset) { m_offset = offset; }
    virtual int64_t GetOffset() const { return m_offset; }
    // Valid bytes in buffer; clamped to [0, kBufferSize].
    virtual void SetSize(int32_t size) { m_size = size < 0 ? 0 : (size > kBufferSize ? kBufferSize : size); }
    virtual int32_t GetSize() const { return m_size; }
    // Not used by the engine; carried for whoever sets it.
    virtual void SetExtra(std::shared_ptr<void> extra) { m_extra = std::move(extra); }
    virtual std::shared_ptr<void> GetExtra() const { return m_extra; }
    // Non-zero: the writer refuses the request.
    virtual void SetDiscard(int32_t discard) { m_discard = discard; }
    virtual int32_t GetDiscard() const { return m_discard; }
    // Not used by the engine.
    virtual void SetTag(int32_t tag) { m_tag = tag; }
    virtual int32_t GetTag() const { return m_tag; }
    // The segment advanced when this request's write completes.
    virtual void SetTarget(std::shared_ptr<CFileSegmentInfo> target) { m_target = std::move(target); }
    virtual std::shared_ptr<CFileSegmentInfo> GetTarget() const { return m_target; }

private:
    // Before the buffer, next to the pool's count: a request's bookkeeping
    // then sits in its first cache lines, one miss where the buffer's far end
    // would cost another for every block.
    int64_t m_offset = 0;
    int32_t m_size = kBufferSize;
    int32_t m_discard = 0;
    int32_t m_tag = 0;
    std::shared_ptr<void> m_extra;
    std::shared_ptr<CFileSegmentInfo> m_target;

public:
    char buffer[kBufferSize];
};

} // namespace downloader
