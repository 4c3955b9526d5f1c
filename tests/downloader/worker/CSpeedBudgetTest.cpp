#include "downloader/worker/CSpeedBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

using downloader::CSpeedBudget;

namespace
{

CSpeedBudget::Clock::time_point At(double milliseconds)
{
    return CSpeedBudget::Clock::time_point(std::chrono::duration_cast<CSpeedBudget::Clock::duration>(
        std::chrono::duration<double, std::milli>(milliseconds)));
}

// One operation at a time stamp, and what it must give.
struct Step
{
    enum Kind
    {
        Limit,     // SetLimit(value)
        Take,      // Take(value) == expected
        Settle,    // Settle(value spent, expected unused)
        Available, // Available() == expected
        Wait,      // WaitTime(value) == expected microseconds
    } kind;
    double ms;
    double value;
    int64_t expected = 0;
};

} // namespace

// 100 KB/s: 102400 bytes a second, a bucket of 50 ms (5120 bytes), at most
// 2560 bytes a take, nothing below 1280.
TEST(SpeedBudgetTest, ExactAnswersAtGivenTimes)
{
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"no limit gives what is asked, at once", {{Step::Take, 0, 65536, 65536}, {Step::Wait, 0, 65536, 0}}},
        {"a new limit begins full; a take gets half the bucket at most",
         {{Step::Limit, 0, 100},
          {Step::Take, 0, 65536, 2560},
          {Step::Take, 0, 65536, 2560},
          {Step::Take, 0, 65536, 0}}},
        {"refill at the limit's pace; nothing below a quarter of the bucket",
         {{Step::Limit, 0, 100},
          {Step::Settle, 0, 0, 0},
          {Step::Take, 0, 5120, 2560},
          {Step::Take, 0, 5120, 2560},
          {Step::Settle, 0, 5120, 0},
          {Step::Available, 10, 0, 1024},
          {Step::Take, 10, 65536, 0},
          {Step::Wait, 10, 65536, 2500},
          {Step::Take, 12.5, 65536, 1280}}},
        {"a small want is worth taking as it is",
         {{Step::Limit, 0, 100},
          {Step::Take, 0, 2560, 2560},
          {Step::Take, 0, 2560, 2560},
          {Step::Settle, 0, 5120, 0},
          {Step::Take, 1, 100, 100}}},
        {"the burst cap: a long idle fills the bucket only",
         {{Step::Limit, 0, 100}, {Step::Available, 10000, 0, 5120}}},
        {"bytes taken and not settled count against the bucket",
         {{Step::Limit, 0, 100},
          {Step::Take, 0, 65536, 2560},
          {Step::Available, 1000, 0, 2560},
          {Step::Settle, 1000, 100, 2460},
          {Step::Available, 1000, 0, 5020}}},
        {"a lower limit shrinks the bucket at once",
         {{Step::Limit, 0, 100},
          {Step::Limit, 0, 40},
          {Step::Available, 0, 0, 2048},
          {Step::Take, 0, 65536, 1024}}},
        {"a higher limit keeps what the bucket held and fills faster",
         {{Step::Limit, 0, 100},
          {Step::Take, 0, 65536, 2560},
          {Step::Take, 0, 65536, 2560},
          {Step::Settle, 0, 5120, 0},
          {Step::Limit, 0, 1000},
          {Step::Available, 0, 0, 0},
          {Step::Available, 10, 0, 10240}}},
        {"a tiny limit still reads at least a kilobyte's share",
         {{Step::Limit, 0, 0.1},
          {Step::Take, 0, 65536, 512},
          {Step::Take, 0, 65536, 512},
          {Step::Take, 0, 65536, 0},
          {Step::Wait, 0, 65536, 2500000}}},
        {"switched off: unlimited again",
         {{Step::Limit, 0, 100}, {Step::Limit, 0, 0}, {Step::Take, 0, 1 << 20, 1 << 20}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSpeedBudget budget;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            const int64_t value = static_cast<int64_t>(s.value);
            switch (s.kind)
            {
            case Step::Limit:
                budget.SetLimit(s.value, At(s.ms));
                break;
            case Step::Take:
                EXPECT_EQ(budget.Take(value, At(s.ms)), s.expected);
                break;
            case Step::Settle:
                budget.Settle(value, s.expected);
                break;
            case Step::Available:
                EXPECT_EQ(budget.Available(At(s.ms)), s.expected);
                break;
            case Step::Wait:
                EXPECT_EQ(
                    std::chrono::duration_cast<std::chrono::microseconds>(budget.WaitTime(value, At(s.ms)))
                        .count(),
                    s.expected);
                break;
            }
        }
    }
}

