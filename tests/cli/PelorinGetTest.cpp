#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ToolRun
{
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built tool; standard error is left to the test's output.
ToolRun PelorinGet(const std::vector<std::string>& args)
{
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch(PELORIN_GET_PATH, args, nullptr, &out, nullptr);
    Poco::PipeInputStream stream(out);
    ToolRun run;
    Poco::StreamCopier::copyToString(stream, run.out);
    run.status = handle.wait();
    return run;
}

// Runs the built tool with both outputs captured (standard error read on a
// thread, so neither pipe fills up).
ToolRun PelorinGetCaptured(const std::vector<std::string>& args)
{
    Poco::Pipe out, err;
    Poco::ProcessHandle handle = Poco::Process::launch(PELORIN_GET_PATH, args, nullptr, &out, &err);
    ToolRun run;
    std::thread errorReader([&] {
        Poco::PipeInputStream stream(err);
        Poco::StreamCopier::copyToString(stream, run.err);
    });
    Poco::PipeInputStream stream(out);
    Poco::StreamCopier::copyToString(stream, run.out);
    errorReader.join();
    run.status = handle.wait();
    return run;
}

std::string RandomBytes(std::size_t size, unsigned seed = 11)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Sha256(const std::string& bytes)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(bytes.data(), bytes.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::vector<std::string> FileNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes recorded as written in a segment header file; -1 while unreadable.
int64_t WrittenBytes(const fs::path& header)
{
    const std::string bytes = ReadFile(header);
    if (bytes.size() < 2064)
        return -1;
    int32_t count = 0;
    std::memcpy(&count, bytes.data() + 2060, sizeof count);
    if (count < 1 || bytes.size() < 2064 + static_cast<std::size_t>(count) * 24)
        return -1;
    int64_t written = 0;
    for (int32_t i = 0; i < count; ++i)
    {
        int64_t record[3];
        std::memcpy(record, bytes.data() + 2064 + i * 24, sizeof record);
        if (record[2] >= 0)
            written += record[2] - record[0];
    }
    return written;
}

// Body bytes the requests asked for ("bytes=a-b" only; the tool's workers
// always name the end when the size is known).
int64_t RequestedBytes(const std::vector<testsupport::ReceivedRequest>& requests)
{
    int64_t total = 0;
    for (const auto& request : requests)
    {
        long long first = 0, last = 0;
        if (std::sscanf(request.Header("Range").c_str(), "bytes=%lld-%lld", &first, &last) == 2)
            total += last - first + 1;
    }
    return total;
}

} // namespace

TEST(PelorinGetTest, ProbeJsonAgainstNginx)
{
    testsupport::TempDir root;
    std::ofstream(root / "sample.bin") << std::string(4096, 's');
    testsupport::NginxServer nginx({root.Path(), {}, {}});

    ToolRun found = PelorinGet({"probe", nginx.HttpUrl("/sample.bin"), "--json"});
    EXPECT_EQ(found.status, 0) << found.out;
    auto object = Poco::JSON::Parser().parse(found.out).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(object->getValue<int>("code"), 0);
    EXPECT_EQ(object->getValue<Poco::Int64>("size"), 4096);
    EXPECT_TRUE(object->getValue<bool>("resumable"));
    EXPECT_EQ(object->getValue<std::string>("name"), "sample.bin");
    EXPECT_EQ(object->getValue<std::string>("url"), nginx.HttpUrl("/sample.bin"));
    EXPECT_EQ(object->getValue<std::string>("error"), "");

    ToolRun missing = PelorinGet({"probe", "--json", nginx.HttpUrl("/missing.bin")});
    EXPECT_EQ(missing.status, 1);
    auto failure = Poco::JSON::Parser().parse(missing.out).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(failure->getValue<int>("code"), -12404);
    EXPECT_EQ(failure->getValue<Poco::Int64>("size"), -2);

    ToolRun human = PelorinGet({"probe", nginx.HttpUrl("/missing.bin")});
    EXPECT_EQ(human.status, 1);
    EXPECT_NE(human.out.find("-12404 (HTTP 404 Not Found)"), std::string::npos) << human.out;
}

TEST(PelorinGetTest, UsageErrorsExitWithTwo)
{
    const std::vector<std::string> cases[] = {
        {},
        {"probe"},
        {"probe", "http://a/", "http://b/"},
        {"probe", "--no-such-option", "http://a/"},
        {"fetch-everything"},
    };
    for (const auto& args : cases)
        EXPECT_EQ(PelorinGet(args).status, 2) << (args.empty() ? "" : args.back());
    ToolRun unsupported = PelorinGet({"probe", "gopher://h/f"});
    EXPECT_EQ(unsupported.status, 1);
    EXPECT_NE(unsupported.out.find("-10600 (unsupported protocol)"), std::string::npos) << unsupported.out;
}

TEST(PelorinGetTest, DownloadsWithJsonChecksumAndNaming)
{
    testsupport::TempDir root, out;
    const std::string content = RandomBytes(300000);
    std::ofstream(root / "sample.bin", std::ios::binary) << content;
    testsupport::NginxServer nginx({root.Path(), {}, {}});
    const std::string url = nginx.HttpUrl("/sample.bin");
    const std::string dir = "--dir=" + out.Path().string();

    ToolRun first = PelorinGetCaptured({url, dir, "--json", "--sha256=" + Sha256(content), "--retry-wait=20"});
    ASSERT_EQ(first.status, 0) << first.err;
    auto object = Poco::JSON::Parser().parse(first.out).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(object->getValue<int>("code"), 0);
    EXPECT_EQ(object->getValue<std::string>("path"), (out / "sample.bin").string());
    EXPECT_EQ(object->getValue<Poco::Int64>("size"), 300000);
    EXPECT_GE(object->getValue<double>("seconds"), 0.0);
    EXPECT_TRUE(ReadFile(out / "sample.bin") == content);

    // An existing file is kept and the new one numbered; --replace replaces.
    std::ofstream(out / "sample.bin", std::ios::binary | std::ios::trunc) << "old";
    EXPECT_EQ(PelorinGetCaptured({"get", url, dir, "--quiet"}).status, 0);
    EXPECT_EQ(ReadFile(out / "sample.bin"), "old");
    EXPECT_TRUE(ReadFile(out / "sample (1).bin") == content);
    EXPECT_EQ(PelorinGetCaptured({url, dir, "--quiet", "--replace"}).status, 0);
    EXPECT_TRUE(ReadFile(out / "sample.bin") == content);
    EXPECT_EQ(FileNames(out.Path()), (std::vector<std::string>{"sample (1).bin", "sample.bin"}));

    // A checksum that does not match: status 3, and the reason.
    ToolRun mismatch = PelorinGetCaptured({url, dir, "--quiet", "--replace", "--sha256=" + std::string(64, '0')});
    EXPECT_EQ(mismatch.status, 3);
    EXPECT_NE(mismatch.err.find("SHA-256 mismatch"), std::string::npos) << mismatch.err;
}

TEST(PelorinGetTest, FailuresAreExplainedInWords)
{
    testsupport::TempDir root, out;
    std::ofstream(root / "there.bin") << "data";
    testsupport::NginxServer nginx({root.Path(), {}, {}});
    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string words;
    };
    const Case cases[] = {
        {{nginx.HttpUrl("/missing.bin"), "--dir=" + out.Path().string()}, 1, "HTTP 404"},
        {{nginx.HttpUrl("/there.bin"), "--dir=" + (out / "nowhere").string()}, 1,
         "Destination directory does not exist"},
        {{nginx.HttpUrl("/there.bin"), "--parts=0"}, 2, "--parts"},
        {{nginx.HttpUrl("/there.bin"), "--sha256=xyz"}, 2, "--sha256"},
        {{"get"}, 2, "exactly one URL"},
    };
    for (const Case& c : cases)
    {
        ToolRun run = PelorinGetCaptured(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.front() << "\n" << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    }
    EXPECT_TRUE(FileNames(out.Path()).empty());
}

// A killed run (SIGKILL) and an interrupted one (SIGINT, stopped in order).
class InterruptedDownload : public ::testing::TestWithParam<int>
{
};

TEST_P(InterruptedDownload, ResumesWithoutFetchingEverythingAgain)
{
    testsupport::ScriptedHttpServer server;
    const int64_t size = 2 * 1024 * 1024;
    const std::string content = RandomBytes(static_cast<std::size_t>(size));
    testsupport::HttpReply slow = testsupport::HttpReply::File(content);
    slow.throttleBytesPerSecond = 400 * 1024; // 4 parts of 512 KiB: over a second each
    server.SetReply("/kill.bin", slow);
    testsupport::TempDir out;
    const std::vector<std::string> args = {server.Url("/kill.bin"), "--dir=" + out.Path().string(), "--parts=4",
                                           "--quiet", "--retry-wait=20"};

    Poco::ProcessHandle child = Poco::Process::launch(PELORIN_GET_PATH, args);
    const fs::path header = out / "kill.bin.kxsegment_0_header";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int64_t written = -1;
    while (std::chrono::steady_clock::now() < deadline && (written = WrittenBytes(header)) < 128 * 1024)
        Poco::Thread::sleep(10);
    ::kill(child.id(), GetParam());
    const int status = child.wait();
    ASSERT_GE(written, 128 * 1024) << "the download made no progress before the kill";
    ASSERT_FALSE(fs::exists(out / "kill.bin"));
    if (GetParam() == SIGINT)
    {
        EXPECT_EQ(status, 1);
        written = std::max(written, WrittenBytes(header)); // the orderly stop keeps what was written
    }

    server.SetReply("/kill.bin", testsupport::HttpReply::File(content));
    server.ClearRequests();
    ToolRun resumed = PelorinGetCaptured(args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(ReadFile(out / "kill.bin") == content);
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"kill.bin"});
    const int64_t fetched = RequestedBytes(server.Requests());
    EXPECT_LE(fetched, size - written + 4 * 1000 + 2) << "written before the kill: " << written;
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedDownload, ::testing::Values(SIGKILL, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGKILL ? std::string("Killed") : std::string("Interrupted");
                         });

