#include "common/TPool.h"

#include <gtest/gtest.h>

#include <atomic>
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
