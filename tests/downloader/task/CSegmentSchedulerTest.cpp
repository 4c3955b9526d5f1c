#include "downloader/task/CSegmentScheduler.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/worker/WorkerState.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using downloader::CFileSegmentInfo;
using downloader::CSegmentScheduler;

constexpr int64_t kMiB = 1 << 20;

// {start, end, current} and an unanswered proposed end (-1: none).
struct RecordRow
{
    int64_t start;
    int64_t end;
    int64_t current;
    int64_t proposedEnd = -1;
};

const RecordRow kFree{0, 0, 0};

// Records in memory, as the layout's header file would hold them.
class Records
{
public:
    explicit Records(const std::vector<RecordRow>& rows) : m_numbers(rows.size())
    {
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            m_numbers[i] = {rows[i].start, rows[i].end, rows[i].current};
            auto segment = std::make_shared<CFileSegmentInfo>(std::weak_ptr<downloader::CFileSegmentHeader>{},
                                                              static_cast<int32_t>(i), m_numbers[i].values);
            if (rows[i].proposedEnd >= 0)
                segment->ProposeEnd(rows[i].proposedEnd);
            segments.push_back(segment);
        }
    }

    // The record's index, -1 for null.
    int32_t IndexOf(const std::shared_ptr<CFileSegmentInfo>& segment) const
    {
        for (std::size_t i = 0; i < segments.size(); ++i)
            if (segments[i] == segment)
                return static_cast<int32_t>(i);
        return -1;
    }

    std::vector<int32_t> IndicesOf(const CSegmentScheduler::Segments& chosen) const
    {
        std::vector<int32_t> indices;
        for (const auto& segment : chosen)
            indices.push_back(IndexOf(segment));
        return indices;
    }

    CSegmentScheduler::Segments segments;

private:
    struct Numbers
    {
        alignas(8) int64_t values[3];
    };
    std::vector<Numbers> m_numbers;
};

struct OwnerRow
{
    int32_t record;
    int32_t state;
    double speed; // KB/s as the worker measures it; 0 = not known
};

struct NextCase
{
    std::string name;
    std::vector<RecordRow> records;
    std::vector<int32_t> handedOut;
    std::vector<OwnerRow> owners;
    // The record chosen (-1: none), and for a split where and up to where.
    int32_t record;
    int64_t splitAt = -1;
    int64_t splitEnd = -1;
};

void PrintTo(const NextCase& test, std::ostream* out)
{
    *out << test.name;
}

class SegmentSchedulerNext : public ::testing::TestWithParam<NextCase>
{
};

TEST_P(SegmentSchedulerNext, ChoosesTheWork)
{
    const NextCase& test = GetParam();
    Records records(test.records);
    CSegmentScheduler scheduler;
    for (const int32_t index : test.handedOut)
        scheduler.HandOut(*records.segments[index]);
    std::vector<CSegmentScheduler::Owner> owners;
    for (const OwnerRow& owner : test.owners)
        owners.push_back({records.segments[owner.record], owner.state, owner.speed});

    const CSegmentScheduler::Choice choice = scheduler.Next(records.segments, owners);

    EXPECT_EQ(records.IndexOf(choice.segment), test.record);
    EXPECT_EQ(choice.splitAt, test.splitAt);
    EXPECT_EQ(choice.splitEnd, test.splitEnd);
}

