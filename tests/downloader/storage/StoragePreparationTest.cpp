#include "PartFileFixtures.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/config/CConfig.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/StoragePreparation.h"
#include "downloader/storage/CFileManager.h"
#include "downloader/storage/partfiles/CPartFileScheme.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/SegmentRecords.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using testsupport::FileNames;
using testsupport::ReadFile;
using testsupport::WriteFile;
using namespace downloader;
namespace fs = std::filesystem;
using Record = testsupport::SegmentRecord;
using testsupport::SegmentRecords;

class StoragePreparationTest : public testing::Test
{
protected:
    StoragePreparationTest() : m_config(new CConfig) {}

    int32_t Prepare(const std::string& url, const std::string& destination)
    {
        m_output.clear();
        PrepareStorage(m_output, common::ToWide(url), m_fileManager, m_result, 0, common::ToWide(destination),
                       m_headers, m_config);
        return m_result.code;
    }
    int32_t Prepare(const std::string& url) { return Prepare(url, m_dir.Path().string() + "/"); }

    // The configured route: no server is asked.
    void Configure(const std::wstring& name, int64_t size)
    {
        m_config->SetFileName(name);
        m_config->SetFileSize(size);
    }

    fs::path Data(const std::string& name) const { return m_dir / (name + ".kxsegment_0"); }
    fs::path Header(const std::string& name) const { return m_dir / (name + ".kxsegment_0_header"); }

    // Storage an earlier start left behind: header and data file.
    void LeaveStorage(const std::string& name, int64_t size, int32_t count, int64_t taskNumber = 0)
    {
        auto layout = CreateSegmentHeader(common::ToWide(Data(name).string()), taskNumber);
        ASSERT_EQ(layout->Create(true, taskNumber, count, size), 0);
        for (const auto& segment : layout->GetSegments())
            segment->Advance(segment->GetStart(), 5);
        WriteFile(Data(name), std::string(static_cast<std::size_t>(size), 'd'));
    }
    // The same with records as given, laid in the header file byte by byte:
    // what splits (and a crash during one) leave.
    void LeaveRecords(const std::string& name, int64_t size, const std::vector<Record>& records)
    {
        {
            auto layout = CreateSegmentHeader(common::ToWide(Data(name).string()), 0);
            ASSERT_EQ(layout->Create(true, 0, static_cast<int32_t>(records.size()), size), 0);
        }
        std::fstream header(Header(name), std::ios::in | std::ios::out | std::ios::binary);
        header.seekp(CFileSegmentHeader::kRecordsOffset);
        for (const Record& record : records)
            header.write(reinterpret_cast<const char*>(record.data()), sizeof record);
        ASSERT_TRUE(header.good());
        header.close();
        WriteFile(Data(name), std::string(static_cast<std::size_t>(size), 'd'));
    }

    testsupport::TempDir m_dir;
    ConfigPtr m_config;
    CFileManager m_fileManager;
    StorageResult m_result;
    HeaderMap m_headers;
    std::wstring m_output;
};

struct NamingCase
{
    std::wstring configured;
    bool useConfiguredName;
    std::string expected;
};

void PrintTo(const NamingCase& test, std::ostream* out)
{
    *out << common::ToUtf8(test.configured) << (test.useConfiguredName ? " as given" : "") << " -> "
         << test.expected;
}

