#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/config/CConfig.h"
#include "downloader/worker/CInfo.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/worker/IDownloadListener.h"
#include "downloader/storage/IFileWriterListener.h"
#include "downloader/worker/CDownloaderFactory.h"
#include "downloader/worker/CFtpDownloader.h"
#include "downloader/worker/CHttpDownloader.h"
#include "downloader/worker/RetryAfter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <Poco/AutoPtr.h>
#include <Poco/DateTime.h>
#include <Poco/Event.h>
#include <Poco/Logger.h>
#include <Poco/RegularExpression.h>
#include <Poco/StreamChannel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

using namespace downloader;
using namespace std::chrono_literals;
using testsupport::HttpReply;
using common::kConnectionFailed;
using common::kExcessiveRetries;
using common::kHttpInternalServerError;
using common::kHttpOk;
using common::kHttpPartialContent;
using common::kHttpServiceUnavailable;
using common::kInvalidDescription;

namespace
{

enum class EventKind
{
    State,
    Error,
    Complete,
    Forbidden,
};

struct Event
{
    EventKind kind;
    int32_t value; // state, or the result's code
};

// Records a worker's events; the worker's thread writes, the test waits.
class RecordingListener : public IDownloadListener
{
public:
    // Runs in the complete event before it is recorded; may hand the worker
    // more work (Continue).
    std::function<void(CDownloader*)> whenComplete;

    void OnComplete(CDownloader* worker) override
    {
        if (whenComplete)
            whenComplete(worker);
        Record({EventKind::Complete, 0});
    }
    void OnError(CDownloader*, std::shared_ptr<common::CResult> result) override
    {
        Record({EventKind::Error, result->GetCode()}, common::ToUtf8(result->GetMessage()));
    }
    void OnStateChange(CDownloader*, int32_t state) override { Record({EventKind::State, state}); }
    void OnForbidden(CDownloader*, std::shared_ptr<common::CResult> result) override
    {
        Record({EventKind::Forbidden, result->GetCode()});
    }

    bool WaitFor(EventKind kind, int32_t value, std::chrono::milliseconds timeout = 10s, int count = 1)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return CountLocked(kind, value) >= count; });
    }
    bool WaitForState(int32_t state, std::chrono::milliseconds timeout = 10s)
    {
        return WaitFor(EventKind::State, state, timeout);
    }
    int Count(EventKind kind, int32_t value)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return CountLocked(kind, value);
    }
    // UTF-8, in the order of the error events.
    std::vector<std::string> ErrorMessages()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_errorMessages;
    }
    // Position of the first such event in the order of arrival; -1 if none.
    int IndexOf(EventKind kind, int32_t value)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (std::size_t i = 0; i < m_events.size(); ++i)
            if (m_events[i].kind == kind && m_events[i].value == value)
                return static_cast<int>(i);
        return -1;
    }
    std::vector<int32_t> Errors()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<int32_t> codes;
        for (const Event& event : m_events)
            if (event.kind == EventKind::Error)
                codes.push_back(event.value);
        return codes;
    }

private:
    void Record(Event event, std::string errorMessage = {})
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.push_back(event);
            if (event.kind == EventKind::Error)
                m_errorMessages.push_back(std::move(errorMessage));
        }
        m_changed.notify_all();
    }
    int CountLocked(EventKind kind, int32_t value) const
    {
        int count = 0;
        for (const Event& event : m_events)
            count += event.kind == kind && event.value == value;
        return count;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<std::string> m_errorMessages;
};

class NullWriterListener : public IFileWriterListener
{
public:
    void ReleaseObject(downloader::IReleasable*) override {}
    void OnWriterStopped() override {}
};

std::string MakeContent(size_t size)
{
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return content;
}

// One download: a data file of full length (zeros), its header with the
// segment layout, a real writer, the settings and a recording listener.
class Download
{
public:
    // fileSize -1: a single open-ended segment. writerSize: the size the
    // writer's batching is computed from (large: it holds requests back).
    Download(int64_t fileSize, int32_t segments, bool resumable = true, int64_t writerSize = 0)
    {
        m_dataPath = m_dir / "data.bin";
        std::ofstream(m_dataPath).close();
        std::filesystem::resize_file(m_dataPath, fileSize < 0 ? 0 : static_cast<uintmax_t>(fileSize));
        layout = CreateSegmentHeader(m_dataPath.wstring(), 0);
        EXPECT_EQ(layout->Create(resumable, 0, segments, fileSize), 0);
        writer = std::make_shared<CFileWriter>(m_dataPath.wstring(), writerSize > 0 ? writerSize : fileSize);
        writer->SetListener(&m_writerListener);
        config = new CConfig();
        config->SetMaxRetries(2);
        config->SetRetryInterval(20);
        config->SetNetworkTimeout(5000);
    }

    ~Download()
    {
        // Workers first: they hold the writer and the segments.
        workers.clear();
        writer.reset();
        layout->Close();
    }

    std::shared_ptr<CFileSegmentInfo> Segment(int index) const { return layout->GetSegments().at(index); }

    CInfo Info(const std::string& url, int segment)
    {
        CInfo info;
        info.SetUrl(common::ToWide(url));
        info.SetConfig(config);
        info.SetSegment(Segment(segment));
        info.listener = &listener;
        return info;
    }

    template <class Worker = CHttpDownloader, class... Arguments>
    Worker& StartWorker(const std::string& url, int segment, Arguments&&... arguments)
    {
        auto worker = std::make_shared<Worker>(std::forward<Arguments>(arguments)...);
        worker->Start(writer);
        worker->DownloadPart(Info(url, segment));
        workers.push_back(worker);
        return *worker;
    }

