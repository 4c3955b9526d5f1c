#include "common/ResultCode.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/storage/IFileWriterListener.h"
#include "platform/CPositionedWriteQueue.h"
#include "platform/CUringWriteQueue.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace downloader
{

// Puts the writer in the state of a long backlog without making thousands of
// calls that would each wait: count requests accepted, request still queued.
struct CFileWriterTestAccess
{
    static void Preload(CFileWriter& writer, WriteRequestPtr request, int32_t count)
    {
        std::lock_guard<std::mutex> guard(writer.m_queueLock);
        writer.m_active.push_back(std::move(request));
        writer.m_queuedCount.store(count);
    }
};

} // namespace downloader

using downloader::CFileWriter;
using downloader::WriteRequestPtr;

namespace
{

using testsupport::ReadFile;
constexpr int32_t kBlock = downloader::CWriteRequest::kBufferSize;
constexpr int64_t kLargeFile = int64_t{100} << 20; // batch threshold 128

enum class Backend
{
    Uring,
    Positioned,
};

// A segment whose three numbers live in the object itself.
struct Segment
{
    explicit Segment(int64_t start, int64_t end) : record{start, end, -1}
    {
        info = std::make_shared<downloader::CFileSegmentInfo>(std::weak_ptr<downloader::CFileSegmentHeader>{},
                                                              0, record);
    }
    alignas(8) int64_t record[3];
    std::shared_ptr<downloader::CFileSegmentInfo> info;
};

WriteRequestPtr MakeRequest(int64_t offset, int32_t size, char fill, const Segment& segment)
{
    WriteRequestPtr request = downloader::CWriteRequest::Acquire();
    request->SetOffset(offset);
    request->SetSize(size);
    request->SetDiscard(0);
    request->SetTarget(segment.info);
    std::fill(request->buffer, request->buffer + size, fill);
    return request;
}

void MakeFile(const std::filesystem::path& path, int64_t size)
{
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

struct StopListener : downloader::IFileWriterListener
{
    std::atomic<int> stopped{0};
    void ReleaseObject(downloader::IReleasable*) override {}
    void OnWriterStopped() override { ++stopped; }
};

// Records the writes the writer submits (offset, bytes, blocks) and can hold
// the first submission until the test lets it go. Used on the writer thread only; the test reads
// after the done event.
class ObservedQueue : public platform::IAsyncWriteQueue
{
public:
    struct Submitted
    {
        int64_t offset;
        int64_t size;
        uint32_t parts;
        bool operator==(const Submitted&) const = default;
    };
    struct Shared
    {
        std::vector<Submitted> writes;
        bool holdFirst = false;
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };

    ObservedQueue(std::unique_ptr<platform::IAsyncWriteQueue> inner, std::shared_ptr<Shared> shared)
        : m_inner(std::move(inner)), m_shared(std::move(shared))
    {
    }
    int32_t Submit(int fd, const iovec* parts, uint32_t count, int64_t offset, uint64_t tag) override
    {
        std::unique_lock<std::mutex> lock(m_shared->lock);
        int64_t size = 0;
        for (uint32_t i = 0; i < count; ++i)
            size += static_cast<int64_t>(parts[i].iov_len);
        m_shared->writes.push_back({offset, size, count});
        if (m_shared->holdFirst && m_shared->writes.size() == 1)
        {
            m_shared->entered = true;
            m_shared->changed.notify_all();
            m_shared->changed.wait(lock, [this] { return m_shared->released; });
        }
        lock.unlock();
        return m_inner->Submit(fd, parts, count, offset, tag);
    }
    void Commit() override { m_inner->Commit(); }
    void Reap(CompletionHandler handler, void* context) override { m_inner->Reap(handler, context); }
    void WaitAndReap(CompletionHandler handler, void* context) override { m_inner->WaitAndReap(handler, context); }
    void CancelAll(int fd) override { m_inner->CancelAll(fd); }
    int GetNotifyFd() const override { return m_inner->GetNotifyFd(); }
    void ClearNotify() override { m_inner->ClearNotify(); }

private:
    std::unique_ptr<platform::IAsyncWriteQueue> m_inner;
    std::shared_ptr<Shared> m_shared;
};

using Write = ObservedQueue::Submitted;

class CFileWriterTest : public ::testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::Uring && !platform::CUringWriteQueue::Create())
            GTEST_SKIP() << "io_uring is not available here";
        path = dir / "data.bin";
    }

    std::unique_ptr<platform::IAsyncWriteQueue> MakeBackend() const
    {
        if (GetParam() == Backend::Uring)
            return platform::CUringWriteQueue::Create();
        return std::make_unique<platform::CPositionedWriteQueue>();
    }

    std::unique_ptr<CFileWriter> MakeWriter(int64_t nominalSize, CFileWriter::Options options = {})
    {
        options.makeQueue = [this, shared = observed] {
            return std::make_unique<ObservedQueue>(MakeBackend(), shared);
        };
        auto writer = std::make_unique<CFileWriter>(path.wstring(), nominalSize, options);
        writer->SetListener(&listener);
        return writer;
    }

    // Finish and wait for the thread's acknowledgement.
    void FinishAndWait(CFileWriter& writer)
    {
        writer.Finish(&done);
        ASSERT_TRUE(done.tryWait(10000));
    }

    testsupport::TempDir dir;
    std::filesystem::path path;
    StopListener listener;
    Poco::Event done; // outlives every writer of the test
    std::shared_ptr<ObservedQueue::Shared> observed = std::make_shared<ObservedQueue::Shared>();
};

} // namespace

