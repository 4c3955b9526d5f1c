#include "tests/downloader/storage/PartFileFixtures.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFilePart.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/partfiles/CMergeFileManager.h"
#include "downloader/storage/partfiles/CPartFileScheme.h"
#include "downloader/storage/partfiles/CMergeFileQueue.h"
#include "downloader/storage/partfiles/CMergeRequest.h"
#include "downloader/storage/FileCombining.h"
#include "downloader/storage/CFileManager.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

using testsupport::ReadFile;
using testsupport::WriteFile;
using namespace downloader;
using namespace partfixtures;
using common::kFileNotFound;
using common::kPartFileMissing;
using common::kReadFailed;
using common::kStopped;
namespace fs = std::filesystem;
using PartList = CMergeRequest::PartList;

constexpr int64_t kMiB = 1048576;

class MergeTest : public testing::Test
{
protected:
    // Complete part files for data lengths, side by side from offset 0.
    PartList LayOut(const std::vector<int64_t>& lengths)
    {
        int64_t total = 0;
        for (const int64_t length : lengths)
            total += length;
        PartList parts;
        int64_t offset = 0;
        for (std::size_t i = 0; i < lengths.size(); ++i)
        {
            const fs::path path = m_dir / ("setup.exe.kxpart" + std::to_string(i) + "_0");
            WritePart(path, total, offset, lengths[i], 0, lengths[i]);
            parts.push_back(std::make_shared<CFilePart>(0, common::ToWide(path.string()), true));
            offset += lengths[i];
        }
        m_total = total;
        return parts;
    }

    MergeRequestPtr Request(const PartList& parts, int32_t keepExisting = 0, const std::string& name = "setup.exe")
    {
        return std::make_shared<CMergeRequest>(0, parts, common::ToWide((m_dir / name).string()), keepExisting,
                                               static_cast<int32_t>(parts.size()));
    }

    int32_t Run(const MergeRequestPtr& request)
    {
        m_manager->Submit(request);
        return request->Wait();
    }

    std::string FinalPath(const MergeRequestPtr& request) const
    {
        return common::ToUtf8(request->GetFinalPath());
    }

    testsupport::TempDir m_dir;
    std::unique_ptr<CMergeFileManager> m_manager = std::make_unique<CMergeFileManager>();
    int64_t m_total = 0;
};

TEST_F(MergeTest, ConcatenatesThePartsData)
{
    const std::vector<std::vector<int64_t>> cases{
        {100, 100, 50},
        {kMiB},
        {kMiB + 1},
        // the second part starts at an output offset that is not page-aligned
        // and spans views at 0, 1 MiB and 2 MiB and a rest of 10 bytes
        {100, 2 * kMiB + 10},
    };
    for (const auto& lengths : cases)
    {
        for (const auto& entry : fs::directory_iterator(m_dir.Path()))
            fs::remove(entry.path());
        const PartList parts = LayOut(lengths);
        const auto request = Request(parts);
        ASSERT_EQ(Run(request), 0) << lengths.size() << " parts, last " << lengths.back();
        EXPECT_EQ(FinalPath(request), (m_dir / "setup.exe").string());
        const std::string output = ReadFile(m_dir / "setup.exe");
        EXPECT_EQ(static_cast<int64_t>(output.size()), m_total);
        EXPECT_TRUE(output == TargetBytes(0, m_total)) << "content differs, last part " << lengths.back();
        for (const auto& part : parts)
            EXPECT_TRUE(fs::exists(common::ToUtf8(part->GetPath()))); // the requester deletes them
    }
}

TEST_F(MergeTest, MergesInOffsetOrderWhateverTheListOrder)
{
    PartList parts = LayOut({100, 100, 50});
    std::swap(parts[0], parts[2]);
    ASSERT_EQ(Run(Request(parts)), 0);
    EXPECT_EQ(ReadFile(m_dir / "setup.exe"), TargetBytes(0, 250));
}

TEST_F(MergeTest, AnEmptyMergeLeavesAnEmptyOutput)
{
    const auto request = Request(LayOut({0, 0}));
    ASSERT_EQ(Run(request), 0);
    ASSERT_TRUE(fs::exists(m_dir / "setup.exe"));
    EXPECT_EQ(fs::file_size(m_dir / "setup.exe"), 0u);
}

