#pragma once

#include "common/CResult.h"
#include "downloader/worker/CInfo.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace downloader
{

class CDownloader;

// What one started worker reports: its copy of the description (whose
// listener receives the events), its byte count and its error record.
// The Fire operations are called on the worker's thread; none of them throws:
// a listener's exception is caught and logged.
class CProgress
{
public:
    explicit CProgress(const CInfo& description);
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;
    virtual ~CProgress() = default;

    const CInfo& GetInfo() const { return m_info; }

    // Bytes of the worker's part already in the file. Written by the worker's
    // thread, read by the task's.
    void SetDownloaded(int64_t bytes) { m_downloaded.store(bytes, std::memory_order_relaxed); }
    void AddDownloaded(int64_t bytes) { m_downloaded.fetch_add(bytes, std::memory_order_relaxed); }
    int64_t GetDownloaded() const { return m_downloaded.load(std::memory_order_relaxed); }

    // The worker's record of its last failure; worker thread only. Error and
    // forbidden events hand the listener a copy taken at the event: the
    // worker assigns this one again while listeners on other threads still
    // read what they were given.
    std::shared_ptr<common::CResult> GetResult() const { return m_result; }

    void FireCompleteEvent(CDownloader* worker);
    void FireErrorEvent(CDownloader* worker, int32_t code);
    void FireStateChangeEvent(CDownloader* worker, int32_t state);
    void FireForbiddenEvent(CDownloader* worker);
    void FireSpeedEvent(CDownloader* worker);

private:
    CInfo m_info;
    std::atomic<int64_t> m_downloaded{0};
    std::shared_ptr<common::CResult> m_result;
};

} // namespace downloader