std::string Repeat(const std::string& piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

class NamingTest : public StoragePreparationTest, public testing::WithParamInterface<NamingCase>
{
};

TEST_P(NamingTest, DecodesCutsAndSanitises)
{
    const NamingCase& test = GetParam();
    Configure(test.configured, 10);
    m_config->SetUseConfiguredFileName(test.useConfiguredName);
    ASSERT_EQ(Prepare("http://127.0.0.1:1/files/pkg%20v2.exe?x=1"), 0);
    EXPECT_EQ(m_output, common::ToWide((m_dir / test.expected).string()));
    EXPECT_EQ(FileNames(m_dir.Path()),
              (std::vector<std::string>{test.expected + ".kxlock_0", test.expected + ".kxsegment_0",
                                        test.expected + ".kxsegment_0_header"}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamingTest,
    testing::Values(NamingCase{L"setup%20full.exe?token=1", false, "setup full.exe"},
                    NamingCase{L"setup%20full.exe?token=1", true, "setup%20full.exe%3Ftoken=1"},
                    NamingCase{L"a%3Fb", false, "a"},
                    NamingCase{L"a\\b/c", false, "a%5Cb%2Fc"},
                    NamingCase{L"x:*\"<>|y", false, "x%3A%2A%22%3C%3E%7Cy"},
                    NamingCase{L"a%2F..%2Fb", false, "a%2F..%2Fb"},
                    NamingCase{L"100%.txt", false, "100%.txt"},
                    NamingCase{L"zero%00byte", false, "zero%00byte"},
                    NamingCase{L"caf%C3%A9 ✓", false, "café ✓"},
                    NamingCase{L"..", false, "pkg v2.exe"},
                    NamingCase{L"%3Fonly-query", false, "pkg v2.exe"},
                    // No hidden files; a name of dots only falls back.
                    NamingCase{L".bashrc", false, "bashrc"},
                    NamingCase{L"%2E%2Eprofile", false, "profile"},
                    NamingCase{L"...", false, "pkg v2.exe"},
                    NamingCase{L".config", true, "config"},
                    // Control characters go; spaces, brackets and UTF-8 stay;
                    // a leading "-" would read as an option.
                    NamingCase{L"a%01b%7Fc%0Ad\te.txt", false, "a_b_c_d_e.txt"},
                    NamingCase{L"-rf *", false, "_rf %2A"},
                    NamingCase{L"report (final) [2] \u00e9.pdf", false, "report (final) [2] \u00e9.pdf"},
                    // Every storage file ("<name>.kxsegment_0_header" the
                    // longest) fits 255 bytes: the base is cut, the
                    // extension kept, at a character's boundary.
                    NamingCase{std::wstring(236, L'a') + L".bin", false, std::string(232, 'a') + ".bin"},
                    NamingCase{std::wstring(240, L'b'), false, std::string(236, 'b')},
                    NamingCase{L"x" + std::wstring(117, L'\u00e9') + L".bin", false,
                               "x" + Repeat("\u00e9", 115) + ".bin"}));

// Where the base cannot be cut at a character boundary within the limit, the
// name is neither empty nor its extension alone (a hidden file).
TEST(DeriveOutputNameTest, ShortLimitLeavesNeitherNothingNorTheExtensionAlone)
{
    EXPECT_EQ(DeriveOutputName("\u20ac\u20ac.txt", "", false, 5), "\u20ac");
    EXPECT_EQ(DeriveOutputName("%80%80%80%80%80%80", "", false, 3), "\x80\x80\x80");
}

TEST_F(StoragePreparationTest, ServerChosenNamesMakeNoHiddenFile)
{
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply disposition = testsupport::HttpReply::File("abc");
    disposition.headers.push_back({"Content-Disposition", "attachment; filename=\".bashrc\""});
    server.SetReply("/get", disposition);
    server.SetReply("/go", testsupport::HttpReply::Redirect("/.profile"));
    server.SetReply("/.profile", testsupport::HttpReply::File("abc"));
    server.SetReply("/.hidden", testsupport::HttpReply::File("abc"));
    const std::pair<std::string, std::string> cases[] = {
        {"/get", "bashrc"}, {"/go", "profile"}, {"/%2Ehidden", "hidden"}};
    for (const auto& [path, expected] : cases)
    {
        SCOPED_TRACE(path);
        EXPECT_GE(Prepare(server.Url(path)), 0);
        EXPECT_EQ(m_output, common::ToWide((m_dir / expected).string()));
    }
}

TEST_F(StoragePreparationTest, UnknownConfiguredSizeGivesOneOpenSegmentAndAnEmptyDataFile)
{
    Configure(L"stream.bin", -2);
    m_config->SetPartCount(10);
    ASSERT_EQ(Prepare("http://127.0.0.1:1/stream"), 0);
    EXPECT_EQ(m_result.layout->GetFileSize(), -1);
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, -1, -1}}));
    EXPECT_EQ(fs::file_size(Data("stream.bin")), 0u);
    EXPECT_EQ(m_fileManager.layout, m_result.layout);
    EXPECT_EQ(m_fileManager.config, m_config);
}

