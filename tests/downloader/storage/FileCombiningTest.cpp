#include "downloader/storage/FileCombining.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFileManager.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "platform/FileOperations.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

using testsupport::FileNames;
using testsupport::ReadFile;
using testsupport::WriteFile;
using namespace downloader;
namespace fs = std::filesystem;

class CombineFileTest : public testing::Test
{
protected:
    // A finished segment download of output name: data file and header file.
    void Store(const std::string& name)
    {
        m_output = m_dir / name;
        m_layout = CreateSegmentHeader(common::ToWide(m_output.string() + ".kxsegment_0"), 0);
        ASSERT_EQ(m_layout->Create(true, 0, 1, 8), 0);
        WriteFile(m_output.string() + ".kxsegment_0", "download");
        ASSERT_TRUE(m_layout->GetSegments()[0]->Advance(0, 8));
        m_layout->Close();
    }

    int32_t Combine(std::wstring& output, int32_t keepExisting)
    {
        return CombineFile(output, m_layout->GetSegments(), m_fileManager, keepExisting);
    }

    testsupport::TempDir m_dir;
    fs::path m_output;
    std::shared_ptr<CFileSegmentHeader> m_layout;
    CFileManager m_fileManager;
};

TEST_F(CombineFileTest, DataFileBecomesTheOutputAndTheHeaderGoes)
{
    Store("setup.exe");
    std::wstring output = common::ToWide(m_output.string());
    EXPECT_EQ(Combine(output, 1), 0);
    EXPECT_EQ(output, common::ToWide(m_output.string()));
    EXPECT_EQ(ReadFile(m_output), "download");
    EXPECT_EQ(FileNames(m_dir.Path()), std::vector<std::string>{"setup.exe"});
}

struct TakenCase
{
    std::vector<std::string> existing;
    int32_t keepExisting;
    std::string output;
    std::string expected;
};

void PrintTo(const TakenCase& test, std::ostream* out)
{
    *out << test.output << " keep " << test.keepExisting << " -> " << test.expected;
}

class CombineTakenNameTest : public CombineFileTest, public testing::WithParamInterface<TakenCase>
{
protected:
    void PutExisting()
    {
        for (const auto& name : GetParam().existing)
            WriteFile(m_dir / name, "old");
    }

    // The download under the expected name, every other file as it was.
    void ExpectPlaced(const std::wstring& output)
    {
        const TakenCase& test = GetParam();
        EXPECT_EQ(output, common::ToWide((m_dir / test.expected).string()));
        EXPECT_EQ(ReadFile(m_dir / test.expected), "download");
        for (const auto& name : test.existing)
        {
            if (name == test.expected)
                continue;
            EXPECT_EQ(ReadFile(m_dir / name), "old") << name;
        }
    }
};

TEST_P(CombineTakenNameTest, ChoosesTheName)
{
    const TakenCase& test = GetParam();
    Store(test.output);
    PutExisting();
    std::wstring output = common::ToWide(m_output.string());
    ASSERT_EQ(Combine(output, test.keepExisting), 0);
    ExpectPlaced(output);
    EXPECT_FALSE(fs::exists(m_output.string() + ".kxsegment_0_header"));
}

// A file written without a name is seen by nobody until it is whole and
// takes its name by the same rules.
TEST_P(CombineTakenNameTest, AnUnnamedFileTakesTheSameName)
{
    const TakenCase& test = GetParam();
    m_output = m_dir / test.output;
    PutExisting();
    int fd = -1;
    ASSERT_EQ(platform::WriteUnnamedFile(m_dir.Path().string(), "download", fd), 0);
    std::vector<std::string> before = test.existing;
    std::sort(before.begin(), before.end());
    EXPECT_EQ(FileNames(m_dir.Path()), before);
    std::wstring output = common::ToWide(m_output.string());
    const int32_t placed = LinkIntoPlace(output, fd, test.keepExisting);
    ::close(fd);
    ASSERT_EQ(placed, 0);
    ExpectPlaced(output);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CombineTakenNameTest,
    testing::Values(TakenCase{{"setup.exe"}, 1, "setup.exe", "setup (1).exe"},
                    TakenCase{{"setup.exe", "setup (1).exe"}, 1, "setup.exe", "setup (2).exe"},
                    TakenCase{{"setup.exe"}, 0, "setup.exe", "setup.exe"},
                    TakenCase{{"report"}, 1, "report", "report (1)"},
                    TakenCase{{"report", "report (1)"}, 1, "report", "report (2)"},
                    TakenCase{{"archive.tar.gz"}, 1, "archive.tar.gz", "archive.tar (1).gz"}));

// Replacing is for files: a folder at the output's name, even an empty one,
// stays, and the download takes a numbered name beside it.
TEST_F(CombineFileTest, ReplacingNeverRemovesAFolder)
{
    Store("out");
    fs::create_directory(m_dir / "out");
    std::wstring output = common::ToWide(m_output.string());
    ASSERT_EQ(Combine(output, 0), 0);
    EXPECT_EQ(output, common::ToWide((m_dir / "out (1)").string()));
    EXPECT_TRUE(fs::is_directory(m_dir / "out"));
    EXPECT_EQ(ReadFile(m_dir / "out (1)"), "download");
}

TEST_F(CombineFileTest, MissingDataFileIsReportedAndNothingIsTouched)
{
    Store("setup.exe");
    fs::remove(m_output.string() + ".kxsegment_0");
    std::wstring output = common::ToWide(m_output.string());
    EXPECT_EQ(Combine(output, 1), common::kFileNotFound);
    EXPECT_FALSE(fs::exists(m_output));
    EXPECT_TRUE(fs::exists(m_output.string() + ".kxsegment_0_header"));
}

TEST_F(CombineFileTest, NoSegmentsIsMinus1004)
{
    std::wstring output = common::ToWide((m_dir / "x").string());
    EXPECT_EQ(CombineFile(output, {}, m_fileManager, 1), common::kFileNotFound);
}

TEST(MakeUniqueOutputPathTest, FreeNameIsKept)
{
    testsupport::TempDir dir;
    const std::wstring path = common::ToWide((dir / "a.txt").string());
    EXPECT_EQ(MakeUniqueOutputPath(path), path);
}

} // namespace
