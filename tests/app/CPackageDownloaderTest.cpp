#include "app/CPackageDownloader.h"
#include "app/CThreadErrorChannel.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/task/CDownloadTask.h"
#include "platform/CProgramVersion.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

namespace
{

using namespace std::chrono_literals;

class DownloadRecorder : public pelorin::IPackageDownloadListener
{
public:
    void OnPackageDownloaded(std::vector<pelorin::PackageFailure> received) override
    {
        std::lock_guard<std::mutex> guard(lock);
        failures = std::move(received);
        thread = std::this_thread::get_id();
        calls++;
        changed.notify_all();
    }
    bool WaitForCall(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, [&] { return calls > 0; });
    }

    std::mutex lock;
    std::condition_variable changed;
    // All guarded by lock.
    int calls = 0;
    std::vector<pelorin::PackageFailure> failures;
    std::thread::id thread;
};

pelorin::CInstallerSettings SettingsFor(const std::string& url)
{
    pelorin::CInstallerSettings settings = pelorin::CInstallerSettings::Built();
    settings.packageUrl = common::ToWide(url);
    return settings;
}

std::string Folder(const testsupport::TempDir& dir)
{
    return dir.Path().string() + "/";
}

std::vector<std::string> StorageFiles(const testsupport::TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        if (entry.path().filename().string().find(".kxsegment_") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

TEST(PackageDownloaderStampTest, AppendsTheVersionWithQuestionMarkOrAmpersand)
{
    struct Case
    {
        std::wstring url;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"https://h/download/cv/corvane-setup.exe", L"https://h/download/cv/corvane-setup.exe?web_ver=1.2.3.4"},
        {L"https://h/setup.exe?channel=beta", L"https://h/setup.exe?channel=beta&web_ver=1.2.3.4"},
        {L"https://h/setup.exe?", L"https://h/setup.exe?&web_ver=1.2.3.4"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pelorin::CPackageDownloader::StampVersion(c.url, "1.2.3.4"), c.expected) << common::ToUtf8(c.url);
}

TEST(ProgramVersionTest, IsFourNumbers)
{
    EXPECT_TRUE(std::regex_match(platform::CProgramVersion::Text(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
        << platform::CProgramVersion::Text();
}

class PackageDownloaderQueryTest : public ::testing::TestWithParam<std::string>
{
};

TEST_P(PackageDownloaderQueryTest, DownloadsThePackageStampedWithTheVersion)
{
    const std::string query = GetParam();
    const std::string body(300000, 'p');
    testsupport::ScriptedHttpServer server;
    server.SetReply("/download/cv/corvane-setup.exe", testsupport::HttpReply::File(body));
    testsupport::TempDir folder;
    DownloadRecorder recorder;
    {
        pelorin::CPackageDownloader downloader(common::ToWide(Folder(folder)),
                                               SettingsFor(server.Url("/download/cv/corvane-setup.exe" + query)));
        downloader.SetListener(&recorder);
        ASSERT_TRUE(downloader.Start());
        ASSERT_TRUE(recorder.WaitForCall(20s));
        EXPECT_DOUBLE_EQ(downloader.GetProgressPercent(), 100.0);

        const auto completed = downloader.GetCompletedTasks();
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(testsupport::ReadFile(common::ToUtf8(completed[0]->GetOutputPath())), body);
    }
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_TRUE(recorder.failures.empty());

    // Every request carries the stamp; workers add their own parameters after it.
    const std::string stamped = "/download/cv/corvane-setup.exe" + (query.empty() ? std::string("?") : query + "&") +
                                "web_ver=" + platform::CProgramVersion::Text();
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, stamped);
    for (const auto& request : requests)
        EXPECT_EQ(request.target.rfind(stamped, 0), 0u) << request.target;
}

INSTANTIATE_TEST_SUITE_P(Queries, PackageDownloaderQueryTest, ::testing::Values("", "?channel=beta"),
                         [](const auto& info) { return info.param.empty() ? "NoQuery" : "WithQuery"; });

TEST(PackageDownloaderTest, TheBuiltMirrorsServeThePackageTogetherWithItsUrl)
{
    const std::string body = testsupport::RandomBytes(4 << 20);
    testsupport::HttpReply reply = testsupport::HttpReply::File(body);
    // Slow enough that further connections pay even where the probe's
    // answer is slow to come (a sanitizer's build) and the file so starts
    // on one connection.
    reply.throttleBytesPerSecond = 1 << 20;
    testsupport::ScriptedHttpServer primary, mirror;
    primary.SetReply("/setup.exe", reply);
    mirror.SetReply("/setup.exe", reply);
    testsupport::TempDir folder;
    DownloadRecorder recorder;
    pelorin::CInstallerSettings settings = SettingsFor(primary.Url("/setup.exe"));
    settings.packageMirrors = {common::ToWide(mirror.Url("/setup.exe"))};
    pelorin::CPackageDownloader downloader(common::ToWide(Folder(folder)), settings);
    downloader.SetListener(&recorder);
    ASSERT_TRUE(downloader.Start());
    ASSERT_TRUE(recorder.WaitForCall(30s));
    const auto completed = downloader.GetCompletedTasks();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(testsupport::ReadFile(common::ToUtf8(completed[0]->GetOutputPath())) == body);
    const auto sources = completed[0]->GetSources();
    ASSERT_EQ(sources.size(), 2u);
    for (const auto& source : sources)
    {
        EXPECT_EQ(source.dropped, L"");
        EXPECT_GT(source.bytes, 0) << common::ToUtf8(source.url);
        // Each with the version stamp.
        EXPECT_NE(source.url.find(L"web_ver="), std::wstring::npos) << common::ToUtf8(source.url);
    }
}

TEST(PackageDownloaderTest, FailedStartIsReportedAtOnceOnTheCallingThread)
{
    testsupport::ScriptedHttpServer server; // no script: 404
    testsupport::TempDir folder;
    DownloadRecorder recorder;
    const std::string url = server.Url("/missing.exe");
    const std::string withAccount = std::regex_replace(url, std::regex("^http://"), "http://alice:secret@");
    pelorin::CPackageDownloader downloader(common::ToWide(Folder(folder)), SettingsFor(withAccount));
    downloader.SetListener(&recorder);

    EXPECT_FALSE(downloader.Start());
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.thread, std::this_thread::get_id());
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_EQ(recorder.failures[0].code, common::kHttpNotFound);
    EXPECT_EQ(recorder.failures[0].url, url + "?web_ver=" + platform::CProgramVersion::Text());
    ASSERT_NE(recorder.failures[0].task, nullptr);
    EXPECT_TRUE(downloader.GetCompletedTasks().empty());
    EXPECT_EQ(downloader.GetProgressPercent(), 0.0);
}

// A server whose certificate the system does not trust: a code of its own,
// and the reason in the log the installer keeps and in the failure. An error
// logged before the start is not taken for its cause.
TEST(PackageDownloaderTest, UntrustedCertificateFailsWithItsReasonLogged)
{
    testsupport::TestCertificates certificates;
    testsupport::TempDir root, folder;
    std::ofstream(root / "corvane-setup.exe") << "package";
    testsupport::NginxServer nginx({root.Path(), certificates.ServerCertificate(), certificates.ServerKey()});
    testsupport::LogCapture log(Poco::Message::PRIO_WARNING);
    Poco::Logger& rootLogger = Poco::Logger::root();
    const Poco::Channel::Ptr capture = rootLogger.getChannel();
    Poco::AutoPtr<pelorin::CThreadErrorChannel> errors(new pelorin::CThreadErrorChannel(capture));
    rootLogger.setChannel(errors);
    struct Restore
    {
        Poco::Logger& logger;
        Poco::Channel::Ptr channel;
        ~Restore() { logger.setChannel(channel); }
    } restore{rootLogger, capture};
    rootLogger.error("an earlier error");

    DownloadRecorder recorder;
    pelorin::CPackageDownloader downloader(common::ToWide(Folder(folder)),
                                           SettingsFor(nginx.HttpsUrl("/corvane-setup.exe")));
    downloader.SetListener(&recorder);
    downloader.SetStartErrorSource([&] { return errors->TakeLastError(); });

    EXPECT_FALSE(downloader.Start());
    std::lock_guard<std::mutex> guard(recorder.lock);
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_EQ(recorder.failures[0].code, common::kTlsVerificationFailed);
    const std::string reason = "TLS certificate verification failed: unable to get local issuer certificate";
    EXPECT_TRUE(log.Contains(reason)) << log.Text();
    EXPECT_NE(recorder.failures[0].cause.find(reason), std::string::npos) << recorder.failures[0].cause;
}

struct ProgressCase
{
    const char* name;
    bool contentLength; // without it the size stays unknown
    double expected;
};

class PackageDownloaderProgressTest : public ::testing::TestWithParam<ProgressCase>
{
};

TEST_P(PackageDownloaderProgressTest, PercentMidDownload)
{
    const std::string body(200000, 'x');
    testsupport::ScriptedHttpServer server;
    // No ranges: one connection, so the stall is half of the whole file.
    testsupport::HttpReply reply = testsupport::HttpReply::File(body, false);
    reply.contentLength = GetParam().contentLength;
    reply.stallAfterBytes = 100000; // every connection stalls half-way through the file
    server.SetReply("/package.exe", reply);
    testsupport::TempDir folder;
    DownloadRecorder recorder;
    pelorin::CPackageDownloader downloader(common::ToWide(Folder(folder)), SettingsFor(server.Url("/package.exe")));
    downloader.SetListener(&recorder);
    ASSERT_TRUE(downloader.Start());

    EXPECT_TRUE(apptest::WaitUntil([&] { return downloader.GetProgressPercent() == GetParam().expected; }, 10s))
        << GetParam().name << ": " << downloader.GetProgressPercent();
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(Sizes, PackageDownloaderProgressTest,
                         ::testing::Values(ProgressCase{"unknown size counts as done", false, 100.0},
                                           ProgressCase{"half of a known size", true, 50.0}),
                         [](const auto& info) { return info.param.contentLength ? "KnownSize" : "UnknownSize"; });

TEST(PackageDownloaderTest, DestroyedMidDownloadTellsNothingAndRemovesTheStorage)
{
    const std::string body(200000, 'x');
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply reply = testsupport::HttpReply::File(body, false); // one connection
    reply.stallAfterBytes = 50000;
    server.SetReply("/package.exe", reply);
    testsupport::TempDir folder;
    DownloadRecorder recorder;
    {
        pelorin::CPackageDownloader downloader(common::ToWide(Folder(folder)), SettingsFor(server.Url("/package.exe")));
        downloader.SetListener(&recorder);
        ASSERT_TRUE(downloader.Start());
        ASSERT_TRUE(apptest::WaitUntil([&] { return downloader.GetProgressPercent() > 0.0; }, 10s));
        EXPECT_FALSE(StorageFiles(folder).empty());
    } // stops the task, whose "stopped" event must not reach the listener
    server.Stop();
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_TRUE(StorageFiles(folder).empty());
}

TEST(PackageDownloaderTest, TaskFailingAtTheEndCountsAsFailed)
{
    // The workers' requests (stamped with thread_id) wait at a gate, so the
    // data file can be taken away before the download ends.
    const std::string body(100000, 'y');
    testsupport::ScriptedHttpServer server;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    server.SetHandler("/package.exe", [&](const testsupport::ReceivedRequest& request) {
        if (request.target.find("thread_id") != std::string::npos)
            opened.wait_for(10s);
        return testsupport::HttpReply::File(body);
    });
    struct GateOpener
    {
        std::promise<void>& gate;
        bool open = false;
        void Open()
        {
            if (!open)
                gate.set_value();
            open = true;
        }
        ~GateOpener() { Open(); }
    } opener{gate};

    testsupport::TempDir folder;
    DownloadRecorder recorder;
    pelorin::CPackageDownloader downloader(common::ToWide(Folder(folder)), SettingsFor(server.Url("/package.exe")));
    downloader.SetListener(&recorder);
    ASSERT_TRUE(downloader.Start());
    for (const std::string& name : StorageFiles(folder))
        if (name.find("_header") == std::string::npos)
            std::filesystem::remove(folder / name);
    opener.Open();

    ASSERT_TRUE(recorder.WaitForCall(20s));
    std::lock_guard<std::mutex> guard(recorder.lock);
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_EQ(recorder.failures[0].code, common::kExcessiveRetries);
    EXPECT_EQ(recorder.failures[0].url, server.Url("/package.exe") + "?web_ver=" + platform::CProgramVersion::Text());
    EXPECT_NE(recorder.failures[0].cause, "") << "the task's own reason";
    EXPECT_TRUE(downloader.GetCompletedTasks().empty());
}

// The server chooses the package's name; a failure must not delete a file of
// that name that the download never made, such as the program's own log.
TEST(PackageDownloaderTest, AFailedDownloadDeletesNoFileItDidNotCreate)
{
    testsupport::ScriptedHttpServer server;
    server.SetHandler("/package.exe", [](const testsupport::ReceivedRequest& request) {
        if (request.target.find("thread_id") != std::string::npos)
            return testsupport::HttpReply::Status(404); // every worker fails
        // More than the probe's answer brings whole: the workers must fetch it.
        // The worker that reads on in the probe's answer must ask too: the
        // answer breaks off.
        testsupport::HttpReply reply = testsupport::HttpReply::File(std::string(100000, 'p'));
        reply.cutAfterBytes = 70000;
        reply.headers.push_back({"Content-Disposition", "attachment; filename=\"Pelorin.log\""});
        return reply;
    });
    testsupport::TempDir folder;
    const std::string log = "the program's own log\n";
    std::ofstream(folder.Path() / "Pelorin.log") << log;

    DownloadRecorder recorder;
    pelorin::CPackageDownloader downloader(common::ToWide(Folder(folder)), SettingsFor(server.Url("/package.exe")));
    downloader.SetListener(&recorder);
    ASSERT_TRUE(downloader.Start());
    ASSERT_TRUE(recorder.WaitForCall(30s));
    {
        std::lock_guard<std::mutex> guard(recorder.lock);
        EXPECT_EQ(recorder.failures.size(), 1u);
    }
    EXPECT_EQ(testsupport::ReadFile(folder.Path() / "Pelorin.log"), log);
}

} // namespace