TEST_F(StoragePreparationTest, ConfiguredSizeSkipsTheServerAndGivesOneSegment)
{
    Configure(L"setup.exe", 100);
    m_config->SetPartCount(10);
    ASSERT_EQ(Prepare("http://127.0.0.1:1/unreachable"), 0);
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, 100, -1}}));
    EXPECT_FALSE(m_result.layout->IsResumable());
    EXPECT_EQ(fs::file_size(Data("setup.exe")), 100u);
    EXPECT_EQ(fs::file_size(Header("setup.exe")), 2065u + 24u);
}

TEST_F(StoragePreparationTest, ConfiguredNameWithSizeZeroStillAsksTheServer)
{
    m_config->SetFileName(L"setup.exe");
    EXPECT_EQ(Prepare("gopher://127.0.0.1/x"), common::kUnsupportedProtocol);
    EXPECT_TRUE(FileNames(m_dir.Path()).empty());
}

// A name the user imposes (pelorin-get -o): the server is still asked for the
// size and ranges, but its name does not replace the configured one.
TEST_F(StoragePreparationTest, ConfiguredNameAsGivenWinsOverTheServersAfterAProbe)
{
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply reply = testsupport::HttpReply::File(std::string(3000, 'x'));
    reply.headers.push_back({"Content-Disposition", "attachment; filename=\"server.bin\""});
    server.SetReply("/get", reply);
    m_config->SetFileName(L"mine%20v2.bin");
    m_config->SetUseConfiguredFileName(true);
    m_config->SetPartCount(3);
    ASSERT_EQ(Prepare(server.Url("/get")), 0);
    EXPECT_EQ(m_output, common::ToWide((m_dir / "mine%20v2.bin").string()));
    EXPECT_EQ(m_result.layout->GetFileSize(), 3000);
    EXPECT_TRUE(m_result.layout->IsResumable());
    EXPECT_EQ(m_result.layout->GetSegmentCount(), 3);
}

TEST_F(StoragePreparationTest, MissingDestinationIsMinus1203AndCreatesNothing)
{
    Configure(L"setup.exe", 100);
    EXPECT_EQ(Prepare("http://127.0.0.1:1/x", (m_dir / "missing").string() + "/"), common::kDestinationMissing);
    EXPECT_TRUE(FileNames(m_dir.Path()).empty());
}

TEST_F(StoragePreparationTest, DestinationWithoutTrailingSeparatorStaysTheFolder)
{
    Configure(L"setup.exe", 100);
    ASSERT_EQ(Prepare("http://127.0.0.1:1/x", m_dir.Path().string()), 0);
    EXPECT_EQ(m_output, common::ToWide((m_dir / "setup.exe").string()));
}

// Makes folder the working folder while it lives.
class WorkingFolder
{
public:
    explicit WorkingFolder(const fs::path& folder) : m_previous(fs::current_path())
    {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(m_previous); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path m_previous;
};

// A download started with one spelling of the folder is taken up by every
// other; the header file records the data path, so the spellings must meet.
TEST_F(StoragePreparationTest, EverySpellingOfTheFolderFindsTheSameStorage)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(90, 'x'), true));
    m_config->SetPartCount(3);
    fs::create_directories(m_dir / "out" / "x");
    fs::create_directory_symlink(m_dir / "out" / "x", m_dir / "link");
    const WorkingFolder here(m_dir.Path());
    const fs::path folder = fs::canonical(m_dir / "out" / "x");

    ASSERT_EQ(Prepare(server.Url("/setup.exe"), "out/x"), 0);
    for (const auto& segment : m_result.layout->GetSegments())
        segment->Advance(segment->GetStart(), 5);
    const std::vector<Record> progress = {{0, 30, 5}, {30, 60, 35}, {60, 90, 65}};
    ASSERT_EQ(SegmentRecords(*m_result.layout), progress);

    const std::string spellings[] = {
        "out/x",
        "./out/x/",
        "out//x",
        "out/../out/x",
        (m_dir / "out" / "x").string(),
        "link",
        (m_dir / "link").string() + "/",
        // ".." after a link leaves the link's target, not the link.
        "link/../x",
    };
    for (const std::string& spelling : spellings)
    {
        SCOPED_TRACE(spelling);
        m_result = StorageResult{}; // the earlier run lets go
        ASSERT_EQ(Prepare(server.Url("/setup.exe"), spelling), common::kStorageKept);
        EXPECT_EQ(m_output, common::ToWide((folder / "setup.exe").string()));
        EXPECT_EQ(m_result.layout->GetPath(), common::ToWide((folder / "setup.exe.kxsegment_0").string()));
        EXPECT_EQ(SegmentRecords(*m_result.layout), progress);
    }
}

