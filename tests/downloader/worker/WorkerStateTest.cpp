#include "downloader/worker/WorkerState.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

struct Row
{
    std::vector<int32_t> states;
    int32_t overall;
};

} // namespace

TEST(WorkerStateTest, ReducesToOneOverallState)
{
    using namespace downloader;
    const std::vector<Row> rows = {
        {{}, Stopped},
        {{Completed, Forbidden}, Forbidden},
        {{Completed, Completed}, Completed},
        {{Stopped, Connecting}, Connecting},
        {{Failed, Downloading}, Downloading},
        {{Completed, Failed, Connecting}, Connecting},
        {{Forbidden, Stopped, Completed}, Stopped},
        {{Completed, Forbidden, Failed}, Failed},
        {{Completed}, Completed},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(::testing::PrintToString(row.states));
        EXPECT_EQ(ReduceWorkerStates(row.states), row.overall);
    }
}
