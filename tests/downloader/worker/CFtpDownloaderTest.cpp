#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/worker/IDownloadListener.h"
#include "downloader/worker/WorkerState.h"
#include "downloader/worker/CDownloader.h"
#include "downloader/worker/CDownloaderFactory.h"
#include "downloader/worker/CFtpDownloader.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/TempDir.h"

#include <Poco/Event.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using downloader::CDownloader;
using downloader::CFtpDownloader;
using testsupport::ScriptedFtpServer;
using common::kConnectionFailed;
using common::kExcessiveRetries;
using common::kFtpServiceNotAvailable;
using common::kLoginRefused;

// Bytes that a text-mode transfer would change: line ends of both kinds.
std::string BinaryContent(std::size_t size)
{
    std::string bytes = testsupport::RandomBytes(size);
    for (std::size_t i = 0; i + 3 < size; i += 997)
        bytes.replace(i, 3, "\r\n\n");
    return bytes;
}

class Events : public downloader::IDownloadListener
{
public:
    void OnComplete(downloader::CDownloader*) override {}
    void OnError(downloader::CDownloader*, std::shared_ptr<common::CResult> result) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        codes.push_back(result->GetCode());
        texts.push_back(common::ToUtf8(result->ToString()));
    }
    void OnStateChange(downloader::CDownloader*, int32_t state) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            states.push_back(state);
        }
        m_changed.notify_all();
    }
    void OnForbidden(downloader::CDownloader*, std::shared_ptr<common::CResult>) override {}

    // The state the worker ended in (Completed, Failed, or Forbidden when it
    // parked); -1 at the time-out.
    int32_t WaitForEnd(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        const bool ended = m_changed.wait_for(guard, timeout, [&] {
            return !states.empty() && (states.back() == downloader::Completed ||
                                       states.back() == downloader::Failed || states.back() == downloader::Forbidden);
        });
        return ended ? states.back() : -1;
    }

    // Read after the worker has ended.
    std::vector<int32_t> codes;
    std::vector<std::string> texts;
    std::vector<int32_t> states;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

// A data file with its header file and writer, fetched into by FTP workers.
class Download
{
public:
    Download(int64_t size, int32_t parts, bool resumable) : m_size(size)
    {
        m_path = m_dir.Path() / "file.bin.kxsegment_0";
        std::filesystem::resize_file((std::ofstream(m_path), m_path), static_cast<std::uintmax_t>(std::max<int64_t>(size, 0)));
        layout = downloader::CreateSegmentHeader(m_path.wstring(), 0);
        if (layout->Create(resumable, 0, parts, size) != 0)
            throw std::runtime_error("cannot create the layout");
        m_writer = std::make_shared<downloader::CFileWriter>(m_path.wstring(), size);
    }

    // Runs one worker per segment index at once; returns once all have ended.
    std::vector<int32_t> Run(const std::string& url, const downloader::ConfigPtr& config,
                             const std::vector<int32_t>& indices, std::vector<std::unique_ptr<Events>>& events)
    {
        std::vector<std::shared_ptr<downloader::CDownloader>> workers;
        for (int32_t index : indices)
        {
            events.push_back(std::make_unique<Events>());
            auto worker = downloader::CDownloaderFactory::GetInstance()->CreateDownloader(common::ToWide(url));
            EXPECT_NE(dynamic_cast<CFtpDownloader*>(worker.get()), nullptr);
            worker->Start(m_writer);
            downloader::CInfo info;
            info.SetConfig(config);
            info.SetUrl(common::ToWide(url));
            info.SetSegment(layout->GetSegments().at(static_cast<std::size_t>(index)));
            info.listener = events.back().get();
            worker->DownloadPart(info);
            workers.push_back(worker);
        }
        std::vector<int32_t> ends;
        // Well below the network time-out: a worker waiting for the server
        // after its segment would show here.
        for (auto& recorder : events)
            ends.push_back(recorder->WaitForEnd(8000ms));
        return ends;
    }

