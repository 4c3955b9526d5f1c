#include "tests/downloader/storage/PartFileFixtures.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/config/CConfig.h"
#include "downloader/storage/CFilePart.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/partfiles/CPartFileScheme.h"
#include "downloader/storage/partfiles/PartFileDiscovery.h"
#include "downloader/storage/partfiles/PartFileSplitting.h"
#include "downloader/storage/PartHeader.h"
#include "downloader/storage/StoragePreparation.h"
#include "downloader/storage/CFileManager.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using testsupport::FileNames;
using testsupport::ReadFile;
using testsupport::WriteFile;
using namespace downloader;
using namespace partfixtures;
namespace fs = std::filesystem;
using Range = std::pair<int64_t, int64_t>; // offset, length

const std::string kGolden = "ffsst0000000000000001000os0000000000000000000clt0000000000000000500tid0000ffe";

std::vector<Range> RangesOf(const PartList& parts)
{
    std::vector<Range> ranges;
    for (const auto& part : parts)
        ranges.emplace_back(part->GetOffset(), part->GetLength());
    return ranges;
}

std::vector<std::string> FileNamesOf(const PartList& parts)
{
    std::vector<std::string> names;
    for (const auto& part : parts)
        names.push_back(fs::path(common::ToUtf8(part->GetPath())).filename().string());
    return names;
}

// ---------------------------------------------------------------- header text

TEST(PartHeaderTest, WritesTheGoldenHeaderInFrontOfAnEmptyFile)
{
    testsupport::TempDir dir;
    CFilePart part(0, common::ToWide((dir / "setup.exe.kxpart0_0").string()));
    part.SetTotalSize(1000);
    part.SetOffset(0);
    part.SetLength(500);
    ASSERT_EQ(WritePartHeader(part), 0);
    EXPECT_EQ(ReadFile(dir / "setup.exe.kxpart0_0"), kGolden);
    EXPECT_EQ(kGolden.size(), 77u);
    EXPECT_EQ(Header(1000, 0, 500, 0), kGolden); // the fixtures agree with the format
}

TEST(PartHeaderTest, ParsesOnlyHeadersOfTheExpectedTask)
{
    std::string zeroInside = kGolden;
    zeroInside[40] = '\0';
    const std::vector<int64_t> golden{1000, 0, 500, 0};
    const std::vector<std::tuple<std::string, std::string, int64_t, std::vector<int64_t>>> cases{
        {"task 0", kGolden, 0, golden},
        {"task 1", kGolden, 1, {}},
        {"any task", kGolden, -1, golden},
        {"followed by data", kGolden + "some data", 0, golden},
        {"short file", kGolden.substr(0, 76), 0, {}},
        {"zero byte inside", zeroInside, 0, {}},
        {"task 12", Header(7, 3, 4, 12), 12, {7, 3, 4, 12}},
        {"beyond 64 bits", "ffsst9999999999999999999os0000000000000000000clt0000000000000000500tid0000ffe", 0, {}},
        {"foreign text", std::string(100, 'x'), -1, {}},
    };
    testsupport::TempDir dir;
    for (const auto& [name, bytes, task, expected] : cases)
    {
        WriteFile(dir / "part", bytes);
        EXPECT_EQ(ParsePartHeader(common::ToWide((dir / "part").string()), task), expected) << name;
    }
    EXPECT_TRUE(ParsePartHeader(common::ToWide((dir / "missing").string()), 0).empty());
}

TEST(PartHeaderTest, ReadFlagFillsThePartOrMarksItInvalid)
{
    testsupport::TempDir dir;
    WritePart(dir / "good", 1000, 333, 333, 0, 10);
    CFilePart good(0, common::ToWide((dir / "good").string()), true);
    EXPECT_TRUE(good.IsHeaderValid());
    EXPECT_EQ(std::make_tuple(good.GetTotalSize(), good.GetOffset(), good.GetLength(), good.GetTaskNumber()),
              std::make_tuple(int64_t{1000}, int64_t{333}, int64_t{333}, int64_t{0}));

    CFilePart otherTask(1, common::ToWide((dir / "good").string()), true);
    EXPECT_FALSE(otherTask.IsHeaderValid());
    EXPECT_EQ(otherTask.ReadHeader(), common::kReadFailed);
}