    // Lets the writer write everything queued and end.
    void FinishWriter()
    {
        Poco::Event done;
        writer->Finish(&done);
        ASSERT_TRUE(done.tryWait(10000));
    }

    std::string FileBytes(int64_t from, int64_t to) const
    {
        std::ifstream in(m_dataPath, std::ios::binary);
        std::string bytes(static_cast<size_t>(to - from), '\0');
        in.seekg(from);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<size_t>(in.gcount()));
        return bytes;
    }

    void WriteFileBytes(int64_t at, const std::string& bytes)
    {
        std::fstream out(m_dataPath, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(at);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::shared_ptr<CFileSegmentHeader> layout;
    std::shared_ptr<CFileWriter> writer;
    ConfigPtr config;
    RecordingListener listener;
    std::vector<std::shared_ptr<CHttpDownloader>> workers;

private:
    testsupport::TempDir m_dir;
    std::filesystem::path m_dataPath;
    NullWriterListener m_writerListener;
};



TEST(HttpDownloaderTest, FetchesASegmentWhole)
{
    testsupport::ScriptedHttpServer server;
    struct Case
    {
        const char* name;
        bool resumable;
        int32_t segments;
        int index;
        const char* expectedRange; // "" for none
    };
    const Case cases[] = {
        {"third of four, 206", true, 4, 2, "bytes=6000-8999"},
        {"not resumable, 200", false, 1, 0, ""},
    };
    const std::string content = MakeContent(12000);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Download d(static_cast<int64_t>(content.size()), c.segments, c.resumable);
        server.ClearRequests();
        server.SetReply("/file", HttpReply::File(content, c.resumable));

        CHttpDownloader& worker = d.StartWorker(server.Url("/file"), c.index);
        ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
        EXPECT_EQ(worker.GetStateCode(), Completed);
        d.FinishWriter();

        auto segment = d.Segment(c.index);
        EXPECT_TRUE(segment->IsComplete());
        EXPECT_EQ(d.FileBytes(segment->GetStart(), segment->GetEnd()),
                  content.substr(segment->GetStart(), segment->GetEnd() - segment->GetStart()));
        ASSERT_EQ(server.RequestCount(), 1u);
        EXPECT_EQ(server.Requests()[0].Header("Range"), c.expectedRange);
        EXPECT_EQ(server.Requests()[0].HasHeader("Range"), *c.expectedRange != '\0');
        EXPECT_EQ(server.Requests()[0].Header("Accept-Encoding"), "identity");
    }
}

TEST(HttpDownloaderTest, ResumesWithTheLast1000BytesAgain)
{
    testsupport::ScriptedHttpServer server;
    struct Case
    {
        int64_t written;
        int64_t expectedFirst; // relative to the segment's start
    };
    const Case cases[] = {{0, 0}, {800, 0}, {5000, 4000}};
    const std::string content = MakeContent(20000);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.written);
        Download d(static_cast<int64_t>(content.size()), 2);
        server.ClearRequests();
        server.SetReply("/file", HttpReply::File(content));
        auto segment = d.Segment(1); // [10000, 20000)
        if (c.written > 0)
        {
            d.WriteFileBytes(segment->GetStart(), content.substr(segment->GetStart(), c.written));
            ASSERT_TRUE(segment->SetCurrent(segment->GetStart() + c.written));
        }

        d.StartWorker(server.Url("/file"), 1);
        ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
        d.FinishWriter();
        ASSERT_EQ(server.RequestCount(), 1u);
        EXPECT_EQ(server.Requests()[0].Header("Range"),
                  "bytes=" + std::to_string(segment->GetStart() + c.expectedFirst) + "-19999");
        EXPECT_TRUE(segment->IsComplete());
        EXPECT_EQ(d.FileBytes(10000, 20000), content.substr(10000));
    }
}

TEST(HttpDownloaderTest, StampedUrlReachesTheServer)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/file", HttpReply::File(MakeContent(3000)));
    const std::pair<const char*, const char*> cases[] = {
        {"/file", "^/file\\?dl_start_time=[0-9]{8}_[0-9]{6}&thread_id=2_2$"},
        {"/file?a=1", "^/file\\?a=1&dl_start_time=[0-9]{8}_[0-9]{6}&thread_id=2_2$"},
    };
    for (const auto& [path, expected] : cases)
    {
        SCOPED_TRACE(path);
        Download d(3000, 2);
        d.config->SetStampUrl(true);
        server.ClearRequests();
        d.StartWorker(server.Url(path), 1);
        ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
        ASSERT_EQ(server.RequestCount(), 1u);
        const std::string target = server.Requests()[0].target;
        EXPECT_TRUE(Poco::RegularExpression(expected).match(target)) << target;
    }
}

TEST(HttpDownloaderTest, ConnectionCutMidwayIsRetriedToAByteIdenticalSegment)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(30000);
    Download d(static_cast<int64_t>(content.size()), 1);
    HttpReply cut = HttpReply::File(content);
    cut.cutAfterBytes = 12000;
    server.SetReplies("/file", {cut, HttpReply::File(content)});

    d.StartWorker(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
    d.FinishWriter();

    EXPECT_EQ(d.listener.Errors(), std::vector<int32_t>{kConnectionFailed});
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_TRUE(d.Segment(0)->IsComplete());
    EXPECT_EQ(d.FileBytes(0, 30000), content);
}