// A spelling that has come to name another folder leads there, however
// often it led elsewhere before: a link moved, a working folder changed.
TEST_F(StoragePreparationTest, ASpellingLeadsToTheFolderItNamesNow)
{
    Configure(L"setup.exe", 90);
    for (const char* name : {"a", "b", "c"})
        fs::create_directories(m_dir / name / "out");
    const auto prepareIn = [this](const std::string& spelling, const fs::path& expected)
    {
        SCOPED_TRACE(spelling + " -> " + expected.string());
        m_result = StorageResult{};
        ASSERT_EQ(Prepare("http://127.0.0.1:1/x", spelling), 0);
        EXPECT_EQ(m_output, common::ToWide((fs::canonical(expected) / "setup.exe").string()));
        EXPECT_TRUE(fs::exists(expected / "setup.exe.kxsegment_0"));
    };
    const std::string link = (m_dir / "link").string();
    fs::create_directory_symlink(m_dir / "a", link);
    prepareIn(link, m_dir / "a");
    fs::remove(link);
    fs::create_directory_symlink(m_dir / "b", link);
    prepareIn(link, m_dir / "b");
    {
        const WorkingFolder here(m_dir / "b");
        prepareIn("out", m_dir / "b" / "out");
    }
    const WorkingFolder there(m_dir / "c");
    prepareIn("out", m_dir / "c" / "out");
}

// Older builds recorded the data path as typed: relative to the working
// folder of that run, which the next run need not share.
TEST_F(StoragePreparationTest, HeaderWithARelativeDataPathIsTakenUpFromItsOwnFolder)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(90, 'x'), true));
    m_config->SetPartCount(3);
    fs::create_directories(m_dir / "out");
    {
        const WorkingFolder old(m_dir.Path());
        auto layout = CreateSegmentHeader(L"out/setup.exe.kxsegment_0", 0);
        ASSERT_EQ(layout->Create(true, 0, 3, 90), 0);
        for (const auto& segment : layout->GetSegments())
            segment->Advance(segment->GetStart(), 5);
        WriteFile("out/setup.exe.kxsegment_0", std::string(90, 'd'));
    }
    const WorkingFolder elsewhere(fs::path("/"));

    ASSERT_EQ(Prepare(server.Url("/setup.exe"), (m_dir / "out").string()), common::kStorageKept);
    const fs::path folder = fs::canonical(m_dir / "out");
    EXPECT_EQ(m_result.layout->GetPath(), common::ToWide((folder / "setup.exe.kxsegment_0").string()));
    EXPECT_EQ(SegmentRecords(*m_result.layout),
              (std::vector<Record>{{0, 30, 5}, {30, 60, 35}, {60, 90, 65}}));
    EXPECT_EQ(ReadFile(folder / "setup.exe.kxsegment_0"), std::string(90, 'd'));
}

TEST_F(StoragePreparationTest, DataPathTooLongForTheHeaderFailsWithoutCutting)
{
    Configure(common::ToWide(std::string(200, 'n')), 100);
    const fs::path deep = m_dir / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c') /
                          std::string(200, 'd') / std::string(200, 'e');
    fs::create_directories(deep);
    EXPECT_EQ(Prepare("http://127.0.0.1:1/x", deep.string() + "/"), common::kHeaderInvalid);
    EXPECT_TRUE(FileNames(deep).empty());
}

