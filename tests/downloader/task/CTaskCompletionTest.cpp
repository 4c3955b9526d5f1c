#include "downloader/task/CTaskCompletion.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CAnnouncedDigest.h"
#include "downloader/storage/CFileManager.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

using downloader::CTaskCompletion;
using testsupport::FileNames;
using testsupport::ReadFile;
using testsupport::WriteFile;

// sha-256 of "abc".
const std::string kAbcDigest = "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:";

struct CompleteCase
{
    std::string name;
    int64_t size;       // the layout's; -1: one open-ended segment
    std::string data;   // in the data file
    int64_t written;    // bytes the writer acknowledged (a sized segment)
    int64_t downloaded; // bytes the worker's transfer fetched
    std::string reprDigest;
    bool stopped;
    CTaskCompletion::Outcome::Kind kind;
    int32_t code;       // of the failure
    std::string output; // the output file's bytes; "" = no output file
};

void PrintTo(const CompleteCase& test, std::ostream* out)
{
    *out << test.name;
}

class TaskCompletionTest : public ::testing::TestWithParam<CompleteCase>
{
};

// A run whose workers all completed, without writers (their closing is the
// task tests' part): what is on disk decides.
TEST_P(TaskCompletionTest, EndsTheRunAsTheStorageSays)
{
    const CompleteCase& test = GetParam();
    testsupport::TempDir dir;
    const std::string output = (dir.Path() / "setup.exe").string();
    const std::string data = output + ".kxsegment_0";
    auto layout = downloader::CreateSegmentHeader(common::ToWide(data), 0);
    ASSERT_EQ(layout->Create(true, 0, 1, test.size), 0);
    WriteFile(data, test.data);
    const std::shared_ptr<downloader::CFileSegmentInfo> segment = layout->GetSegments().front();
    if (test.written > 0)
    {
        ASSERT_TRUE(segment->Advance(0, test.written));
    }
    const downloader::CAnnouncedDigest digest =
        downloader::CAnnouncedDigest::FromHeaders(test.reprDigest, "");
    downloader::CFileManager fileManager;
    CTaskCompletion completion;

    const CTaskCompletion::Outcome outcome = completion.Complete({
        .layout = layout,
        .transfers = {{segment, test.downloaded}},
        .digest = digest,
        .stopped = [&] { return test.stopped; },
        .outputPath = common::ToWide(output),
        .fileManager = fileManager,
        .keepExisting = 0,
        .ackTimeoutMs = 1000,
    });

    EXPECT_EQ(outcome.kind, test.kind);
    EXPECT_EQ(outcome.failure ? outcome.failure->GetCode() : 0, test.code);
    EXPECT_FALSE(outcome.keepStorage);
    EXPECT_EQ(outcome.outputPath, common::ToWide(output));
    if (test.output.empty())
    {
        // Left for the next start (or, after a mismatch, for inspection).
        EXPECT_EQ(FileNames(dir.Path()),
                  (std::vector<std::string>{"setup.exe.kxsegment_0", "setup.exe.kxsegment_0_header"}));
        EXPECT_EQ(ReadFile(data), test.data);
    }
    else
    {
        EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{"setup.exe"});
        EXPECT_EQ(ReadFile(output), test.output);
    }
}

using Kind = CTaskCompletion::Outcome::Kind;

INSTANTIATE_TEST_SUITE_P(Runs, TaskCompletionTest,
                         ::testing::Values(CompleteCase{"AWholeDownloadIsCombined", 3, "abc", 3, 3, "", false,
                                                        Kind::Combined, 0, "abc"},
                                           CompleteCase{"ASegmentNotWholeOnDiskIsNotCombined", 3, "abc", 2, 3,
                                                        "", false, Kind::Failed, common::kNotComplete, ""},
                                           CompleteCase{"TheAnnouncedDigestMatches", 3, "abc", 3, 3,
                                                        kAbcDigest, false, Kind::Combined, 0, "abc"},
                                           CompleteCase{"AnotherDigestFailsTheRun", 3, "abd", 3, 3,
                                                        kAbcDigest, false, Kind::Failed,
                                                        common::kDigestMismatch, ""},
                                           CompleteCase{"AStoppedDigestCheckStopsTheRun", 3, "abc", 3, 3,
                                                        kAbcDigest, true, Kind::Stopped, 0, ""},
                                           // An earlier attempt wrote further than the last one fetched.
                                           CompleteCase{"AnOpenEndedSegmentEndsWhereItsTransferEnded", -1,
                                                        "abcdef", 0, 3, "", false, Kind::Combined, 0, "abc"}),
                         [](const ::testing::TestParamInfo<CompleteCase>& info) { return info.param.name; });

} // namespace