TEST(HttpDownloaderTest, RetryWhileTheWriterHoldsTheFailedAttemptsBlocks)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(40000);
    // A writer sized for 1 GiB batches 128 requests: the first attempt's
    // blocks are still queued when the retry writes the same bytes again.
    Download d(static_cast<int64_t>(content.size()), 1, true, int64_t{1} << 30);
    HttpReply cut = HttpReply::File(content);
    cut.cutAfterBytes = 20000;
    server.SetReplies("/file", {cut, HttpReply::File(content)});

    d.StartWorker(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
    EXPECT_FALSE(d.Segment(0)->IsComplete()); // nothing written yet
    d.FinishWriter();
    EXPECT_TRUE(d.Segment(0)->IsComplete());
    EXPECT_EQ(d.FileBytes(0, 40000), content);
}

// Runs landing once, right after the request of the first attempt is sent:
// the writer may finish blocks of an earlier attempt at any moment, and this
// puts one between the request and the transfer.
class LandingHttpDownloader : public CHttpDownloader
{
public:
    explicit LandingHttpDownloader(std::function<void()> landing) : m_landing(std::move(landing)) {}
    ~LandingHttpDownloader() override { Shutdown(); }

    common::CResult LoginImpl() override
    {
        common::CResult result = CHttpDownloader::LoginImpl();
        if (m_landing)
            std::exchange(m_landing, nullptr)();
        return result;
    }

private:
    std::function<void()> m_landing;
};

TEST(HttpDownloaderTest, ProgressLandingAfterTheRequestDoesNotMoveTheAttemptsStart)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(40000);
    Download d(static_cast<int64_t>(content.size()), 1);
    server.SetReply("/file", HttpReply::File(content));
    auto segment = d.Segment(0);
    d.WriteFileBytes(0, content.substr(0, 10000));
    ASSERT_TRUE(segment->SetCurrent(10000));

    d.StartWorker<LandingHttpDownloader>(server.Url("/file"), 0, [&] {
        d.WriteFileBytes(10000, content.substr(10000, 8192));
        segment->Advance(10000, 8192);
    });
    ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
    d.FinishWriter();
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=9000-39999");
    EXPECT_TRUE(segment->IsComplete());
    EXPECT_TRUE(d.FileBytes(0, 40000) == content);
}

TEST(HttpDownloaderTest, AChunkedBodyCountsOnlyWithItsLastChunk)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(20000);
    auto chunked = [](const std::string& body) {
        HttpReply reply = HttpReply::File(body, false);
        reply.contentLength = false;
        reply.headers.push_back({"Transfer-Encoding", "chunked"});
        return reply;
    };
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx;ext=1\r\n", data.size());
        return size + data + "\r\n";
    };
    const std::string whole = chunk(content.substr(0, 12000)) + chunk(content.substr(12000)) + "0\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string firstBody; // the second answer is always whole
        std::vector<int32_t> expectedErrors;
    };
    const Case cases[] = {
        {"whole", whole, {}},
        {"cut inside a chunk", chunk(content.substr(0, 12000)).substr(0, 9000), {kConnectionFailed}},
        {"cut on a chunk boundary", chunk(content.substr(0, 12000)), {kConnectionFailed}},
        {"cut before a chunk's line end", chunk(content.substr(0, 12000)).substr(0, 12000 + 10),
         {kConnectionFailed}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Download d(-1, 1, false);
        server.SetReplies("/file", {chunked(c.firstBody), chunked(whole)});

        d.StartWorker(server.Url("/file"), 0);
        ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
        d.FinishWriter();
        EXPECT_EQ(d.listener.Errors(), c.expectedErrors);
        EXPECT_EQ(d.Segment(0)->GetCurrent(), 20000);
        EXPECT_TRUE(d.FileBytes(0, 20000) == content);
    }
}

// A whole-file answer whose length differs from the probed size is not the
// probed file. A Content-Length says so before anything is written; a body
// that runs past the size, or ends short of it where the server says it
// ends, says so only once the probed size is written, and a retry would find
// the segment complete: the download must start over from the probe. A
// connection that ends early may only have broken.
TEST(HttpDownloaderTest, AWholeFileAnswerOfAnotherSizeThanProbedFails)
{
    testsupport::ScriptedHttpServer server;
    const std::string probed = MakeContent(10000);
    enum class Framing
    {
        Length,
        Chunked,
        UntilClose,
    };
    struct Case
    {
        const char* name;
        Framing framing;
        std::size_t size;
        std::vector<int32_t> errors;
    };
    const std::vector<int32_t> retriedThenGivenUp = {kHttpOk, kHttpOk, kExcessiveRetries};
    const std::vector<int32_t> brokenTwice = {kConnectionFailed, kConnectionFailed, kExcessiveRetries};
    const Case cases[] = {
        {"longer, Content-Length", Framing::Length, 15000, retriedThenGivenUp},
        {"longer, chunked", Framing::Chunked, 15000, {common::kRemoteFileChanged}},
        {"longer, until the connection closes", Framing::UntilClose, 15000, {common::kRemoteFileChanged}},
        {"shorter, chunked", Framing::Chunked, 6000, {common::kRemoteFileChanged}},
        {"shorter, until the connection closes", Framing::UntilClose, 6000, brokenTwice},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        Download d(static_cast<int64_t>(probed.size()), 1, false);
        d.config->SetMaxRetries(1);
        const std::string served = MakeContent(c.size);
        HttpReply reply = HttpReply::File(served, false);
        reply.contentLength = c.framing == Framing::Length;
        if (c.framing == Framing::Chunked)
        {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", served.size());
            reply.body = size + served + "\r\n0\r\n\r\n";
            reply.headers.push_back({"Transfer-Encoding", "chunked"});
        }
        server.SetReply("/file", reply);

        d.StartWorker(server.Url("/file"), 0);
        ASSERT_TRUE(d.listener.WaitForState(Failed));
        d.FinishWriter();
        EXPECT_EQ(d.listener.Errors(), c.errors);
        EXPECT_EQ(d.listener.Count(EventKind::Complete, 0), 0);
        EXPECT_EQ(server.RequestCount(), c.errors.size() == 1 ? 1u : 2u);
    }
}

