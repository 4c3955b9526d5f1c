#include "app/CPackageInstaller.h"

#include "common/TextConversion.h"
#include "downloader/task/CDownloadTask.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/LogCapture.h"

#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace
{

using namespace std::chrono_literals;
using TaskPtr = std::shared_ptr<downloader::CDownloadTask>;

class InstallRecorder : public pelorin::IPackageInstallListener
{
public:
    void OnPackageInstalled() override
    {
        Poco::Thread* thread = Poco::Thread::current();
        threadName = thread ? thread->name() : std::string("(not a POCO thread)");
        calls++;
    }
    std::atomic<int> calls{0};
    std::string threadName; // written before calls is raised
};

class PackageInstallerTest : public ::testing::Test
{
protected:
    // A package served at path and downloaded into the download folder.
    TaskPtr Package(const std::string& path, const std::string& body)
    {
        server.SetReply(path, testsupport::HttpReply::File(body));
        TaskPtr task = apptest::Download(server, path, downloads.Path());
        EXPECT_NE(task, nullptr) << path;
        return task;
    }
    static std::filesystem::path OutputOf(const TaskPtr& task) { return common::ToUtf8(task->GetOutputPath()); }

    testsupport::ScriptedHttpServer server;
    testsupport::TempDir downloads;
    testsupport::TempDir results;
};

struct ArgumentsCase
{
    std::string duration;
    std::string expected;
};

class PackageInstallerArgumentsTest : public PackageInstallerTest, public ::testing::WithParamInterface<ArgumentsCase>
{
};

TEST_P(PackageInstallerArgumentsTest, RunsTheVerifiedPackageWithTheArgumentsThenDeletesIt)
{
    const std::string script = apptest::PackageScript(results / "arguments");
    TaskPtr task = Package("/corvane-setup.exe", script);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(std::filesystem::exists(OutputOf(task)));

    InstallRecorder recorder;
    {
        pelorin::CPackageInstaller installer({task}, pelorin::CPackageVerifier(apptest::Sha256(script)));
        installer.SetListener(&recorder);
        installer.SetDuration(GetParam().duration);
        installer.Go();
        ASSERT_TRUE(apptest::WaitUntil([&] { return recorder.calls > 0; }, 10s));
    }
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.threadName, "Worker Thread");
    EXPECT_EQ(testsupport::ReadFile(results / "arguments"), GetParam().expected);
    EXPECT_FALSE(std::filesystem::exists(OutputOf(task)));
}

INSTANTIATE_TEST_SUITE_P(Durations, PackageInstallerArgumentsTest,
                         ::testing::Values(ArgumentsCase{"1234", "/SUBAID\n1\n/AID\n4001\n/D1\n1234\n"},
                                           ArgumentsCase{"", "/SUBAID\n1\n/AID\n4001\n"}),
                         [](const auto& info) {
                             return info.param.duration.empty() ? std::string("NoDuration") : "Duration" + info.param.duration;
                         });

TEST_F(PackageInstallerTest, RunsPackagesOneAfterTheOther)
{
    // One body (one SHA-256) that behaves by its own file name: the first
    // package takes a while, so an overlap would show in the journal.
    const std::filesystem::path journal = results / "journal";
    const std::string script = apptest::PackageScript(results / "arguments",
                                                      "name=$(basename \"$0\")\n"
                                                      "echo \"$name start\" >> '" + journal.string() + "'\n"
                                                      "case $name in first*) sleep 0.2;; esac\n"
                                                      "echo \"$name end\" >> '" + journal.string() + "'");
    TaskPtr first = Package("/first.sh", script);
    TaskPtr second = Package("/second.sh", script);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    InstallRecorder recorder;
    {
        pelorin::CPackageInstaller installer({first, second}, pelorin::CPackageVerifier(apptest::Sha256(script)));
        installer.SetListener(&recorder);
        installer.SetDuration("5");
        installer.Go();
        ASSERT_TRUE(apptest::WaitUntil([&] { return recorder.calls > 0; }, 10s));
    }
    EXPECT_EQ(testsupport::ReadFile(journal), "first.sh start\nfirst.sh end\nsecond.sh start\nsecond.sh end\n");
    EXPECT_FALSE(std::filesystem::exists(OutputOf(first)));
    EXPECT_FALSE(std::filesystem::exists(OutputOf(second)));
}

TEST_F(PackageInstallerTest, DestroyedBeforeGoRunsNothing)
{
    const std::string script = apptest::PackageScript(results / "arguments");
    TaskPtr task = Package("/corvane-setup.exe", script);
    ASSERT_NE(task, nullptr);

    InstallRecorder recorder;
    {
        pelorin::CPackageInstaller installer({task}, pelorin::CPackageVerifier(apptest::Sha256(script)));
        installer.SetListener(&recorder);
    }
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(results / "arguments"));
    EXPECT_TRUE(std::filesystem::exists(OutputOf(task)));
}

