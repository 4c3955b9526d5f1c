#pragma once

#include "platform/IAsyncWriteQueue.h"

#include <vector>

namespace platform
{

// The fallback when io_uring cannot be set up: each Submit writes at once with
// pwritev on the calling thread; the completion is delivered by the next Reap.
class CPositionedWriteQueue : public IAsyncWriteQueue
{
public:
    int32_t Submit(int fd, const iovec* parts, uint32_t count, int64_t offset, uint64_t tag) override;
    void Commit() override {}
    void Reap(CompletionHandler handler, void* context) override;
    void WaitAndReap(CompletionHandler handler, void* context) override { Reap(handler, context); }
    void CancelAll(int) override {}
    int GetNotifyFd() const override { return -1; }
    void ClearNotify() override {}

private:
    struct Completion
    {
        uint64_t tag;
        int32_t written;
        int32_t error;
    };
    std::vector<Completion> m_ready;
};

} // namespace platform
