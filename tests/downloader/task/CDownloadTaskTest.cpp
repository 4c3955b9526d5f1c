#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/task/CDownloadTask.h"
#include "downloader/task/IDownloadTaskListener.h"
#include "downloader/worker/WorkerState.h"
#include "platform/CPositionedWriteQueue.h"
#include "tests/support/NginxServer.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using downloader::CDownloadTask;
namespace fs = std::filesystem;

using testsupport::FileNames;
using testsupport::RandomBytes;
using testsupport::ReadFile;

downloader::ConfigPtr MakeConfig(int32_t parts)
{
    downloader::ConfigPtr config(new downloader::CConfig);
    config->SetPartCount(parts);
    config->SetMaxRetries(3);
    config->SetRetryInterval(20);
    config->SetNetworkTimeout(5000);
    // Split at once, however long a loaded machine keeps the probe waiting:
    // these tests count the parts of that split.
    config->SetAloneFromHeadDelay(-1);
    return config;
}

// Records the task's events; waits for its end.
class RecordingListener : public downloader::IDownloadTaskListener
{
public:
    void OnTaskComplete(int64_t) override { Record([this] { ++taskCompletions; }); }
    void OnTaskError(int64_t, std::shared_ptr<common::CResult> result) override
    {
        Record([&] { taskErrors.push_back(result->GetCode()); });
    }
    void OnTaskStateChange(int64_t, int32_t state) override { Record([&] { taskStates.push_back(state); }); }
    void OnPartComplete(int64_t, int32_t index) override
    {
        Record([&] {
            completedParts.insert(index);
            completions[index].push_back(std::chrono::steady_clock::now());
        });
    }
    void OnPartError(int64_t, int32_t, std::shared_ptr<common::CResult> result) override
    {
        Record([&] { partErrors.push_back(result->GetCode()); });
    }
    void OnPartStateChange(int64_t, int32_t index, int32_t state) override
    {
        Record([&] {
            partsSeen.insert(index);
            if (state == downloader::Forbidden)
                parked.insert(index);
        });
    }

    // true when the task completed or failed within the time-out.
    bool WaitForEnd(std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [this] { return Ended(); });
    }
    bool WaitForParts(int32_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return static_cast<int32_t>(partsSeen.size()) >= count; });
    }
    bool WaitForCompletedParts(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return completedParts.size() >= count; });
    }
    template <typename F> auto Read(F read)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return read();
    }

    // Guarded by m_lock.
    int taskCompletions = 0;
    std::vector<int32_t> taskErrors;
    std::vector<int32_t> taskStates;
    std::vector<int32_t> partErrors;
    std::set<int32_t> completedParts;
    // When each worker completed a piece of work (a worker that took over
    // completes again).
    std::map<int32_t, std::vector<std::chrono::steady_clock::time_point>> completions;
    std::set<int32_t> partsSeen;
    std::set<int32_t> parked;

private:
    bool Ended() const
    {
        return taskCompletions > 0 ||
               std::find(taskStates.begin(), taskStates.end(), downloader::Failed) != taskStates.end();
    }
    template <typename F> void Record(F change)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            change();
        }
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
};

std::wstring Folder(const testsupport::TempDir& dir)
{
    return fs::path(dir.Path()).wstring() + L"/";
}

struct SizeCase
{
    int64_t size;
    int32_t parts;
};

class DownloadTaskSizes : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(DownloadTaskSizes, OutputIsByteIdenticalAndStorageIsGone)
{
    const SizeCase param = GetParam();
    testsupport::TempDir www, out;
    const std::string content = RandomBytes(static_cast<std::size_t>(param.size));
    std::ofstream(www / "file.bin", std::ios::binary) << content;
    testsupport::NginxServer nginx({www.Path(), {}, {}});

    RecordingListener events;
    CDownloadTask task(common::ToWide(nginx.HttpUrl("/file.bin")), Folder(out), 0, false);
    task.SetConfig(MakeConfig(param.parts));
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForEnd());

    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1);
    EXPECT_TRUE(events.Read([&] { return events.taskErrors.empty(); }));
    EXPECT_TRUE(task.IsCombined());
    EXPECT_EQ(task.GetDownloadedSize(), param.size);
    EXPECT_EQ(task.GetOutputPath(), Folder(out) + L"file.bin");
    EXPECT_TRUE(ReadFile(out / "file.bin") == content) << "content differs";
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"file.bin"});
    // Parts beyond the size are not made; a file the probe's answer brings
    // whole needs no worker (an empty one, whose answer has no bytes, one).
    const int32_t expectedParts =
        param.size == 0 ? 1
        : param.size <= 65536
            ? 0
            : static_cast<int32_t>(std::min<int64_t>(param.parts, std::max<int64_t>(param.size, 1)));
    EXPECT_TRUE(events.WaitForCompletedParts(static_cast<std::size_t>(expectedParts), 5s));
    EXPECT_EQ(events.Read([&] { return events.completedParts.size(); }), static_cast<std::size_t>(expectedParts));
}

std::vector<SizeCase> SizeCases()
{
    std::vector<SizeCase> cases;
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{8191}, int64_t{8193}, int64_t{10 * 1024 * 1024 + 3}})
        for (int32_t parts : {1, 3, 10})
            cases.push_back({size, parts});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SizesAndParts, DownloadTaskSizes, ::testing::ValuesIn(SizeCases()),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return "size" + std::to_string(info.param.size) + "_parts" +
                                    std::to_string(info.param.parts);
                         });