// ---------------------------------------------------- part-backed segments

TEST(PartSegmentTest, RecordsFollowThePartFilesSize)
{
    testsupport::TempDir dir;
    // fresh (header only), complete, over-long (crash after a write past the end)
    WritePart(dir / "p0", 250, 0, 100, 0, 0);
    WritePart(dir / "p1", 250, 100, 100, 0, 100);
    WritePart(dir / "p2", 250, 200, 50, 0, 80);
    PartList parts;
    for (const char* name : {"p0", "p1", "p2"})
        parts.push_back(std::make_shared<CFilePart>(0, common::ToWide((dir / name).string()), true));

    auto layout = CreateSegmentHeader(common::ToWide((dir / "setup.exe").string()), 0);
    layout->SetSegmentCount(10);
    ASSERT_EQ(layout->SetSegments(parts), 0);
    EXPECT_EQ(layout->GetSegmentCount(), 3);
    const auto segments = layout->GetSegments();
    ASSERT_EQ(segments.size(), 3u);

    const std::vector<std::array<int64_t, 4>> expected{
        {77, 177, 77, 0}, {77, 177, 177, 100}, {77, 127, 127, 50}};
    for (std::size_t i = 0; i < 3; ++i)
    {
        const auto& segment = *segments[i];
        EXPECT_TRUE(segment.IsPartBacked());
        EXPECT_EQ((std::array<int64_t, 4>{segment.GetStart(), segment.GetEnd(), segment.GetCurrent(),
                                          segment.GetDownloadedSize()}),
                  expected[i])
            << i;
        EXPECT_EQ(segment.GetRequestOffset(), parts[i]->GetOffset());
        EXPECT_EQ(segment.GetTotalSize(), 250);
        EXPECT_EQ(segment.GetDataOffset(), 77);
        EXPECT_EQ(segment.GetFilePath(), parts[i]->GetPath());
        // no mapped header file in this scheme
        EXPECT_FALSE(segment.IsComplete());
    }
    EXPECT_EQ(layout->Validate().GetCode(), common::kNotComplete);
    ASSERT_TRUE(segments[0]->Advance(77, 100));
    EXPECT_EQ(layout->Validate().GetCode(), 0);
}

// ---------------------------------------------------------------- splitting

TEST(PartSplitTest, PlanDividesTheSize)
{
    const std::vector<std::tuple<int64_t, int32_t, std::vector<Range>>> cases{
        {1000, 3, {{0, 333}, {333, 333}, {666, 334}}},
        {1000, 4, {{0, 250}, {250, 250}, {500, 250}, {750, 250}}},
        {2, 3, {{0, 0}, {0, 0}, {0, 2}}},
        {1000, 0, {}},
    };
    for (const auto& [size, count, expected] : cases)
    {
        CFileManager manager;
        manager.config = new CConfig;
        manager.config->SetPartCount(count);
        const PartFileResult plan = PlanParts(manager, size, 7);
        EXPECT_EQ(plan.code, 0);
        EXPECT_EQ(RangesOf(plan.parts), expected) << size << "/" << count;
        for (const auto& part : plan.parts)
        {
            EXPECT_TRUE(part->GetPath().empty());
            EXPECT_EQ(part->GetTotalSize(), size);
            EXPECT_EQ(part->GetTaskNumber(), 7);
        }
    }
}

class PartStorageTest : public testing::Test
{
protected:
    PartStorageTest() : m_config(new CConfig)
    {
        m_manager.taskNumber = 0;
        m_manager.partFiles = std::make_shared<CPartFileScheme>();
    }