TEST_F(MergeTest, RefusesIncompleteOrMissingPartsWithoutTouchingTheOutput)
{
    struct Case
    {
        const char* name;
        std::function<void(PartList&)> damage;
        int32_t partCount;
        int32_t expected;
    };
    const std::vector<Case> cases{
        {"part holds fewer bytes than its length",
         [](PartList& parts) { fs::resize_file(common::ToUtf8(parts[1]->GetPath()), 77 + 99); }, 3,
         kPartFileMissing},
        {"part file missing", [](PartList& parts) { fs::remove(common::ToUtf8(parts[2]->GetPath())); }, 3,
         kPartFileMissing},
        {"fewer parts than the part count", [](PartList& parts) { parts.pop_back(); }, 3, kFileNotFound},
        {"parts leave a gap", [](PartList& parts) { parts.erase(parts.begin() + 1); }, 2, kFileNotFound},
    };
    for (const auto& c : cases)
    {
        for (const auto& entry : fs::directory_iterator(m_dir.Path()))
            fs::remove(entry.path());
        WriteFile(m_dir / "setup.exe", "earlier output");
        PartList parts = LayOut({100, 100, 50});
        c.damage(parts);
        auto request = std::make_shared<CMergeRequest>(0, parts, common::ToWide((m_dir / "setup.exe").string()), 0,
                                                       c.partCount);
        EXPECT_EQ(Run(request), c.expected) << c.name;
        EXPECT_EQ(ReadFile(m_dir / "setup.exe"), "earlier output") << c.name;
    }
}

TEST_F(MergeTest, CutsAnOverlongPartToItsLength)
{
    const PartList parts = LayOut({100, 100, 50});
    // written past its end before a crash
    WritePart(common::ToUtf8(parts[2]->GetPath()), 250, 200, 50, 0, 70);
    ASSERT_EQ(Run(Request(parts)), 0);
    EXPECT_EQ(ReadFile(m_dir / "setup.exe"), TargetBytes(0, 250));
    EXPECT_EQ(fs::file_size(common::ToUtf8(parts[2]->GetPath())), 77u + 50u);
}

TEST_F(MergeTest, KeepsOrReplacesAnExistingOutput)
{
    WriteFile(m_dir / "setup.exe", "kept");
    const auto keep = Request(LayOut({100, 50}), 1);
    ASSERT_EQ(Run(keep), 0);
    EXPECT_EQ(FinalPath(keep), (m_dir / "setup (1).exe").string());
    EXPECT_EQ(ReadFile(m_dir / "setup.exe"), "kept");
    EXPECT_EQ(ReadFile(m_dir / "setup (1).exe"), TargetBytes(0, 150));

    const auto replace = Request(LayOut({100, 50}), 0);
    ASSERT_EQ(Run(replace), 0);
    EXPECT_EQ(FinalPath(replace), (m_dir / "setup.exe").string());
    EXPECT_EQ(ReadFile(m_dir / "setup.exe"), TargetBytes(0, 150));
}

// A part file still held by a writer: the merge tries six times.
TEST(MergeLockTest, RetriesALockedPartSixTimes)
{
    for (const int releaseAfter : {2, 0})
    {
        testsupport::TempDir dir;
        WritePart(dir / "p0", 100, 0, 100, 0, 100);
        const int holder = ::open((dir / "p0").c_str(), O_RDWR);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        std::atomic<int> failures{0};
        std::atomic<int> lockHolder{holder};
        CFileMerger::Options options;
        options.retryPauseMs = 5;
        options.onOpenFailure = [&](int attempt) {
            failures.store(attempt);
            if (attempt == releaseAfter)
                ::close(lockHolder.exchange(-1));
        };
        int32_t code = 0;
        {
            CMergeFileManager manager(options);
            auto part = std::make_shared<CFilePart>(0, common::ToWide((dir / "p0").string()), true);
            auto request =
                std::make_shared<CMergeRequest>(0, PartList{part}, common::ToWide((dir / "out").string()), 0, 1);
            manager.Submit(request);
            code = request->Wait();
        }
        if (lockHolder.load() >= 0)
            ::close(lockHolder.load());
        if (releaseAfter == 0)
        {
            EXPECT_EQ(code, kReadFailed);
            EXPECT_EQ(failures.load(), 6);
            EXPECT_FALSE(fs::exists(dir / "out")); // no half-made output stays
        }
        else
        {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(failures.load(), releaseAfter);
            EXPECT_EQ(ReadFile(dir / "out"), TargetBytes(0, 100));
        }
    }
}

// ------------------------------------------------------------------ queue

MergeRequestPtr QueuedRequest(int64_t taskNumber, int64_t totalSize)
{
    auto part = std::make_shared<CFilePart>(taskNumber, L"");
    part->SetTotalSize(totalSize);
    return std::make_shared<CMergeRequest>(taskNumber, PartList{part}, L"out", 0, 1);
}