TEST(DownloadTaskTest, ServerWithoutRangesGetsOneConnection)
{
    // Large enough to split, were ranges honoured.
    const std::string content = RandomBytes(2 << 20);
    testsupport::HttpReply starTotal = testsupport::HttpReply::File(content);
    starTotal.contentRangeTotal = "*";
    // The probe's; a whole-file answer of known length is the one part's
    // transfer, else a request for the data follows. Nothing split off.
    const struct
    {
        const char* name;
        testsupport::HttpReply reply;
        std::vector<std::string> ranges;
    } cases[] = {
        {"ranges ignored", testsupport::HttpReply::File(content, false), {"bytes=0-"}},
        {"206 to the probe without a total", starTotal, {"bytes=0-", ""}},
    };
    for (const auto& [name, reply, expected] : cases)
    {
        SCOPED_TRACE(name);
        testsupport::ScriptedHttpServer server;
        server.SetReply("/plain.bin", reply);
        testsupport::TempDir out;

        RecordingListener events;
        CDownloadTask task(common::ToWide(server.Url("/plain.bin")), Folder(out), 0, false);
        task.SetConfig(MakeConfig(10));
        task.listener = &events;
        ASSERT_EQ(task.Start(), 0);
        ASSERT_TRUE(events.WaitForEnd());
        EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1);
        EXPECT_EQ(events.Read([&] { return events.partsSeen; }), std::set<int32_t>{0});
        EXPECT_TRUE(ReadFile(out / "plain.bin") == content);
        std::vector<std::string> ranges;
        for (const auto& request : server.Requests())
            ranges.push_back(request.Header("Range"));
        EXPECT_EQ(ranges, expected);
    }
}

TEST(DownloadTaskTest, ASmallFileIsOneRequestAndASlowOneStillTakesMoreConnections)
{
    const struct
    {
        const char* name;
        int64_t size;
        int64_t minSplit;
        int64_t bytesPerSecond; // 0: at once
        bool grows;
        // Before every answer: a server this far starts the file on the
        // probe's answer alone.
        std::chrono::milliseconds far{0};
    } cases[] = {
        {"a file the probe's answer brings whole", 60000, 1 << 20, 0, false},
        {"a small file", 300 << 10, 1 << 20, 0, false},
        {"a file under twice the least part", (2 << 20) - 1, 1 << 20, 0, false},
        // One part at the start; measured after a second, it has two left.
        {"a slow file", 3 << 20, 4 << 20, 1 << 20, true},
        // All of it arrives before a further request's answer could.
        {"a fast far file", 8 << 20, 1 << 20, 0, false, 60ms},
        // Its first estimate spreads the rest over all four connections.
        {"a slow far file", 8 << 20, 1 << 20, 2 << 20, true, 60ms},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string content = RandomBytes(static_cast<std::size_t>(c.size));
        testsupport::HttpReply reply = testsupport::HttpReply::File(content);
        reply.throttleBytesPerSecond = c.bytesPerSecond;
        reply.delay = c.far;
        testsupport::ScriptedHttpServer server;
        server.SetReply("/f.bin", reply);
        testsupport::TempDir out;

        RecordingListener events;
        CDownloadTask task(common::ToWide(server.Url("/f.bin")), Folder(out), 0, false);
        downloader::ConfigPtr config = MakeConfig(4);
        config->SetMinSplitSize(c.minSplit);
        if (c.far > 0ms)
            config->SetAloneFromHeadDelay(0.03);
        task.SetConfig(config);
        task.listener = &events;
        ASSERT_EQ(task.Start(), 0);
        ASSERT_TRUE(events.WaitForEnd());
        EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1);
        EXPECT_TRUE(ReadFile(out / "f.bin") == content) << "content differs";

        std::vector<std::string> ranges;
        for (const auto& request : server.Requests())
            ranges.push_back(request.Header("Range"));
        if (!c.grows)
        {
            // The probe's alone: its answer brings a file of up to 64 KiB
            // whole, and a bigger one's body is the one part's transfer.
            EXPECT_EQ(ranges, std::vector<std::string>{"bytes=0-"});
            EXPECT_EQ(events.Read([&] { return events.partsSeen; }),
                      c.size > 65536 ? std::set<int32_t>{0} : std::set<int32_t>{});
            EXPECT_EQ(task.GetDownloadedSize(), c.size);
            EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"f.bin"});
            continue;
        }
        // The probe's, whose answer is the first part's transfer, and a split.
        EXPECT_GE(ranges.size(), 2u) << "no further connection";
        EXPECT_GT(events.Read([&] { return events.partsSeen.size(); }), 1u);
        if (c.far > 0ms)
        {
            // Spread evenly at once, not halved once a second: the three
            // requests after the probe's ask for equal shares of the rest,
            // however far the first stream got before its estimate.
            const auto requests = server.Requests();
            ASSERT_GE(requests.size(), 4u);
            std::vector<int64_t> starts;
            for (std::size_t i = 1; i < 4; ++i)
                starts.push_back(requests[i].RangeStart());
            std::sort(starts.begin(), starts.end());
            starts.push_back(c.size);
            for (std::size_t i = 1; i < 3; ++i)
                EXPECT_LT(std::abs((starts[i + 1] - starts[i]) - (starts[1] - starts[0])), 8192)
                    << starts[0] << " " << starts[1] << " " << starts[2];
        }
    }
}

TEST(DownloadTaskTest, EveryRequestCarriesTheAgentTheRefererAndTheUrlsCredentials)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = RandomBytes(200000);
    const std::string authorization = "Basic dXNAZXI6cDpzcw=="; // us@er:p:ss
    server.SetReply("/start", testsupport::HttpReply::Redirect("/private.bin"));
    server.SetHandler("/private.bin", [&](const testsupport::ReceivedRequest& request) {
        return request.Header("Authorization") == authorization ? testsupport::HttpReply::File(content)
                                                                 : testsupport::HttpReply::Status(401);
    });
    testsupport::TempDir out;

    downloader::ConfigPtr config = MakeConfig(4);
    config->SetUserAgent(L"PelorinTest/1.0");
    config->SetReferrer(L"http://pages.test/list");
    RecordingListener events;
    const std::string url = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(server.Port()) + "/start";
    CDownloadTask task(common::ToWide(url), Folder(out), 0, false);
    task.SetConfig(config);
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForEnd());
    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1);
    EXPECT_TRUE(ReadFile(out / "private.bin") == content);

    const auto requests = server.Requests();
    EXPECT_GT(requests.size(), 4u); // the probe's two, then the segments'
    for (const auto& request : requests)
    {
        SCOPED_TRACE(request.target + " " + request.Header("Range"));
        EXPECT_EQ(request.Header("User-Agent"), "PelorinTest/1.0");
        EXPECT_EQ(request.Header("Referer"), "http://pages.test/list");
        EXPECT_FALSE(request.HasHeader("Referrer"));
        EXPECT_EQ(request.Header("Authorization"), authorization);
    }
}

