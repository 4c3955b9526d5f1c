#include "common/TPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

struct Pooled : common::TPoolable<Pooled>
{
    int value = 0;
};

} // namespace

TEST(TPoolTest, PrefillsAndReusesTheMostRecentlyReturnedObject)
{
    common::TPool<Pooled> pool(3);
    EXPECT_EQ(pool.GetCreatedCount(), 3);
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    EXPECT_EQ(a->GetPool(), &pool);
    Pooled* raw = b.get();
    b->value = 42;
    b.reset();
    EXPECT_EQ(pool.GetFreeCount(), 2);
    auto again = pool.Acquire();
    EXPECT_EQ(again.get(), raw);
    EXPECT_EQ(again->value, 42); // state is kept; users set every field
}

TEST(TPoolTest, CreatesOnDemandUpToTheMaximumThenThrows)
{
    common::TPool<Pooled> pool(1, 2);
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    EXPECT_EQ(pool.GetCreatedCount(), 2);
    try
    {
        pool.Acquire();
        FAIL() << "expected Out of resource";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Out of resource");
    }
    a.reset();
    EXPECT_NO_THROW(pool.Acquire());
}

TEST(TPoolTest, HandleCopiesShareOneCountAcrossThreads)
{
    common::TPool<Pooled> pool(4);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&pool] {
            for (int i = 0; i < kRounds; ++i)
            {
                auto handle = pool.Acquire();
                auto copy = handle;
                handle.reset();
                copy->value = i;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(pool.GetFreeCount(), pool.GetCreatedCount());
    EXPECT_LE(pool.GetCreatedCount(), kThreads);
}

// Reuse before growth: an empty pool asked to wait hands out the object
// returned meanwhile, and creates one only when none came back in time.
TEST(TPoolTest, AnEmptyPoolWaitsForAReturnedObjectBeforeCreatingOne)
{
    using namespace std::chrono_literals;
    {
        common::TPool<Pooled> pool(1);
        auto held = pool.Acquire();
        Pooled* raw = held.get();
        std::thread returner([&held] {
            std::this_thread::sleep_for(20ms);
            held.reset();
        });
        auto reused = pool.Acquire(10s);
        returner.join();
        EXPECT_EQ(reused.get(), raw);
        EXPECT_EQ(pool.GetCreatedCount(), 1);
    }
    {
        common::TPool<Pooled> pool(1);
        auto held = pool.Acquire();
        const auto start = std::chrono::steady_clock::now();
        auto created = pool.Acquire(30ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
        EXPECT_NE(created.get(), held.get());
        EXPECT_EQ(pool.GetCreatedCount(), 2);
    }
    {
        // A caller that takes several in a row sleeps until all are back.
        common::TPool<Pooled> pool(2);
        auto first = pool.Acquire();
        auto second = pool.Acquire();
        std::atomic<bool> woken{false};
        common::TPooledPtr<Pooled> reused;
        std::thread waiter([&] {
            reused = pool.Acquire(10s, 2);
            woken = true;
        });
        std::this_thread::sleep_for(20ms);
        first.reset();
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(woken.load()) << "woken with one of the two back";
        second.reset();
        waiter.join();
        EXPECT_TRUE(reused);
        EXPECT_EQ(pool.GetCreatedCount(), 2);
    }
}