// A malformed answer is the server's fault: asking again would only fetch it
// again. Nothing of it is written.
TEST(HttpDownloaderTest, MalformedAnswersFailAtOnceAndWriteNothing)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(10000);
    auto raw = [](std::string body) {
        HttpReply reply = HttpReply::File(std::move(body), false);
        reply.contentLength = false;
        reply.headers.push_back({"Transfer-Encoding", "chunked"});
        return reply;
    };
    auto with = [&](std::vector<std::pair<std::string, std::string>> headers) {
        HttpReply reply = HttpReply::File(content);
        reply.headers = std::move(headers);
        return reply;
    };
    HttpReply switching = HttpReply::File(content);
    switching.interim = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n";
    struct Case
    {
        const char* name;
        HttpReply reply;
    };
    const Case cases[] = {
        {"negative Content-Length", with({{"Content-Length", "-1"}})},
        {"two Content-Lengths that differ", with({{"Content-Length", "5000"}, {"Content-Length", "10000"}})},
        {"a chunk size that is no number", raw("zz\r\n" + content)},
        {"a chunk size beyond 63 bits", raw("8000000000000000\r\n" + content)},
        {"an unsolicited 101", switching},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        Download d(static_cast<int64_t>(content.size()), 1);
        server.SetReply("/file", c.reply);

        d.StartWorker(server.Url("/file"), 0);
        ASSERT_TRUE(d.listener.WaitForState(Failed));
        d.FinishWriter();
        EXPECT_EQ(d.listener.Errors(), std::vector<int32_t>{common::kMalformedResponse});
        EXPECT_EQ(server.RequestCount(), 1u);
        EXPECT_EQ(d.FileBytes(0, 10000), std::string(10000, '\0'));
    }
}

TEST(HttpDownloaderTest, InterimAnswersAreSkipped)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(10000);
    HttpReply reply = HttpReply::File(content);
    reply.interim = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                    "HTTP/1.1 103 Early Hints\r\nLink: </b.js>; rel=preload\r\n\r\n";
    server.SetReply("/file", reply);
    Download d(static_cast<int64_t>(content.size()), 2);

    d.StartWorker(server.Url("/file"), 1);
    ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
    d.FinishWriter();
    EXPECT_TRUE(d.listener.Errors().empty());
    EXPECT_EQ(d.FileBytes(5000, 10000), content.substr(5000));
}

// The time-out bounds the whole head, interim answers included, not each
// receive alone: a head dripping in slower than that is a failed attempt.
TEST(HttpDownloaderTest, TheWholeHeadMustArriveWithinTheTimeOut)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(10000);
    HttpReply dripped = HttpReply::File(content);
    dripped.interim = "HTTP/1.1 103 Early Hints\r\n\r\n";
    dripped.headerDrip = 40ms; // about 5 s for all of it
    server.SetReply("/file", dripped);
    Download d(static_cast<int64_t>(content.size()), 1);
    d.config->SetMaxRetries(1);
    d.config->SetNetworkTimeout(400);

    const auto started = std::chrono::steady_clock::now();
    d.StartWorker(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitForState(Failed, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(d.listener.Errors(), (std::vector<int32_t>{kConnectionFailed, kConnectionFailed, kExcessiveRetries}));
    EXPECT_EQ(d.listener.ErrorMessages().front(),
              "Timed out: no answer within 400 ms (segment 1 of 1, bytes 0-9999)");
}

TEST(HttpDownloaderTest, OnAKeptConnectionTheHeadsTimeOutCountsFromTheRequest)
{
    // The first byte of the second answer comes late, the rest dripping in:
    // each part within the time-out, both together beyond it.
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(20000);
    server.SetHandler("/file", [&content](const testsupport::ReceivedRequest& request) {
        HttpReply reply = HttpReply::File(content);
        if (request.onConnection == 2)
        {
            reply.delay = 700ms;
            reply.headerDrip = 8ms; // about 800 ms for the head
        }
        return reply;
    });
    Download d(static_cast<int64_t>(content.size()), 2);
    d.config->SetMaxRetries(0);
    d.config->SetNetworkTimeout(1000);
    d.listener.whenComplete = [&, continued = false](CDownloader* worker) mutable {
        if (!std::exchange(continued, true))
            worker->Continue(d.Info(server.Url("/file"), 1));
    };
    d.StartWorker(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitForState(Failed, 5s));
    EXPECT_EQ(server.RequestCount(), 2u);
    ASSERT_FALSE(d.listener.ErrorMessages().empty());
    EXPECT_EQ(d.listener.ErrorMessages().front().rfind("Timed out: no answer within 1000 ms", 0), 0u)
        << d.listener.ErrorMessages().front();
}

TEST(HttpDownloaderTest, AFailedSegmentCountsOnlyTheBytesReceived)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(40000);
    Download d(static_cast<int64_t>(content.size()), 1, true, int64_t{1} << 30);
    d.config->SetMaxRetries(0);
    HttpReply cut = HttpReply::File(content);
    cut.cutAfterBytes = 20000;
    server.SetReply("/file", cut);

    d.StartWorker(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitForState(Failed));
    d.FinishWriter();
    EXPECT_FALSE(d.Segment(0)->IsComplete());
    EXPECT_EQ(d.Segment(0)->GetCurrent(), 20000);
    EXPECT_EQ(d.FileBytes(0, 20000), content.substr(0, 20000));
    EXPECT_EQ(d.FileBytes(20000, 40000), std::string(20000, '\0'));
}