TEST_F(StoragePreparationTest, EmptyFileGetsAnEmptyDataFileAndOneSegment)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/empty.txt", testsupport::HttpReply::File("", true));
    m_config->SetPartCount(10);
    ASSERT_EQ(Prepare(server.Url("/empty.txt")), 0);
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, 0, -1}}));
    EXPECT_EQ(fs::file_size(Data("empty.txt")), 0u);
}

TEST_F(StoragePreparationTest, FailedProbeCreatesNothing)
{
    testsupport::ScriptedHttpServer server;
    EXPECT_EQ(Prepare(server.Url("/missing.exe")), common::kHttpNotFound);
    EXPECT_TRUE(FileNames(m_dir.Path()).empty());
}

TEST_F(StoragePreparationTest, RangesAndSizeFromTheServerDecideTheSegments)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/ranged.bin", testsupport::HttpReply::File(std::string(100, 'x'), true));
    server.SetReply("/plain.bin", testsupport::HttpReply::File(std::string(100, 'x'), false));
    m_config->SetPartCount(3);

    ASSERT_EQ(Prepare(server.Url("/ranged.bin")), 0);
    EXPECT_TRUE(m_result.layout->IsResumable());
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, 33, -1}, {33, 66, -1}, {66, 100, -1}}));
    EXPECT_EQ(fs::file_size(Data("ranged.bin")), 100u);

    ASSERT_EQ(Prepare(server.Url("/plain.bin")), 0);
    EXPECT_FALSE(m_result.layout->IsResumable());
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, 100, -1}}));
}

TEST_F(StoragePreparationTest, MoreSegmentsThanBytesAreNotMade)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/tiny.bin", testsupport::HttpReply::File("abc", true));
    m_config->SetPartCount(10);
    ASSERT_EQ(Prepare(server.Url("/tiny.bin")), 0);
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, 1, -1}, {1, 2, -1}, {2, 3, -1}}));
}

TEST_F(StoragePreparationTest, AFileTheProbesAnswerBringsWholeNeedsNoStorageUnlessItsOwnerRefusesOrOneIsLeft)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/small.bin", testsupport::HttpReply::File(std::string(90, 'x'), true));
    m_config->SetPartCount(3);
    std::vector<std::string> offered;
    bool accept = true;
    m_fileManager.acceptWholeFile = [&](const std::string& bytes)
    {
        offered.push_back(bytes);
        return accept;
    };

    ASSERT_EQ(Prepare(server.Url("/small.bin")), 0);
    EXPECT_EQ(offered, std::vector<std::string>{std::string(90, 'x')});
    EXPECT_EQ(m_result.wholeFilePath, common::ToWide(Data("small.bin").string()));
    EXPECT_EQ(m_result.layout, nullptr);
    EXPECT_EQ(m_result.lock, nullptr) << "nothing stored, so nothing to claim";
    EXPECT_TRUE(FileNames(m_dir.Path()).empty());

    // Refused (a digest that does not match): storage as for any file.
    accept = false;
    ASSERT_EQ(Prepare(server.Url("/small.bin")), 0);
    EXPECT_TRUE(m_result.wholeFilePath.empty());
    ASSERT_NE(m_result.layout, nullptr);
    EXPECT_EQ(fs::file_size(Data("small.bin")), 90u);
    m_result = StorageResult{};

    // An earlier run's storage is taken up, not left behind.
    accept = true;
    LeaveStorage("small.bin", 90, 3);
    offered.clear();
    ASSERT_EQ(Prepare(server.Url("/small.bin")), common::kStorageKept);
    EXPECT_TRUE(offered.empty());
    EXPECT_TRUE(m_result.wholeFilePath.empty());
}

TEST_F(StoragePreparationTest, RestartWithRangesKeepsEveryProgress)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(90, 'x'), true));
    m_config->SetPartCount(3);
    LeaveStorage("setup.exe", 90, 3);

    ASSERT_EQ(Prepare(server.Url("/setup.exe")), common::kStorageKept);
    EXPECT_TRUE(m_result.layout->IsOpen());
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, 30, 5}, {30, 60, 35}, {60, 90, 65}}));
    EXPECT_EQ(ReadFile(Data("setup.exe")), std::string(90, 'd'));
}

