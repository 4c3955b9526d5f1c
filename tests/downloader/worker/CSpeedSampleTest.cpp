#include "downloader/worker/CSpeedSample.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using downloader::CSpeedSample;

namespace
{

struct Pass
{
    int64_t startMs;
    int64_t endMs;
    int64_t bytes;
    bool completesWindow;
    double speedAfter; // KB/s
};

CSpeedSample::Clock::time_point At(int64_t milliseconds)
{
    return CSpeedSample::Clock::time_point(std::chrono::milliseconds(milliseconds));
}

} // namespace

TEST(SpeedSampleTest, AveragesEachSecondOfPassTime)
{
    struct Case
    {
        const char* name;
        std::vector<Pass> passes;
    };
    const std::vector<Case> cases = {
        {"less than a second gives no sample",
         {{0, 400, 40960, false, 0}, {400, 999, 40960, false, 0}}},
        {"one full second",
         {{0, 1000, 102400, true, 100.0}}},
        {"time between passes does not count",
         {{0, 400, 40960, false, 0}, {2000, 2600, 61440, true, 100.0}}},
        {"a long pass is averaged over its whole time",
         {{0, 1500, 102400, true, 100.0 / 1.5}}},
        {"a pass that read nothing still counts its time",
         {{0, 500, 0, false, 0}, {500, 1000, 51200, true, 50.0}}},
        {"the next window starts empty and keeps the last sample until full",
         {{0, 1000, 204800, true, 200.0},
          {1000, 1500, 10240, false, 200.0},
          {1500, 2000, 10240, true, 20.0}}},
        {"a window may close on one long pass after a short one",
         {{0, 100, 1024, false, 0}, {100, 2100, 1024, true, 2048.0 / 2.1 / 1024.0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSpeedSample sample;
        for (std::size_t i = 0; i < c.passes.size(); ++i)
        {
            SCOPED_TRACE("pass " + std::to_string(i));
            const Pass& pass = c.passes[i];
            EXPECT_EQ(sample.Add(pass.bytes, At(pass.startMs), At(pass.endMs)),
                      pass.completesWindow);
            EXPECT_DOUBLE_EQ(sample.Speed(), pass.speedAfter);
        }
    }
}

// On a fast machine one-byte reads from a full socket buffer take well under
// a microsecond each; their time must still add up to a window.
TEST(SpeedSampleTest, PassesShorterThanAMicrosecondAddUp)
{
    CSpeedSample sample;
    const auto pass = std::chrono::nanoseconds(400);
    CSpeedSample::Clock::time_point now = At(0);
    int64_t passes = 0;
    bool closed = false;
    while (!closed && passes < 3'000'000)
    {
        closed = sample.Add(1, now, now + pass);
        now += pass;
        ++passes;
    }
    ASSERT_TRUE(closed) << "no window closed after " << passes << " passes";
    EXPECT_EQ(passes, 2'500'000);
    EXPECT_NEAR(sample.Speed(), 2'500'000 / 1024.0, 1e-6);
}

// A short download ends before its first window; its speed is still told
// from the reads so far, once they are long enough to mean something.
TEST(SpeedSampleTest, BeforeTheFirstWindowTheEstimateIsTheReadsSoFar)
{
    const struct
    {
        int64_t startMs;
        int64_t endMs;
        int64_t bytes;
        double estimateAfter; // KB/s
    } passes[] = {
        {0, 5, 10240, 0},                   // too short to tell
        {5, 10, 10240, 2000.0},             // 20 KiB in 10 ms
        {100, 140, 40960, 60.0 / 0.05},     // time between reads does not count
        {140, 1100, 0, 60.0 / 1.01},        // the window closes: its speed
        {1100, 1105, 1 << 20, 60.0 / 1.01}, // a window's speed stays until the next
    };
    CSpeedSample sample;
    for (const auto& pass : passes)
    {
        SCOPED_TRACE(pass.endMs);
        sample.Add(pass.bytes, At(pass.startMs), At(pass.endMs));
        EXPECT_NEAR(sample.Estimate(), pass.estimateAfter, 1e-6);
    }
}