TEST(HttpDownloaderTest, RefusedOnEveryAttemptEndsForbiddenAndWaits)
{
    // Refusals of one more connection: forbidden, busy, too many requests.
    for (const int status : {403, 503, 429})
    {
        SCOPED_TRACE(status);
        const int32_t refused = common::HttpStatusCode(status);
        testsupport::ScriptedHttpServer server;
        Download d(3000, 1);
        d.config->SetMaxRetries(5);
        server.SetReply("/file", HttpReply::Status(status));

        CHttpDownloader& worker = d.StartWorker(server.Url("/file"), 0);
        ASSERT_TRUE(d.listener.WaitFor(EventKind::Forbidden, kExcessiveRetries));
        EXPECT_EQ(server.RequestCount(), 6u);
        EXPECT_EQ(d.listener.Count(EventKind::Error, refused), 6);
        EXPECT_EQ(worker.GetStateCode(), Forbidden);
        EXPECT_EQ(worker.GetLastResultCode(), refused);

        worker.Abort(); // answered only by a live thread
        ASSERT_TRUE(d.listener.WaitForState(Failed));
        EXPECT_EQ(worker.GetStateCode(), Failed);
    }
}

TEST(HttpDownloaderTest, RetryAfterIsTheLeastPauseBeforeTheNextAttempt)
{
    testsupport::ScriptedHttpServer server;
    const std::string content(3000, 'r');
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> arrivals; // guarded by lock
    server.SetHandler("/file", [&](const testsupport::ReceivedRequest&) {
        std::lock_guard<std::mutex> guard(lock);
        arrivals.push_back(std::chrono::steady_clock::now());
        if (arrivals.size() > 1)
            return HttpReply::File(content);
        HttpReply busy = HttpReply::Status(503);
        busy.headers.push_back({"Retry-After", "1"});
        return busy;
    });
    Download d(3000, 1);
    d.StartWorker(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitForState(Completed));
    d.FinishWriter();
    EXPECT_EQ(d.FileBytes(0, 3000), content);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(arrivals.size(), 2u);
    // The configured pause is 20 ms.
    EXPECT_GE(arrivals[1] - arrivals[0], 990ms);
}