using downloader::Completed;
using downloader::Connecting;
using downloader::Downloading;
using downloader::Failed;
using downloader::Forbidden;
using downloader::Stopped;

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentSchedulerNext,
    ::testing::Values(
        NextCase{"TheFirstSegmentNobodyFetches",
                 {{0, 4 * kMiB, -1}, {4 * kMiB, 8 * kMiB, -1}, {8 * kMiB, 12 * kMiB, -1}, kFree},
                 {0},
                 {{0, Downloading, 1000}},
                 1},
        NextCase{"WrittenSegmentsAndFreeRecordsAreNoWork",
                 {{0, 4 * kMiB, 4 * kMiB}, kFree, {4 * kMiB, 8 * kMiB, 5 * kMiB}},
                 {},
                 {},
                 2},
        NextCase{"NothingLeftWhenNoOwnerIsAtWork",
                 {{0, 4 * kMiB, 2 * kMiB}, kFree},
                 {0},
                 {{0, Completed, 1000}},
                 -1},
        NextCase{"NoSplitWithoutAFreeRecord", {{0, 8 * kMiB, 0}}, {0}, {{0, Downloading, 1000}}, -1},
        NextCase{"NoSplitOfASegmentOfUnknownEnd", {{0, -1, -1}, kFree}, {0}, {{0, Downloading, 1000}}, -1},
        // 4 MiB at 100 KB/s outlasts 6 MiB at 1000 KB/s; the owner keeps its
        // share of the pair's speed, 1/11.
        NextCase{"TheOwnerSlowestToFinishNotTheLargest",
                 {{0, 4 * kMiB, 0}, {4 * kMiB, 10 * kMiB, 4 * kMiB}, kFree},
                 {0, 1},
                 {{0, Downloading, 100}, {1, Downloading, 1000}},
                 0,
                 385024,
                 4 * kMiB},
        // Record 0 at the mean 2500 KB/s needs 1678 s, record 1 at its own
        // 500 KB/s 2097 s; counted by bytes alone record 0 would win. The
        // owner keeps 500 / (500 + 4500) of its 1 MiB.
        NextCase{"AnOwnerOfUnknownSpeedGoesAtTheOthersMean",
                 {{0, 4 * kMiB, 0},
                  {4 * kMiB, 5 * kMiB, 4 * kMiB},
                  {5 * kMiB, 6 * kMiB, 5 * kMiB + kMiB / 2},
                  kFree},
                 {0, 1, 2},
                 {{0, Downloading, 0}, {1, Downloading, 500}, {2, Downloading, 4500}},
                 1,
                 4 * kMiB + 106496,
                 5 * kMiB},
        NextCase{"AnUnansweredProposedEndIsTheEndInSight",
                 {{0, 8 * kMiB, 0, 2 * kMiB}, {8 * kMiB, 12 * kMiB, 8 * kMiB}, kFree},
                 {0, 1},
                 {{0, Downloading, 1000}, {1, Downloading, 1000}},
                 1,
                 10 * kMiB,
                 12 * kMiB},
        NextCase{"ASegmentWithAProposedEndSplitsUpToIt",
                 {{0, 8 * kMiB, 0, 6 * kMiB}, {8 * kMiB, 12 * kMiB, 8 * kMiB}, kFree},
                 {0, 1},
                 {{0, Downloading, 1000}, {1, Downloading, 1000}},
                 0,
                 3 * kMiB,
                 6 * kMiB},
        NextCase{"AResumedOwnerSplitsFromWhereItIs",
                 {{0, 8 * kMiB, 6 * kMiB}, {8 * kMiB, 9 * kMiB, 8 * kMiB}, kFree},
                 {0, 1},
                 {{0, Downloading, 1000}, {1, Downloading, 1000}},
                 0,
                 7 * kMiB,
                 8 * kMiB},
        NextCase{"AConnectingOwnerIsAtWork",
                 {{0, 8 * kMiB, 0}, {8 * kMiB, 12 * kMiB, 8 * kMiB}, kFree},
                 {0, 1},
                 {{0, Connecting, 1000}, {1, Downloading, 1000}},
                 0,
                 4 * kMiB,
                 8 * kMiB},
        // At 10000 KB/s a new request costs 1000 KiB of transfer: half
        // of 1 MiB does not pay for it, half of 2 MiB does.
        NextCase{
            "NoPieceWorthLessThanANewRequest", {{0, kMiB, 0}, kFree}, {0}, {{0, Downloading, 10000}}, -1},
        NextCase{"APieceWorthMoreThanANewRequest",
                 {{0, 2 * kMiB, 0}, kFree},
                 {0},
                 {{0, Downloading, 10000}},
                 0,
                 kMiB,
                 2 * kMiB},
        NextCase{"NoPieceUnder1MiBWhileNoSpeedIsKnown",
                 {{0, kMiB + kMiB / 2, 0}, kFree},
                 {0},
                 {{0, Downloading, 0}},
                 -1},
        NextCase{"Pieces1MiBWhileNoSpeedIsKnown",
                 {{0, 2 * kMiB, 0}, kFree},
                 {0},
                 {{0, Downloading, 0}},
                 0,
                 kMiB,
                 2 * kMiB},
        NextCase{
            "NoPieceUnderTheLayoutsSmallest", {{0, 300 << 10, 0}, kFree}, {0}, {{0, Downloading, 1}}, -1}),
    [](const ::testing::TestParamInfo<NextCase>& info) { return info.param.name; });

// The larger record 0 has an owner no longer at work, so record 1 is split
// alone, in halves.
class SegmentSchedulerSkippedOwner : public ::testing::TestWithParam<int32_t>
{
};