namespace
{

// A connection drawing from the budget: it asks for a scattered read's worth
// and reads at most what its server has sent (bytesPerMs), giving the rest
// back; with nothing granted it sleeps as long as WaitTime says, in whole
// milliseconds as the worker does.
struct Taker
{
    double bytesPerMs; // 0: the socket always holds more than asked
    double arrived = 0;
    double wakeAt = 0;
    int64_t received = 0;
};

struct Simulation
{
    double limit;               // KB/s
    std::vector<double> takers; // each taker's server speed in bytes a ms, 0 unbounded
    double changeAtMs = -1;     // the limit becomes changedLimit then
    double changedLimit = 0;
    int durationMs = 6000;
};

struct Outcome
{
    std::vector<int64_t> perMs;    // bytes read in each millisecond
    std::vector<int64_t> perTaker; // bytes each taker read
};

Outcome Simulate(const Simulation& sim)
{
    CSpeedBudget budget;
    budget.SetLimit(sim.limit, At(0));
    std::vector<Taker> takers;
    for (const double speed : sim.takers)
        takers.push_back({speed});
    Outcome outcome;
    outcome.perMs.assign(static_cast<std::size_t>(sim.durationMs), 0);
    for (int ms = 0; ms < sim.durationMs; ++ms)
    {
        if (ms == sim.changeAtMs)
            budget.SetLimit(sim.changedLimit, At(ms));
        // A different first taker each millisecond, as threads wake in any order.
        for (std::size_t k = 0; k < takers.size(); ++k)
        {
            Taker& t = takers[(k + static_cast<std::size_t>(ms)) % takers.size()];
            t.arrived += t.bytesPerMs;
            if (t.wakeAt > ms)
                continue;
            const int64_t want = 65536;
            const int64_t granted = budget.Take(want, At(ms));
            if (granted == 0)
            {
                t.wakeAt =
                    ms +
                    std::ceil(
                        std::chrono::duration<double, std::milli>(budget.WaitTime(want, At(ms))).count());
                continue;
            }
            const int64_t got =
                t.bytesPerMs > 0 ? std::min<int64_t>(granted, static_cast<int64_t>(t.arrived)) : granted;
            t.arrived -= static_cast<double>(got);
            budget.Settle(got, granted - got);
            t.received += got;
            outcome.perMs[static_cast<std::size_t>(ms)] += got;
        }
    }
    for (const Taker& t : takers)
        outcome.perTaker.push_back(t.received);
    return outcome;
}

// Bytes of the millisecond window [from, to).
int64_t Sum(const Outcome& o, int from, int to)
{
    int64_t sum = 0;
    for (int ms = from; ms < to; ++ms)
        sum += o.perMs[static_cast<std::size_t>(ms)];
    return sum;
}

} // namespace

// Takers on a simulated clock: the budget's pace over the whole run, and the
// most any one-second window after the first gets.
TEST(SpeedBudgetTest, TakersTogetherKeepTheLimit)
{
    struct Case
    {
        const char* name;
        Simulation sim;
    };
    const std::vector<Case> cases = {
        {"one taker, 512 KB/s", {512, {0}}},
        {"ten takers, 2048 KB/s", {2048, std::vector<double>(10, 0)}},
        {"ten takers, 8192 KB/s", {8192, std::vector<double>(10, 0)}},
        {"one slow taker of ten (20 KB/s) under 2048 KB/s", {2048, {20.48, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"three slow takers of five under 1024 KB/s", {1024, {10.24, 10.24, 10.24, 0, 0}}},
        {"takers all slower than their share", {1024, {51.2, 51.2, 51.2, 51.2, 512}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Outcome o = Simulate(c.sim);
        const double perSecond = c.sim.limit * 1024;
        const double seconds = c.sim.durationMs / 1000.0;
        double offered = 0; // what the servers could send together
        for (const double speed : c.sim.takers)
            offered = speed > 0 && offered >= 0 ? offered + speed * 1000 : -1;
        const double expected = offered >= 0 ? std::min(offered, perSecond) : perSecond;
        EXPECT_NEAR(static_cast<double>(Sum(o, 0, c.sim.durationMs)) / seconds, expected, expected * 0.02);
        int64_t most = 0;
        for (int from = 1000; from + 1000 <= c.sim.durationMs; ++from)
            most = std::max(most, Sum(o, from, from + 1000));
        EXPECT_LE(static_cast<double>(most), perSecond * 1.1);
        // A slow taker gets what its server sends: the others use the rest.
        for (std::size_t i = 0; i < c.sim.takers.size(); ++i)
        {
            if (c.sim.takers[i] > 0 &&
                c.sim.takers[i] * 1000 < expected / static_cast<double>(c.sim.takers.size()))
            {
                EXPECT_NEAR(static_cast<double>(o.perTaker[i]) / seconds, c.sim.takers[i] * 1000,
                            c.sim.takers[i] * 1000 * 0.05)
                    << "taker " << i;
            }
        }
    }
}

TEST(SpeedBudgetTest, AChangedLimitHoldsFromTheChangeOn)
{
    struct Case
    {
        const char* name;
        double before;
        double after;
    };
    const std::vector<Case> cases = {{"halved", 2048, 1024}, {"doubled", 1024, 2048}, {"lifted", 1024, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Simulation sim{c.before, std::vector<double>(4, 0), 3000, c.after, 6000};
        const Outcome o = Simulate(sim);
        EXPECT_NEAR(static_cast<double>(Sum(o, 1000, 3000)) / 2, c.before * 1024, c.before * 1024 * 0.02);
        if (c.after > 0)
            EXPECT_NEAR(static_cast<double>(Sum(o, 4000, 6000)) / 2, c.after * 1024, c.after * 1024 * 0.02);
        else
            EXPECT_GT(static_cast<double>(Sum(o, 4000, 6000)) / 2, c.before * 1024 * 100) << "not unlimited";
    }
}
