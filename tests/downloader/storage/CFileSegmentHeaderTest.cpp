#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "tests/support/SegmentRecords.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using testsupport::ReadFile;
using testsupport::WriteFile;
using downloader::CFileSegmentHeader;
using downloader::CreateSegmentHeader;
using common::kFileLocked;
using common::kHeaderInvalid;
using common::kNotComplete;
using common::kStorageNotCreated;
using Record = testsupport::SegmentRecord;
using testsupport::SegmentRecords;

std::wstring Wide(const std::filesystem::path& path)
{
    return common::ToWide(path.string());
}

template <typename T> void Put(std::string& bytes, std::size_t offset, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[offset + i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff);
}

template <typename T> T Get(const std::string& bytes, std::size_t offset)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return static_cast<T>(value);
}

// A header file laid out byte by byte: little-endian, the path as UTF-16LE
// units (ASCII here), the trailing zero byte.
std::string GoldenHeader(uint32_t version, int64_t taskNumber, const std::string& asciiPath, int32_t count,
                         const std::vector<Record>& records)
{
    std::string bytes(2064 + 24 * records.size() + 1, '\0');
    Put<uint32_t>(bytes, 0, version);
    Put<int64_t>(bytes, 4, taskNumber);
    for (std::size_t i = 0; i < asciiPath.size(); ++i)
        Put<uint16_t>(bytes, 12 + 2 * i, static_cast<uint16_t>(asciiPath[i]));
    Put<int32_t>(bytes, 2060, count);
    for (std::size_t i = 0; i < records.size(); ++i)
        for (std::size_t field = 0; field < 3; ++field)
            Put<int64_t>(bytes, 2064 + 24 * i + 8 * field, records[i][field]);
    return bytes;
}

class SegmentHeaderTest : public testing::Test
{
protected:
    testsupport::TempDir m_dir;
    std::filesystem::path m_data = m_dir / "setup.exe.kxsegment_0";
    std::filesystem::path m_headerFile = m_dir / "setup.exe.kxsegment_0_header";
};

struct LayoutCase
{
    int64_t size;
    int32_t count;
    std::vector<Record> records;
};

void PrintTo(const LayoutCase& test, std::ostream* out)
{
    *out << test.size << " bytes in " << test.count;
}

class SegmentLayoutTest : public SegmentHeaderTest, public testing::WithParamInterface<LayoutCase>
{
};

TEST_P(SegmentLayoutTest, CreateSplitsEvenlyAndWritesTheFileLayout)
{
    const LayoutCase& test = GetParam();
    auto header = CreateSegmentHeader(Wide(m_data), 7);
    ASSERT_EQ(header->Create(true, 7, test.count, test.size), 0);
    EXPECT_EQ(header->GetHeaderPath(), m_headerFile.string());
    EXPECT_EQ(SegmentRecords(*header), test.records);

    const std::string bytes = ReadFile(m_headerFile);
    ASSERT_EQ(bytes.size(), 2065 + 24 * test.records.size());
    const std::string path = m_data.string();
    EXPECT_EQ(bytes, GoldenHeader(1, 7, path, test.count, test.records));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SegmentLayoutTest,
                         testing::Values(LayoutCase{100, 3, {{0, 33, -1}, {33, 66, -1}, {66, 100, -1}}},
                                         LayoutCase{99, 3, {{0, 33, -1}, {33, 66, -1}, {66, 99, -1}}},
                                         LayoutCase{12345, 1, {{0, 12345, -1}}},
                                         LayoutCase{0, 1, {{0, 0, -1}}},
                                         LayoutCase{-1, 1, {{0, -1, -1}}}),
                         [](const testing::TestParamInfo<LayoutCase>& info) {
                             const int64_t size = info.param.size;
                             return (size < 0 ? "UnknownSize" : std::to_string(size) + "Bytes") + "In" +
                                    std::to_string(info.param.count);
                         });

TEST_F(SegmentHeaderTest, HundredBytesInThreeSegmentsGiveA2137ByteFile)
{
    auto header = CreateSegmentHeader(Wide(m_data), 0);
    ASSERT_EQ(header->Create(false, 0, 3, 100), 0);
    EXPECT_EQ(std::filesystem::file_size(m_headerFile), 2137u);
}

