#pragma once

#include "common/CResult.h"
#include "downloader/task/IDownloadTaskListener.h"

#include <Poco/Event.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace cli
{

// Collects one task's outcome. The task calls it on the workers' threads
// under its lock; it only records and wakes the waiting thread.
class CTaskOutcome : public downloader::IDownloadTaskListener
{
public:
    void OnTaskComplete(int64_t) override;
    void OnTaskError(int64_t, std::shared_ptr<common::CResult> result) override;
    void OnTaskStateChange(int64_t, int32_t state) override;
    void OnPartComplete(int64_t, int32_t) override {}
    void OnPartError(int64_t, int32_t, std::shared_ptr<common::CResult> result) override;
    void OnPartStateChange(int64_t, int32_t, int32_t) override {}

    // true when the task ended within timeoutMs.
    bool Wait(long timeoutMs) { return m_ended.tryWait(timeoutMs); }
    bool Completed() const;
    // Why the download failed: the task's error, else the last part's.
    std::shared_ptr<common::CResult> Error() const;
    // The last part error other than the retry limit: what the attempts
    // before it ran into. Null when there was none.
    std::shared_ptr<common::CResult> Cause() const;

private:
    Poco::Event m_ended{Poco::Event::EVENT_MANUALRESET};
    mutable std::mutex m_lock;
    bool m_completed = false;                      // guarded by m_lock
    std::shared_ptr<common::CResult> m_taskError; // guarded by m_lock
    std::shared_ptr<common::CResult> m_partError; // guarded by m_lock
    std::shared_ptr<common::CResult> m_cause;     // guarded by m_lock
};

} // namespace cli