TEST_P(CFileWriterTest, WritesABatchInOffsetOrderAndAdvancesTheSegment)
{
    MakeFile(path, 3 * kBlock);
    Segment segment(0, 3 * kBlock);
    auto writer = MakeWriter(kLargeFile);
    EXPECT_EQ(writer->AddRequest(MakeRequest(2 * kBlock, kBlock, 'c', segment)), 1);
    EXPECT_EQ(writer->AddRequest(MakeRequest(0, kBlock, 'a', segment)), 2);
    EXPECT_EQ(writer->AddRequest(MakeRequest(kBlock, kBlock, 'b', segment)), 3);
    FinishAndWait(*writer);

    // Sorted, the three are adjacent: one vectored write.
    EXPECT_EQ(observed->writes, (std::vector<Write>{{0, 3 * kBlock, 3}}));
    EXPECT_EQ(ReadFile(path), std::string(kBlock, 'a') + std::string(kBlock, 'b') + std::string(kBlock, 'c'));
    // Completions arrive in issue order, so the written prefix covers all three.
    EXPECT_EQ(segment.info->GetCurrent(), 3 * kBlock);
    EXPECT_EQ(writer->GetResult().GetCode(), 0);
    EXPECT_EQ(listener.stopped.load(), 1);
}

TEST_P(CFileWriterTest, AdjacentBlocksAreJoinedIntoVectoredWrites)
{
    struct Request
    {
        int64_t offset;
        int32_t size;
        char fill;
    };
    struct Case
    {
        std::string name;
        int64_t fileSize;
        std::vector<Request> requests; // in the order they are added
        std::vector<Write> writes;
        int64_t current; // the segment [0, fileSize) afterwards
    };
    std::vector<Case> cases = {
        {"a gap splits the run",
         5 * kBlock,
         {{3 * kBlock, kBlock, 'c'}, {0, kBlock, 'a'}, {4 * kBlock, kBlock, 'd'}, {kBlock, kBlock, 'b'}},
         {{0, 2 * kBlock, 2}, {3 * kBlock, 2 * kBlock, 2}},
         2 * kBlock},
        {"a short block is continued",
         3 * kBlock,
         {{0, 100, 'a'}, {100, kBlock, 'b'}, {100 + kBlock, kBlock, 'c'}},
         {{0, 100 + 2 * kBlock, 3}},
         100 + 2 * kBlock},
        {"overlapping blocks are separate writes",
         2 * kBlock,
         {{0, kBlock, 'a'}, {100, kBlock, 'a'}},
         {{0, kBlock, 1}, {100, kBlock, 1}},
         100 + kBlock},
        {"the newest block at an offset joins the run",
         2 * kBlock,
         {{0, kBlock, 'a'}, {kBlock, 100, 'b'}, {kBlock, kBlock, 'c'}},
         {{0, 2 * kBlock, 2}},
         2 * kBlock},
    };
    {
        // More adjacent blocks than one write gathers.
        const int32_t count = static_cast<int32_t>(platform::IAsyncWriteQueue::kMaxParts) + 1;
        Case longRun{"a long run is cut", int64_t{count} * kBlock, {}, {}, int64_t{count} * kBlock};
        for (int32_t i = 0; i < count; ++i)
            longRun.requests.push_back({int64_t{i} * kBlock, kBlock, static_cast<char>('a' + i % 26)});
        longRun.writes = {{0, (count - 1) * int64_t{kBlock}, static_cast<uint32_t>(count - 1)},
                          {(count - 1) * int64_t{kBlock}, kBlock, 1}};
        cases.push_back(longRun);
        // More separate writes than are let in flight at once.
        const int32_t apart = static_cast<int32_t>(downloader::CFile::kMaxWritesInFlight) * 2;
        Case scattered{"many separate writes", int64_t{apart} * 2 * kBlock, {}, {}, kBlock};
        for (int32_t i = 0; i < apart; ++i)
        {
            scattered.requests.push_back({int64_t{i} * 2 * kBlock, kBlock, static_cast<char>('a' + i % 26)});
            scattered.writes.push_back({int64_t{i} * 2 * kBlock, kBlock, 1});
        }
        cases.push_back(scattered);
    }

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MakeFile(path, c.fileSize);
        observed->writes.clear();
        Segment segment(0, c.fileSize);
        {
            auto writer = MakeWriter(kLargeFile); // one flush at Finish
            for (const Request& r : c.requests)
                writer->AddRequest(MakeRequest(r.offset, r.size, r.fill, segment));
            FinishAndWait(*writer);
            EXPECT_EQ(writer->GetResult().GetCode(), 0);
        }
        EXPECT_EQ(observed->writes, c.writes);
        EXPECT_EQ(segment.info->GetCurrent(), c.current);
        // The newest request at each offset, laid down in offset order.
        std::vector<Request> winners;
        for (const Request& r : c.requests)
        {
            auto same = std::find_if(winners.begin(), winners.end(), [&](const Request& w) { return w.offset == r.offset; });
            if (same != winners.end())
                *same = r;
            else
                winners.push_back(r);
        }
        std::sort(winners.begin(), winners.end(), [](const Request& a, const Request& b) { return a.offset < b.offset; });
        std::string expected(static_cast<size_t>(c.fileSize), '\0');
        for (const Request& r : winners)
            expected.replace(static_cast<size_t>(r.offset), static_cast<size_t>(r.size), static_cast<size_t>(r.size), r.fill);
        EXPECT_EQ(ReadFile(path), expected);
        std::filesystem::remove(path);
    }
}