TEST_F(SegmentHeaderTest, OpenReadsAGoldenFileAndWritesProgressInPlace)
{
    const std::string path = m_data.string();
    WriteFile(m_headerFile, GoldenHeader(1, -3, path, 2, {{0, 50, 20}, {50, 90, -1}}));

    auto opened = CreateSegmentHeader(Wide(m_data), 99);
    ASSERT_EQ(opened->Open(true, 99, 10, 90), 0);
    EXPECT_EQ(opened->GetTaskNumber(), -3);
    EXPECT_EQ(opened->GetSegmentCount(), 2);
    EXPECT_EQ(opened->GetPath(), Wide(m_data));
    EXPECT_TRUE(opened->IsResumable());
    EXPECT_EQ(opened->GetFileSize(), 90);
    EXPECT_EQ(SegmentRecords(*opened), (std::vector<Record>{{0, 50, 20}, {50, 90, -1}}));

    auto segments = opened->GetSegments();
    EXPECT_TRUE(segments[1]->Advance(50, 15));
    EXPECT_EQ(segments[1]->GetIndex(), 1);
    EXPECT_EQ(Get<int64_t>(ReadFile(m_headerFile), 2064 + 24 + 16), 65);
}

TEST_F(SegmentHeaderTest, ReopenRoundTripKeepsEverything)
{
    const std::wstring path = common::ToWide((m_dir / "données ✓ 𝄞.bin").string());
    {
        auto header = CreateSegmentHeader(path, 42);
        ASSERT_EQ(header->Create(true, 42, 4, 1000), 0);
        auto segments = header->GetSegments();
        ASSERT_TRUE(segments[0]->Advance(0, 250));
        ASSERT_TRUE(segments[2]->Advance(500, 10));
    }
    auto reopened = CreateSegmentHeader(path, 42);
    ASSERT_EQ(reopened->Open(true, 42, 4, 1000), 0);
    EXPECT_EQ(reopened->GetPath(), path);
    EXPECT_EQ(reopened->GetTaskNumber(), 42);
    EXPECT_EQ(SegmentRecords(*reopened),
              (std::vector<Record>{{0, 250, 250}, {250, 500, -1}, {500, 750, 510}, {750, 1000, -1}}));
    auto first = reopened->GetSegments()[0];
    EXPECT_TRUE(first->IsComplete());
    EXPECT_FALSE(reopened->GetSegments()[2]->IsComplete());
    EXPECT_EQ(first->GetFilePath(), path);
    EXPECT_EQ(first->GetSegmentCount(), 4);
    EXPECT_TRUE(first->CanResume());
    EXPECT_EQ(first->GetHeaderPath(), reopened->GetHeaderPath());
}

TEST_F(SegmentHeaderTest, ValidateNeedsEverySegmentAtItsEnd)
{
    auto header = CreateSegmentHeader(Wide(m_data), 0);
    ASSERT_EQ(header->Create(true, 0, 2, 10), 0);
    auto segments = header->GetSegments();

    auto result = segments[0]->Validate();
    EXPECT_EQ(result.GetCode(), kNotComplete);
    EXPECT_EQ(result.GetMessage(), L"Download not complete");

    ASSERT_TRUE(segments[0]->Advance(0, 5));
    EXPECT_EQ(header->Validate().GetCode(), kNotComplete);
    ASSERT_TRUE(segments[1]->Advance(5, 4));
    EXPECT_EQ(header->Validate().GetCode(), kNotComplete);
    ASSERT_TRUE(segments[1]->Advance(9, 1));

    result = header->Validate();
    EXPECT_EQ(result.GetCode(), 0);
    ASSERT_EQ(result.GetItems().size(), 1u);
    EXPECT_EQ(result.GetItems()[0]->GetMessage(), L"File Completed");
    EXPECT_EQ(result.GetItems()[0]->GetContext(), L"");
}