TEST(MergeQueueTest, SmallTargetsFirstEachLaneInArrivalOrder)
{
    CMergeFileQueue queue(CMergeFileManager::kSizeThreshold);
    const auto large = QueuedRequest(1, CMergeFileManager::kSizeThreshold);
    const auto small1 = QueuedRequest(2, CMergeFileManager::kSizeThreshold - 1);
    const auto small2 = QueuedRequest(3, 10);
    for (const auto& request : {large, small1, small2})
        queue.Add(request);
    EXPECT_EQ(queue.GetLargeLane().size(), 1u);
    EXPECT_EQ(queue.GetSmallLane().size(), 2u);
    MergeRequestPtr taken;
    EXPECT_FALSE(queue.Take(taken, 4));
    std::vector<MergeRequestPtr> order;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(queue.Take(taken, CMergeFileQueue::kSmallThenLarge));
        order.push_back(taken);
    }
    EXPECT_EQ(order, (std::vector<MergeRequestPtr>{small1, small2, large}));
}

TEST(MergeQueueTest, ARequestCancelledWhileQueuedIsStoppedAndRemoved)
{
    CMergeFileQueue queue(CMergeFileManager::kSizeThreshold);
    const auto first = QueuedRequest(1, 10);
    const auto second = QueuedRequest(2, 10);
    queue.Add(first);
    queue.Add(second);
    EXPECT_TRUE(queue.Cancel(1));
    EXPECT_FALSE(queue.Cancel(1));
    EXPECT_EQ(first->Wait(), kStopped);
    EXPECT_TRUE(first->IsCancelled());
    // a late completion does not change a finished request
    first->Complete(0);
    EXPECT_EQ(first->GetResult(), kStopped);
    EXPECT_EQ(queue.GetSmallLane(), (std::deque<MergeRequestPtr>{second}));
}

TEST(MergeQueueTest, StopWakesWaitingTakersAndStopsQueuedRequests)
{
    CMergeFileQueue queue(CMergeFileManager::kSizeThreshold);
    std::atomic<int> refused{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 2; ++i)
        takers.emplace_back([&] {
            MergeRequestPtr taken;
            if (!queue.Take(taken, CMergeFileQueue::kLargeLane))
                ++refused;
        });
    const auto queued = QueuedRequest(1, 10); // small lane: no large-lane taker takes it
    queue.Add(queued);
    queue.StopAll();
    for (auto& taker : takers)
        taker.join();
    EXPECT_EQ(refused.load(), 2);
    EXPECT_EQ(queued->Wait(), kStopped);
    const auto late = QueuedRequest(2, 10);
    queue.Add(late);
    EXPECT_EQ(late->Wait(), kStopped);
}

TEST(MergeManagerTest, AStoppedManagerStopsNewRequests)
{
    CMergeFileManager manager;
    manager.StopAll();
    const auto request = QueuedRequest(1, 10);
    manager.Submit(request);
    EXPECT_EQ(request->Wait(), kStopped);
    EXPECT_FALSE(manager.Cancel(5));
}

// -------------------------------------------------------------- combining

class PartCombineTest : public MergeTest
{
protected:
    std::vector<std::shared_ptr<CFileSegmentInfo>> Segments(const PartList& parts)
    {
        m_layout = CreateSegmentHeader(common::ToWide((m_dir / "setup.exe").string()), 0);
        m_layout->SetUsesPartFiles(true);
        m_layout->SetSegments(parts);
        m_fileManager.partCount = static_cast<int32_t>(parts.size());
        return m_layout->GetSegments();
    }

    std::shared_ptr<CFileSegmentHeader> m_layout;
    CFileManager m_fileManager{MakeFileManager()};

    static CFileManager MakeFileManager()
    {
        CFileManager manager;
        manager.partFiles = std::make_shared<CPartFileScheme>();
        return manager;
    }
};

TEST_F(PartCombineTest, MergesAndDeletesThePartFiles)
{
    WriteFile(m_dir / "setup.exe", "kept");
    std::wstring output = common::ToWide((m_dir / "setup.exe").string());
    ASSERT_EQ(CombineFile(output, Segments(LayOut({100, 100, 50})), m_fileManager, 1), 0);
    EXPECT_EQ(output, common::ToWide((m_dir / "setup (1).exe").string()));
    EXPECT_EQ(ReadFile(m_dir / "setup (1).exe"), TargetBytes(0, 250));
    EXPECT_EQ(ReadFile(m_dir / "setup.exe"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.Path()), fs::directory_iterator()), 2);
}

TEST_F(PartCombineTest, AFailedMergeKeepsThePartFiles)
{
    const PartList parts = LayOut({100, 100, 50});
    const auto segments = Segments(parts);
    fs::resize_file(common::ToUtf8(parts[0]->GetPath()), 77 + 10);
    std::wstring output = common::ToWide((m_dir / "setup.exe").string());
    EXPECT_EQ(CombineFile(output, segments, m_fileManager, 0), kPartFileMissing);
    EXPECT_FALSE(fs::exists(m_dir / "setup.exe"));
    for (const auto& part : parts)
        EXPECT_TRUE(fs::exists(common::ToUtf8(part->GetPath())));
}

} // namespace