TEST_P(CFileWriterTest, FinishWithNothingQueuedEndsWithoutWriting)
{
    MakeFile(path, kBlock);
    auto writer = MakeWriter(kBlock);
    FinishAndWait(*writer);
    EXPECT_TRUE(observed->writes.empty());
    EXPECT_EQ(listener.stopped.load(), 1);
    EXPECT_EQ(ReadFile(path), std::string(kBlock, '\0'));
}

TEST_P(CFileWriterTest, AFinishThatWakesTheWriterAfterItsIdleTimeIsStillDecided)
{
    MakeFile(path, kBlock);
    Segment segment(0, kBlock);
    // Every wait seems to take an hour: each wake-up comes after the idle time.
    CFileWriter::Options options;
    auto clock = std::make_shared<std::atomic<int64_t>>(0);
    options.now = [clock] { return std::chrono::steady_clock::time_point(std::chrono::hours(++*clock)); };
    auto writer = MakeWriter(kLargeFile, options);
    writer->AddRequest(MakeRequest(0, kBlock, 'a', segment));
    writer->Finish(&done);
    ASSERT_TRUE(done.tryWait(5000)) << "the Finish was taken for an idle flush and never decided";
    EXPECT_EQ(ReadFile(path), std::string(kBlock, 'a'));
    EXPECT_EQ(segment.info->GetCurrent(), kBlock);
    EXPECT_EQ(listener.stopped.load(), 1);
}

