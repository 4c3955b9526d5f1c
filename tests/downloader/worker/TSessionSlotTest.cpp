#include "downloader/worker/TSessionSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

using downloader::TSessionSlot;

namespace
{

struct FakeSession
{
    explicit FakeSession(int& interrupts) : interrupts(interrupts) {}
    ~FakeSession()
    {
        if (onDestroy)
            onDestroy();
    }
    void Interrupt() { ++interrupts; }

    int& interrupts;
    std::function<void()> onDestroy;
};

} // namespace

TEST(TSessionSlotTest, InterruptReachesTheCurrentSessionAndAStoppedInstallInterruptsAtOnce)
{
    bool stopRequested = false;
    TSessionSlot<FakeSession> slot([&] { return stopRequested; });
    slot.Interrupt(); // nothing installed: nothing to reach
    EXPECT_FALSE(slot);

    int first = 0;
    slot.Install(std::make_unique<FakeSession>(first));
    EXPECT_EQ(first, 0);
    slot.Interrupt();
    EXPECT_EQ(first, 1);

    // A Stop that came before the session would otherwise never reach it.
    stopRequested = true;
    int second = 0;
    slot.Install(std::make_unique<FakeSession>(second));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 1);
    ASSERT_TRUE(slot);
    EXPECT_EQ(&slot->interrupts, &second);

    slot.Install(nullptr);
    slot.Interrupt();
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(slot);
}

TEST(TSessionSlotTest, ThePreviousSessionIsDestroyedWithoutTheLock)
{
    // Closing a connection may block; an Interrupt from another thread must
    // not wait for it.
    TSessionSlot<FakeSession> slot([] { return false; });
    int interrupts = 0;
    auto session = std::make_unique<FakeSession>(interrupts);
    std::future<void> other; // outlives the destructor, so a held lock cannot deadlock the test
    std::future_status interruptDuringDestruction = std::future_status::deferred;
    session->onDestroy = [&] {
        other = std::async(std::launch::async, [&] { slot.Interrupt(); });
        interruptDuringDestruction = other.wait_for(std::chrono::seconds(5));
    };
    slot.Install(std::move(session));
    slot.Install(nullptr);
    other.wait();
    EXPECT_EQ(interruptDuringDestruction, std::future_status::ready);
    EXPECT_EQ(interrupts, 0);
}