TEST_F(StoragePreparationTest, RestartWithoutRangesKeepsOneSegmentFromItsStart)
{
    Configure(L"setup.exe", 90);
    LeaveStorage("setup.exe", 90, 1);
    ASSERT_EQ(Prepare("http://127.0.0.1:1/x"), common::kStorageKept);
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, 90, -1}}));
    EXPECT_EQ(ReadFile(Data("setup.exe")), std::string(90, 'd'));
}

// A download that split its segments left records out of file order, and a
// crash inside a split leaves two over the same bytes, or a free record half
// taken; as long as they cover the file, the download resumes where they say.
struct SplitLayoutCase
{
    std::string name;
    std::vector<Record> records; // of a file of 90 bytes
};

void PrintTo(const SplitLayoutCase& test, std::ostream* out)
{
    *out << test.name;
}

class SplitLayoutTest : public StoragePreparationTest, public testing::WithParamInterface<SplitLayoutCase>
{
};

TEST_P(SplitLayoutTest, ResumesAsRecorded)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(90, 'x'), true));
    m_config->SetPartCount(3);
    LeaveRecords("setup.exe", 90, GetParam().records);

    ASSERT_EQ(Prepare(server.Url("/setup.exe")), 10615);
    EXPECT_EQ(SegmentRecords(*m_result.layout), GetParam().records);
    EXPECT_EQ(ReadFile(Data("setup.exe")), std::string(90, 'd'));
}

INSTANTIATE_TEST_SUITE_P(
    Splits, SplitLayoutTest,
    testing::Values(
        // Segment 1 split at 45, its second half in a former free record.
        SplitLayoutCase{"OutOfOrder", {{0, 30, 5}, {30, 45, 35}, {60, 90, 65}, {45, 60, 50}, {0, 0, 0}}},
        // The split recorded, the owner not yet cut back.
        SplitLayoutCase{"Overlapping", {{0, 30, 5}, {30, 60, 35}, {60, 90, 65}, {45, 60, -1}, {0, 0, 0}}},
        // A free record caught between its end and its start being written.
        SplitLayoutCase{"FreeRecordHalfTaken", {{0, 30, 5}, {30, 60, 35}, {60, 90, 65}, {0, 60, -1}}},
        SplitLayoutCase{"LastSegmentFirst", {{60, 90, 90}, {0, 30, 30}, {30, 60, -1}}}),
    [](const testing::TestParamInfo<SplitLayoutCase>& info) { return info.param.name; });

// Earlier storage that does not describe this download is replaced by new.
class DiscardedStorageTest;

struct DiscardCase
{
    std::string name;
    std::function<void(DiscardedStorageTest&)> leave;
};

void PrintTo(const DiscardCase& test, std::ostream* out)
{
    *out << test.name;
}

class DiscardedStorageTest : public StoragePreparationTest, public testing::WithParamInterface<DiscardCase>
{
public:
    using StoragePreparationTest::Data;
    using StoragePreparationTest::Header;
    using StoragePreparationTest::LeaveRecords;
    using StoragePreparationTest::LeaveStorage;
};

TEST_P(DiscardedStorageTest, GivesNewStorage)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(90, 'x'), true));
    m_config->SetPartCount(3);
    GetParam().leave(*this);

    ASSERT_EQ(Prepare(server.Url("/setup.exe")), 0);
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, 30, -1}, {30, 60, -1}, {60, 90, -1}}));
    EXPECT_EQ(m_result.layout->GetTaskNumber(), 0);
    EXPECT_EQ(fs::file_size(Data("setup.exe")), 90u);
    EXPECT_EQ(ReadFile(Data("setup.exe")), std::string(90, '\0'));

    auto reopened = CreateSegmentHeader(common::ToWide(Data("setup.exe").string()), 0);
    ASSERT_EQ(reopened->Open(true, 0, 3, 90), 0);
    EXPECT_EQ(SegmentRecords(*reopened), SegmentRecords(*m_result.layout));
}

