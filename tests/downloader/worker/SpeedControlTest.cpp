#include "downloader/worker/CSpeedControlImpl.h"
#include "downloader/worker/CSpeedController.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using downloader::CSpeedControlImpl;
using downloader::CSpeedController;

namespace
{

struct ReadSizeRow
{
    const char* name;
    bool enabled;
    double limit;
    double reference; // measured speed of an earlier computation at read size 1
    int64_t current;
    double measured;
    int64_t expectedSize;
    int32_t expectedSleep;
};

struct Worker : CSpeedControlImpl
{
    bool downloading = false;
    bool IsDownloading() const override { return downloading; }
};

} // namespace

TEST(SpeedControlTest, ComputeReadSizeFollowsTheLimit)
{
    const std::vector<ReadSizeRow> rows = {
        {"limit off", false, 400, 0, 4096, 800, 8192, 0},
        {"limit of zero", true, 0, 0, 4096, 800, 8192, 0},
        {"twice too fast halves the read", true, 400, 0, 8192, 800, 4096, 0},
        {"slower than one-byte reads", true, 400, 600, 1024, 500, 1, 0},
        {"too slow grows, clamped to maximum", true, 400, 100, 8192, 100, 8192, 0},
        {"one-byte reads too fast pause", true, 400, 0, 1, 1000, 1, 600},
        {"nothing measured keeps the size", true, 400, 0, 2048, 0, 2048, 0},
    };
    for (const ReadSizeRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        Worker worker;
        worker.SetSpeedLimit(row.limit);
        if (row.reference > 0)
            worker.ComputeReadSize(1, row.reference); // disabled: only records the reference
        worker.EnableSpeedLimit(row.enabled);
        EXPECT_EQ(worker.ComputeReadSize(row.current, row.measured), row.expectedSize);
        EXPECT_EQ(worker.GetSleepTime(), row.expectedSleep);
    }
}

TEST(SpeedControlTest, OvershootIsCarriedIntoTheNextComputation)
{
    Worker worker;
    worker.SetSpeedLimit(400);
    worker.EnableSpeedLimit(true);
    EXPECT_EQ(worker.ComputeReadSize(1, 1000), 1); // reference 1000, carry 600
    // 600 measured + 600 carried = 1200, not below the reference:
    // ceil(4096 * 400 / 1200) = 1366. Without the carry it would be 1.
    EXPECT_EQ(worker.ComputeReadSize(4096, 600), 1366);
}

TEST(SpeedControlTest, ThrottleServesThePauseUnlessWokenOrDisabled)
{
    Worker worker;
    worker.SetSleepTime(5000);
    EXPECT_FALSE(worker.Throttle()) << "disabled: no pause";
    EXPECT_EQ(worker.GetSleepTime(), 5000);

    worker.EnableSpeedLimit(true);
    worker.SetSleepTime(10);
    EXPECT_FALSE(worker.Throttle()) << "time ran out";
    EXPECT_EQ(worker.GetSleepTime(), 0);
    EXPECT_FALSE(worker.Throttle()) << "nothing pending";

    worker.WakeUp();
    worker.SetSleepTime(60000);
    EXPECT_TRUE(worker.Throttle()) << "the wake-up ends the pause at once";
    worker.SetSleepTime(60000);
    EXPECT_TRUE(worker.Throttle()) << "and every later one";
}

TEST(SpeedControlTest, ControllerSharesTheLimitAmongDownloadingWorkers)
{
    CSpeedController controller;
    EXPECT_EQ(controller.GetSpeedLimit(), 400.0);
    std::vector<std::shared_ptr<Worker>> workers;
    for (int i = 0; i < 4; ++i)
        workers.push_back(std::make_shared<Worker>());
    workers[0]->SetSpeedLimit(123);

    controller.SetEnabled(true);
    for (const auto& worker : workers)
        controller.AddWorker(worker);
    for (const auto& worker : workers)
        EXPECT_TRUE(worker->IsSpeedLimitEnabled());
    EXPECT_EQ(workers[0]->GetSpeedLimit(), 123) << "nobody downloads: shares unchanged";

    workers[1]->downloading = true;
    workers[3]->downloading = true;
    controller.Redistribute();
    for (const auto& worker : workers)
        EXPECT_EQ(worker->GetSpeedLimit(), 200);

    controller.SetSpeedLimit(900);
    workers[2]->downloading = true;
    controller.Redistribute();
    for (const auto& worker : workers)
        EXPECT_EQ(worker->GetSpeedLimit(), 300);

    controller.SetEnabled(false);
    EXPECT_FALSE(workers[2]->IsSpeedLimitEnabled());

    controller.Clear();
    controller.SetSpeedLimit(100);
    controller.Redistribute();
    EXPECT_EQ(workers[0]->GetSpeedLimit(), 300) << "cleared workers are no longer served";
}