TEST_P(CFileWriterTest, AnIdleWriterWritesAPartialBatch)
{
    MakeFile(path, kBlock);
    Segment segment(0, kBlock);
    CFileWriter::Options options;
    options.idleFlushMs = 20;
    auto writer = MakeWriter(kLargeFile, options); // a batch is 128 blocks
    writer->AddRequest(MakeRequest(0, kBlock, 'a', segment));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (segment.info->GetCurrent() != kBlock && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(segment.info->GetCurrent(), kBlock) << "written without a Finish";
    FinishAndWait(*writer);
    EXPECT_EQ(ReadFile(path), std::string(kBlock, 'a'));
}

TEST_P(CFileWriterTest, NewerRequestAtTheSameOffsetWinsAndDiscardedOnesAreRefused)
{
    MakeFile(path, kBlock);
    Segment segment(0, kBlock);
    auto writer = MakeWriter(kLargeFile);
    EXPECT_EQ(writer->AddRequest(MakeRequest(0, 100, 'a', segment)), 1);
    auto discarded = MakeRequest(0, kBlock, 'x', segment);
    discarded->SetDiscard(1);
    EXPECT_EQ(writer->AddRequest(discarded), 1);
    EXPECT_EQ(writer->AddRequest(MakeRequest(0, kBlock, 'b', segment)), 2);
    EXPECT_EQ(writer->GetQueuedCount(), 2);
    FinishAndWait(*writer);

    EXPECT_EQ(observed->writes, (std::vector<Write>{{0, kBlock, 1}}));
    EXPECT_EQ(ReadFile(path), std::string(kBlock, 'b'));
    EXPECT_EQ(segment.info->GetCurrent(), kBlock);
}

TEST_P(CFileWriterTest, SegmentsOverTheSameBytesEachCountTheirOwnBlocks)
{
    // A split whose owner had fetched past the split point: the owner's and
    // the taker's blocks meet at the same offsets in one batch.
    MakeFile(path, 2 * kBlock);
    Segment owner(0, 2 * kBlock);
    Segment taker(kBlock, 2 * kBlock);
    auto writer = MakeWriter(kLargeFile); // one flush at Finish
    writer->AddRequest(MakeRequest(0, kBlock, 'a', owner));
    writer->AddRequest(MakeRequest(kBlock, 100, 'b', owner));
    writer->AddRequest(MakeRequest(kBlock, kBlock, 'b', taker));
    writer->AddRequest(MakeRequest(kBlock, kBlock, 'b', owner)); // its retry: the newest of its own
    FinishAndWait(*writer);

    EXPECT_EQ(owner.info->GetCurrent(), 2 * kBlock);
    EXPECT_EQ(taker.info->GetCurrent(), 2 * kBlock);
    EXPECT_EQ(ReadFile(path), std::string(kBlock, 'a') + std::string(kBlock, 'b'));
    EXPECT_EQ(observed->writes, (std::vector<Write>{{0, 2 * kBlock, 2}, {kBlock, kBlock, 1}}));
}

TEST_P(CFileWriterTest, AFailedWriteIsReportedAndNotCounted)
{
    MakeFile(path, 3 * kBlock);
    Segment first(0, kBlock);
    Segment second(kBlock, 2 * kBlock);
    Segment third(2 * kBlock, 3 * kBlock);
    auto writer = MakeWriter(kLargeFile);
    writer->AddRequest(MakeRequest(0, kBlock, 'a', first));
    writer->AddRequest(MakeRequest(kBlock, kBlock, 'b', second));
    writer->AddRequest(MakeRequest(2 * kBlock, kBlock, 'c', third));

    // One vectored write of three blocks, cut short inside the second: the
    // system writes up to the limit, then refuses with EFBIG.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = kBlock + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    FinishAndWait(*writer);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(observed->writes, (std::vector<Write>{{0, 3 * kBlock, 3}}));
    EXPECT_EQ(first.info->GetCurrent(), kBlock);
    EXPECT_EQ(second.info->GetCurrent(), -1) << "a block written in part is not counted";
    EXPECT_EQ(third.info->GetCurrent(), -1);
    const common::CResult result = writer->GetResult();
    EXPECT_EQ(result.GetCode(), common::kWriteFailed);
    EXPECT_EQ(result.GetMessage(), L"Failed to write file: File too large");
}

TEST_P(CFileWriterTest, AMissingFileFailsEveryWrite)
{
    Segment segment(0, kBlock);
    auto writer = MakeWriter(kBlock); // no file at path
    writer->AddRequest(MakeRequest(0, kBlock, 'a', segment));
    FinishAndWait(*writer);
    EXPECT_EQ(segment.info->GetCurrent(), -1);
    EXPECT_EQ(writer->GetResult().GetCode(), common::kWriteFailed);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_P(CFileWriterTest, AbortDuringAFlushStopsBeforeTheNextWrite)
{
    MakeFile(path, 8 * kBlock);
    Segment segment(0, 8 * kBlock);
    observed->holdFirst = true;
    auto writer = MakeWriter(kLargeFile);
    for (int i = 0; i < 4; ++i)
        writer->AddRequest(MakeRequest(2 * i * kBlock, kBlock, 'a', segment)); // apart: four writes
    writer->Finish(nullptr); // starts the flush
    {
        std::unique_lock<std::mutex> lock(observed->lock);
        ASSERT_TRUE(observed->changed.wait_for(lock, std::chrono::seconds(10), [&] { return observed->entered; }));
    }
    writer->Abort(&done);
    {
        std::lock_guard<std::mutex> guard(observed->lock);
        observed->released = true;
    }
    observed->changed.notify_all();
    ASSERT_TRUE(done.tryWait(10000));

    std::lock_guard<std::mutex> guard(observed->lock);
    EXPECT_EQ(observed->writes, (std::vector<Write>{{0, kBlock, 1}}));
    EXPECT_EQ(ReadFile(path).find('a', kBlock), std::string::npos) << "nothing after the first write";
    EXPECT_EQ(listener.stopped.load(), 1);
}

TEST_P(CFileWriterTest, AProducerHeldByALongBacklogIsReleasedByAFlush)
{
    MakeFile(path, 2 * kBlock);
    Segment segment(0, 2 * kBlock);
    auto writer = MakeWriter(kBlock); // threshold 1
    downloader::CFileWriterTestAccess::Preload(*writer, MakeRequest(0, kBlock, 'a', segment), 12800);

    // At 12800 the producer may wait up to 1280 ms; it wakes the writer, which
    // flushes, and only then is its request queued: the count starts again.
    EXPECT_EQ(writer->AddRequest(MakeRequest(kBlock, kBlock, 'b', segment)), 1);
    FinishAndWait(*writer);
    EXPECT_EQ(ReadFile(path), std::string(kBlock, 'a') + std::string(kBlock, 'b'));
    EXPECT_EQ(segment.info->GetCurrent(), 2 * kBlock);
}

// Workers wait for requests to come back only while the writer has writes
// under way: the count must cover a held write and fall to zero as writes
// complete, not only when the writer ends.
TEST_P(CFileWriterTest, TheWritingCountCoversHeldWritesAndFallsAsTheyComplete)
{
    MakeFile(path, 3 * kBlock);
    Segment segment(0, 3 * kBlock);
    observed->holdFirst = true;
    auto writer = MakeWriter(300 * int64_t{kBlock}); // threshold 3
    for (int i = 0; i < 3; ++i)
        writer->AddRequest(MakeRequest(i * kBlock, kBlock, 'a', segment));
    {
        std::unique_lock<std::mutex> lock(observed->lock);
        ASSERT_TRUE(observed->changed.wait_for(lock, std::chrono::seconds(10), [this] { return observed->entered; }));
    }
    EXPECT_EQ(writer->GetWritingCount(), 3);
    {
        std::lock_guard<std::mutex> lock(observed->lock);
        observed->released = true;
    }
    observed->changed.notify_all();
    for (int i = 0; i < 1000 && writer->GetWritingCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(writer->GetWritingCount(), 0);
    FinishAndWait(*writer);
    EXPECT_EQ(segment.info->GetCurrent(), 3 * kBlock);
}

TEST_P(CFileWriterTest, ConcurrentProducersFillTheirSegments)
{
    constexpr int kProducers = 4;
    constexpr int kBlocksEach = 48;
    constexpr int64_t kSegmentSize = int64_t{kBlocksEach} * kBlock;
    MakeFile(path, kProducers * kSegmentSize);
    std::vector<std::unique_ptr<Segment>> segments;
    for (int p = 0; p < kProducers; ++p)
        segments.push_back(std::make_unique<Segment>(p * kSegmentSize, (p + 1) * kSegmentSize));
    auto writer = MakeWriter(kProducers * kSegmentSize);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
    {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kBlocksEach; ++i)
                writer->AddRequest(MakeRequest(p * kSegmentSize + int64_t{i} * kBlock, kBlock,
                                               static_cast<char>('A' + p), *segments[p]));
        });
    }
    for (auto& producer : producers)
        producer.join();
    FinishAndWait(*writer);

    std::string expected;
    for (int p = 0; p < kProducers; ++p)
    {
        EXPECT_EQ(segments[p]->info->GetCurrent(), (p + 1) * kSegmentSize);
        expected += std::string(kSegmentSize, static_cast<char>('A' + p));
    }
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(writer->GetResult().GetCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, CFileWriterTest, ::testing::Values(Backend::Uring, Backend::Positioned),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::Uring ? "Uring" : "PositionedWrites";
                         });