// Signals while the probe waits for a server that drips its answer's head a
// byte every two seconds (no receive time-out ever runs out).
TEST(PelorinGetTest, SignalsDuringADrippedProbeEndTheProcessPromptly)
{
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply drip = testsupport::HttpReply::File("abc");
    drip.headerDrip = 2s;
    server.SetReply("/drip.bin", drip);
    struct Case
    {
        std::string name;
        std::vector<int> signals; // sent back to back
        std::set<int> statuses;    // either signal may be handled second
        bool interruptedMessage;
    };
    const Case cases[] = {
        {"the first stops the task in order", {SIGINT}, {1}, true},
        {"the second ends the process at once", {SIGINT, SIGTERM}, {128 + SIGINT, 128 + SIGTERM}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::TempDir out;
        server.ClearRequests();
        Poco::Pipe err;
        Poco::ProcessHandle child = Poco::Process::launch(
            PELORIN_GET_PATH, {server.Url("/drip.bin"), "--dir=" + out.Path().string(), "--quiet"}, nullptr, nullptr,
            &err);
        std::string errText;
        std::thread errorReader([&] {
            Poco::PipeInputStream stream(err);
            Poco::StreamCopier::copyToString(stream, errText);
        });
        const bool probing = server.WaitForRequests(1, 10s);
        const auto signalled = std::chrono::steady_clock::now();
        for (int signal : c.signals)
            ::kill(child.id(), signal);
        int status = -1;
        while ((status = child.tryWait()) == -1 && std::chrono::steady_clock::now() - signalled < 5s)
            Poco::Thread::sleep(10);
        const auto took = std::chrono::steady_clock::now() - signalled;
        if (status == -1)
        {
            ::kill(child.id(), SIGKILL);
            child.wait();
        }
        errorReader.join();
        ASSERT_TRUE(probing) << "the probe never reached the server";
        ASSERT_NE(status, -1) << "still running 5 s after the signals";
        EXPECT_EQ(c.statuses.count(status), 1u) << "exit status " << status << "; " << errText;
        EXPECT_LT(took, 3s);
        EXPECT_EQ(errText.find("Interrupted") != std::string::npos, c.interruptedMessage) << errText;
    }
}

TEST(PelorinGetTest, FullDiskFailsClearlyWithoutOutput)
{
    testsupport::TempDir root, mountPoint;
    std::ofstream(root / "large.bin", std::ios::binary) << RandomBytes(3 * 1024 * 1024);
    if (::mount("tmpfs", mountPoint.Path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    struct Unmount
    {
        const fs::path& path;
        ~Unmount() { ::umount(path.c_str()); }
    } unmount{mountPoint.Path()};
    testsupport::NginxServer nginx({root.Path(), {}, {}});

    ToolRun run = PelorinGetCaptured({nginx.HttpUrl("/large.bin"), "--dir=" + mountPoint.Path().string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("disk"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(mountPoint / "large.bin"));
}

// Two runs into one folder under one output name, from two servers with files
// of different sizes: the second is refused at once and touches nothing; the
// first ends with exactly its own server's bytes.
TEST(PelorinGetTest, SecondRunForTheSameOutputIsRefusedAndTheFirstFinishes)
{
    testsupport::ScriptedHttpServer slowServer, fastServer;
    const std::string slowContent = RandomBytes(1536 * 1024, 21);
    const std::string fastContent = RandomBytes(100000, 22);
    testsupport::HttpReply slow = testsupport::HttpReply::File(slowContent);
    slow.throttleBytesPerSecond = 256 * 1024; // 2 parts of 768 KiB: about three seconds
    slowServer.SetReply("/same.bin", slow);
    fastServer.SetReply("/same.bin", testsupport::HttpReply::File(fastContent));
    testsupport::TempDir out;
    const std::string dir = "--dir=" + out.Path().string();

    Poco::ProcessHandle first =
        Poco::Process::launch(PELORIN_GET_PATH, {slowServer.Url("/same.bin"), dir, "--parts=2", "--quiet"});
    const fs::path header = out / "same.bin.kxsegment_0_header";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && WrittenBytes(header) <= 0)
        Poco::Thread::sleep(10);
    const bool firstStarted = WrittenBytes(header) > 0;

    const auto started = std::chrono::steady_clock::now();
    ToolRun second = PelorinGetCaptured({fastServer.Url("/same.bin"), dir, "--parts=2", "--quiet"});
    const auto secondTook = std::chrono::steady_clock::now() - started;
    const bool firstStillRunning = Poco::Process::isRunning(first);
    const int firstStatus = first.wait();

    ASSERT_TRUE(firstStarted) << "the first run made no progress";
    ASSERT_TRUE(firstStillRunning) << "the first run ended before the second was refused";
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("locked"), std::string::npos) << second.err;
    EXPECT_LT(secondTook, 2s);
    EXPECT_EQ(firstStatus, 0);
    EXPECT_TRUE(ReadFile(out / "same.bin") == slowContent);
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"same.bin"});
}

// The password of a URL authenticates every request to its own server and is
// never shown: not in --json, not in the --verbose trace, not in an error.
TEST(PelorinGetTest, CredentialsInTheUrlAuthenticateAndAreNeverShown)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = RandomBytes(300000, 23);
    server.SetReply("/start", testsupport::HttpReply::Redirect("/secret.bin"));
    server.SetHandler("/secret.bin", [&](const testsupport::ReceivedRequest& request) {
        return request.Header("Authorization") == "Basic YWxpY2U6czNjcmV0LXBhc3M=" // alice:s3cret-pass
                   ? testsupport::HttpReply::File(content)
                   : testsupport::HttpReply::Status(401);
    });
    const struct
    {
        std::string password;
        int status;
        std::string authorization; // as it would be sent
    } cases[] = {{"s3cret-pass", 0, "YWxpY2U6czNjcmV0LXBhc3M="}, {"wr0ng-s3cret", 1, "YWxpY2U6d3IwbmctczNjcmV0"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.password);
        testsupport::TempDir out;
        const std::string url =
            "http://alice:" + c.password + "@127.0.0.1:" + std::to_string(server.Port()) + "/start";
        ToolRun run = PelorinGetCaptured(
            {url, "--dir=" + out.Path().string(), "--json", "--verbose", "--parts=3", "--retries=1", "--retry-wait=20"});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0)
            EXPECT_TRUE(ReadFile(out / "secret.bin") == content);
        for (const std::string* text : {&run.out, &run.err})
        {
            EXPECT_EQ(text->find("s3cret"), std::string::npos) << *text;
            EXPECT_EQ(text->find(c.authorization), std::string::npos) << *text;
        }
    }
}
