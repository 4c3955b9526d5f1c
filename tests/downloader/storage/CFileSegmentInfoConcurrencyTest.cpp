#include "downloader/storage/CFileSegmentInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace
{

// The writer advances while a worker watches: the worker never sees a torn,
// decreasing or out-of-range position, and the writer's last advance lands.
TEST(CFileSegmentInfoConcurrencyTest, ReadersSeeAMonotonicPositionWhileTheWriterAdvances)
{
    constexpr int64_t kStart = 1000;
    constexpr int64_t kEnd = kStart + 64 * 1024;
    alignas(8) int64_t record[3] = {kStart, kEnd, -1};
    downloader::CFileSegmentInfo segment({}, 0, record);

    std::atomic<bool> done{false};
    int64_t violations = 0;
    std::thread reader([&] {
        int64_t last = -1;
        while (!done.load())
        {
            const int64_t current = segment.GetCurrent();
            if (current < last || (current != -1 && (current < kStart || current > kEnd)))
                ++violations;
            last = current;
        }
    });
    {
        for (int64_t offset = kStart; offset < kEnd; offset += 512)
            segment.Advance(offset, 512);
        done.store(true);
        reader.join();
    }
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(segment.GetCurrent(), kEnd);
}

// A worker's reset racing the writer's advance is never lost: once the reset
// to -1 has happened, later writes beyond start are gaps and leave it alone.
TEST(CFileSegmentInfoConcurrencyTest, ResetIsNeverOverwrittenByAnAdvanceThatSawTheOldValue)
{
    for (int round = 0; round < 200; ++round)
    {
        // The writer's writes all start beyond the segment's start, so none
        // of them may extend a reset (nothing-written) position.
        alignas(8) int64_t record[3] = {0, 1 << 20, 64};
        downloader::CFileSegmentInfo segment({}, 0, record);
        std::atomic<bool> resetDone{false};
        std::thread worker([&] {
            segment.SetCurrent(-1);
            resetDone.store(true);
        });
        int64_t offset = 64;
        while (!resetDone.load() && offset < (1 << 20))
        {
            segment.Advance(offset, 64);
            offset += 64;
        }
        worker.join();
        EXPECT_FALSE(segment.Advance(offset, 64));
        EXPECT_EQ(segment.GetCurrent(), -1) << "round " << round;
    }
}

} // namespace
