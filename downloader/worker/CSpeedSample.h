#pragma once

#include <chrono>
#include <cstdint>

namespace downloader
{

// The speed of one transfer as the speed control sees it: the bytes of the
// read passes and the time those passes took add up until a whole second of
// pass time is together, or sooner once the window runs ahead of the limit;
// then that window's average becomes the sample and a new window begins.
// Time outside the passes (handing blocks to the writer) is not counted.
// Times are given, never read from a clock, so that a caller or a test
// decides what they are. One thread at a time.
class CSpeedSample
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kWindow = std::chrono::seconds(1);
    // The sample is inflated by this factor, so that the read size errs on
    // the small side and the limit is kept rather than exceeded.
    static constexpr double kInflation = 1.1;
    // With a limit, a window may close early once it holds this share of a
    // second's budget: enough bytes for a sample to mean something.
    static constexpr int64_t kEarlyCloseShare = 10;

    // One pass that began at passStart, ended at passEnd and read bytes.
    // true when it completed a window: Speed() is then the new sample.
    // secondBudget: the bytes a second of the limit allows, 0 without one.
    // Once the window holds 1/kEarlyCloseShare of that and more than its pass
    // time allows, it closes: reads that are fast even one byte at a time would
    // otherwise run a whole second unchecked, at every transfer's start.
    bool Add(int64_t bytes, Clock::time_point passStart, Clock::time_point passEnd, int64_t secondBudget = 0)
    {
        // Inline: called for every read of a transfer.
        // Kept in the clock's own unit: a read from a full socket buffer can
        // take less than a microsecond.
        m_windowBytes += bytes;
        m_windowTime += passEnd - passStart;
        if (m_windowTime < kWindow && !AheadOfLimit(secondBudget))
            return false;
        CloseWindow();
        return true;
    }
    // KB/s (1024 bytes) of the last complete window, inflated; 0 before one.
    double Speed() const { return m_speed; }

private:
    bool AheadOfLimit(int64_t secondBudget) const
    {
        if (secondBudget <= 0 || m_windowBytes * kEarlyCloseShare < secondBudget)
            return false;
        return static_cast<double>(m_windowBytes) >
               static_cast<double>(secondBudget) * std::chrono::duration<double>(m_windowTime).count();
    }
    void CloseWindow();

    int64_t m_windowBytes = 0;
    Clock::duration m_windowTime{0};
    double m_speed = 0;
};

} // namespace downloader
