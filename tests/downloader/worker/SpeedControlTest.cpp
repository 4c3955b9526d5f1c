#include "downloader/worker/CSpeedBudget.h"
#include "downloader/worker/CSpeedControlImpl.h"
#include "downloader/worker/CSpeedController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using downloader::CSpeedBudget;
using downloader::CSpeedControlImpl;
using downloader::CSpeedController;

namespace
{

struct Worker : CSpeedControlImpl
{
    bool downloading = false;
    bool IsDownloading() const override { return downloading; }
};

using Clock = CSpeedBudget::Clock;

std::shared_ptr<CSpeedBudget> Budget(double limit)
{
    auto budget = std::make_shared<CSpeedBudget>();
    budget->SetLimit(limit, Clock::now());
    return budget;
}

constexpr int64_t kWant = 65536;

} // namespace

// Half a full bucket is the most one read gets: 2560 bytes at 100 KB/s, 1024
// at 40, 512 under the writer's 8 KB/s cap (its bucket is the 1 KiB least).
TEST(SpeedControlTest, TheStrictestBudgetDecidesARead)
{
    struct Case
    {
        const char* name;
        bool enabled;
        double task;   // 0: none
        double shared; // 0: none
        double writerCap;
        int64_t expected;
    };
    const Case cases[] = {
        {"no budget limits", true, 0, 0, 0, kWant},
        {"the task's limit", true, 100, 0, 0, 2560},
        {"the task's limit switched off", false, 100, 0, 0, kWant},
        {"the shared limit applies whatever the task's flag", false, 100, 40, 0, 1024},
        {"the stricter of task and shared", true, 1000, 100, 0, 2560},
        {"the writer's cap below the task's limit", true, 100, 0, 8, 512},
        {"the writer's cap alone", false, 0, 0, 8, 512},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Worker worker;
        worker.EnableSpeedLimit(c.enabled);
        worker.DrawFrom(c.task > 0 ? Budget(c.task) : nullptr, c.shared > 0 ? Budget(c.shared) : nullptr);
        worker.SetWriterCap(c.writerCap);
        Clock::duration wait{};
        EXPECT_EQ(worker.TakeAllowance(kWant, Clock::now(), wait), c.expected);
        EXPECT_EQ(worker.LastAllowancePaced(), c.expected != kWant);
        worker.SettleAllowance(c.expected);
    }
}

TEST(SpeedControlTest, TheWriterCapAndTheLimitDoNotForgetEachOther)
{
    Worker worker;
    worker.EnableSpeedLimit(true);
    worker.SetSpeedLimit(100);
    const auto task = Budget(100);
    worker.DrawFrom(task, nullptr);
    Clock::duration wait{};

    worker.SetWriterCap(8);
    EXPECT_EQ(worker.TakeAllowance(kWant, Clock::now(), wait), 512);
    worker.SettleAllowance(512);
    EXPECT_EQ(worker.GetSpeedLimit(), 100) << "the controller's share is the controller's";
    EXPECT_TRUE(worker.IsSpeedLimitEnabled());

    worker.SetWriterCap(0);
    EXPECT_EQ(worker.TakeAllowance(kWant, Clock::now(), wait), 2560) << "the task's budget again";
    worker.SettleAllowance(2560);

    worker.EnableSpeedLimit(false);
    worker.SetWriterCap(2);
    EXPECT_EQ(worker.TakeAllowance(kWant, Clock::now(), wait), 512) << "the cap without the task's limit";
    worker.SettleAllowance(0);
    worker.SetWriterCap(0);
    EXPECT_EQ(worker.TakeAllowance(kWant, Clock::now(), wait), kWant);
    worker.SettleAllowance(kWant);

    // A reservation waiting under the cap is dropped with the cap.
    worker.SetWriterCap(0.1);
    const Clock::time_point now = Clock::now();
    for (const int64_t expected : {512, 512, 0})
    {
        EXPECT_EQ(worker.TakeAllowance(kWant, now, wait), expected);
        if (expected > 0)
            worker.SettleAllowance(expected);
    }
    EXPECT_GT(wait, std::chrono::seconds(4));
    worker.SetWriterCap(0);
    EXPECT_EQ(worker.TakeAllowance(kWant, now, wait), kWant);
    worker.SettleAllowance(kWant);
}