TEST(CFileWriterLockTest, ASecondWriterOfTheSameFileIsRefused)
{
    testsupport::TempDir dir;
    const auto path = dir / "data.bin";
    MakeFile(path, kBlock);
    CFileWriter owner(path.wstring(), kBlock);
    try
    {
        CFileWriter second(path.wstring(), kBlock);
        FAIL() << "the second writer opened a locked file";
    }
    catch (const Poco::Exception& error)
    {
        EXPECT_EQ(error.code(), common::kFileLocked);
        EXPECT_EQ(error.message(), "File is locked");
    }
    // Another process sees the lock too.
    const std::string command = "flock -n '" + path.string() + "' true";
    EXPECT_NE(std::system(command.c_str()), 0);
    owner.Abort(nullptr);
}

// A writer killed a moment ago may hold the lock until the kernel has let go
// of its io_uring writes, after the process was reaped: the next writer
// waits for it rather than failing the resumed download.
TEST(CFileWriterLockTest, ALockLetGoOfWithinMomentsIsWaitedFor)
{
    testsupport::TempDir dir;
    const auto path = dir / "data.bin";
    MakeFile(path, kBlock);
    const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    std::thread dying([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::close(holder);
    });
    EXPECT_NO_THROW({
        CFileWriter writer(path.wstring(), kBlock);
        writer.Abort(nullptr);
    });
    dying.join();
}

