#include "platform/CThreadPriority.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

int CurrentNice()
{
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// The thread's time slice in nanoseconds; 0 where the kernel has none per thread.
uint64_t SliceOfThisThread()
{
    // struct sched_attr, first version: the slice is the 64-bit field at byte 24.
    uint64_t attributes[6] = {};
    if (::syscall(SYS_sched_getattr, 0, attributes, sizeof attributes, 0) != 0)
        return 0;
    return attributes[3];
}

} // namespace

// A nice value belongs to one thread: lowering a worker must leave the
// thread that started it (and the writer) where they were.
TEST(CThreadPriorityTest, LoweringMovesOnlyTheCallingThreadDownAndStopsAt19)
{
    const int before = CurrentNice();
    int lowered = 0;
    int floor = 0;
    bool changedAtFloor = true;
    std::thread([&] {
        platform::CThreadPriority::LowerCurrentThread(3);
        lowered = CurrentNice();
        platform::CThreadPriority::LowerCurrentThread(40);
        floor = CurrentNice();
        changedAtFloor = platform::CThreadPriority::LowerCurrentThread(1);
    }).join();
    EXPECT_EQ(lowered, std::min(before + 3, 19));
    EXPECT_EQ(floor, 19);
    EXPECT_FALSE(changedAtFloor);
    EXPECT_EQ(CurrentNice(), before);
}

// The writer's wake-ups must not wait behind a worker's whole time slice:
// raising a thread also gives it a short slice, and only that thread.
TEST(CThreadPriorityTest, RaisingGivesTheCallingThreadAShortTimeSlice)
{
    if (SliceOfThisThread() == 0)
        GTEST_SKIP() << "this kernel has no per-thread time slices";
    const uint64_t before = SliceOfThisThread();
    const int niceBefore = CurrentNice();
    uint64_t raised = 0;
    int niceRaised = 0;
    std::thread([&] {
        platform::CThreadPriority::RaiseCurrentThread();
        raised = SliceOfThisThread();
        niceRaised = CurrentNice();
    }).join();
    EXPECT_GT(raised, 0u);
    EXPECT_LE(raised, 100'000u);
    EXPECT_LT(raised, before);
    EXPECT_LE(niceRaised, niceBefore); // the slice request keeps the nice value
    EXPECT_EQ(SliceOfThisThread(), before);
}
