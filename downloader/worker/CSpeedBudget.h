#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace downloader
{

// A token bucket of bytes that the connections of a download (or of a whole
// run) draw from. A read takes what the bucket allows before it is made and
// settles afterwards, giving back what it did not receive; a connection that
// takes little leaves the rest to the others. Times are given, never read
// from a clock, so that callers and tests decide them.
//
// The bucket holds at most kBurst of the limit, counting the bytes taken and
// not yet settled, so that no window of T seconds after the first admits more
// than kBurst + T seconds of the limit.
//
// Thread-safe. m_lock is a leaf: nothing is called under it.
class CSpeedBudget
{
public:
    using Clock = std::chrono::steady_clock;

    // What the bucket holds at most, as time at the limit.
    static constexpr Clock::duration kBurst = std::chrono::milliseconds(50);
    // Its least size in bytes, so that a tiny limit still reads whole packets.
    static constexpr int64_t kMinimumBurstBytes = 1024;

    // limit: KB/s (1024 bytes); 0 or less for none. A new limit begins full.
    void SetLimit(double limit, Clock::time_point now);
    double GetLimit() const { return m_limit.load(std::memory_order_relaxed); }
    bool IsLimited() const { return GetLimit() > 0; }

    // Up to want bytes the caller may read now, counted as taken until
    // Settle. 0 when the bucket holds less than a read worth making (half of
    // the most one take gets); WaitTime then says how long until it does.
    // Without a limit: want.
    int64_t Take(int64_t want, Clock::time_point now);
    // Closes (part of) a take: spent bytes were read, unused ones return to
    // the bucket.
    void Settle(int64_t spent, int64_t unused);
    // How long until Take(want) gets something, assuming nobody else takes;
    // at least a microsecond with a limit, zero without one.
    Clock::duration WaitTime(int64_t want, Clock::time_point now);

    // For tests: bytes in the bucket and taken but unsettled at now.
    int64_t Available(Clock::time_point now);
    int64_t Outstanding() const;

private:
    void RefillLocked(Clock::time_point now);
    // The most one take gets, and the least worth waking up for.
    int64_t MaxTakeLocked() const { return m_capacity / 2 > 0 ? m_capacity / 2 : 1; }
    int64_t ThresholdLocked(int64_t want) const;

    std::atomic<double> m_limit{0}; // written under m_lock
    mutable std::mutex m_lock;
    double m_bytesPerSecond = 0; // guarded by m_lock
    int64_t m_capacity = 0;      // guarded by m_lock
    double m_tokens = 0;         // guarded by m_lock
    int64_t m_outstanding = 0;   // guarded by m_lock
    Clock::time_point m_last{};  // guarded by m_lock; time of the last refill
};

} // namespace downloader