INSTANTIATE_TEST_SUITE_P(
    Earlier, DiscardedStorageTest,
    testing::Values(
        DiscardCase{"HeaderWithoutDataFile",
                    [](DiscardedStorageTest& t) {
                        t.LeaveStorage("setup.exe", 90, 3);
                        fs::remove(t.Data("setup.exe"));
                    }},
        DiscardCase{"HeaderOfAnotherSize", [](DiscardedStorageTest& t) { t.LeaveStorage("setup.exe", 80, 3); }},
        DiscardCase{"DataFileOfAnotherLength",
                    [](DiscardedStorageTest& t) {
                        t.LeaveStorage("setup.exe", 90, 3);
                        fs::resize_file(t.Data("setup.exe"), 89);
                    }},
        DiscardCase{"HeaderOfAnotherTask", [](DiscardedStorageTest& t) { t.LeaveStorage("setup.exe", 90, 3, 7); }},
        DiscardCase{"TruncatedHeader",
                    [](DiscardedStorageTest& t) {
                        t.LeaveStorage("setup.exe", 90, 3);
                        fs::resize_file(t.Header("setup.exe"), 2100);
                    }},
        DiscardCase{"GarbageHeader",
                    [](DiscardedStorageTest& t) {
                        t.LeaveStorage("setup.exe", 90, 3);
                        WriteFile(t.Header("setup.exe"), std::string(3000, '\x7f'));
                    }},
        DiscardCase{"EmptyHeader",
                    [](DiscardedStorageTest& t) {
                        t.LeaveStorage("setup.exe", 90, 3);
                        WriteFile(t.Header("setup.exe"), "");
                    }},
        // Split records that do not cover the file: nothing has [45, 60).
        DiscardCase{"SplitRecordsWithAGap",
                    [](DiscardedStorageTest& t) {
                        t.LeaveRecords("setup.exe", 90, {{0, 30, 5}, {30, 45, 35}, {60, 90, 65}, {0, 0, 0}});
                    }},
        DiscardCase{"SplitRecordPastTheSize",
                    [](DiscardedStorageTest& t) {
                        t.LeaveRecords("setup.exe", 90, {{0, 30, 5}, {30, 60, 35}, {60, 80, 65}, {80, 95, -1}});
                    }},
        // A zero-length record that is not complete would never finish.
        DiscardCase{"EmptyRecordNotComplete",
                    [](DiscardedStorageTest& t) {
                        t.LeaveRecords("setup.exe", 90, {{0, 30, 5}, {30, 60, 35}, {60, 90, 65}, {45, 45, -1}});
                    }}));

TEST_F(StoragePreparationTest, RestartWithoutRangesDiscardsSeveralSegments)
{
    Configure(L"setup.exe", 90);
    LeaveStorage("setup.exe", 90, 3);
    ASSERT_EQ(Prepare("http://127.0.0.1:1/x"), 0);
    EXPECT_EQ(SegmentRecords(*m_result.layout), (std::vector<Record>{{0, 90, -1}}));
    EXPECT_EQ(ReadFile(Data("setup.exe")), std::string(90, '\0'));
}

TEST_F(StoragePreparationTest, HeaderNamingAnotherDataFileDoesNotDeleteThatFile)
{
    // A header at our name whose path field names a file of someone else.
    const fs::path foreign = m_dir / "foreign.bin";
    {
        auto layout = CreateSegmentHeader(common::ToWide(foreign.string()), 0);
        ASSERT_EQ(layout->Create(true, 0, 1, 90), 0);
    }
    fs::rename(m_dir / "foreign.bin_header", Header("setup.exe"));
    WriteFile(foreign, "keep me");
    WriteFile(Data("setup.exe"), std::string(90, 'd'));

    Configure(L"setup.exe", 90);
    ASSERT_EQ(Prepare("http://127.0.0.1:1/x"), 0);
    EXPECT_EQ(ReadFile(foreign), "keep me");
    EXPECT_EQ(m_result.layout->GetPath(), common::ToWide(Data("setup.exe").string()));
}