TEST(RetryAfterTest, SecondsOrADateFromNowCappedAtAMinute)
{
    const Poco::Timestamp now = Poco::DateTime(2024, 5, 6, 7, 8, 9).timestamp();
    const std::pair<std::string, int64_t> cases[] = {
        {"5", 5000},
        {" 12 ", 12000},
        {"0", 0},
        {"3600", 60000},
        {"99999999999999999999", 60000},
        {"-4", 0},
        {"1.5", 0},
        {"soon", 0},
        {"", 0},
        {"Mon, 06 May 2024 07:08:39 GMT", 30000},
        {"Monday, 06-May-24 07:08:19 GMT", 10000},
        {"Mon May  6 07:08:14 2024", 5000},
        {"Mon, 06 May 2024 07:00:00 GMT", 0},
        {"Mon, 06 May 2024 09:00:00 GMT", 60000},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(RetryAfterPause(value, now).count(), expected) << value;
}

TEST(HttpDownloaderTest, NoRetriesGivesUpAfterOneAttempt)
{
    testsupport::ScriptedHttpServer server;
    Download d(3000, 1);
    d.config->SetMaxRetries(0);
    server.SetReply("/file", HttpReply::Status(500));

    d.StartWorker(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitForState(Failed));
    EXPECT_EQ(d.listener.Count(EventKind::State, Failed), 1);
    EXPECT_EQ(d.listener.Errors(), (std::vector<int32_t>{kHttpInternalServerError, kExcessiveRetries}));
    // Whoever ends on the state must find the reason already reported.
    EXPECT_LT(d.listener.IndexOf(EventKind::Error, kExcessiveRetries), d.listener.IndexOf(EventKind::State, Failed));
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpDownloaderTest, StopDuringTheRetryPauseEndsStopped)
{
    testsupport::ScriptedHttpServer server;
    Download d(3000, 1);
    d.config->SetRetryInterval(60000);
    server.SetReply("/file", HttpReply::Status(503));

    CHttpDownloader& worker = d.StartWorker(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitFor(EventKind::Error, kHttpServiceUnavailable));
    worker.Stop();
    ASSERT_TRUE(d.listener.WaitForState(Stopped));
    EXPECT_EQ(worker.GetStateCode(), Stopped);
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpDownloaderTest, ABlockedReadEndsAtStopAndAtDestruction)
{
    testsupport::ScriptedHttpServer server;
    for (bool destroy : {false, true})
    {
        SCOPED_TRACE(destroy ? "destruction" : "Stop");
        const std::string content = MakeContent(30000);
        Download d(static_cast<int64_t>(content.size()), 1);
        d.config->SetNetworkTimeout(60000); // the read would block for a minute
        HttpReply stall = HttpReply::File(content);
        stall.stallAfterBytes = 10000;
        server.SetReply("/file", stall);

        CHttpDownloader& worker = d.StartWorker(server.Url("/file"), 0);
        ASSERT_TRUE(d.listener.WaitForState(Downloading));
        // Wait until the stalled part has arrived, so that the read blocks.
        for (int i = 0; i < 500 && worker.GetProgress()->GetDownloaded() < 10000; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(worker.GetProgress()->GetDownloaded(), 10000);
        const auto before = std::chrono::steady_clock::now();
        if (destroy)
            d.workers.clear(); // joins the thread
        else
        {
            worker.Stop();
            ASSERT_TRUE(d.listener.WaitForState(Stopped, 20s));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
        EXPECT_EQ(d.listener.Count(EventKind::Error, kConnectionFailed), 0);
    }
}

// A kept-alive connection that went bad while idle (closed, or holding bytes
// nobody asked for) is replaced before the next request or right after it
// failed: that costs neither an attempt nor the retry pause.
TEST(HttpDownloaderTest, AKeptAliveConnectionGoneBadCostsNoAttempt)
{
    using Spoil = std::function<void(HttpReply&, int onConnection)>;
    struct Case
    {
        const char* name;
        Spoil spoil;
        // Requests sent again: the connection went bad unseen by the check
        // before reuse.
        int resent;
    } cases[] = {
        // The close may, rarely, reach us only after the check.
        {"closed after every body", [](HttpReply& reply, int) { reply.closeAfterBody = true; }, 1},
        {"a stray byte behind the body", [](HttpReply& reply, int) { reply.afterBody = "X"; }, 0},
        {"closed at its third request",
         [](HttpReply& reply, int n) { reply.closeWithoutAnswer = n == 3; }, 1},
        {"a stray byte ahead of every later answer",
         [](HttpReply& reply, int n) { reply.beforeStatusLine = n > 1 ? "X" : ""; }, 3},
    };
    const std::string content = MakeContent(40000);
    const int segments = 4;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedHttpServer server;
        server.SetHandler("/file", [&content, &c](const testsupport::ReceivedRequest& request) {
            HttpReply reply = HttpReply::File(content);
            c.spoil(reply, request.onConnection);
            return reply;
        });
        Download d(static_cast<int64_t>(content.size()), segments);
        d.config->SetMaxRetries(0);
        d.config->SetRetryInterval(5000);
        // One worker fetches the segments in turn over its kept-alive connection.
        int next = 1;
        d.listener.whenComplete = [&](CDownloader* worker) {
            if (next < segments)
                worker->Continue(d.Info(server.Url("/file"), next++));
        };
        testsupport::LogCapture log(Poco::Message::PRIO_INFORMATION);
        const auto started = std::chrono::steady_clock::now();
        d.StartWorker(server.Url("/file"), 0);
        const bool completed = d.listener.WaitFor(EventKind::Complete, 0, 6s, segments);
        EXPECT_EQ(d.listener.ErrorMessages(), std::vector<std::string>{});
        EXPECT_TRUE(completed);
        if (!completed)
            continue;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        d.FinishWriter();
        EXPECT_EQ(d.FileBytes(0, static_cast<int64_t>(content.size())), content);
        // The fault struck: a later segment needed a connection of its own.
        int connections = 0;
        for (const auto& request : server.Requests())
            connections += request.onConnection == 1;
        EXPECT_GT(connections, 1);
        const auto lines = log.Lines();
        const auto resends = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("failed before an answer") != std::string::npos;
        });
        EXPECT_LE(resends, c.resent);
    }
}

// A kept-alive connection whose server is slow to answer is not given up for
// a new one: a time-out counts as the attempt's failure, once, and a Stop
// during the wait ends the worker at once.
TEST(HttpDownloaderTest, AKeptAliveConnectionsSilenceIsNoReasonToSendAgain)
{
    const std::string content = MakeContent(20000);
    for (const bool stop : {false, true})
    {
        SCOPED_TRACE(stop ? "Stop" : "time-out");
        testsupport::ScriptedHttpServer server;
        server.SetHandler("/file", [&content](const testsupport::ReceivedRequest& request) {
            HttpReply reply = HttpReply::File(content);
            if (request.onConnection == 2)
                reply.delay = 30s;
            return reply;
        });
        Download d(static_cast<int64_t>(content.size()), 2);
        d.config->SetMaxRetries(stop ? 2 : 0);
        d.config->SetNetworkTimeout(stop ? 60000 : 1000);
        d.listener.whenComplete = [&, continued = false](CDownloader* worker) mutable {
            if (!std::exchange(continued, true))
                worker->Continue(d.Info(server.Url("/file"), 1));
        };
        CHttpDownloader& worker = d.StartWorker(server.Url("/file"), 0);
        ASSERT_TRUE(server.WaitForRequests(2, 5s));
        const auto waiting = std::chrono::steady_clock::now();
        if (stop)
        {
            std::this_thread::sleep_for(100ms); // the worker waits for the answer
            worker.Stop();
        }
        ASSERT_TRUE(d.listener.WaitForState(stop ? Stopped : Failed, 10s));
        // Not two time-outs, one for a request sent again.
        EXPECT_LT(std::chrono::steady_clock::now() - waiting, 1800ms);
        EXPECT_EQ(server.RequestCount(), 2u);
    }
}