// A split: the owner of [0, 500) has 100 bytes when another worker takes
// [300, 500) over through a free record; the header on disk stays whole.
TEST_F(SegmentHeaderTest, ASplitGoesIntoAFreeRecordAndTheOwnerStopsAtItsStart)
{
    const std::wstring path = Wide(m_data);
    {
        auto header = CreateSegmentHeader(path, 0);
        ASSERT_EQ(header->Create(true, 0, 2, 1000, 2), 0);
        EXPECT_EQ(SegmentRecords(*header),
                  (std::vector<Record>{{0, 500, -1}, {500, 1000, -1}, {0, 0, 0}, {0, 0, 0}}));
        EXPECT_EQ(header->Validate().GetCode(), 10608);
        auto owner = header->GetSegments()[0];
        ASSERT_TRUE(owner->Advance(0, 100));

        auto taken = header->TakeFreeRecord(300, 500);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->GetIndex(), 2);
        // Until the owner agrees, both cover [300, 500).
        EXPECT_EQ(SegmentRecords(*header),
                  (std::vector<Record>{{0, 500, 100}, {500, 1000, -1}, {300, 500, -1}, {0, 0, 0}}));
        owner->ProposeEnd(300);
        EXPECT_EQ(owner->GetProposedEnd(), 300);
        EXPECT_EQ(owner->TakeProposedEnd(150), 300);
        EXPECT_EQ(owner->GetProposedEnd(), -1);
        EXPECT_EQ(owner->GetEnd(), 300);
        // A write that was queued before stays within the new end.
        EXPECT_TRUE(owner->Advance(100, 200));
        EXPECT_TRUE(owner->IsComplete());
        EXPECT_TRUE(header->GetSegments()[1]->Advance(500, 500));
        EXPECT_EQ(header->Validate().GetCode(), 10608);
        EXPECT_TRUE(taken->Advance(300, 200));
        EXPECT_EQ(header->Validate().GetCode(), 0);

        EXPECT_TRUE(header->TakeFreeRecord(10, 20));
        EXPECT_FALSE(header->TakeFreeRecord(20, 30)) << "no free record left";
    }
    auto reopened = CreateSegmentHeader(path, 0);
    ASSERT_EQ(reopened->Open(true, 0, 2, 1000), 0);
    EXPECT_EQ(SegmentRecords(*reopened),
              (std::vector<Record>{{0, 300, 300}, {500, 1000, 1000}, {300, 500, 500}, {10, 20, -1}}));
}

struct ProposalCase
{
    const char* name;
    int64_t proposed;
    int64_t position; // where the owner is
    int64_t taken;    // -1: refused
};

void PrintTo(const ProposalCase& test, std::ostream* out)
{
    *out << test.name;
}

class ProposedEndTest : public testing::TestWithParam<ProposalCase>
{
};

TEST_P(ProposedEndTest, CutsTheSegmentNoEarlierThanTheOwnerHasFetched)
{
    alignas(8) int64_t record[3] = {100, 200, 120};
    downloader::CFileSegmentInfo segment({}, 0, record);
    segment.ProposeEnd(GetParam().proposed);
    EXPECT_EQ(segment.TakeProposedEnd(GetParam().position), GetParam().taken);
    EXPECT_EQ(record[1], GetParam().taken == -1 ? 200 : GetParam().taken);
    EXPECT_EQ(segment.TakeProposedEnd(GetParam().position), -1) << "a proposal is answered once";
}

INSTANTIATE_TEST_SUITE_P(Proposals, ProposedEndTest,
                         testing::Values(ProposalCase{"AheadOfTheOwner", 150, 130, 150},
                                         ProposalCase{"RightAtTheOwner", 130, 130, 130},
                                         // Cut where the owner is: both fetch [150, 160).
                                         ProposalCase{"BehindTheOwner", 150, 160, 160},
                                         ProposalCase{"OwnerAtTheEnd", 150, 200, -1},
                                         ProposalCase{"AtTheEnd", 200, 130, -1},
                                         ProposalCase{"None", -1, 130, -1}),
                         [](const testing::TestParamInfo<ProposalCase>& info) { return std::string(info.param.name); });

