#pragma once

#include <chrono>
#include <cstdint>

namespace downloader
{

// The speed of one transfer, for the task's choice of which segment to
// split: the bytes of the read passes and the time those passes took
// (pauses of the speed limit included) add up until a whole second of pass
// time is together; then that window's average becomes the sample and a new
// window begins. Time outside the passes (handing blocks to the writer) is
// not counted. Times are given, never read from a clock, so that a caller or
// a test decides what they are. One thread at a time.
class CSpeedSample
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kWindow = std::chrono::seconds(1);
    // Long enough to tell a fast transfer from a slow one; a short download
    // ends long before its first window would.
    static constexpr Clock::duration kEarlyWindow = std::chrono::milliseconds(10);

    // One pass that began at passStart, ended at passEnd and read bytes.
    // true when it completed a window: Speed() is then the new sample.
    bool Add(int64_t bytes, Clock::time_point passStart, Clock::time_point passEnd)
    {
        // Inline: called for every read of a transfer.
        // Kept in the clock's own unit: a read from a full socket buffer can
        // take less than a microsecond.
        m_windowBytes += bytes;
        m_windowTime += passEnd - passStart;
        if (m_windowTime < kWindow)
            return false;
        CloseWindow();
        return true;
    }
    // KB/s (1024 bytes) of the last complete window; 0 before one.
    double Speed() const { return m_speed; }
    // Speed(), or before the first window the KB/s of the reads so far once
    // they took kEarlyWindow (0 until then).
    double Estimate() const
    {
        if (m_speed > 0 || m_windowTime < kEarlyWindow)
            return m_speed;
        return static_cast<double>(m_windowBytes) / std::chrono::duration<double>(m_windowTime).count() /
               1024.0;
    }

private:
    void CloseWindow();

    int64_t m_windowBytes = 0;
    Clock::duration m_windowTime{0};
    double m_speed = 0;
};

} // namespace downloader