TEST(HttpDownloaderTest, ACompleteLayoutSendsNoRequest)
{
    testsupport::ScriptedHttpServer server;
    Download d(3000, 2);
    for (const auto& segment : d.layout->GetSegments())
        ASSERT_TRUE(segment->SetCurrent(segment->GetEnd()));
    server.SetReply("/file", HttpReply::File(MakeContent(3000)));

    CHttpDownloader& worker = d.StartWorker(server.Url("/file"), 1);
    ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
    EXPECT_EQ(worker.GetStateCode(), Completed);
    EXPECT_EQ(d.listener.Count(EventKind::State, Downloading), 0);
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpDownloaderTest, AResponseWithOtherBytesWritesNothing)
{
    testsupport::ScriptedHttpServer server;
    struct Case
    {
        const char* name;
        std::function<void(HttpReply&)> lie;
        int32_t expectedError;
    };
    const Case cases[] = {
        {"200 to a range from byte 5000", [](HttpReply& r) { r.ranges = false; }, kHttpOk},
        {"206 with the wrong start", [](HttpReply& r) { r.contentRangeStartShift = 100; },
         kHttpPartialContent},
        {"206 of another file size", [](HttpReply& r) { r.contentRangeTotal = "9999"; }, kHttpPartialContent},
        {"206 without Content-Range",
         [](HttpReply& r) {
             r.rangeAnswersWithStatus = true;
             r.status = 206;
         },
         kHttpPartialContent},
        {"206 of an encoded body", [](HttpReply& r) { r.headers.push_back({"Content-Encoding", "gzip"}); },
         kHttpPartialContent},
        {"206 whose length disagrees with its range",
         [](HttpReply& r) { r.headers.push_back({"Content-Length", "4999"}); }, kHttpPartialContent},
    };
    const std::string content = MakeContent(10000);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Download d(static_cast<int64_t>(content.size()), 2);
        d.config->SetMaxRetries(1);
        HttpReply reply = HttpReply::File(content);
        c.lie(reply);
        server.SetReply("/file", reply);

        d.StartWorker(server.Url("/file"), 1);
        ASSERT_TRUE(d.listener.WaitFor(EventKind::Error, kExcessiveRetries));
        d.FinishWriter();
        EXPECT_EQ(d.listener.Errors(),
                  (std::vector<int32_t>{c.expectedError, c.expectedError, kExcessiveRetries}));
        EXPECT_EQ(d.Segment(1)->GetCurrent(), -1);
        EXPECT_EQ(d.FileBytes(5000, 10000), std::string(5000, '\0'));
    }
}

// A failure names the segment and the bytes its attempt asked for, in the
// result and in one log line, which adds the URL without its password.
TEST(HttpDownloaderTest, FailuresSayWhere)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(30000);
    HttpReply cut = HttpReply::File(content);
    cut.cutAfterBytes = 2000;
    HttpReply shifted = HttpReply::File(content);
    shifted.contentRangeStartShift = 1;
    struct Case
    {
        const char* name;
        HttpReply reply;
        int64_t written; // of the segment, before the worker starts
        int32_t code;
        std::string message;
    };
    const Case cases[] = {
        {"cut midway", cut, 0, common::kConnectionFailed,
         "Connection broken (segment 2 of 3, bytes 10000-19999)"},
        {"a resumed attempt names its own first byte", cut, 5000, common::kConnectionFailed,
         "Connection broken (segment 2 of 3, bytes 14000-19999)"},
        {"an error status", HttpReply::Status(404), 0, -12404,
         "Http error response (segment 2 of 3, bytes 10000-19999)"},
        {"other bytes than asked for", shifted, 0, -12206,
         "Http response does not carry the requested bytes: 206 from byte 10001 to a request from byte 10000 "
         "(segment 2 of 3, bytes 10000-19999)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.SetReply("/file", c.reply);
        std::ostringstream log;
        struct RestoreChannel
        {
            Poco::AutoPtr<Poco::Channel> previous{Poco::Logger::root().getChannel(), true};
            ~RestoreChannel() { Poco::Logger::root().setChannel(previous); }
        } restore;
        Poco::Logger::root().setChannel(new Poco::StreamChannel(log));
        std::vector<int32_t> codes;
        std::vector<std::string> messages;
        {
            Download d(static_cast<int64_t>(content.size()), 3);
            d.config->SetMaxRetries(0);
            if (c.written > 0)
            {
                ASSERT_TRUE(d.Segment(1)->SetCurrent(d.Segment(1)->GetStart() + c.written));
            }
            d.StartWorker("http://user:s3cret@127.0.0.1:" + std::to_string(server.Port()) + "/file", 1);
            EXPECT_TRUE(d.listener.WaitFor(EventKind::Error, common::kExcessiveRetries));
            codes = d.listener.Errors();
            messages = d.listener.ErrorMessages();
        } // the worker has ended: nothing more is logged

        EXPECT_EQ(codes, (std::vector<int32_t>{c.code, common::kExcessiveRetries}));
        const std::string gaveUp = "Excessive number of retries; the last attempt: " + c.message;
        EXPECT_EQ(messages, (std::vector<std::string>{c.message, gaveUp}));
        const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/file";
        EXPECT_NE(log.str().find(c.message + ". URL: " + url + "\n"), std::string::npos) << log.str();
        EXPECT_NE(log.str().find(gaveUp + ". URL: " + url), std::string::npos)
            << log.str();
        EXPECT_EQ(log.str().find("s3cret"), std::string::npos) << log.str();
    }
}