TEST(DownloadTaskTest, ARetryOfAnUnknownSizeLeavesNoTailOfTheEarlierAttempt)
{
    // No length, no ranges: the retry starts again at byte 0. The file
    // shrank meanwhile, so the cut first answer reached further.
    const std::string longer = RandomBytes(30000, 1);
    const std::string shorter = RandomBytes(4000, 2);
    auto chunked = [](const std::string& data, bool last) {
        testsupport::HttpReply reply = testsupport::HttpReply::File("", false);
        reply.contentLength = false;
        reply.headers.push_back({"Transfer-Encoding", "chunked"});
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        reply.body = size + data + "\r\n" + (last ? "0\r\n\r\n" : "");
        return reply;
    };
    std::mutex lock;
    int transfers = 0;
    testsupport::ScriptedHttpServer server;
    server.SetHandler("/unsized.bin", [&](const testsupport::ReceivedRequest& request) {
        if (request.HasHeader("Range")) // the probe
            return chunked(longer, true);
        std::lock_guard<std::mutex> guard(lock);
        return ++transfers == 1 ? chunked(longer, false) : chunked(shorter, true);
    });
    testsupport::TempDir out;

    RecordingListener events;
    CDownloadTask task(common::ToWide(server.Url("/unsized.bin")), Folder(out), 0, false);
    task.SetConfig(MakeConfig(4));
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForEnd());
    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1);
    EXPECT_EQ(transfers, 2);
    EXPECT_EQ(ReadFile(out / "unsized.bin").size(), shorter.size());
    EXPECT_TRUE(ReadFile(out / "unsized.bin") == shorter);
}

// Refusals of one more connection: forbidden, too many requests, busy.
class RefusingServer : public ::testing::TestWithParam<int>
{
};

TEST_P(RefusingServer, RefusedWorkersParkAndTakeOverFreedConnections)
{
    // Four connections at a time; the rest are refused until one frees up.
    testsupport::ScriptedHttpServer server;
    const std::string content = RandomBytes(400000);
    testsupport::HttpReply file = testsupport::HttpReply::File(content);
    // A part of 40000 bytes takes about 500 ms, far longer than a refused
    // worker's four attempts 20 ms apart, even when threads start slowly.
    file.throttleBytesPerSecond = 80000;
    const testsupport::HttpReply refused = testsupport::HttpReply::Status(GetParam());
    server.SetHandler("/busy.bin", [&server, file, refused](const testsupport::ReceivedRequest&) {
        return server.ActiveRequests() > 4 ? refused : file;
    });
    testsupport::TempDir out;

    RecordingListener events;
    CDownloadTask task(common::ToWide(server.Url("/busy.bin")), Folder(out), 0, false);
    task.SetConfig(MakeConfig(10));
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForEnd());

    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1)
        << ::testing::PrintToString(events.Read([&] { return events.taskStates; }))
        << ::testing::PrintToString(events.Read([&] { return events.partErrors; }));
    EXPECT_FALSE(events.Read([&] { return events.parked.empty(); })) << "no worker was refused";
    EXPECT_TRUE(events.WaitForCompletedParts(10, 5s));
    EXPECT_TRUE(ReadFile(out / "busy.bin") == content);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusingServer, ::testing::Values(403, 429, 503),
                         [](const auto& info) { return "Http" + std::to_string(info.param); });

// pyftpdlib with two connections per address answers the others "421".
TEST(DownloadTaskTest, AnFtpServerLimitingConnectionsPerAddressServesTheWholeFile)
{
    testsupport::TempDir root;
    const std::string content = RandomBytes(320000);
    std::ofstream(root.Path() / "limited.bin", std::ios::binary) << content;
    testsupport::PyFtpServer server(root.Path(), "alice", "pw", 2);
    testsupport::TempDir out;

    RecordingListener events;
    CDownloadTask task(common::ToWide(server.Url("/limited.bin")), Folder(out), 0, false);
    // Read slowly (the speed limit): a part lasts far longer than a refused
    // worker's four attempts 20 ms apart. A server with the file in its
    // socket buffers lets a connection go as soon as it closes.
    downloader::ConfigPtr config = MakeConfig(4);
    config->SetSpeedLimitEnabled(true);
    config->SetSpeedLimit(120);
    task.SetConfig(config);
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForEnd());
    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1)
        << ::testing::PrintToString(events.Read([&] { return events.partErrors; }));
    EXPECT_FALSE(events.Read([&] { return events.parked.empty(); })) << "no worker was refused";
    EXPECT_TRUE(ReadFile(out / "limited.bin") == content);
}

// Writes from offset `failFrom` on complete with "no space left".
class FailingQueue : public platform::IAsyncWriteQueue
{
public:
    explicit FailingQueue(int64_t failFrom) : m_failFrom(failFrom) {}
    int32_t Submit(int fd, const iovec* parts, uint32_t count, int64_t offset, uint64_t tag) override
    {
        int64_t size = 0;
        for (uint32_t i = 0; i < count; ++i)
            size += static_cast<int64_t>(parts[i].iov_len);
        if (offset + size <= m_failFrom)
            return m_inner.Submit(fd, parts, count, offset, tag);
        m_failed.push_back(tag);
        return 0;
    }
    void Commit() override { m_inner.Commit(); }
    void Reap(CompletionHandler handler, void* context) override
    {
        m_inner.Reap(handler, context);
        DeliverFailed(handler, context);
    }
    void WaitAndReap(CompletionHandler handler, void* context) override
    {
        if (!DeliverFailed(handler, context))
            m_inner.WaitAndReap(handler, context);
    }
    void CancelAll(int fd) override { m_inner.CancelAll(fd); }
    int GetNotifyFd() const override { return -1; }
    void ClearNotify() override {}

private:
    bool DeliverFailed(CompletionHandler handler, void* context)
    {
        std::vector<uint64_t> failed;
        failed.swap(m_failed);
        for (uint64_t tag : failed)
            handler(context, tag, 0, ENOSPC);
        return !failed.empty();
    }
    int64_t m_failFrom;
    platform::CPositionedWriteQueue m_inner;
    std::vector<uint64_t> m_failed;
};