TEST_F(PackageInstallerTest, UnverifiedOrMissingPackagesAreLoggedAndSkippedTheRestStillRuns)
{
    const std::string good = apptest::PackageScript(results / "good");
    const std::string forged = apptest::PackageScript(results / "forged");
    TaskPtr unverifiedTask = Package("/forged.exe", forged);
    TaskPtr missingTask = Package("/missing.exe", good);
    TaskPtr goodTask = Package("/good.exe", good);
    ASSERT_NE(unverifiedTask, nullptr);
    ASSERT_NE(missingTask, nullptr);
    ASSERT_NE(goodTask, nullptr);
    std::filesystem::remove(OutputOf(missingTask));

    testsupport::LogCapture log(Poco::Message::PRIO_INFORMATION);
    InstallRecorder recorder;
    {
        pelorin::CPackageInstaller installer({unverifiedTask, missingTask, goodTask},
                                             pelorin::CPackageVerifier(apptest::Sha256(good)));
        installer.SetListener(&recorder);
        installer.SetDuration("7");
        installer.Go();
        ASSERT_TRUE(apptest::WaitUntil([&] { return recorder.calls > 0; }, 10s));
        EXPECT_EQ(installer.ExitStatus(), pelorin::kPackageRan) << "one package ran, whatever the others did";
    }
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_TRUE(log.Contains("Name: " + OutputOf(unverifiedTask).string() + ": Package not verified"));
    EXPECT_TRUE(log.Contains("Name: " + OutputOf(missingTask).string() + ": Package not verified"));
    EXPECT_FALSE(std::filesystem::exists(results / "forged")) << "an unverified package ran";
    EXPECT_FALSE(std::filesystem::exists(OutputOf(unverifiedTask)));
    EXPECT_EQ(testsupport::ReadFile(results / "good"), "/SUBAID\n1\n/AID\n4001\n/D1\n7\n");
    EXPECT_FALSE(std::filesystem::exists(OutputOf(goodTask)));
}

// Verified, but no program the system can execute: a missing interpreter, or
// a format it does not know. That is no package that ran.
TEST_F(PackageInstallerTest, VerifiedPackageThatCannotStartIsNotCountedAsRun)
{
    for (const std::string& body : {std::string("#!/nonexistent/interpreter\nexit 0\n"), std::string("MZ\x90\0\3\0", 6)})
    {
        TaskPtr task = Package("/corvane-setup.exe", body);
        ASSERT_NE(task, nullptr);
        testsupport::LogCapture log(Poco::Message::PRIO_INFORMATION);
        InstallRecorder recorder;
        {
            pelorin::CPackageInstaller installer({task}, pelorin::CPackageVerifier(apptest::Sha256(body)));
            installer.SetListener(&recorder);
            installer.Go();
            ASSERT_TRUE(apptest::WaitUntil([&] { return recorder.calls > 0; }, 10s));
            EXPECT_EQ(installer.ExitStatus(), pelorin::kPackageNotStarted) << body.substr(0, 2);
        }
        EXPECT_TRUE(log.Contains("cannot be started")) << body.substr(0, 2);
        EXPECT_FALSE(std::filesystem::exists(OutputOf(task)));
    }
}

struct VerifierCase
{
    const char* name;
    bool withHash;      // the verifier expects the file's SHA-256 (or a wrong one)
    bool rightHash;
    std::vector<std::wstring> sources; // those that gave bytes
    bool verified;
};

TEST(PackageVerifierTest, HashWhenBuiltInElseHttpsOnly)
{
    testsupport::TempDir folder;
    const std::string path = (folder / "package").string();
    const std::string body = "#!/bin/sh\nexit 0\n";
    {
        std::ofstream(path, std::ios::binary) << body;
    }
    const VerifierCase cases[] = {
        {"right hash over http", true, true, {L"http://127.0.0.1/p"}, true},
        {"wrong hash over https", true, false, {L"https://localhost/p"}, false},
        {"no hash, https", false, false, {L"https://localhost/p"}, true},
        {"no hash, https in capitals", false, false, {L"HTTPS://localhost/p"}, true},
        {"no hash, two https sources", false, false, {L"https://a/p", L"https://b/p"}, true},
        {"no hash, http", false, false, {L"http://127.0.0.1/p"}, false},
        {"no hash, https and an http mirror", false, false, {L"https://a/p", L"http://b/p"}, false},
        {"no hash, http and an https mirror", false, false, {L"http://a/p", L"https://b/p"}, false},
        {"no hash, ftp", false, false, {L"ftp://127.0.0.1/p"}, false},
        {"no hash, no URL", false, false, {L""}, false},
        {"no hash, no source", false, false, {}, false},
    };
    for (const VerifierCase& c : cases)
    {
        const std::string expected = !c.withHash ? "" : c.rightHash ? apptest::Sha256(body) : std::string(64, '0');
        EXPECT_EQ(pelorin::CPackageVerifier(expected).IsVerified(path, c.sources), c.verified) << c.name;
    }
    // Upper-case hex is the same hash.
    std::string upper = apptest::Sha256(body);
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(pelorin::CPackageVerifier(upper).IsVerified(path, {L"http://127.0.0.1/p"}));
    EXPECT_FALSE(pelorin::CPackageVerifier(apptest::Sha256(body)).IsVerified((folder / "none").string(), {L"https://x/"}));
}

} // namespace