TEST(HttpDownloaderTest, UnknownLengthKeepsTheTailStagedUntilTheEnd)
{
    testsupport::ScriptedHttpServer server;
    // 3000 bytes never fill a block: all of them are staged when the
    // connection ends, and must still reach the file.
    const std::string content = MakeContent(3000);
    Download d(-1, 1, false);
    HttpReply reply = HttpReply::File(content, false);
    reply.contentLength = false;
    server.SetReply("/file", reply);

    d.StartWorker(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
    d.FinishWriter();
    EXPECT_EQ(d.Segment(0)->GetCurrent(), 3000);
    EXPECT_EQ(d.FileBytes(0, 3000), content);
}

TEST(HttpDownloaderTest, AnEmptyUrlFailsBeforeAnyConnection)
{
    testsupport::ScriptedHttpServer server;
    Download d(3000, 1);
    d.StartWorker("", 0);
    ASSERT_TRUE(d.listener.WaitForState(Failed));
    EXPECT_EQ(d.listener.Errors(), std::vector<int32_t>{kInvalidDescription});
    EXPECT_EQ(d.listener.Count(EventKind::State, Connecting), 0);
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpDownloaderTest, HttpsFetchesOnlyOverVerifiedTls)
{
    testsupport::ScriptedHttpServer server;
    testsupport::TestCertificates certificates;
    const std::string content = MakeContent(50000);
    testsupport::TempDir root;
    std::ofstream(root / "file.bin", std::ios::binary) << content;
    testsupport::NginxServer nginx(
        {root.Path(), certificates.ServerCertificate(), certificates.ServerKey()});
    struct Case
    {
        const char* name;
        std::string url;
        bool trustCa;
        bool succeeds;
    };
    const Case cases[] = {
        {"trusted", nginx.HttpsUrl("/file.bin"), true, true},
        {"untrusted authority", nginx.HttpsUrl("/file.bin"), false, false},
        {"https to the plain port",
         "https://localhost:" + std::to_string(nginx.HttpPort()) + "/file.bin", true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Download d(static_cast<int64_t>(content.size()), 2);
        d.config->SetMaxRetries(0);
        if (c.trustCa)
            d.config->SetTlsCaFile(certificates.CaFile().wstring());

        d.StartWorker(c.url, 1);
        ASSERT_TRUE(d.listener.WaitForState(c.succeeds ? Completed : Failed));
        d.FinishWriter();
        if (c.succeeds)
            EXPECT_EQ(d.FileBytes(25000, 50000), content.substr(25000));
        else
            EXPECT_EQ(d.FileBytes(25000, 50000), std::string(25000, '\0'));
    }
}

TEST(DownloaderFactoryTest, PicksTheWorkerByScheme)
{
    auto factory = CDownloaderFactory::GetInstance();
    ASSERT_EQ(factory, CDownloaderFactory::GetInstance());
    EXPECT_NE(std::dynamic_pointer_cast<CHttpDownloader>(factory->CreateDownloader(L"http://h/f")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<CHttpDownloader>(factory->CreateDownloader(L"https://h/f")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<CHttpDownloader>(factory->CreateDownloader(L"HTTP://h/f")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<CFtpDownloader>(factory->CreateDownloader(L"ftp://h/f")), nullptr);
    EXPECT_EQ(factory->CreateDownloader(L"file:///f"), nullptr);
    EXPECT_EQ(factory->CreateDownloader(L""), nullptr);
}

// The writer answers the third block with a large backlog (by then every
// read is one arrival, even under a sanitizer's slowness); its queue is in
// fact empty. The cap that answer imposes must go at the next read, not at
// the next block handed over: under the cap reads shrink to a few bytes, and
// a block would take a thousand of them.
class BackloggedOnceWorker : public CHttpDownloader
{
public:
    int32_t SubmitWrite(WriteRequestPtr request, const std::shared_ptr<CFileSegmentInfo>& segment, int32_t size,
                        int64_t offset) override
    {
        if (m_blocks == 3)
            cappedAtNextBlock = IsThrottledByWriter();
        const int32_t queued = CHttpDownloader::SubmitWrite(std::move(request), segment, size, offset);
        return m_blocks++ == 2 ? CFileWriter::kSlowerQueued : queued;
    }

    std::atomic<bool> cappedAtNextBlock{true};

private:
    int m_blocks = 0; // worker thread only
};

TEST(WriterCapTest, TheCapEndsAtTheFirstReadAfterTheBacklogHasGone)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = MakeContent(32 * 1024);
    HttpReply reply = HttpReply::File(content);
    // Half a block per arrival: a block's reads are passes of their own.
    reply.blockBytes = 4096;
    reply.blockPause = std::chrono::milliseconds(40);
    server.SetReply("/file", reply);
    Download d(static_cast<int64_t>(content.size()), 1);
    auto& worker = d.StartWorker<BackloggedOnceWorker>(server.Url("/file"), 0);
    ASSERT_TRUE(d.listener.WaitFor(EventKind::Complete, 0));
    EXPECT_FALSE(worker.cappedAtNextBlock.load());
    d.FinishWriter();
    EXPECT_EQ(d.FileBytes(0, static_cast<int64_t>(content.size())), content);
}

TEST(WriterCapTest, CapsBySizeOfBacklogBesideTheControllersSetting)
{
    struct Case
    {
        int32_t queued;
        double cap; // 0: none
    };
    const Case cases[] = {{7679, 0}, {7680, 8.0}, {10240, 2.0}, {12800, 0.1}, {7000, 0}};
    CHttpDownloader worker; // never started
    worker.SetSpeedLimit(300.0);
    worker.EnableSpeedLimit(false);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.queued);
        EXPECT_EQ(worker.AdjustForWriteQueue(c.queued), c.cap > 0);
        EXPECT_EQ(worker.IsThrottledByWriter(), c.cap > 0);
        EXPECT_DOUBLE_EQ(worker.GetWriterCap(), c.cap);
        // The controller's setting is untouched throughout.
        EXPECT_DOUBLE_EQ(worker.GetSpeedLimit(), 300.0);
        EXPECT_FALSE(worker.IsSpeedLimitEnabled());
    }
}

} // namespace
