#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace downloader
{

// A token bucket of bytes that the connections of a download (or of a whole
// run) draw from. A read reserves its bytes before it is made and may be
// made once the bucket has covered them; reservations are covered in the
// order they were made, so connections that all want more than the limit
// get even shares. Afterwards the read settles, giving back what it did not
// receive; a connection that takes little leaves the rest to the others.
// Times are given, never read from a clock, so that callers and tests decide
// them.
//
// The bucket holds at most kBurst of the limit, so no window of T seconds
// after the first covers more than kBurst + T seconds of the limit.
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

    // Reserves up to want bytes, at most half the bucket; readyAt is when
    // the bucket has covered them (now, when it holds them already).
    // Without a limit: want, ready now.
    int64_t Reserve(int64_t want, Clock::time_point now, Clock::time_point& readyAt);
    // Reserved bytes that were not read return to the bucket.
    void GiveBack(int64_t unused);

    // Bytes the bucket holds at now; negative while reservations wait.
    int64_t Available(Clock::time_point now);

private:
    void RefillLocked(Clock::time_point now);

    std::atomic<double> m_limit{0}; // written under m_lock
    mutable std::mutex m_lock;
    double m_bytesPerSecond = 0; // guarded by m_lock
    int64_t m_capacity = 0;      // guarded by m_lock
    double m_tokens = 0;         // guarded by m_lock; negative: owed to reservations
    Clock::time_point m_last{};  // guarded by m_lock; time of the last refill
};

} // namespace downloader