TEST(SpeedControlTest, AReservationWaitsForEveryBudgetAndGoesBackToEach)
{
    Worker worker;
    worker.EnableSpeedLimit(true);
    const auto task = Budget(100);
    const auto shared = Budget(100);
    worker.DrawFrom(task, shared);
    const Clock::time_point now = Clock::now();
    const auto ms = [](int n) { return std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(n)); };
    Clock::time_point readyAt;
    Clock::duration wait{};

    // The shared bucket is empty: the read waits 25 ms for its 2560 bytes.
    ASSERT_EQ(shared->Reserve(5120, now, readyAt), 2560);
    ASSERT_EQ(shared->Reserve(5120, now, readyAt), 2560);
    EXPECT_EQ(worker.TakeAllowance(kWant, now, wait), 0);
    EXPECT_EQ(wait, ms(25));
    EXPECT_EQ(task->Available(now), 2560);
    EXPECT_EQ(shared->Available(now), -2560);
    // Given up (the transfer ends): back to both.
    worker.CancelAllowance();
    EXPECT_EQ(task->Available(now), 5120);
    EXPECT_EQ(shared->Available(now), 0);

    // Asked again while waiting: the same reservation, not another one.
    EXPECT_EQ(worker.TakeAllowance(kWant, now, wait), 0);
    EXPECT_EQ(worker.TakeAllowance(kWant, now + ms(10), wait), 0);
    EXPECT_EQ(wait, ms(15));
    EXPECT_EQ(shared->Available(now + ms(10)), -1536);
    // Covered: the read gets it, at most what it asks now.
    EXPECT_EQ(worker.TakeAllowance(1000, now + ms(25), wait), 1000);
    worker.SettleAllowance(100);
    EXPECT_EQ(shared->Available(now + ms(25)), 2460) << "2560 reserved, 100 read";
}

TEST(SpeedControlTest, AWakeUpEndsThePauseAtOnceAndEveryLaterOne)
{
    Worker worker;
    EXPECT_FALSE(worker.PauseForBudget(std::chrono::milliseconds(1))) << "time ran out";
    std::atomic<bool> woken{false};
    std::atomic<int> pauses{0};
    // Pauses are at most kLongestPause long; only the wake-up ends the loop
    // early, and the bound keeps a broken wake-up from hanging the test.
    std::thread pauser([&] {
        while (!woken && pauses < 100)
        {
            woken = worker.PauseForBudget(std::chrono::hours(1));
            ++pauses;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    worker.WakeUp();
    pauser.join();
    EXPECT_TRUE(woken.load()) << "after " << pauses.load() << " pauses";
    EXPECT_TRUE(worker.PauseForBudget(std::chrono::hours(1))) << "and every later one";
}

TEST(SpeedControlTest, ControllerWorkersDrawFromOneBudget)
{
    CSpeedController controller;
    EXPECT_EQ(controller.GetSpeedLimit(), 400.0);
    std::vector<std::shared_ptr<Worker>> workers;
    for (int i = 0; i < 4; ++i)
        workers.push_back(std::make_shared<Worker>());
    workers[0]->SetSpeedLimit(123);

    controller.SetEnabled(true);
    controller.SetSpeedLimit(100);
    for (const auto& worker : workers)
        controller.AddWorker(worker);
    for (const auto& worker : workers)
        EXPECT_TRUE(worker->IsSpeedLimitEnabled());
    EXPECT_EQ(workers[0]->GetSpeedLimit(), 123) << "nobody downloads: shares unchanged";

    // One bucket of 5120 bytes: two reads of the first worker empty it.
    const Clock::time_point now = Clock::now();
    Clock::duration wait{};
    for (const int64_t expected : {2560, 2560})
    {
        EXPECT_EQ(workers[0]->TakeAllowance(kWant, now, wait), expected);
        workers[0]->SettleAllowance(expected);
    }
    EXPECT_EQ(workers[3]->TakeAllowance(kWant, now, wait), 0);
    EXPECT_EQ(wait, std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(25)));
    workers[3]->CancelAllowance();

    workers[1]->downloading = true;
    workers[3]->downloading = true;
    controller.SetSpeedLimit(900);
    controller.Redistribute();
    for (const auto& worker : workers)
        EXPECT_EQ(worker->GetSpeedLimit(), 450);

    controller.SetEnabled(false);
    EXPECT_FALSE(workers[2]->IsSpeedLimitEnabled());
    EXPECT_EQ(workers[2]->TakeAllowance(kWant, Clock::now(), wait), kWant) << "switched off";
    workers[2]->SettleAllowance(kWant);

    // A budget shared with other tasks reaches registered workers, on or off.
    const auto shared = Budget(40);
    controller.SetSharedBudget(shared);
    EXPECT_EQ(workers[2]->TakeAllowance(kWant, Clock::now(), wait), 1024);
    workers[2]->SettleAllowance(1024);

    controller.Clear();
    controller.SetSpeedLimit(100);
    controller.Redistribute();
    EXPECT_EQ(workers[0]->GetSpeedLimit(), 450) << "cleared workers are no longer served";
}