    std::string Url() const { return m_server.Url("/setup.exe"); }
    fs::path Output() const { return m_dir / "setup.exe"; }
    std::wstring Destination() const { return common::ToWide(m_dir.Path().string() + "/"); }

    PartFileResult Split()
    {
        std::wstring output;
        PartFileResult result = SplitIntoParts(output, common::ToWide(Url()), m_manager, Destination(), m_headers,
                                               m_config, 0);
        if (result.code == 0)
        {
            EXPECT_EQ(output, common::ToWide(Output().string()));
        }
        return result;
    }

    int32_t Prepare()
    {
        PrepareStorage(m_output, common::ToWide(Url()), m_manager, m_result, 0, Destination(), m_headers, m_config);
        return m_result.code;
    }

    // Three parts of a 1000-byte target as an earlier version left them.
    void LayOutThreeParts(int64_t total = 1000)
    {
        WritePart(m_dir / "setup.exe.kxpart0_0", total, 0, 333, 0, 333);
        WritePart(m_dir / "setup.exe.kxpart1_0", total, 333, 333, 0, 100);
        WritePart(m_dir / "setup.exe.kxpart2_0", total, 666, 334, 0, 0);
    }

    testsupport::TempDir m_dir;
    testsupport::ScriptedHttpServer m_server;
    ConfigPtr m_config;
    CFileManager m_manager;
    HeaderMap m_headers;
    std::wstring m_output;
    StorageResult m_result;
};

TEST_F(PartStorageTest, NewSplitCreatesHeaderOnlyPartFiles)
{
    struct Case
    {
        int64_t size;
        int32_t count;
        bool ranges;
        std::vector<Range> expected;
    };
    const std::vector<Case> cases{
        {1000, 3, true, {{0, 333}, {333, 333}, {666, 334}}},
        {1000, 4, true, {{0, 250}, {250, 250}, {500, 250}, {750, 250}}},
        {2, 3, true, {{0, 2}}},
        {1000, 3, false, {{0, 1000}}},
    };
    for (const auto& c : cases)
    {
        for (const auto& name : FileNames(m_dir.Path()))
            fs::remove(m_dir / name);
        m_server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(c.size, 'x'), c.ranges));
        m_config->SetPartCount(c.count);
        const PartFileResult result = Split();
        ASSERT_EQ(result.code, 0);
        EXPECT_EQ(RangesOf(result.parts), c.expected) << c.size << "/" << c.count;
        EXPECT_EQ(m_manager.partCount, static_cast<int32_t>(c.expected.size()));
        for (std::size_t i = 0; i < result.parts.size(); ++i)
        {
            const std::string name = "setup.exe.kxpart" + std::to_string(i) + "_0";
            EXPECT_EQ(FileNamesOf(result.parts)[i], name);
            EXPECT_EQ(ReadFile(m_dir / name), Header(c.size, c.expected[i].first, c.expected[i].second, 0));
            EXPECT_EQ(result.parts[i]->GetResumable(), c.ranges);
        }
    }
}

TEST_F(PartStorageTest, SplitRefusesAPartCountBelowOne)
{
    m_server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(1000, 'x')));
    m_config->SetPartCount(0);
    EXPECT_EQ(Split().code, common::kSplitFailed);
    EXPECT_TRUE(FileNames(m_dir.Path()).empty());
}

TEST_F(PartStorageTest, ResumesMatchingPartsAndCutsAnOverlongOne)
{
    m_server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(1000, 'x')));
    LayOutThreeParts();
    // the last part was written past its end
    WritePart(m_dir / "setup.exe.kxpart2_0", 1000, 666, 334, 0, 400);
    m_config->SetPartCount(10);
    const PartFileResult result = Split();
    ASSERT_EQ(result.code, 0);
    EXPECT_EQ(RangesOf(result.parts), (std::vector<Range>{{0, 333}, {333, 333}, {666, 334}}));
    EXPECT_EQ(m_manager.partCount, 3);
    EXPECT_EQ(fs::file_size(m_dir / "setup.exe.kxpart0_0"), 77u + 333u);
    EXPECT_EQ(fs::file_size(m_dir / "setup.exe.kxpart1_0"), 77u + 100u);
    EXPECT_EQ(fs::file_size(m_dir / "setup.exe.kxpart2_0"), 77u + 334u);
}