    // Lets the writer finish and returns the data file's bytes.
    std::string Finish()
    {
        Poco::Event done;
        m_writer->Finish(&done);
        EXPECT_TRUE(done.tryWait(10000));
        return testsupport::ReadFile(m_path);
    }

    std::shared_ptr<downloader::CFileSegmentHeader> layout;

private:
    testsupport::TempDir m_dir;
    std::filesystem::path m_path;
    int64_t m_size;
    std::shared_ptr<downloader::CFileWriter> m_writer;
};

downloader::ConfigPtr MakeConfig(int32_t maxRetries)
{
    downloader::ConfigPtr config(new downloader::CConfig);
    config->SetNetworkTimeout(20000);
    config->SetMaxRetries(maxRetries);
    config->SetRetryInterval(10);
    return config;
}

std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

struct ExchangeCase
{
    int32_t parts;
    int32_t index;
    bool resumable;
    const char* restReply; // nullptr: the server's usual 350
};

class FtpWorkerExchange : public ::testing::TestWithParam<ExchangeCase>
{
};

TEST_P(FtpWorkerExchange, FetchesExactlyItsSegmentInBinaryType)
{
    const ExchangeCase& row = GetParam();
    const std::string content = BinaryContent(64 * 1024 + 123);
    ScriptedFtpServer server;
    server.SetFile("/dir/file.bin", content);
    if (row.restReply)
        server.SetReply("REST", row.restReply);
    // The server sends the rest of the file past the segment and then says
    // nothing: the worker must neither write nor wait for it.
    server.SetReplyAfterTransfer(false);

    Download download(static_cast<int64_t>(content.size()), row.parts, row.resumable);
    const auto segment = download.layout->GetSegments().at(static_cast<std::size_t>(row.index));
    const auto start = static_cast<std::size_t>(segment->GetStart());
    const auto end = static_cast<std::size_t>(segment->GetEnd());
    std::vector<std::unique_ptr<Events>> events;
    EXPECT_EQ(download.Run(server.Url("/dir/file.bin"), MakeConfig(0), {row.index}, events),
              std::vector<int32_t>{downloader::Completed});
    const std::string written = download.Finish();

    ASSERT_EQ(written.size(), content.size());
    EXPECT_TRUE(written.compare(start, end - start, content, start, end - start) == 0);
    EXPECT_EQ(written.substr(0, start), std::string(start, '\0'));
    EXPECT_EQ(written.substr(end), std::string(content.size() - end, '\0'));

    const std::vector<std::string> commands = server.Commands();
    const std::size_t retrieval = IndexOf(commands, "RETR dir/file.bin");
    ASSERT_LT(retrieval, commands.size());
    EXPECT_LT(IndexOf(commands, "TYPE I"), retrieval);
    const bool anyRest = std::any_of(commands.begin(), commands.end(),
                                     [](const std::string& line) { return line.rfind("REST", 0) == 0; });
    if (row.resumable)
        EXPECT_EQ(commands.at(retrieval - 1), "REST " + std::to_string(start));
    else
        EXPECT_FALSE(anyRest);
}

INSTANTIATE_TEST_SUITE_P(Segments, FtpWorkerExchange,
                         ::testing::Values(ExchangeCase{1, 0, true, nullptr}, ExchangeCase{1, 0, false, nullptr},
                                           // A refusal at 0 changes nothing: the file starts there.
                                           ExchangeCase{1, 0, true, "502 Command not implemented."},
                                           ExchangeCase{4, 2, true, nullptr}),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) {
                             const ExchangeCase& c = info.param;
                             return "Part" + std::to_string(c.index) + "Of" + std::to_string(c.parts) +
                                    (c.resumable ? "Resumable" : "NotResumable") +
                                    (c.restReply ? "RestRefused" : "");
                         });