class DiskFillingTask : public CDownloadTask
{
public:
    using CDownloadTask::CDownloadTask;
    ~DiskFillingTask() override { Stop(); }

protected:
    std::shared_ptr<downloader::CFileWriter> CreateWriter(const std::wstring& path, int64_t size) override
    {
        downloader::CFileWriter::Options options;
        options.makeQueue = [] { return std::make_unique<FailingQueue>(50000); };
        return std::make_shared<downloader::CFileWriter>(path, size, options);
    }
};

TEST(DownloadTaskTest, FailedWriteIsNotCombinedAndStorageStaysForResume)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = RandomBytes(200000);
    server.SetReply("/big.bin", testsupport::HttpReply::File(content));
    testsupport::TempDir out;

    RecordingListener events;
    {
        DiskFillingTask task(common::ToWide(server.Url("/big.bin")), Folder(out), 0, false);
        task.SetConfig(MakeConfig(2));
        task.listener = &events;
        ASSERT_EQ(task.Start(), 0);
        ASSERT_TRUE(events.WaitForEnd());
        EXPECT_FALSE(task.IsCombined());
    }
    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 0);
    EXPECT_EQ(events.Read([&] { return events.taskErrors; }), std::vector<int32_t>{common::kWriteFailed});
    EXPECT_EQ(events.Read([&] { return events.taskStates.back(); }), downloader::Failed);
    EXPECT_FALSE(fs::exists(out / "big.bin"));
    EXPECT_TRUE(fs::exists(out / "big.bin.kxsegment_0"));
    EXPECT_TRUE(fs::exists(out / "big.bin.kxsegment_0_header"));

    // A healthy disk: the next start resumes and completes.
    RecordingListener again;
    CDownloadTask task(common::ToWide(server.Url("/big.bin")), Folder(out), 0, false);
    task.SetConfig(MakeConfig(2));
    task.listener = &again;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(again.WaitForEnd());
    EXPECT_EQ(again.Read([&] { return again.taskCompletions; }), 1);
    EXPECT_TRUE(ReadFile(out / "big.bin") == content);
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"big.bin"});
}

// Holds every write until opened: a writer that cannot acknowledge Finish.
class StuckQueue : public platform::IAsyncWriteQueue
{
public:
    struct Gate
    {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;
        void Open()
        {
            {
                std::lock_guard<std::mutex> guard(lock);
                open = true;
            }
            changed.notify_all();
        }
    };
    explicit StuckQueue(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
    int32_t Submit(int fd, const iovec* parts, uint32_t count, int64_t offset, uint64_t tag) override
    {
        std::unique_lock<std::mutex> lock(m_gate->lock);
        m_gate->changed.wait(lock, [this] { return m_gate->open; });
        lock.unlock();
        return m_inner.Submit(fd, parts, count, offset, tag);
    }
    void Commit() override { m_inner.Commit(); }
    void Reap(CompletionHandler handler, void* context) override { m_inner.Reap(handler, context); }
    void WaitAndReap(CompletionHandler handler, void* context) override { m_inner.WaitAndReap(handler, context); }
    void CancelAll(int fd) override { m_inner.CancelAll(fd); }
    int GetNotifyFd() const override { return -1; }
    void ClearNotify() override {}

private:
    std::shared_ptr<Gate> m_gate;
    platform::CPositionedWriteQueue m_inner;
};

class StuckWriterTask : public CDownloadTask
{
public:
    StuckWriterTask(const std::wstring& url, const std::wstring& destination, std::shared_ptr<StuckQueue::Gate> gate)
        : CDownloadTask(url, destination, 0, false), m_gate(std::move(gate))
    {
        writerAckTimeoutMs = 300;
    }
    ~StuckWriterTask() override
    {
        m_gate->Open(); // else destroying the writer would wait for it for ever
        Stop();
        JoinWriters(); // the late writer tells this object when it ends
    }

protected:
    std::shared_ptr<downloader::CFileWriter> CreateWriter(const std::wstring& path, int64_t size) override
    {
        downloader::CFileWriter::Options options;
        options.makeQueue = [gate = m_gate] { return std::make_unique<StuckQueue>(gate); };
        return std::make_shared<downloader::CFileWriter>(path, size, options);
    }

private:
    std::shared_ptr<StuckQueue::Gate> m_gate;
};

TEST(DownloadTaskTest, AWriterThatNeverAcknowledgesFailsTheTaskInsteadOfHangingIt)
{
    testsupport::ScriptedHttpServer server;
    // More than the probe's answer brings whole: the workers write it.
    server.SetReply("/stuck.bin", testsupport::HttpReply::File(RandomBytes(150000)));
    testsupport::TempDir out;
    RecordingListener events;
    auto gate = std::make_shared<StuckQueue::Gate>();
    StuckWriterTask task(common::ToWide(server.Url("/stuck.bin")), Folder(out), gate);
    task.SetConfig(MakeConfig(2));
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    const bool ended = events.WaitForEnd(10s);
    gate->Open(); // lets a hung task go, so that a failure here ends
    ASSERT_TRUE(ended) << "the task waited for its writer without a bound";
    EXPECT_EQ(events.Read([&] { return events.taskErrors; }),
              std::vector<int32_t>{common::kWriterNotStopped});
    EXPECT_EQ(events.Read([&] { return events.taskStates.back(); }), downloader::Failed);
    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 0);
    EXPECT_FALSE(fs::exists(out / "stuck.bin"));
}

