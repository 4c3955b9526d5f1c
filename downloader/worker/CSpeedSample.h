#pragma once

#include <chrono>
#include <cstdint>

namespace downloader
{

// The speed of one transfer as the speed control sees it: the bytes of the
// read passes and the time those passes took add up until a whole second of
// pass time is together; then that window's average becomes the sample and a
// new window begins. Time outside the passes (handing blocks to the writer)
// is not counted. Times are given, never read from a clock, so that a caller
// or a test decides what they are. One thread at a time.
class CSpeedSample
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int64_t kWindowMicroseconds = 1000000;
    // The sample is inflated by this factor, so that the read size errs on
    // the small side and the limit is kept rather than exceeded.
    static constexpr double kInflation = 1.1;

    // One pass that began at passStart, ended at passEnd and read bytes.
    // true when it completed a window: Speed() is then the new sample.
    bool Add(int64_t bytes, Clock::time_point passStart, Clock::time_point passEnd)
    {
        // Inline: called for every read of a transfer.
        m_windowBytes += bytes;
        m_windowMicroseconds +=
            std::chrono::duration_cast<std::chrono::microseconds>(passEnd - passStart).count();
        if (m_windowMicroseconds < kWindowMicroseconds)
            return false;
        CloseWindow();
        return true;
    }
    // KB/s (1024 bytes) of the last complete window, inflated; 0 before one.
    double Speed() const { return m_speed; }

private:
    void CloseWindow();

    int64_t m_windowBytes = 0;
    int64_t m_windowMicroseconds = 0;
    double m_speed = 0;
};

} // namespace downloader