TEST(FtpWorker, ARefusedRestartFailsTheAttemptWithoutWritingTheFilesBeginning)
{
    const std::string content = BinaryContent(20000);
    ScriptedFtpServer server;
    server.SetFile("/f.bin", content);
    server.SetReply("REST", "502 Command not implemented.");

    Download download(static_cast<int64_t>(content.size()), 2, true);
    const auto segment = download.layout->GetSegments().at(1);
    const std::string rest = "REST " + std::to_string(segment->GetStart());
    std::vector<std::unique_ptr<Events>> events;
    EXPECT_EQ(download.Run(server.Url("/f.bin"), MakeConfig(1), {1}, events),
              std::vector<int32_t>{downloader::Failed});
    const std::string written = download.Finish();

    // Tried again after the refusal, then given up.
    EXPECT_EQ(events[0]->codes,
              (std::vector<int32_t>{kConnectionFailed, kConnectionFailed, kExcessiveRetries}));
    EXPECT_NE(events[0]->texts[0].find("refused to restart at byte " + std::to_string(segment->GetStart())),
              std::string::npos)
        << events[0]->texts[0];
    const std::vector<std::string> commands = server.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), rest), 2);
    EXPECT_EQ(IndexOf(commands, "RETR f.bin"), commands.size());
    EXPECT_EQ(written, std::string(content.size(), '\0'));
    EXPECT_EQ(segment->GetDownloadedSize(), 0);
}

TEST(FtpWorker, ARefusedLoginIsReportedByLoginImpl)
{
    ScriptedFtpServer server;
    server.SetFile("/f.bin", "data");
    server.SetAccount("bob", "right");
    Download download(4, 1, true);
    std::vector<std::unique_ptr<Events>> events;
    EXPECT_EQ(download.Run(server.Url("/f.bin", "bob:wr%40ng@"), MakeConfig(0), {0}, events),
              std::vector<int32_t>{downloader::Failed});
    download.Finish();

    EXPECT_EQ(events[0]->codes, (std::vector<int32_t>{kLoginRefused, kExcessiveRetries}));
    EXPECT_EQ(events[0]->texts[0],
              "CFtpDownloader::LoginImpl&-10501&Failed to login (segment 1 of 1, bytes 0-3)\r\n");
    // Sent decoded.
    EXPECT_LT(IndexOf(server.Commands(), "PASS wr@ng"), server.Commands().size());
}

// A server out of connections says 421, at the greeting or at any command:
// the worker parks rather than fails, to take over a connection that frees.
TEST(FtpWorker, A421ParksTheWorker)
{
    ScriptedFtpServer server;
    server.SetFile("/f.bin", "data");
    server.SetReply("USER", "421 Too many connections from the same IP address.");
    Download download(4, 1, true);
    std::vector<std::unique_ptr<Events>> events;
    EXPECT_EQ(download.Run(server.Url("/f.bin"), MakeConfig(1), {0}, events),
              std::vector<int32_t>{downloader::Forbidden});
    download.Finish();
    EXPECT_EQ(events[0]->codes, (std::vector<int32_t>{kFtpServiceNotAvailable, kFtpServiceNotAvailable}));
}

// A hostile server could name another host in its 227 reply; only its port
// is taken, the host is the control connection's.
TEST(FtpWorker, ThePassiveReplysHostIsIgnored)
{
    ScriptedFtpServer server;
    const std::string content = BinaryContent(5000);
    server.SetFile("/f.bin", content);
    server.SetReply("EPSV", "502 Command not implemented.");
    server.SetPassiveHost("10,255,255,1");
    Download download(static_cast<int64_t>(content.size()), 1, true);
    downloader::ConfigPtr config = MakeConfig(0);
    config->SetNetworkTimeout(2000);
    std::vector<std::unique_ptr<Events>> events;
    EXPECT_EQ(download.Run(server.Url("/f.bin"), config, {0}, events), std::vector<int32_t>{downloader::Completed});
    EXPECT_TRUE(download.Finish() == content);
    EXPECT_LT(IndexOf(server.Commands(), "PASV"), server.Commands().size());
}

