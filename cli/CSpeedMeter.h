#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace cli
{

// A download's speed over its last few seconds, from samples of the bytes
// done so far. One thread.
class CSpeedMeter
{
public:
    using Clock = std::chrono::steady_clock;

    // Records done at now (not before the previous sample) and returns the
    // bytes per second since the oldest sample kept; 0 for the first.
    double Add(Clock::time_point now, int64_t done);

private:
    std::deque<std::pair<Clock::time_point, int64_t>> m_samples;
};

} // namespace cli