TEST_F(SegmentHeaderTest, OpenOfAMissingFileIsMinus1007)
{
    auto header = CreateSegmentHeader(Wide(m_data), 0);
    EXPECT_FALSE(header->HeaderFileExists());
    EXPECT_EQ(header->Open(true, 0, 3, 100), kFileLocked);
    EXPECT_FALSE(header->IsOpen());
}

TEST_F(SegmentHeaderTest, AnotherVersionIsRefusedWithoutTouchingTheDisk)
{
    auto header = CreateSegmentHeader(Wide(m_data), 0);
    header->SetVersion(2);
    EXPECT_EQ(header->Create(true, 0, 3, 100), kHeaderInvalid);
    EXPECT_FALSE(std::filesystem::exists(m_headerFile));
    WriteFile(m_headerFile, GoldenHeader(1, 0, m_data.string(), 1, {{0, 100, -1}}));
    const std::string before = ReadFile(m_headerFile);
    EXPECT_EQ(header->Open(true, 0, 3, 100), kHeaderInvalid);
    EXPECT_EQ(ReadFile(m_headerFile), before);
}

TEST_F(SegmentHeaderTest, CreateRefusesWhatCannotBeLaidOut)
{
    auto header = CreateSegmentHeader(Wide(m_data), 0);
    EXPECT_EQ(header->Create(true, 0, 0, 100), kHeaderInvalid);
    EXPECT_EQ(header->Create(true, 0, 2, -1), kHeaderInvalid);
    EXPECT_EQ(header->Create(true, 0, 1, -2), kHeaderInvalid);

    // 1023 units fit with the terminator; 1024 do not, and are not cut.
    const std::wstring folder = Wide(m_dir.Path()) + L"/";
    const std::wstring fits = folder + std::wstring(1023 - folder.size(), L'a');
    EXPECT_TRUE(CreateSegmentHeader(fits, 0)->PathFits());
    auto tooLong = CreateSegmentHeader(fits + L"a", 0);
    EXPECT_FALSE(tooLong->PathFits());
    EXPECT_EQ(tooLong->Create(true, 0, 1, 10), kHeaderInvalid);
    // A character outside the basic plane takes two units.
    EXPECT_FALSE(CreateSegmentHeader(fits.substr(0, 1022) + L"𝄞", 0)->PathFits());
}

TEST_F(SegmentHeaderTest, CreateInAMissingFolderIsMinus10614)
{
    auto header = CreateSegmentHeader(Wide(m_dir / "missing" / "x.kxsegment_0"), 0);
    EXPECT_EQ(header->Create(true, 0, 1, 10), kStorageNotCreated);
    EXPECT_FALSE(header->IsOpen());
}

TEST_F(SegmentHeaderTest, RecordsOutliveTheMappingWithTheirLastValues)
{
    std::shared_ptr<downloader::CFileSegmentInfo> segment;
    {
        auto header = CreateSegmentHeader(Wide(m_data), 0);
        ASSERT_EQ(header->Create(true, 0, 1, 10), 0);
        segment = header->GetSegments()[0];
        ASSERT_TRUE(segment->Advance(0, 4));
        header->Close();
        EXPECT_FALSE(segment->IsComplete());
        EXPECT_TRUE(segment->Advance(4, 6));
        // Writes after Close no longer reach the file.
        EXPECT_EQ(Get<int64_t>(ReadFile(m_headerFile), 2064 + 16), 4);
    }
    EXPECT_EQ(segment->LockLayout(), nullptr);
    EXPECT_EQ(segment->GetCurrent(), 10);
}

// Damaged files: Open refuses them before any record is used.
struct DamageCase
{
    std::string name;
    std::function<void(std::string&)> damage;
    int code;
};

void PrintTo(const DamageCase& test, std::ostream* out)
{
    *out << test.name;
}

class DamagedHeaderTest : public SegmentHeaderTest, public testing::WithParamInterface<DamageCase>
{
};