TEST(DownloadTaskTest, WorkersCompletingTogetherCombineOnce)
{
    // Both parts' bodies are held back equally after their first half, so
    // the workers finish at nearly the same moment; repeated to meet the
    // race often. The probe's answer is the first part's.
    testsupport::ScriptedHttpServer server;
    const std::string content = RandomBytes(100000); // more than the probe's answer brings whole
    testsupport::HttpReply file = testsupport::HttpReply::File(content);
    file.blockBytes = 25000;
    file.blockPause = 30ms;
    server.SetReply("/pair.bin", file);
    for (int round = 0; round < 10; ++round)
    {
        testsupport::TempDir out;
        RecordingListener events;
        CDownloadTask task(common::ToWide(server.Url("/pair.bin")), Folder(out), 0, false);
        task.SetConfig(MakeConfig(2));
        task.listener = &events;
        ASSERT_EQ(task.Start(), 0);
        ASSERT_TRUE(events.WaitForEnd());
        // The worker that did not combine still reports its part.
        EXPECT_TRUE(events.WaitForCompletedParts(2, 5s));
        EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1);
        EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"pair.bin"});
    }
}

TEST(DownloadTaskTest, StopKeepsStorageAndTheNextStartResumes)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = RandomBytes(300000);
    testsupport::HttpReply slow = testsupport::HttpReply::File(content);
    slow.throttleBytesPerSecond = 300000;
    server.SetReply("/slow.bin", slow);
    testsupport::TempDir out;

    RecordingListener events;
    {
        CDownloadTask task(common::ToWide(server.Url("/slow.bin")), Folder(out), 0, false);
        task.SetConfig(MakeConfig(3));
        task.listener = &events;
        ASSERT_EQ(task.Start(), 0);
        ASSERT_TRUE(events.WaitForParts(3, 5s));
        task.Stop();
        EXPECT_EQ(events.Read([&] { return events.taskStates.back(); }), downloader::Stopped);
        EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 0);
        EXPECT_EQ(task.GetDownloadedSize(), 0); // no worker left
    }
    EXPECT_FALSE(fs::exists(out / "slow.bin"));
    EXPECT_TRUE(fs::exists(out / "slow.bin.kxsegment_0_header"));

    server.SetReply("/slow.bin", testsupport::HttpReply::File(content));
    RecordingListener again;
    CDownloadTask task(common::ToWide(server.Url("/slow.bin")), Folder(out), 0, false);
    // The probe's answer, of no use to a resume, must free the one connection allowed.
    downloader::ConfigPtr config = MakeConfig(3);
    config->SetMaxPerServer(1);
    task.SetConfig(config);
    task.listener = &again;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(again.WaitForEnd());
    EXPECT_EQ(again.Read([&] { return again.taskCompletions; }), 1);
    EXPECT_TRUE(ReadFile(out / "slow.bin") == content);
}

// Ranged requests that start inside [from, to) but not at the start of a
// segment of the first layout (segment bytes each): taken over after a split.
// A worker's own retry starts at its segment's start, as long as it had
// written nothing.
std::size_t Takeovers(const std::vector<testsupport::ReceivedRequest>& requests, int64_t segment, int64_t from,
                      int64_t to)
{
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
        const int64_t first = request.RangeStart();
        return first >= from && first < to && first % segment != 0;
    }));
}

// content with ranges; the request for the range starting at slowStart goes
// at slowRate bytes/s, every other one at fastRate (0: unthrottled).
testsupport::HttpReply OneSlowLane(const std::string& content, const testsupport::ReceivedRequest& request,
                                   int64_t slowStart, int64_t slowRate, int64_t fastRate)
{
    testsupport::HttpReply reply = testsupport::HttpReply::File(content);
    reply.throttleBytesPerSecond = request.RangeStart() == slowStart ? slowRate : fastRate;
    return reply;
}

TEST(DownloadTaskSplitTest, ASlowConnectionIsTakenOverAndTheOthersFinishItsWork)
{
    // The others need about 1.3 s for their segments: by then the slow
    // connection's speed is measured, which makes a small piece worth a split.
    const int64_t size = 4 << 20;
    const int64_t segment = size / 4;
    const std::string content = RandomBytes(size, 3);
    std::atomic<int> crowded{0};
    testsupport::ScriptedHttpServer server;
    server.SetHandler("/lane.bin", [&](const testsupport::ReceivedRequest& request) {
        // An abandoned answer is counted until the server's next send fails;
        // a fifth connection of the client's would still be there later.
        if (server.ActiveRequests() > 4)
        {
            std::this_thread::sleep_for(100ms);
            if (server.ActiveRequests() > 4)
                ++crowded;
        }
        return OneSlowLane(content, request, segment, 50000, 800000);
    });
    testsupport::TempDir out;

    RecordingListener events;
    CDownloadTask task(common::ToWide(server.Url("/lane.bin")), Folder(out), 0, false);
    task.SetConfig(MakeConfig(4));
    task.listener = &events;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForEnd());
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1);
    EXPECT_TRUE(ReadFile(out / "lane.bin") == content) << "content differs";
    EXPECT_GE(Takeovers(server.Requests(), segment, segment, 2 * segment), 1u) << "the slow segment was not split";
    // Alone, the slow connection would need 21 s; about 2 s here, 12 s
    // under ThreadSanitizer on a busy machine.
    EXPECT_LT(took, 18s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(crowded.load(), 0) << "more than 4 requests at once";
    EXPECT_EQ(events.Read([&] { return events.partsSeen; }), (std::set<int32_t>{0, 1, 2, 3}));
}