TEST_F(PartStorageTest, DiscardsPartsThatCannotBeResumed)
{
    struct Case
    {
        const char* name;
        int64_t serverSize;
        bool ranges;
        std::vector<Range> expected;
    };
    const std::vector<Case> cases{
        {"size changed", 900, true, {{0, 450}, {450, 450}}},
        {"no ranges any more", 1000, false, {{0, 1000}}},
    };
    for (const auto& c : cases)
    {
        for (const auto& name : FileNames(m_dir.Path()))
            fs::remove(m_dir / name);
        LayOutThreeParts();
        m_server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(c.serverSize, 'x'), c.ranges));
        m_config->SetPartCount(2);
        const PartFileResult result = Split();
        ASSERT_EQ(result.code, 0) << c.name;
        EXPECT_EQ(RangesOf(result.parts), c.expected) << c.name;
        std::vector<std::string> expectedNames;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            expectedNames.push_back("setup.exe.kxpart" + std::to_string(i) + "_0");
        EXPECT_EQ(FileNames(m_dir.Path()), expectedNames) << c.name;
        for (const auto& name : expectedNames)
            EXPECT_EQ(fs::file_size(m_dir / name), 77u) << c.name; // old data is gone
    }
}

TEST_F(PartStorageTest, PrepareStorageTakesThePartFileRoute)
{
    m_server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(1000, 'x')));
    LayOutThreeParts();
    m_config->SetPartCount(10);
    ASSERT_EQ(Prepare(), 0);
    EXPECT_EQ(m_output, common::ToWide(Output().string()));
    const auto& layout = m_result.layout;
    ASSERT_TRUE(layout);
    EXPECT_EQ(m_manager.layout, layout);
    EXPECT_TRUE(layout->UsesPartFiles());
    EXPECT_TRUE(layout->IsResumable());
    EXPECT_EQ(layout->GetFileSize(), 1000);
    EXPECT_EQ(layout->GetSegmentCount(), 3);
    std::vector<std::array<int64_t, 3>> records;
    for (const auto& segment : layout->GetSegments())
        records.push_back({segment->GetStart(), segment->GetEnd(), segment->GetCurrent()});
    EXPECT_EQ(records, (std::vector<std::array<int64_t, 3>>{{77, 410, 410}, {77, 410, 177}, {77, 411, 77}}));
    // no segment files beside the parts, only the lock held while prepared
    EXPECT_EQ(FileNames(m_dir.Path()), (std::vector<std::string>{"setup.exe.kxlock_0", "setup.exe.kxpart0_0",
                                                             "setup.exe.kxpart1_0", "setup.exe.kxpart2_0"}));
}

TEST_F(PartStorageTest, PrepareStorageWithoutPartFilesKeepsTheSegmentScheme)
{
    m_server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(1000, 'x')));
    WritePart(m_dir / "setup.exe.kxpart0_1", 1000, 0, 1000, 1, 0); // another task's part
    m_config->SetPartCount(2);
    ASSERT_EQ(Prepare(), 0);
    EXPECT_FALSE(m_result.layout->UsesPartFiles());
    EXPECT_TRUE(fs::exists(m_dir / "setup.exe.kxsegment_0"));
    EXPECT_EQ(fs::file_size(m_dir / "setup.exe.kxpart0_1"), 77u);
}

// ---------------------------------------------------------------- discovery

class PartDiscoveryTest : public testing::Test
{
protected:
    PartDiscoveryTest()
    {
        m_manager.config = new CConfig;
        m_manager.config->SetPartCount(3);
        m_manager.taskNumber = 0;
    }