// Of a file of unknown size only the server's 226 says that the data
// connection's end is the file's end.
TEST(FtpWorker, AnUnknownSizeIsWholeOnlyWhenTheServerConfirmsIt)
{
    struct Case
    {
        const char* name;
        int64_t cutAfter;
        bool replyAfterTransfer;
        int32_t expectedEnd;
    };
    const Case cases[] = {
        {"226 after the whole file", -1, true, downloader::Completed},
        {"426 after a cut data connection", 5000, true, downloader::Failed},
        {"no reply after the data", -1, false, downloader::Failed},
    };
    const std::string content = BinaryContent(20000);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer server;
        server.SetFile("/f.bin", content);
        server.SetReply("SIZE", "550 Could not get file size.");
        server.SetCutAfterBytes(c.cutAfter);
        server.SetReplyAfterTransfer(c.replyAfterTransfer);
        downloader::ConfigPtr config = MakeConfig(0);
        config->SetNetworkTimeout(500);

        Download download(-1, 1, false);
        std::vector<std::unique_ptr<Events>> events;
        EXPECT_EQ(download.Run(server.Url("/f.bin"), config, {0}, events), std::vector<int32_t>{c.expectedEnd});
        const std::string written = download.Finish();
        if (c.expectedEnd == downloader::Completed)
            EXPECT_TRUE(written == content);
        else
            EXPECT_EQ(events[0]->codes, (std::vector<int32_t>{kConnectionFailed, kExcessiveRetries}));
    }
}

// Against a real server.
struct RealCase
{
    int32_t parts;
    const char* userInfo;
};

class PyFtpWorker : public ::testing::TestWithParam<RealCase>
{
};

TEST_P(PyFtpWorker, FetchesTheFileByteIdentical)
{
    testsupport::TempDir root;
    const std::string content = BinaryContent(300000);
    std::ofstream(root.Path() / "file.bin", std::ios::binary) << content;
    testsupport::PyFtpServer server(root.Path(), "alice", "pa@ss:w");

    Download download(static_cast<int64_t>(content.size()), GetParam().parts, true);
    std::vector<int32_t> indices;
    for (int32_t i = 0; i < GetParam().parts; ++i)
        indices.push_back(i);
    std::vector<std::unique_ptr<Events>> events;
    const std::vector<int32_t> ends =
        download.Run(server.Url("/file.bin", GetParam().userInfo), MakeConfig(2), indices, events);
    EXPECT_EQ(ends, std::vector<int32_t>(indices.size(), downloader::Completed));
    EXPECT_TRUE(download.Finish() == content);
    EXPECT_EQ(download.layout->Validate().GetCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Parts, PyFtpWorker,
                         ::testing::Values(RealCase{1, ""}, RealCase{4, "alice:pa%40ss%3Aw@"}),
                         [](const ::testing::TestParamInfo<RealCase>& info) {
                             return std::to_string(info.param.parts) + "Parts" +
                                    (*info.param.userInfo ? "WithAccount" : "Anonymous");
                         });

TEST(PyFtpWorkerMissingFile, FailsAfterItsRetries)
{
    testsupport::TempDir root;
    testsupport::PyFtpServer server(root.Path(), "alice", "pw");
    Download download(100, 1, true);
    std::vector<std::unique_ptr<Events>> events;
    EXPECT_EQ(download.Run(server.Url("/none.bin"), MakeConfig(1), {0}, events),
              std::vector<int32_t>{downloader::Failed});
    download.Finish();
    EXPECT_EQ(events[0]->codes,
              (std::vector<int32_t>{kConnectionFailed, kConnectionFailed, kExcessiveRetries}));
    EXPECT_NE(events[0]->texts[0].find("550"), std::string::npos) << events[0]->texts[0];
}

} // namespace