TEST_P(SegmentSchedulerSkippedOwner, IsNotSplit)
{
    Records records({{0, 8 * kMiB, 0}, {8 * kMiB, 12 * kMiB, 8 * kMiB}, kFree});
    CSegmentScheduler scheduler;
    scheduler.HandOut(*records.segments[0]);
    scheduler.HandOut(*records.segments[1]);

    const CSegmentScheduler::Choice choice =
        scheduler.Next(records.segments,
                       {{records.segments[0], GetParam(), 1000}, {records.segments[1], Downloading, 1000}});

    EXPECT_EQ(records.IndexOf(choice.segment), 1);
    EXPECT_EQ(choice.splitAt, 10 * kMiB);
    EXPECT_EQ(choice.splitEnd, 12 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(States, SegmentSchedulerSkippedOwner,
                         ::testing::Values(Completed, Failed, Forbidden, Stopped),
                         [](const ::testing::TestParamInfo<int32_t>& info)
                         {
                             switch (info.param)
                             {
                             case Completed:
                                 return "Completed";
                             case Failed:
                                 return "Failed";
                             case Forbidden:
                                 return "Forbidden";
                             default:
                                 return "Stopped";
                             }
                         });

TEST(SegmentSchedulerAssign, TheFirstWorkersGetUnstartedSegmentsAndTheRestComesLater)
{
    Records records({{0, kMiB, kMiB},
                     kFree,
                     {kMiB, 2 * kMiB, -1},
                     {2 * kMiB, 3 * kMiB, 2 * kMiB + 4096},
                     {3 * kMiB, 4 * kMiB, -1}});
    CSegmentScheduler scheduler;

    EXPECT_EQ(records.IndicesOf(scheduler.AssignInitial(records.segments, false, 2)),
              (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(records.IndexOf(scheduler.FirstUnstarted(records.segments)), 4);
    // A new run forgets what the last one handed out.
    EXPECT_EQ(records.IndicesOf(scheduler.AssignInitial(records.segments, false, 0)),
              (std::vector<int32_t>{2}));
    EXPECT_EQ(records.IndexOf(scheduler.FirstUnstarted(records.segments)), 3);
    scheduler.Reset();
    EXPECT_EQ(records.IndexOf(scheduler.FirstUnstarted(records.segments)), 2);
}

TEST(SegmentSchedulerAssign, AWholeDownloadStillGetsAWorkerAndPartsAllGetOne)
{
    Records whole({{0, kMiB, kMiB}, {kMiB, 2 * kMiB, 2 * kMiB}, kFree});
    CSegmentScheduler scheduler;

    EXPECT_EQ(whole.IndicesOf(scheduler.AssignInitial(whole.segments, false, 4)), (std::vector<int32_t>{0}));
    EXPECT_EQ(scheduler.FirstUnstarted(whole.segments), nullptr);
    // Part files: one worker per part, written or not, whatever the count.
    EXPECT_EQ(whole.IndicesOf(scheduler.AssignInitial(whole.segments, true, 1)),
              (std::vector<int32_t>{0, 1, 2}));
}

} // namespace

// Under a limit the others' speeds are the limit's even split, not what their
// connections could do; a taker may have what the owner leaves of it.
TEST(SegmentSchedulerTest, ATakerUnderABindingLimitIsExpectedToUseWhatTheOwnerLeaves)
{
    const struct
    {
        const char* name;
        double othersMean, ownerSpeed, ownersSum, limit, expected;
    } cases[] = {
        {"no limit", 227, 95, 1830, 0, 227},
        {"a limit the owners reach", 227, 95, 1830, 2048, 1953},
        {"a limit the owners stay far below", 100, 95, 900, 2048, 100},
        {"others faster than the limit leaves", 1500, 95, 1800, 1000, 1500},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(CSegmentScheduler::ExpectedTakerSpeed(c.othersMean, c.ownerSpeed, c.ownersSum, c.limit),
                         c.expected)
            << c.name;
}

// A file started alone on one stream gets further connections only where
// they end it sooner: a new one costs what a request costs before its first
// byte, while the stream goes on.
TEST(SegmentSchedulerTest, TheRestOfAFirstStreamIsSpreadOnlyAsFarAsItPays)
{
    constexpr int64_t MiB = 1 << 20;
    const struct
    {
        const char* name;
        int64_t from, end;
        double speed, cost;
        int64_t least;
        int32_t parts;
        std::vector<int64_t> starts;
    } cases[] = {
        // 400 MB/s from 80 ms away: 32 MiB arrive before a new request would.
        {"far and fast", 0, 32 * MiB, 400e6, 0.08, MiB, 10, {}},
        // 8 MB/s near by: ten even shares, the owner's larger by what it
        // fetches while the others start.
        {"near and slow",
         0,
         100 * MiB,
         8e6,
         0.001,
         MiB,
         10,
         {10493952, 20979712, 31465472, 41951232, 52432896, 62918656, 73404416, 83890176, 94375936}},
        // Shares no smaller than the least piece: 3 MiB less what the owner
        // fetches meanwhile make two.
        {"small", MiB, 4 * MiB, 1e6, 0.001, MiB, 10, {2625536}},
        // 10 MB/s, 160 ms a request: a share must outlast the 1.6 MB the
        // owner fetches meanwhile.
        {"far and slow", 0, 8 * MiB, 10e6, 0.16, MiB, 10, {3297280, 4997120, 6692864}},
        {"one part", 0, 100 * MiB, 8e6, 0.001, MiB, 1, {}},
        {"nothing measured", 0, 100 * MiB, 0, 0.001, MiB, 10, {}},
        {"nothing left", 5 * MiB, 5 * MiB, 8e6, 0.001, MiB, 10, {}},
    };
    for (const auto& c : cases)
    {
        const std::vector<int64_t> starts =
            CSegmentScheduler::SpreadPoints(c.from, c.end, c.speed, c.cost, c.least, c.parts);
        EXPECT_EQ(starts, c.starts) << c.name;
        for (const int64_t start : starts)
            EXPECT_EQ(start % 4096, 0) << c.name;
    }
}