    PartList Find(const std::string& output = "setup.exe")
    {
        return FindPartFiles(m_manager, common::ToWide((m_dir / output).string()));
    }

    testsupport::TempDir m_dir;
    CFileManager m_manager;
};

const std::vector<Range> kThree{{0, 333}, {333, 333}, {666, 334}};

TEST_F(PartDiscoveryTest, AcceptsContiguousPartsAsTheyAre)
{
    // listed in any order; the result is in offset order
    WritePart(m_dir / "setup.exe.kxpart2_0", 1000, 666, 334, 0, 5);
    WritePart(m_dir / "setup.exe.kxpart0_0", 1000, 0, 333, 0, 5);
    WritePart(m_dir / "setup.exe.kxpart1_0", 1000, 333, 333, 0, 5);
    // not parts of this output and task
    WritePart(m_dir / "setup.exe.kxpart1_1", 1000, 333, 333, 1, 5);
    WritePart(m_dir / "setupXexe.kxpart1_0", 1000, 333, 333, 0, 5);
    WriteFile(m_dir / "setup.exe.kxpart7_0", "not a part file");
    const auto before = FileNames(m_dir.Path());

    const PartList parts = Find();
    EXPECT_EQ(RangesOf(parts), kThree);
    EXPECT_EQ(FileNamesOf(parts),
              (std::vector<std::string>{"setup.exe.kxpart0_0", "setup.exe.kxpart1_0", "setup.exe.kxpart2_0"}));
    EXPECT_EQ(FileNames(m_dir.Path()), before);
}

TEST_F(PartDiscoveryTest, FindsPartsOfNamesWithRegularExpressionCharacters)
{
    const std::string output = "setup (2) [x]+.exe";
    WritePart(m_dir / (output + ".kxpart0_0"), 1000, 0, 500, 0, 0);
    WritePart(m_dir / (output + ".kxpart1_0"), 1000, 500, 500, 0, 0);
    EXPECT_EQ(RangesOf(Find(output)), (std::vector<Range>{{0, 500}, {500, 500}}));
}

TEST_F(PartDiscoveryTest, CreatesAMissingPart)
{
    WritePart(m_dir / "setup.exe.kxpart0_0", 1000, 0, 333, 0, 10);
    WritePart(m_dir / "setup.exe.kxpart2_0", 1000, 666, 334, 0, 20);
    const PartList parts = Find();
    EXPECT_EQ(RangesOf(parts), kThree);
    EXPECT_EQ(ReadFile(m_dir / "setup.exe.kxpart1_0"), Header(1000, 333, 333, 0));
    EXPECT_EQ(fs::file_size(m_dir / "setup.exe.kxpart0_0"), 87u);
    EXPECT_EQ(fs::file_size(m_dir / "setup.exe.kxpart2_0"), 97u);
}

TEST_F(PartDiscoveryTest, MovesPartsToTheNameOfTheirIndex)
{
    // offset 0 under index 5; index 0 taken by the part of offset 333; 666 missing
    WritePart(m_dir / "setup.exe.kxpart5_0", 1000, 0, 333, 0, 1);
    WritePart(m_dir / "setup.exe.kxpart0_0", 1000, 333, 333, 0, 2);
    const PartList parts = Find();
    EXPECT_EQ(RangesOf(parts), kThree);
    EXPECT_EQ(FileNamesOf(parts),
              (std::vector<std::string>{"setup.exe.kxpart0_0", "setup.exe.kxpart1_0", "setup.exe.kxpart2_0"}));
    EXPECT_EQ(FileNames(m_dir.Path()),
              (std::vector<std::string>{"setup.exe.kxpart0_0", "setup.exe.kxpart1_0", "setup.exe.kxpart2_0"}));
    EXPECT_EQ(ReadFile(m_dir / "setup.exe.kxpart0_0"), Header(1000, 0, 333, 0) + TargetBytes(0, 1));
    EXPECT_EQ(ReadFile(m_dir / "setup.exe.kxpart1_0"), Header(1000, 333, 333, 0) + TargetBytes(333, 2));
    EXPECT_EQ(ReadFile(m_dir / "setup.exe.kxpart2_0"), Header(1000, 666, 334, 0));
}