TEST(DownloadTaskSplitTest, WorkersParkedByABusyServerAndSplitsShareItsTwoConnections)
{
    // Two requests at a time, the others 503. Parked workers get the freed
    // connections first; then the worker that finishes while nobody waits
    // splits the work of the one still running. Segment 1 goes at 1/2.4 of
    // the others' speed, so that, whichever two come first, the one left
    // running has 2 MiB or more to go (a split needs 2 MiB while its speed is
    // unknown, about 1.3 MiB once it is).
    const int64_t size = 24 << 20;
    const int64_t segment = size / 4;
    const std::string content = RandomBytes(size, 4);
    testsupport::ScriptedHttpServer server;
    server.SetHandler("/busy.bin", [&](const testsupport::ReceivedRequest& request) {
        return server.ActiveRequests() > 2 ? testsupport::HttpReply::Status(503)
                                           : OneSlowLane(content, request, segment, 2500000, 6000000);
    });
    testsupport::TempDir out;

    RecordingListener events;
    CDownloadTask task(common::ToWide(server.Url("/busy.bin")), Folder(out), 0, false);
    task.SetConfig(MakeConfig(4));
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForEnd());

    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1)
        << ::testing::PrintToString(events.Read([&] { return events.taskErrors; }));
    EXPECT_TRUE(ReadFile(out / "busy.bin") == content) << "content differs";
    EXPECT_FALSE(events.Read([&] { return events.parked.empty(); })) << "no worker was refused";
#ifndef __SANITIZE_THREAD__
    // Under ThreadSanitizer the lanes do not reach speeds that make a split
    // pay off in time; the outcome above is still checked there.
    EXPECT_GE(Takeovers(server.Requests(), segment, 0, size), 1u) << "nothing was split";
#endif
}

// Another task for the same output is refused while a task runs, and gets the
// storage as soon as that task stopped or failed, though that one still exists.
TEST(DownloadTaskTest, StorageIsClaimedUntilTheTaskStopsOrFails)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = RandomBytes(300000);
    const std::wstring url = common::ToWide(server.Url("/claimed.bin"));
    testsupport::TempDir out;
    const auto downloadsAfterwards = [&] {
        server.SetReply("/claimed.bin", testsupport::HttpReply::File(content));
        RecordingListener events;
        CDownloadTask next(url, Folder(out), 0, false);
        next.SetConfig(MakeConfig(3));
        next.listener = &events;
        EXPECT_EQ(next.Start(), 0);
        EXPECT_TRUE(events.WaitForEnd());
        EXPECT_TRUE(ReadFile(out / "claimed.bin") == content);
        fs::remove(out / "claimed.bin");
    };

    testsupport::HttpReply slow = testsupport::HttpReply::File(content);
    slow.throttleBytesPerSecond = 60000; // still running when the second task asks
    server.SetReply("/claimed.bin", slow);
    RecordingListener stoppedEvents;
    CDownloadTask stopped(url, Folder(out), 0, false);
    stopped.SetConfig(MakeConfig(3));
    stopped.listener = &stoppedEvents;
    ASSERT_EQ(stopped.Start(), 0);
    ASSERT_TRUE(stoppedEvents.WaitForParts(3, 5s));
    // Another server's file of another size under the same name.
    testsupport::ScriptedHttpServer other;
    other.SetReply("/claimed.bin", testsupport::HttpReply::File(RandomBytes(1000)));
    CDownloadTask refused(common::ToWide(other.Url("/claimed.bin")), Folder(out), 0, false);
    refused.SetConfig(MakeConfig(3));
    EXPECT_EQ(refused.Start(), common::kFileLocked);
    stopped.Stop();
    downloadsAfterwards();

    RecordingListener failedEvents;
    DiskFillingTask failed(url, Folder(out), 0, false);
    failed.SetConfig(MakeConfig(2));
    failed.listener = &failedEvents;
    ASSERT_EQ(failed.Start(), 0);
    ASSERT_TRUE(failedEvents.WaitForEnd());
    ASSERT_EQ(failedEvents.Read([&] { return failedEvents.taskStates.back(); }), downloader::Failed);
    downloadsAfterwards();
    EXPECT_TRUE(FileNames(out.Path()).empty());
}

TEST(DownloadTaskTest, StartFailuresAreCodesNotExceptions)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/there.bin", testsupport::HttpReply::File("abc"));
    testsupport::TempDir out;
    struct Case
    {
        std::string url;
        std::wstring folder;
        bool withConfig;
        int32_t code;
    };
    const Case cases[] = {
        {server.Url("/there.bin"), Folder(out) + L"missing/", true, common::kDestinationMissing},
        {server.Url("/gone.bin"), Folder(out), true, common::kHttpNotFound},
        {"gopher://127.0.0.1/x", Folder(out), true, common::kUnsupportedProtocol},
        {server.Url("/there.bin"), Folder(out), false, common::kInternalError},
    };
    for (const Case& c : cases)
    {
        RecordingListener events;
        CDownloadTask task(common::ToWide(c.url), c.folder, 0, false);
        if (c.withConfig)
            task.SetConfig(MakeConfig(2));
        task.listener = &events;
        EXPECT_EQ(task.Start(), c.code) << c.url;
        EXPECT_EQ(events.Read([&] { return events.partsSeen.size(); }), 0u) << c.url;
    }
    EXPECT_TRUE(FileNames(out.Path()).empty());
}

} // namespace

// Several sources of one file.
namespace sources
{

// A data request: not a probe's (the first two bytes, or the file from its start).
bool IsDataRequest(const testsupport::ReceivedRequest& request)
{
    const std::string range = request.Header("Range");
    return range != "bytes=0-1" && range != "bytes=0-";
}

std::size_t DataRequests(const testsupport::ScriptedHttpServer& server)
{
    const auto requests = server.Requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), IsDataRequest));
}

// Runs task (four parts, retries as given) with mirror's /f.bin as its
// further source; false when it did not start or end in time.
bool DownloadWithMirror(CDownloadTask& task, RecordingListener& events, const testsupport::ScriptedHttpServer& mirror,
                        int32_t retries)
{
    downloader::ConfigPtr config = MakeConfig(4);
    config->SetMaxRetries(retries);
    config->SetMirrorUrls({common::ToWide(mirror.Url("/f.bin"))});
    task.SetConfig(config);
    task.listener = &events;
    return task.Start() == 0 && events.WaitForEnd();
}

