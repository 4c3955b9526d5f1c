#include "platform/CThreadPriority.h"

#include <gtest/gtest.h>

#include <cerrno>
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
