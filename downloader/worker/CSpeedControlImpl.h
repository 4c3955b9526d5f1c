#pragma once

#include "downloader/worker/ISpeedControl.h"

#include <Poco/Event.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace downloader
{

// A worker's end of the speed limit: turns its share into the size of the
// next read and an occasional pause. The limit and the flag are written by
// the task's thread; everything else is used by the worker's thread only.
// docs/speed-control.md has the whole picture.
class CSpeedControlImpl : public ISpeedControl
{
public:
    static constexpr int64_t kDefaultMaxReadSize = 8192;

    CSpeedControlImpl() = default;
    CSpeedControlImpl(const CSpeedControlImpl&) = delete;
    CSpeedControlImpl& operator=(const CSpeedControlImpl&) = delete;

    void SetSpeedLimit(double limit) override { m_speedLimit.store(limit, std::memory_order_relaxed); }
    void EnableSpeedLimit(bool enabled) override { m_enabled.store(enabled, std::memory_order_relaxed); }
    bool IsSpeedLimitEnabled() const override { return m_enabled.load(std::memory_order_relaxed); }

    virtual double GetSpeedLimit() const { return m_speedLimit.load(std::memory_order_relaxed); }
    // Pending pause in milliseconds, 0 for none.
    virtual int32_t GetSleepTime() const { return m_sleepTime; }
    virtual void SetMaxReadSize(int64_t size) { m_maxReadSize = size; }
    virtual int64_t GetMaxReadSize() const { return m_maxReadSize; }
    // Also the read size a transfer starts with.
    virtual void SetMinReadSize(int64_t size) { m_minReadSize = size; }
    virtual int64_t GetMinReadSize() const { return m_minReadSize; }
    virtual void SetSleepTime(int32_t milliseconds) { m_sleepTime = milliseconds; }

    // The next read size, given the current one (bytes) and the speed
    // measured over the last second (KB/s). Schedules a pause for the
    // fraction of a second by which the reads were too fast.
    virtual int64_t ComputeReadSize(int64_t current, double measured);
    // Serves a pending pause. true when the wake-up ended it early.
    virtual bool Throttle();

    // Ends the current and every later pause at once; never reset.
    void WakeUp() { m_wakeUp.set(); }

protected:
    // Whether the limit applies to this worker's reads now. Unlike
    // IsSpeedLimitEnabled, which a worker may answer with what the controller
    // set, this is the flag in force.
    bool IsLimitInForce() const { return m_enabled.load(std::memory_order_relaxed); }
    // The bytes a second of the limit in force allows; 0 without a limit.
    int64_t SecondBudget() const
    {
        const double limit = GetSpeedLimit();
        return IsLimitInForce() && limit > 0 ? std::max<int64_t>(1, static_cast<int64_t>(limit * 1024.0)) : 0;
    }

private:
    std::atomic<double> m_speedLimit{0};
    std::atomic<bool> m_enabled{false};
    int64_t m_maxReadSize = kDefaultMaxReadSize;
    int64_t m_minReadSize = 1;
    double m_carry = 0;          // overshoot of the last computation, in KB/s
    double m_referenceSpeed = 0; // measured speed at the last computation with read size 1
    int32_t m_sleepTime = 0;
    Poco::Event m_wakeUp{Poco::Event::EVENT_MANUALRESET};
};

} // namespace downloader