struct MirrorCase
{
    const char* name;
    // What the mirror answers to a data request (the probe's gets the file).
    std::function<testsupport::HttpReply(const std::string& content)> reply;
    bool mirrorServes;       // the mirror stays and gives bytes
    const char* droppedWith; // part of the reason it is left; nullptr: it stays
};

void PrintTo(const MirrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class MirrorSources : public ::testing::TestWithParam<MirrorCase>
{
};

// Both throttled, so that neither finishes before the other has its share.
testsupport::HttpReply Throttled(const std::string& content)
{
    testsupport::HttpReply reply = testsupport::HttpReply::File(content);
    reply.throttleBytesPerSecond = 2 << 20;
    return reply;
}

TEST_P(MirrorSources, TheFileIsWholeAndEachSourceReportsWhatItGaveOrWhyItWasLeft)
{
    const MirrorCase& param = GetParam();
    const std::string content = RandomBytes(3 << 20);
    testsupport::ScriptedHttpServer primary, mirror;
    primary.SetReply("/f.bin", Throttled(content));
    mirror.SetHandler("/f.bin", [&](const testsupport::ReceivedRequest& request) {
        return IsDataRequest(request) ? param.reply(content) : Throttled(content);
    });
    testsupport::TempDir out;

    RecordingListener events;
    CDownloadTask task(common::ToWide(primary.Url("/f.bin")), Folder(out), 0, false);
    ASSERT_TRUE(DownloadWithMirror(task, events, mirror, 5));

    EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), 1);
    EXPECT_TRUE(ReadFile(out / "f.bin") == content) << "content differs";
    const auto reports = task.GetSources();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].dropped, L"");
    EXPECT_GT(reports[0].bytes, 0);
    EXPECT_GT(DataRequests(primary), 0u);
    if (param.droppedWith)
    {
        EXPECT_NE(common::ToUtf8(reports[1].dropped).find(param.droppedWith), std::string::npos)
            << common::ToUtf8(reports[1].dropped);
    }
    else
        EXPECT_EQ(reports[1].dropped, L"");
    if (param.mirrorServes)
    {
        EXPECT_GT(reports[1].bytes, 0);
        EXPECT_GE(reports[0].bytes + reports[1].bytes, static_cast<int64_t>(content.size()));
    }
    // The four parts alternate between the sources; a failing source costs
    // each of its two workers one retry, not the five set.
    EXPECT_LE(DataRequests(mirror), 2u * 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Mirrors, MirrorSources,
    ::testing::Values(
        MirrorCase{"good", [](const std::string& c) { return Throttled(c); }, true, nullptr},
        MirrorCase{"cut",
                   [](const std::string& c) {
                       testsupport::HttpReply reply = Throttled(c);
                       reply.cutAfterBytes = 100000;
                       return reply;
                   },
                   false, "Excessive number of retries"},
        MirrorCase{"notFound", [](const std::string&) { return testsupport::HttpReply::Status(404); }, false,
                   "Excessive number of retries"},
        // Refused on every attempt with none of its workers transferring: not parked, left.
        MirrorCase{"refusing", [](const std::string&) { return testsupport::HttpReply::Status(503); }, false,
                   "Excessive number of retries"},
        MirrorCase{"otherSizeInItsAnswers",
                   [](const std::string& c) { return Throttled(c + "tail"); }, false,
                   "does not carry the requested bytes"}),
    [](const ::testing::TestParamInfo<MirrorCase>& info) { return std::string(info.param.name); });

TEST(DownloadTaskSourcesTest, ProbedSourcesOfAnotherSizeOrNoneAreLeftAtTheStart)
{
    const std::string content = RandomBytes(1 << 20);
    testsupport::ScriptedHttpServer server;
    server.SetReply("/f.bin", Throttled(content));
    server.SetReply("/longer.bin", testsupport::HttpReply::File(content + "x"));
    server.SetReply("/plain.bin", testsupport::HttpReply::File(content, false));
    testsupport::TempDir out;

    RecordingListener events;
    CDownloadTask task(common::ToWide(server.Url("/f.bin")), Folder(out), 0, false);
    downloader::ConfigPtr config = MakeConfig(4);
    config->SetMirrorUrls({common::ToWide(server.Url("/longer.bin")), common::ToWide(server.Url("/gone.bin")),
                           common::ToWide(server.Url("/plain.bin"))});
    task.SetConfig(config);
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForEnd());
    EXPECT_TRUE(ReadFile(out / "f.bin") == content);

    const auto reports = task.GetSources();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].dropped, L"");
    EXPECT_EQ(reports[0].bytes, static_cast<int64_t>(content.size()));
    EXPECT_EQ(common::ToUtf8(reports[1].dropped), "its size 1048577 bytes differs from 1048576");
    EXPECT_NE(common::ToUtf8(reports[2].dropped).find("404"), std::string::npos) << common::ToUtf8(reports[2].dropped);
    EXPECT_EQ(common::ToUtf8(reports[3].dropped), "it does not take byte ranges");
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_EQ(reports[i].bytes, 0);
    // The mirrors got the small probe (and its fall-backs) and nothing more.
    for (const auto& request : server.Requests())
        if (request.path != "/f.bin")
        {
            EXPECT_NE(request.Header("Range"), "bytes=0-") << request.path;
            EXPECT_LE(request.RangeStart(), 0) << request.path;
        }
}

TEST(DownloadTaskSourcesTest, WhenTheUrlFailsTheFirstMirrorThatAnswersSizesTheDownload)
{
    const std::string content = RandomBytes(1 << 20);
    testsupport::ScriptedHttpServer server;
    server.SetReply("/first.bin", testsupport::HttpReply::File(content + "other"));
    server.SetReply("/second.bin", Throttled(content));
    testsupport::TempDir out;

    RecordingListener events;
    CDownloadTask task(common::ToWide(server.Url("/missing.bin")), Folder(out), 0, false);
    downloader::ConfigPtr config = MakeConfig(4);
    config->SetMirrorUrls({common::ToWide(server.Url("/first.bin")), common::ToWide(server.Url("/second.bin"))});
    task.SetConfig(config);
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForEnd());
    // The first that answered is the reference, whatever its size.
    EXPECT_TRUE(ReadFile(out / "first.bin") == content + "other");
    const auto reports = task.GetSources();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_NE(common::ToUtf8(reports[0].dropped).find("404"), std::string::npos);
    EXPECT_EQ(reports[1].dropped, L"");
    EXPECT_EQ(common::ToUtf8(reports[2].dropped), "its size 1048576 bytes differs from 1048581");
}