// Every file in folder with its size and a hash of its bytes (short enough to
// read in a failure).
std::map<std::string, std::string> Snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        const std::string bytes = ReadFile(entry.path());
        files[entry.path().filename().string()] =
            std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
    return files;
}

// Storage belongs to one running preparation: a second one for the same
// output (another server, another size) is refused before it reads or changes
// a byte, on either route, until the first lets go.
TEST_F(StoragePreparationTest, SecondRunForTheSameOutputIsRefusedUntilTheFirstLetsGo)
{
    struct Case
    {
        const char* route;
        bool leavePartFiles;
        bool usesPartFiles;
    };
    const Case cases[] = {{"segment files", false, false}, {"part files", true, true}};
    testsupport::ScriptedHttpServer first, second;
    first.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(1000, 'x'), true));
    second.SetReply("/setup.exe", testsupport::HttpReply::File(std::string(800, 'y'), true));
    m_config->SetPartCount(3);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.route);
        m_result = StorageResult{};
        for (const auto& name : FileNames(m_dir.Path()))
            fs::remove(m_dir / name);
        m_fileManager.partFiles = c.leavePartFiles ? std::make_shared<CPartFileScheme>() : nullptr;
        if (c.leavePartFiles)
            for (int i = 0; i < 3; ++i)
                partfixtures::WritePart(m_dir / ("setup.exe.kxpart" + std::to_string(i) + "_0"), 1000,
                                        333 * i, i == 2 ? 334 : 333, 0, 20);
        ASSERT_EQ(Prepare(first.Url("/setup.exe")), 0);
        ASSERT_EQ(m_result.layout->UsesPartFiles(), c.usesPartFiles);
        if (!c.usesPartFiles)
            for (const auto& segment : m_result.layout->GetSegments())
                segment->Advance(segment->GetStart(), 7);
        const auto before = Snapshot(m_dir.Path());

        CFileManager otherManager;
        otherManager.partFiles = m_fileManager.partFiles;
        StorageResult other;
        HeaderMap otherHeaders;
        std::wstring otherOutput;
        const auto prepareOther = [&] {
            PrepareStorage(otherOutput, common::ToWide(second.Url("/setup.exe")), otherManager, other, 0,
                           common::ToWide(m_dir.Path().string() + "/"), otherHeaders, m_config);
            return other.code;
        };
        EXPECT_EQ(prepareOther(), common::kFileLocked);
        EXPECT_EQ(Snapshot(m_dir.Path()), before);

        m_result = StorageResult{};
        EXPECT_EQ(prepareOther(), 0);
        EXPECT_EQ(other.layout->GetFileSize(), 800);
    }
}

// Advisory locks end with their process: a run that was killed blocks nobody,
// and its storage is taken up.
TEST_F(StoragePreparationTest, LockOfAKilledRunDoesNotBlock)
{
    Configure(L"setup.exe", 90);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        const int32_t code = Prepare("http://127.0.0.1:1/x");
        (void)!::write(ready[1], &code, sizeof code);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    int32_t childCode = 1;
    const bool told = ::read(ready[0], &childCode, sizeof childCode) == sizeof childCode;
    ::close(ready[0]);
    const int32_t whileAlive = Prepare("http://127.0.0.1:1/x");
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(told);
    ASSERT_EQ(childCode, 0);
    EXPECT_EQ(whileAlive, common::kFileLocked);
    EXPECT_EQ(Prepare("http://127.0.0.1:1/x"), common::kStorageKept);
}

TEST_F(StoragePreparationTest, FullDiskIsReportedAtPreparationAndLeavesNothing)
{
    // A file-size limit stands in for a full disk; in a child, so the limit
    // stays there.
    Configure(L"big.bin", 1 << 20);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int32_t code = Prepare("http://127.0.0.1:1/x");
        const bool clean = !fs::exists(Data("big.bin")) && !fs::exists(Header("big.bin"));
        ::_exit(code == common::kStorageNotCreated && clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expected kStorageNotCreated and no files left";
}

} // namespace