TEST_F(PartDiscoveryTest, DropsPartsOfAnotherSplit)
{
    // an earlier split into two halves, of which the second is gone; with
    // three parts planned now, the half of offset 0 would overlap the next
    WritePart(m_dir / "setup.exe.kxpart0_0", 1000, 0, 500, 0, 500);
    const PartList parts = Find();
    EXPECT_EQ(RangesOf(parts), kThree);
    EXPECT_TRUE(ArePartsContiguous(parts));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fs::file_size(m_dir / ("setup.exe.kxpart" + std::to_string(i) + "_0")), 77u) << i;
}

// Any part file marks the folder, whatever its output and task; a folder
// that cannot be listed may hold some.
TEST(PartFolderTest, AnyPartFileMarksTheFolder)
{
    const struct
    {
        const char* name;
        std::vector<std::string> files;
        bool parts;
    } cases[] = {
        {"empty", {}, false},
        {"other files", {"a.bin", "a.bin.kxsegment_3", "a.bin.kxsegment_3_header", "kxpart"}, false},
        {"a part of another task", {"a.bin", "b.iso.kxpart2_77"}, true},
        {"a part moved aside", {"a.bin.kxpart0_0-1"}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        for (const std::string& file : c.files)
            std::ofstream(dir / file) << "x";
        EXPECT_EQ(AnyPartFilesIn(common::ToWide(dir.Path().string() + "/")), c.parts);
    }
    testsupport::TempDir dir;
    EXPECT_TRUE(AnyPartFilesIn(common::ToWide((dir / "missing").string())));
}

TEST(PartContiguityTest, RequiresPartsSideBySideCoveringTheTarget)
{
    auto part = [](int64_t total, int64_t offset, int64_t length) {
        auto p = std::make_shared<CFilePart>(0, L"");
        p->SetTotalSize(total);
        p->SetOffset(offset);
        p->SetLength(length);
        return p;
    };
    const std::vector<std::tuple<const char*, PartList, bool>> cases{
        {"tiles", {part(1000, 666, 334), part(1000, 0, 333), part(1000, 333, 333)}, true},
        {"empty", {}, false},
        {"gap", {part(1000, 0, 333), part(1000, 400, 600)}, false},
        {"overlap", {part(1000, 0, 500), part(1000, 333, 667)}, false},
        {"short of the total", {part(1000, 0, 333), part(1000, 333, 333)}, false},
        {"other target", {part(1000, 0, 500), part(900, 500, 500)}, false},
    };
    for (const auto& [name, parts, expected] : cases)
        EXPECT_EQ(ArePartsContiguous(parts), expected) << name;
}

TEST(PartFreePathTest, PicksAFreeName)
{
    testsupport::TempDir dir;
    const std::wstring path = common::ToWide((dir / "setup.exe.kxpart0_0").string());
    EXPECT_EQ(MakeFreePartPath(path, L"0", 3), path);
    WritePart(dir / "setup.exe.kxpart0_0", 1000, 333, 333, 0, 0);
    EXPECT_EQ(MakeFreePartPath(path, L"0", 3), path + L"-0");
    WriteFile(dir / "setup.exe.kxpart0_0-0", "taken");
    EXPECT_EQ(MakeFreePartPath(path, L"0", 3), path + L"-3");
    WriteFile(dir / "setup.exe.kxpart0_0", "no header");
    fs::remove(dir / "setup.exe.kxpart0_0-0");
    EXPECT_EQ(MakeFreePartPath(path, L"0", 3), path + L"-3");
}

} // namespace