TEST(DownloadTaskSourcesTest, ASourceLeftMidwayHandsItsWorkOverAndTheLastOneFailingFailsTheTask)
{
    const std::string content = RandomBytes(3 << 20);
    struct
    {
        const char* name;
        int64_t primaryCut; // -1: the primary serves everything
        bool completes;
    } cases[] = {
        {"the URL breaks off after the probe, the mirror serves the rest", 200000, true},
        {"both break off", -2, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedHttpServer primary, mirror;
        primary.SetHandler("/f.bin", [&](const testsupport::ReceivedRequest& request) {
            testsupport::HttpReply reply = Throttled(content);
            if (IsDataRequest(request))
                reply.cutAfterBytes = c.primaryCut >= 0 ? c.primaryCut : 100000;
            return reply;
        });
        mirror.SetHandler("/f.bin", [&](const testsupport::ReceivedRequest& request) {
            testsupport::HttpReply reply = Throttled(content);
            if (IsDataRequest(request) && !c.completes)
                reply.cutAfterBytes = 50000;
            return reply;
        });
        testsupport::TempDir out;

        RecordingListener events;
        CDownloadTask task(common::ToWide(primary.Url("/f.bin")), Folder(out), 0, false);
        ASSERT_TRUE(DownloadWithMirror(task, events, mirror, 2));
        EXPECT_EQ(events.Read([&] { return events.taskCompletions; }), c.completes ? 1 : 0);
        const auto reports = task.GetSources();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_GT(DataRequests(mirror), 0u);
        if (c.completes)
        {
            EXPECT_TRUE(ReadFile(out / "f.bin") == content);
            EXPECT_NE(reports[0].dropped, L"");
            EXPECT_EQ(reports[1].dropped, L"");
            EXPECT_GT(reports[1].bytes, reports[0].bytes);
        }
        else
        {
            // One is left; the other's failure is the download's.
            EXPECT_NE(reports[0].dropped.empty(), reports[1].dropped.empty());
            EXPECT_FALSE(fs::exists(out / "f.bin"));
        }
    }
}

} // namespace sources

namespace sources
{

// A resume asks the sources of the earlier run, also those it was not
// given again, unless a source's file changed since it gave bytes.
TEST(DownloadTaskSourcesTest, AResumeKeepsTheSourcesAndLeavesOneWhoseFileChanged)
{
    const std::string content = RandomBytes(4 << 20);
    const struct
    {
        const char* name;
        const char* mirrorTagLater;
        bool mirrorServesTheResume;
    } cases[] = {
        {"the same version", "\"m1\"", true},
        {"the mirror's file changed", "\"m2\"", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedHttpServer primary, mirror;
        testsupport::HttpReply slow = testsupport::HttpReply::File(content);
        slow.throttleBytesPerSecond = 1 << 20;
        slow.headers = {{"ETag", "\"p1\""}};
        testsupport::HttpReply mirrored = slow;
        mirrored.headers = {{"ETag", "\"m1\""}};
        primary.SetReply("/f.bin", slow);
        mirror.SetReply("/f.bin", mirrored);
        testsupport::TempDir out;
        {
            RecordingListener events;
            CDownloadTask task(common::ToWide(primary.Url("/f.bin")), Folder(out), 7, false);
            downloader::ConfigPtr config = MakeConfig(4);
            config->SetMirrorUrls({common::ToWide(mirror.Url("/f.bin"))});
            config->SetPieces({{2 << 20, "sha-256", {"aa01", "bb02"}}});
            task.SetConfig(config);
            task.listener = &events;
            ASSERT_EQ(task.Start(), 0);
            ASSERT_TRUE(mirror.WaitForRequests(3, 10s)); // the probe and data
            for (int i = 0; i < 500 && task.GetDownloadedSize() < (1 << 20); ++i)
                std::this_thread::sleep_for(20ms);
            task.Stop();
        }
        const fs::path sidecar = out / "f.bin.kxsegment_7_sources";
        ASSERT_TRUE(fs::exists(sidecar));
        EXPECT_EQ(ReadFile(sidecar), "pelorin-sources 1\nsource " + primary.Url("/f.bin") + "\netag \"p1\"\nsource " +
                                         mirror.Url("/f.bin") +
                                         "\netag \"m1\"\npieces sha-256 2097152\npiece aa01\npiece bb02\n");

        mirrored.headers = {{"ETag", c.mirrorTagLater}};
        mirrored.throttleBytesPerSecond = 0;
        slow.throttleBytesPerSecond = 0;
        mirror.SetReply("/f.bin", mirrored);
        primary.SetReply("/f.bin", slow);
        mirror.ClearRequests();
        RecordingListener events;
        CDownloadTask task(common::ToWide(primary.Url("/f.bin")), Folder(out), 7, false);
        task.SetConfig(MakeConfig(4)); // no mirror given this time
        task.listener = &events;
        ASSERT_EQ(task.Start(), 0);
        ASSERT_TRUE(events.WaitForEnd());
        EXPECT_TRUE(ReadFile(out / "f.bin") == content);
        EXPECT_GT(task.GetResumedSize(), 0);
        const auto reports = task.GetSources();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].dropped.empty(), c.mirrorServesTheResume) << common::ToUtf8(reports[1].dropped);
        EXPECT_EQ(DataRequests(mirror) > 0, c.mirrorServesTheResume);
        EXPECT_FALSE(fs::exists(sidecar)) << "combining removes it";
    }
}

} // namespace sources