TEST_P(DamagedHeaderTest, OpenRefusesIt)
{
    std::string bytes = GoldenHeader(1, 0, m_data.string(), 2, {{0, 50, 10}, {50, 100, -1}});
    GetParam().damage(bytes);
    WriteFile(m_headerFile, bytes);
    auto header = CreateSegmentHeader(Wide(m_data), 0);
    EXPECT_EQ(header->Open(true, 0, 2, 100), GetParam().code);
    EXPECT_FALSE(header->IsOpen());
    EXPECT_TRUE(header->GetSegments().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedHeaderTest,
    testing::Values(
        DamageCase{"Empty", [](std::string& b) { b.clear(); }, kFileLocked},
        DamageCase{"CutInsideThePath", [](std::string& b) { b.resize(1000); }, kHeaderInvalid},
        DamageCase{"CutInsideTheRecords", [](std::string& b) { b.resize(2064 + 24 + 10); }, kHeaderInvalid},
        DamageCase{"CountLargerThanTheFile", [](std::string& b) { Put<int32_t>(b, 2060, 3); },
                   kHeaderInvalid},
        DamageCase{"AbsurdCount", [](std::string& b) { Put<int32_t>(b, 2060, 0x7fffffff); }, kHeaderInvalid},
        DamageCase{"ZeroCount", [](std::string& b) { Put<int32_t>(b, 2060, 0); }, kHeaderInvalid},
        DamageCase{"NegativeCount", [](std::string& b) { Put<int32_t>(b, 2060, -4); }, kHeaderInvalid},
        DamageCase{"ForeignVersion", [](std::string& b) { Put<uint32_t>(b, 0, 0x464c457f); }, kHeaderInvalid},
        DamageCase{"PathWithoutTerminator",
                   [](std::string& b) {
                       for (std::size_t i = 0; i < 1024; ++i)
                           Put<uint16_t>(b, 12 + 2 * i, 'x');
                   },
                   kHeaderInvalid},
        DamageCase{"EmptyPath", [](std::string& b) { Put<uint16_t>(b, 12, 0); }, kHeaderInvalid},
        DamageCase{"StartAfterEnd", [](std::string& b) { Put<int64_t>(b, 2064 + 24, 120); }, kHeaderInvalid},
        DamageCase{"NegativeStart", [](std::string& b) { Put<int64_t>(b, 2064, -8); }, kHeaderInvalid},
        DamageCase{"CurrentBeforeStart", [](std::string& b) { Put<int64_t>(b, 2064 + 24 + 16, 49); },
                   kHeaderInvalid},
        DamageCase{"CurrentAfterEnd", [](std::string& b) { Put<int64_t>(b, 2064 + 16, 51); }, kHeaderInvalid},
        DamageCase{"Garbage", [](std::string& b) { b.assign(5000, '\xa5'); }, kHeaderInvalid}),
    [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// Progress written through the mapping survives the writer's sudden death.
TEST_F(SegmentHeaderTest, ProgressSurvivesAKilledProcess)
{
    {
        auto header = CreateSegmentHeader(Wide(m_data), 0);
        ASSERT_EQ(header->Create(true, 0, 2, 1 << 20), 0);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // Only async-signal-safe work would be strictly allowed here; the test
        // process is single-threaded at this point, so the mapping code is safe.
        ::close(ready[0]);
        auto header = CreateSegmentHeader(Wide(m_data), 0);
        if (header->Open(true, 0, 2, 1 << 20) != 0)
            ::_exit(1);
        auto segments = header->GetSegments();
        segments[0]->Advance(0, 4096);
        segments[1]->Advance(segments[1]->GetStart(), 100);
        const char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(2);
        for (;;)
            ::pause(); // killed here, with the mapping still open
    }
    ::close(ready[1]);
    char byte = 0;
    const auto got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 1) << "child did not report progress";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    auto reopened = CreateSegmentHeader(Wide(m_data), 0);
    ASSERT_EQ(reopened->Open(true, 0, 2, 1 << 20), 0);
    auto segments = reopened->GetSegments();
    EXPECT_EQ(segments[0]->GetCurrent(), 4096);
    EXPECT_EQ(segments[1]->GetDownloadedSize(), 100);
}

} // namespace
