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
        Reserve,   // Reserve(value) == expected, ready readyMs
        GiveBack,  // GiveBack(value)
        Available, // Available() == expected
    } kind;
    double ms;
    double value;
    int64_t expected = 0;
    double readyMs = 0;
};

double Milliseconds(CSpeedBudget::Clock::time_point at)
{
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

} // namespace

// 100 KB/s: 102400 bytes a second, a bucket of 50 ms (5120 bytes), at most
// 2560 bytes a reservation.
TEST(SpeedBudgetTest, ExactAnswersAtGivenTimes)
{
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"no limit gives what is asked, at once", {{Step::Reserve, 5, 65536, 65536, 5}}},
        {"a new limit begins full; a reservation gets half the bucket at most",
         {{Step::Limit, 0, 100},
          {Step::Reserve, 0, 65536, 2560, 0},
          {Step::Reserve, 0, 65536, 2560, 0},
          {Step::Available, 0, 0, 0}}},
        {"reservations beyond the bucket wait their turn, in order",
         {{Step::Limit, 0, 100},
          {Step::Reserve, 0, 65536, 2560, 0},
          {Step::Reserve, 0, 65536, 2560, 0},
          {Step::Reserve, 0, 65536, 2560, 25},
          {Step::Reserve, 0, 1000, 1000, 34.765625},
          {Step::Available, 10, 0, -2536}}},
        {"refill at the limit's pace",
         {{Step::Limit, 0, 100},
          {Step::Reserve, 0, 5120, 2560, 0},
          {Step::Reserve, 0, 5120, 2560, 0},
          {Step::Available, 10, 0, 1024}}},
        {"the burst cap: a long idle fills the bucket only",
         {{Step::Limit, 0, 100}, {Step::Available, 10000, 0, 5120}}},
        {"bytes not read go back, and pay for waiting reservations",
         {{Step::Limit, 0, 100},
          {Step::Reserve, 0, 65536, 2560, 0},
          {Step::GiveBack, 0, 2460},
          {Step::Available, 0, 0, 5020},
          {Step::Reserve, 0, 65536, 2560, 0},
          {Step::Reserve, 0, 65536, 2560, 0.9765625},
          {Step::GiveBack, 0, 2560},
          {Step::Available, 0, 0, 2460}}},
        {"giving back never fills the bucket beyond its size",
         {{Step::Limit, 0, 100}, {Step::GiveBack, 0, 100000}, {Step::Available, 0, 0, 5120}}},
        {"a lower limit shrinks the bucket at once",
         {{Step::Limit, 0, 100},
          {Step::Limit, 0, 40},
          {Step::Available, 0, 0, 2048},
          {Step::Reserve, 0, 65536, 1024, 0}}},
        {"a higher limit keeps what the bucket held and fills faster",
         {{Step::Limit, 0, 100},
          {Step::Reserve, 0, 65536, 2560, 0},
          {Step::Reserve, 0, 65536, 2560, 0},
          {Step::Limit, 0, 1000},
          {Step::Available, 0, 0, 0},
          {Step::Available, 10, 0, 10240}}},
        {"a tiny limit still reads at least half a kilobyte at a time",
         {{Step::Limit, 0, 0.1},
          {Step::Reserve, 0, 65536, 512, 0},
          {Step::Reserve, 0, 65536, 512, 0},
          {Step::Reserve, 0, 65536, 512, 5000}}},
        {"switched off: unlimited again",
         {{Step::Limit, 0, 100}, {Step::Limit, 0, 0}, {Step::Reserve, 0, 1 << 20, 1 << 20, 0}}},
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
            CSpeedBudget::Clock::time_point readyAt;
            switch (s.kind)
            {
            case Step::Limit:
                budget.SetLimit(s.value, At(s.ms));
                break;
            case Step::Reserve:
                EXPECT_EQ(budget.Reserve(value, At(s.ms), readyAt), s.expected);
                EXPECT_NEAR(Milliseconds(readyAt), s.readyMs, 1e-5);
                break;
            case Step::GiveBack:
                budget.GiveBack(value);
                break;
            case Step::Available:
                EXPECT_EQ(budget.Available(At(s.ms)), s.expected);
                break;
            }
        }
    }
}

namespace
{

// A connection drawing from the budget: it reserves a scattered read's
// worth, pauses until the reservation is covered (in whole milliseconds, as
// the worker does), then reads at most what its server has sent
// (bytesPerMs) and gives the rest back.
struct Taker
{
    double bytesPerMs; // 0: the socket always holds more than asked
    double arrived = 0;
    int64_t reserved = 0;
    double readyMs = 0;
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
            if (t.reserved == 0)
            {
                CSpeedBudget::Clock::time_point readyAt;
                t.reserved = budget.Reserve(65536, At(ms), readyAt);
                t.readyMs = std::ceil(Milliseconds(readyAt));
            }
            if (t.readyMs > ms)
                continue;
            const int64_t got = t.bytesPerMs > 0
                                    ? std::min<int64_t>(t.reserved, static_cast<int64_t>(t.arrived))
                                    : t.reserved;
            t.arrived -= static_cast<double>(got);
            budget.GiveBack(t.reserved - got);
            t.reserved = 0;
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
        // Takers whose servers outrun the limit get even shares; a slow one
        // gets what its server sends, the others using the rest.
        std::vector<int64_t> unbounded;
        for (std::size_t i = 0; i < c.sim.takers.size(); ++i)
        {
            if (c.sim.takers[i] == 0)
                unbounded.push_back(o.perTaker[i]);
        }
        if (!unbounded.empty())
        {
            const auto [least, most] = std::minmax_element(unbounded.begin(), unbounded.end());
            EXPECT_LE(static_cast<double>(*most), static_cast<double>(*least) * 1.05) << "uneven shares";
        }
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