TEST(CFileWriterLockTest, TheLockGoesWithTheWriter)
{
    testsupport::TempDir dir;
    const auto path = dir / "data.bin";
    MakeFile(path, kBlock);
    {
        CFileWriter first(path.wstring(), kBlock);
        Poco::Event done;
        first.Finish(&done);
        ASSERT_TRUE(done.tryWait(10000));
    }
    EXPECT_NO_THROW(CFileWriter again(path.wstring(), kBlock));
}

TEST(CFileWriterTablesTest, BatchThresholdIsOnePercentOfTheBlocksWithinBounds)
{
    const std::vector<std::pair<int64_t, int32_t>> rows = {
        {0, 1},
        {500 * 1024, 1},
        {int64_t{1} << 20, 1},
        {int64_t{100} << 20, 128},
        {int64_t{10} << 30, 640},
    };
    for (const auto& [size, threshold] : rows)
        EXPECT_EQ(CFileWriter::ComputeBatchThreshold(size), threshold) << size;
}

TEST(CFileWriterTablesTest, ProducersWaitLongerAsTheBacklogGrows)
{
    const std::vector<std::pair<int32_t, int>> rows = {
        {0, 0}, {7679, 0}, {7680, 15}, {10239, 20}, {10240, 204}, {12799, 255}, {12800, 1280}, {20000, 2000},
    };
    for (const auto& [count, waitMs] : rows)
        EXPECT_EQ(CFileWriter::GetBackpressureWaitMs(count), waitMs) << count;
}
