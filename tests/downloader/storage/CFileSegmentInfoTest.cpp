#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFilePart.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using downloader::CFileSegmentInfo;

struct Write
{
    int64_t offset;
    int64_t count;
    bool moved;
};

struct AdvanceCase
{
    std::string name;
    int64_t start;
    int64_t end;
    int64_t current;
    std::vector<Write> writes;
    int64_t finalCurrent;
};

void PrintTo(const AdvanceCase& test, std::ostream* out)
{
    *out << test.name;
}

class AdvanceTest : public testing::TestWithParam<AdvanceCase>
{
};

TEST_P(AdvanceTest, ExtendsOnlyTheWrittenPrefix)
{
    const AdvanceCase& test = GetParam();
    alignas(8) int64_t record[3] = {test.start, test.end, test.current};
    CFileSegmentInfo segment({}, 0, record);
    for (std::size_t i = 0; i < test.writes.size(); ++i)
    {
        const Write& write = test.writes[i];
        EXPECT_EQ(segment.Advance(write.offset, write.count), write.moved) << "write " << i;
    }
    EXPECT_EQ(segment.GetCurrent(), test.finalCurrent);
    // The record is the storage: nothing is cached in the object.
    EXPECT_EQ(record[2], test.finalCurrent);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, AdvanceTest,
    testing::Values(
        AdvanceCase{"FirstWriteAtStart", 100, 200, -1, {{100, 10, true}}, 110},
        AdvanceCase{"InOrder", 100, 200, -1, {{100, 10, true}, {110, 90, true}}, 200},
        AdvanceCase{"WholeSegmentInOneWrite", 0, 33, -1, {{0, 33, true}}, 33},
        AdvanceCase{"OverrunStopsAtEnd", 0, 33, -1, {{0, 34, true}}, 33},
        AdvanceCase{"GapIsNotCounted", 100, 200, -1, {{110, 10, false}}, -1},
        AdvanceCase{"GapFilledLaterKeepsOnlyThePrefix",
                    100,
                    200,
                    -1,
                    {{120, 10, false}, {100, 20, true}},
                    120},
        AdvanceCase{"OverlapExtends", 0, 100, 50, {{40, 20, true}}, 60},
        AdvanceCase{"WhollyBehindChangesNothing", 0, 100, 50, {{10, 40, false}}, 50},
        AdvanceCase{"WriteBeforeStartThatReachesIntoSegment", 100, 200, -1, {{90, 20, true}}, 110},
        AdvanceCase{"EmptyAndNegativeWritesRefused", 0, 100, 10, {{10, 0, false}, {10, -5, false}}, 10},
        AdvanceCase{"CompleteSegmentStaysAtEnd", 0, 100, 100, {{100, 10, false}}, 100},
        AdvanceCase{"OpenEndedSegmentHasNoLimit", 0, -1, -1, {{0, 1000, true}, {1000, 24, true}}, 1024},
        AdvanceCase{"OffsetOverflowRefused", 0, -1, 10, {{10, INT64_MAX, false}}, 10}),
    [](const testing::TestParamInfo<AdvanceCase>& info) { return info.param.name; });

TEST(CFileSegmentInfoTest, StaleWriteAfterResetExtendsOnlyFromTheResetPosition)
{
    // A retry moved current back to 40; a late write of the earlier attempt
    // that lies behind it must not count, one that covers it does.
    alignas(8) int64_t record[3] = {0, 100, 80};
    CFileSegmentInfo segment({}, 0, record);
    ASSERT_TRUE(segment.SetCurrent(40));
    EXPECT_FALSE(segment.Advance(70, 10));
    EXPECT_EQ(segment.GetCurrent(), 40);
    EXPECT_TRUE(segment.Advance(30, 20));
    EXPECT_EQ(segment.GetCurrent(), 50);
    // Reset to nothing written: a late write in the middle is a gap.
    ASSERT_TRUE(segment.SetCurrent(-1));
    EXPECT_FALSE(segment.Advance(50, 10));
    EXPECT_EQ(segment.GetCurrent(), -1);
    EXPECT_EQ(segment.GetDownloadedSize(), 0);
}

TEST(CFileSegmentInfoTest, SetCurrentRefusesPositionsOutsideTheSegment)
{
    alignas(8) int64_t record[3] = {100, 200, -1};
    CFileSegmentInfo segment({}, 0, record);
    EXPECT_FALSE(segment.SetCurrent(99));
    EXPECT_FALSE(segment.SetCurrent(201));
    EXPECT_FALSE(segment.SetCurrent(-2));
    EXPECT_EQ(segment.GetCurrent(), -1);
    EXPECT_TRUE(segment.SetCurrent(200));
    EXPECT_EQ(segment.GetDownloadedSize(), 100);
}

TEST(CFileSegmentInfoTest, WithoutLayoutForwardersThrowAndNothingIsComplete)
{
    alignas(8) int64_t record[3] = {0, 10, 10};
    CFileSegmentInfo segment({}, 3, record);
    EXPECT_EQ(segment.GetIndex(), 3);
    EXPECT_FALSE(segment.IsComplete());
    EXPECT_EQ(segment.LockLayout(), nullptr);
    EXPECT_THROW(segment.GetFilePath(), Poco::NullPointerException);
    EXPECT_THROW(segment.Validate(), Poco::NullPointerException);
    EXPECT_EQ(segment.GetFilePart(), nullptr);
    EXPECT_FALSE(segment.IsPartBacked());
}

TEST(CFileSegmentInfoTest, MisalignedRecordIsRefused)
{
    alignas(8) char bytes[32] = {};
    EXPECT_THROW(CFileSegmentInfo({}, 0, reinterpret_cast<int64_t*>(bytes + 4)),
                 Poco::InvalidArgumentException);
}

} // namespace

TEST(CFilePartTest, OrdersByOffsetAndStartsWithoutAHeader)
{
    downloader::CFilePart a(0, L"/tmp/a"), b(0, L"/tmp/b");
    a.SetOffset(10);
    b.SetOffset(10);
    EXPECT_FALSE(a.LessThan(b));
    EXPECT_FALSE(b.LessThan(a));
    b.SetOffset(11);
    EXPECT_TRUE(a.LessThan(b));
    EXPECT_EQ(a.GetHeaderLength(), 77);
    EXPECT_FALSE(a.IsHeaderValid());
    EXPECT_EQ(a.GetPath(), L"/tmp/a");
}
