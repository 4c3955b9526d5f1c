#pragma once

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>

#include <cstdint>

namespace pelorin
{

// Counts the package downloads that have ended. Any thread.
class CDownloadState
{
public:
    CDownloadState();
    virtual ~CDownloadState() = default;
    CDownloadState(const CDownloadState&) = delete;
    CDownloadState& operator=(const CDownloadState&) = delete;

    // Wakes WaitForProgress and WaitStep with 2.
    virtual void Cancel();
    // Expects count downloads; none done yet.
    virtual void Reset(int32_t count);
    virtual void TaskDone();
    virtual bool IsAllDone() const;
    // Waits for the next TaskDone or Cancel: 2 cancelled, 1 downloads still
    // outstanding, 0 all done.
    virtual int32_t WaitForProgress();
    // Waits at most timeoutMs for Cancel: 2 cancelled, else 3. Counts the
    // consecutive time-outs.
    virtual int32_t WaitStep(int32_t timeoutMs);
    virtual int32_t GetTimeoutCount() const;
    virtual void ResetTimeoutCount();

private:
    // All guarded by m_lock.
    int32_t m_expected = 0;
    int32_t m_done = 0;
    Poco::Event m_progress; // auto-reset
    Poco::Event m_cancel;   // auto-reset
    mutable Poco::Mutex m_lock;
    Poco::Condition m_condition;
    bool m_cancelled = false;
    int32_t m_timeouts = 0;
};

} // namespace pelorin
