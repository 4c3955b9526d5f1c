#include "ToolRun.h"
#include "tests/downloader/storage/PartFileFixtures.h"
#include "tests/support/LoopbackProcess.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ProFtpServer.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <Poco/Base64Encoder.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <thread>
#include <utility>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using clitest::ToolRun;

// Standard error is left to the test's output.
ToolRun PelorinGet(const std::vector<std::string>& args)
{
    clitest::ToolOptions options;
    options.captureErr = false;
    return clitest::RunTool(args, options);
}

ToolRun PelorinGetCaptured(const std::vector<std::string>& args)
{
    return clitest::RunTool(args);
}

using testsupport::FileNames;
using testsupport::RandomBytes;
using testsupport::ReadFile;

std::string Sha256(const std::string& bytes)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(bytes.data(), bytes.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// The storage file of the output name in folder under whichever task number
// the tool chose ("name.kxsegment_N" + suffix); a path that does not exist
// while there is none.
fs::path Storage(const fs::path& folder, const std::string& name, const std::string& suffix = "")
{
    static const std::regex pattern("\\.kxsegment_[0-9]+");
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        const std::string file = it->path().filename().string();
        if (file.size() > name.size() + suffix.size() && file.compare(0, name.size(), name) == 0 &&
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            std::regex_match(file.substr(name.size(), file.size() - name.size() - suffix.size()), pattern))
            return it->path();
    }
    return folder / (name + ".kxsegment_N" + suffix);
}

// The records {start, end, current} of a segment header file; none while
// unreadable.
std::vector<std::array<int64_t, 3>> HeaderRecords(const fs::path& header)
{
    const std::string bytes = ReadFile(header);
    if (bytes.size() < 2064)
        return {};
    int32_t count = 0;
    std::memcpy(&count, bytes.data() + 2060, sizeof count);
    if (count < 1 || bytes.size() < 2064 + static_cast<std::size_t>(count) * 24)
        return {};
    std::vector<std::array<int64_t, 3>> records(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        std::memcpy(records[i].data(), bytes.data() + 2064 + i * 24, 24);
    return records;
}

// Bytes recorded as written in a segment header file; -1 while unreadable.
int64_t WrittenBytes(const fs::path& header)
{
    const auto records = HeaderRecords(header);
    if (records.empty())
        return -1;
    int64_t written = 0;
    for (const auto& [start, end, current] : records)
        if (current >= 0)
            written += current - start;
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
    // nginx: a strong ETag and the file's time; no digest.
    EXPECT_EQ(object->getValue<std::string>("etag").front(), '"') << found.out;
    EXPECT_NE(object->getValue<std::string>("last_modified").find("GMT"), std::string::npos) << found.out;
    EXPECT_EQ(object->getValue<std::string>("digest"), "");

    ToolRun missing = PelorinGet({"probe", "--json", nginx.HttpUrl("/missing.bin")});
    EXPECT_EQ(missing.status, 1);
    auto failure = Poco::JSON::Parser().parse(missing.out).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(failure->getValue<int>("code"), -12404);
    EXPECT_EQ(failure->getValue<Poco::Int64>("size"), -2);

    EXPECT_EQ(failure->getValue<std::string>("error"), "HTTP 404 Not Found");

    ToolRun human = PelorinGet({"probe", nginx.HttpUrl("/missing.bin")});
    EXPECT_EQ(human.status, 1);
    EXPECT_NE(human.out.find("-12404 (HTTP 404 Not Found)"), std::string::npos) << human.out;

    // The name the download saves as, not the URL's encoding of it.
    std::ofstream(root / "sp ace \xC3\xBC\xE2\x82\xAC.bin") << "x";
    ToolRun encoded = PelorinGet({"probe", "--json", nginx.HttpUrl("/sp%20ace%20%C3%BC%E2%82%AC.bin")});
    EXPECT_EQ(encoded.status, 0) << encoded.out;
    auto named = Poco::JSON::Parser().parse(encoded.out).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(named->getValue<std::string>("name"), "sp ace \xC3\xBC\xE2\x82\xAC.bin");
}

// A failed probe or download names its cause, in the probe's "error" and in
// the download's message.
TEST(PelorinGetTest, FailuresNameTheirCause)
{
    testsupport::TestCertificates certificates;
    testsupport::TempDir root, out;
    std::ofstream(root / "there.bin") << "data";
    testsupport::NginxServer nginx(
        {root.Path(), certificates.WrongHostCertificate(), certificates.WrongHostKey()});
    testsupport::ScriptedHttpServer scripted;
    testsupport::HttpReply gone = testsupport::HttpReply::Status(410);
    gone.reason = "Gone Fishing";
    scripted.SetReply("/gone.bin", gone);
    testsupport::HttpReply silent = testsupport::HttpReply::File("abc");
    silent.headerDrip = 2s;
    scripted.SetReply("/silent.bin", silent);
    testsupport::HttpReply dripping = testsupport::HttpReply::File("abc");
    dripping.headerDrip = 40ms; // each byte in time, all of them not
    scripted.SetReply("/dripping.bin", dripping);
    testsupport::HttpReply negative = testsupport::HttpReply::File("abc", false);
    negative.headers = {{"Content-Length", "-1"}};
    scripted.SetReply("/negative.bin", negative);
    testsupport::HttpReply twoLengths = testsupport::HttpReply::File("abcd", false);
    twoLengths.headers = {{"Content-Length", "2"}, {"Content-Length", "4"}};
    scripted.SetReply("/two-lengths.bin", twoLengths);
    testsupport::HttpReply switching = testsupport::HttpReply::File("abc");
    switching.interim = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n";
    scripted.SetReply("/switching.bin", switching);
    const std::string trustTestCa = "--ca-file=" + certificates.CaFile().string();
    struct Case
    {
        std::string name;
        std::string url;
        std::vector<std::string> options;
        int32_t code;
        std::string text;
        int status; // of the download: 6 server's answer, 4 network, 5 TLS
    };
    const Case cases[] = {
        {"status with the server's reason",
         scripted.Url("/gone.bin"),
         {},
         -12410,
         "HTTP 410 Gone Fishing",
         6},
        {"status with the usual reason", nginx.HttpUrl("/missing.bin"), {}, -12404, "HTTP 404 Not Found", 6},
        {"closed port",
         "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/x.bin",
         {},
         -10606,
         "Connection refused",
         4},
        {"unknown host", "http://nowhere.invalid/x.bin", {}, -10500, "Host not found", 4},
        {"time-out",
         scripted.Url("/silent.bin"),
         {"--timeout=300"},
         -10500,
         "Timed out: no answer within 300 ms",
         4},
        {"time-out for the whole head",
         scripted.Url("/dripping.bin"),
         {"--timeout=400"},
         -10500,
         "Timed out: no answer within 400 ms",
         4},
        {"negative length",
         scripted.Url("/negative.bin"),
         {},
         -10622,
         "Malformed answer: Content-Length \"-1\" is not a length",
         6},
        {"lengths that differ",
         scripted.Url("/two-lengths.bin"),
         {},
         -10622,
         "Malformed answer: Content-Length values differ: 2, 4",
         6},
        {"unsolicited 101",
         scripted.Url("/switching.bin"),
         {},
         -10622,
         "Malformed answer: Unsolicited 101 Switching Protocols",
         6},
        {"certificate for another host",
         nginx.HttpsUrl("/there.bin"),
         {trustTestCa},
         -10503,
         "TLS certificate verification failed: Unacceptable certificate from localhost",
         5},
        {"unknown authority",
         nginx.HttpsUrl("/there.bin"),
         {},
         -10503,
         "TLS certificate verification failed: unable to get local issuer certificate",
         5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> probe = {"probe", "--json", c.url};
        probe.insert(probe.end(), c.options.begin(), c.options.end());
        ToolRun probed = PelorinGetCaptured(probe);
        EXPECT_EQ(probed.status, 1);
        auto object = Poco::JSON::Parser().parse(probed.out).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(object->getValue<int>("code"), c.code);
        EXPECT_NE(object->getValue<std::string>("error").find(c.text), std::string::npos) << probed.out;

        std::vector<std::string> get = {c.url, "--dir=" + out.Path().string(), "--quiet"};
        get.insert(get.end(), c.options.begin(), c.options.end());
        ToolRun got = PelorinGetCaptured(get);
        EXPECT_EQ(got.status, c.status);
        const std::string failed = "download failed: " + std::to_string(c.code) + " (";
        EXPECT_NE(got.err.find(failed), std::string::npos) << got.err;
        EXPECT_NE(got.err.find("): " + c.text), std::string::npos) << got.err;
    }
    EXPECT_TRUE(FileNames(out.Path()).empty());
}

// Only the server's own word on where a whole-file answer ends counts, and a
// file that is not the probed one makes the download start over from the
// probe: the file saved is the server's, never a piece of it.
TEST(PelorinGetTest, AWholeFileAnswerOfUnknownLengthIsNeverCutToAGuess)
{
    const std::string probed = RandomBytes(100000, 61);
    const std::string longer = probed + RandomBytes(50000, 62);
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply chunked = testsupport::HttpReply::File(longer, false);
    chunked.chunked = true;
    testsupport::HttpReply chunkedWithLength = chunked;
    chunkedWithLength.headers = {{"Content-Length", std::to_string(probed.size())}};
    // Probed as a ranged file of the first size (chunked: the probe's answer
    // is no transfer), then answered in whole.
    testsupport::HttpReply probedChunked = testsupport::HttpReply::File(probed);
    probedChunked.chunked = true;
    server.SetReplies("/grown.bin", {probedChunked, chunked});
    server.SetReply("/framed-twice.bin", chunkedWithLength);
    for (const std::string name : {"grown.bin", "framed-twice.bin"})
    {
        SCOPED_TRACE(name);
        testsupport::TempDir out;
        ToolRun run = PelorinGetCaptured(
            {server.Url("/" + name), "--dir=" + out.Path().string(), "--parts=1", "--retries=1", "--retry-wait=20"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(ReadFile(out / name) == longer) << ReadFile(out / name).size() << " bytes";
    }
}

// A malformed answer to a worker, after a sound probe, is the server's fault
// too, not a broken connection to try again.
TEST(PelorinGetTest, AMalformedAnswerToAWorkerIsTheServersFault)
{
    const std::string content = RandomBytes(200000, 63); // more than the probe's answer brings
    testsupport::ScriptedHttpServer server;
    server.SetHandler("/f.bin",
                      [&](const testsupport::ReceivedRequest& request)
                      {
                          if (request.Header("Range") == "bytes=0-")
                          {
                              // Chunked: the probe's answer is no worker's transfer.
                              testsupport::HttpReply sound = testsupport::HttpReply::File(content);
                              sound.chunked = true;
                              return sound;
                          }
                          testsupport::HttpReply broken =
                              testsupport::HttpReply::File("zz\r\n" + content, false);
                          broken.contentLength = false;
                          broken.headers = {{"Transfer-Encoding", "chunked"}};
                          return broken;
                      });
    testsupport::TempDir out;
    ToolRun run =
        PelorinGetCaptured({server.Url("/f.bin"), "--dir=" + out.Path().string(), "--parts=1", "--retries=2"});
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_NE(run.err.find("download failed: -10622 ("), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Malformed answer: Malformed chunk size"), std::string::npos) << run.err;
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_FALSE(fs::exists(out / "f.bin"));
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
    // Split, and brought whole by the probe's answer.
    for (const std::size_t size : {std::size_t{300000}, std::size_t{5000}})
    {
        SCOPED_TRACE(size);
        testsupport::TempDir root, out;
        const std::string content = RandomBytes(size);
        std::ofstream(root / "sample.bin", std::ios::binary) << content;
        testsupport::NginxServer nginx({root.Path(), {}, {}});
        const std::string url = nginx.HttpUrl("/sample.bin");
        const std::string dir = "--dir=" + out.Path().string();

        ToolRun first =
            PelorinGetCaptured({url, dir, "--json", "--sha256=" + Sha256(content), "--retry-wait=20"});
        ASSERT_EQ(first.status, 0) << first.err;
        auto object = Poco::JSON::Parser().parse(first.out).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(object->getValue<int>("code"), 0);
        EXPECT_EQ(object->getValue<std::string>("path"), (out / "sample.bin").string());
        EXPECT_EQ(object->getValue<Poco::Int64>("size"), static_cast<Poco::Int64>(size));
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
        ToolRun mismatch =
            PelorinGetCaptured({url, dir, "--quiet", "--replace", "--sha256=" + std::string(64, '0')});
        EXPECT_EQ(mismatch.status, 3);
        EXPECT_NE(mismatch.err.find("SHA-256 mismatch"), std::string::npos) << mismatch.err;
        EXPECT_TRUE(ReadFile(out / "sample.bin") == content);
        EXPECT_EQ(FileNames(out.Path()), (std::vector<std::string>{"sample (1).bin", "sample.bin"}));
    }
}

// Each case takes 1.5 s at the limit that should decide; the bounds are loose
// (the benchmark holds the figures): half that time would be a limit not
// applied, and a stuck download would not end at all.
TEST(PelorinGetTest, LimitedDownloadsAreNeitherUnlimitedNorStuck)
{
    testsupport::TempDir root;
    const int64_t size = 768 * 1024;
    const std::string content = RandomBytes(size, 17);
    for (const char* name : {"a.bin", "b.bin"})
        std::ofstream(root / name, std::ios::binary) << content.substr(0, size / 2);
    std::ofstream(root / "whole.bin", std::ios::binary) << content;
    testsupport::NginxServer nginx({root.Path(), {}, {}});
    const struct
    {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> options;
    } cases[] = {
        // 0.5M: 512 KiB/s.
        {"a download's limit", {"whole.bin"}, {"--limit=0.5M", "--parts=4", "--min-split=1", "--far-from=0"}},
        {"one limit for the downloads of a run",
         {"a.bin", "b.bin"},
         {"--total-limit=512", "--jobs=2", "--parts=2", "--min-split=1", "--far-from=0"}},
        {"the total limit when it is the stricter",
         {"a.bin", "b.bin"},
         {"--limit=2048", "--total-limit=512", "--jobs=2"}},
        {"each download's limit when it is the stricter",
         {"a.bin", "b.bin"},
         {"--limit=256k", "--total-limit=4M", "--jobs=2"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::TempDir out;
        std::vector<std::string> args = c.options;
        for (const std::string& file : c.files)
            args.push_back(nginx.HttpUrl("/" + file));
        args.push_back("--dir=" + out.Path().string());
        args.push_back("--quiet");
        const auto started = std::chrono::steady_clock::now();
        const ToolRun run = PelorinGetCaptured(args);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_GT(seconds, 0.75);
        EXPECT_LT(seconds, 30.0);
        for (const std::string& file : c.files)
            EXPECT_TRUE(ReadFile(out / file) == ReadFile(root / file)) << file;
    }
}

// "//host:port/path" names another server: its file is the one fetched.
TEST(PelorinGetTest, ASchemeRelativeRedirectFetchesTheOtherServersFile)
{
    testsupport::ScriptedHttpServer first, second;
    const std::string content = RandomBytes(200000, 31);
    first.SetReply("/start", testsupport::HttpReply::Redirect("//127.0.0.1:" + std::to_string(second.Port()) +
                                                              "/dir/../file.bin#frag"));
    first.SetReply("/file.bin", testsupport::HttpReply::File(RandomBytes(200000, 32)));
    second.SetReply("/file.bin", testsupport::HttpReply::File(content));
    testsupport::TempDir out;
    ToolRun run = PelorinGetCaptured({first.Url("/start"), "--dir=" + out.Path().string(), "--parts=3",
                                      "--min-split=1", "--far-from=0", "--retry-wait=20"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(out / "file.bin") == content);
    EXPECT_EQ(first.RequestCount(), 1u);
    for (const auto& request : second.Requests())
        EXPECT_EQ(request.target, "/file.bin");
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
        {{nginx.HttpUrl("/missing.bin"), "--dir=" + out.Path().string()}, 6, "HTTP 404"},
        {{nginx.HttpUrl("/there.bin"), "--dir=" + (out / "a-file" / "below").string()},
         7,
         "cannot create the folder " + (out / "a-file" / "below").string() + ": Not a directory"},
        {{nginx.HttpUrl("/there.bin"), "--parts=0"}, 2, "--parts"},
        {{nginx.HttpUrl("/there.bin"), "--sha256=xyz"}, 2, "--sha256"},
        {{"get"}, 2, "no URL given"},
    };
    std::ofstream(out / "a-file") << "in the way";
    for (const Case& c : cases)
    {
        ToolRun run = PelorinGetCaptured(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.front() << "\n" << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    }
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"a-file"});
}

// What a failed run says and the status it ends with: the cause in words, the
// URL it concerns, the kind of failure in the status.
TEST(PelorinGetTest, WordsAndStatusesOfFailedRuns)
{
    const std::string content = RandomBytes(60000, 31);
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply cut = testsupport::HttpReply::File(content);
    cut.cutAfterBytes = 20000;
    server.SetReply("/cut.bin", cut);
    testsupport::HttpReply closed = testsupport::HttpReply::File(content);
    closed.closeWithoutAnswer = true;
    server.SetReply("/closed.bin", closed);
    server.SetReply("/ok.bin", testsupport::HttpReply::File(content));
    testsupport::TempDir out;
    const fs::path list = out / "list.txt";
    std::ofstream(list) << "htp://h/listed.bin\n" << server.Url("/ok.bin") << "\n";
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/x.bin";
    struct Case
    {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;
        std::vector<std::string> never;
        bool nothingAsked = false; // no request reached the server
    };
    const Case cases[] = {
        {"refused",
         {refused},
         4,
         {"pelorin-get: " + refused + ": download failed: -10606 (", "): Connection refused"},
         {"host not found"}},
        {"closed without an answer",
         {server.Url("/closed.bin")},
         4,
         {server.Url("/closed.bin") + ": download failed: -10606 (",
          "): Connection closed by the server without an answer"},
         {"host not found"}},
        {"no retries",
         {server.Url("/cut.bin"), "--retries=0", "--parts=1"},
         4,
         {server.Url("/cut.bin") + ": download failed: -10606 (", "): Connection broken (segment 1 of 1"},
         {"xcessive", "-10609"}},
        {"retries run out",
         {server.Url("/cut.bin"), "--retries=1", "--retry-wait=10", "--parts=1"},
         4,
         {server.Url("/cut.bin") + ": download failed: -10609 (", "the last attempt: Connection broken"},
         {}},
        {"unsupported scheme on the command line",
         {"htp://h/f.bin", server.Url("/ok.bin")},
         2,
         {"pelorin-get: htp://h/f.bin: unsupported scheme \"htp\": use http, https or ftp\n",
          "Try 'pelorin-get --help'."},
         {"Saved"},
         true},
        {"unsupported scheme in a list",
         {"-i", list.string()},
         2,
         {"pelorin-get: htp://h/listed.bin: unsupported scheme \"htp\": use http, https or ftp\n"},
         {"Try 'pelorin-get --help'."}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--dir=" + out.Path().string());
        server.ClearRequests();
        const ToolRun run = PelorinGetCaptured(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.nothingAsked)
        {
            EXPECT_EQ(server.RequestCount(), 0u);
        }
        for (const std::string& text : c.says)
            EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
        for (const std::string& text : c.never)
            EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
    }
    // The list's usable URL was fetched all the same.
    EXPECT_TRUE(ReadFile(out / "ok.bin") == content);
}

// The names downloads are saved under, run after run into one folder.
TEST(PelorinGetTest, SavedNamesAreThoseAPersonExpects)
{
    const std::string content = RandomBytes(5000, 32);
    testsupport::ScriptedHttpServer server;
    for (const char* path : {"/f.bin", "/g.bin", "/README"})
        server.SetReply(path, testsupport::HttpReply::File(content));
    server.SetReply("/r", testsupport::HttpReply::Redirect("/g.bin#frag"));
    testsupport::TempDir out;
    const std::string made = (out / "made" / "deeper").string();
    struct Case
    {
        std::string name;
        std::vector<std::string> args;
        std::string saved; // under out
    };
    const Case cases[] = {
        {"no fragment", {server.Url("/f.bin#sec-2")}, "f.bin"},
        {"no fragment from a redirect", {server.Url("/r")}, "g.bin"},
        {"extensionless", {server.Url("/README")}, "README"},
        {"its numbered twin", {server.Url("/README")}, "README (1)"},
        {"and the next", {server.Url("/README")}, "README (2)"},
        {"into folders made for it", {server.Url("/f.bin"), "--dir=" + made}, "made/deeper/f.bin"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        if (args.size() == 1)
            args.push_back("--dir=" + out.Path().string());
        const ToolRun run = PelorinGetCaptured(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Saved " + (out / c.saved).string() + " ("), std::string::npos) << run.out;
        EXPECT_TRUE(ReadFile(out / c.saved) == content);
    }
    EXPECT_EQ(FileNames(out.Path()),
              (std::vector<std::string>{"README", "README (1)", "README (2)", "f.bin", "g.bin", "made"}));
}

// An interrupted download says whether the same command resumes it: not when
// the server ignores byte ranges.
TEST(PelorinGetTest, AnInterruptionSaysWhetherTheDownloadCanResume)
{
    const std::string content = RandomBytes(2 * 1024 * 1024, 35);
    const struct
    {
        bool ranges;
        std::string says;
    } cases[] = {
        {true, "Interrupted; run the same command again to resume"},
        {false, "this download cannot resume: the same command starts it over"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ranges ? "ranges" : "no ranges");
        testsupport::ScriptedHttpServer server;
        testsupport::HttpReply slow = testsupport::HttpReply::File(content, c.ranges);
        slow.throttleBytesPerSecond = 400 * 1024;
        server.SetReply("/i.bin", slow);
        testsupport::TempDir out;
        Poco::Pipe errors;
        Poco::ProcessHandle child = Poco::Process::launch(
            PELORIN_GET_PATH, {server.Url("/i.bin"), "--dir=" + out.Path().string(), "-q"}, nullptr, nullptr,
            &errors);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline &&
               WrittenBytes(Storage(out.Path(), "i.bin", "_header")) < 64 * 1024)
            Poco::Thread::sleep(10);
        ::kill(child.id(), SIGINT);
        Poco::PipeInputStream errorStream(errors);
        std::string errorText;
        Poco::StreamCopier::copyToString(errorStream, errorText);
        EXPECT_EQ(child.wait(), 1) << errorText;
        EXPECT_NE(errorText.find(server.Url("/i.bin") + ": download failed: 10602 ("), std::string::npos)
            << errorText;
        EXPECT_NE(errorText.find(c.says), std::string::npos) << errorText;
    }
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
    const std::vector<std::string> args = {server.Url("/kill.bin"),
                                           "--dir=" + out.Path().string(),
                                           "--parts=4",
                                           "--min-split=1",
                                           "--far-from=0",
                                           "--quiet",
                                           "--retry-wait=20"};

    Poco::ProcessHandle child = Poco::Process::launch(PELORIN_GET_PATH, args);
    const auto header = [&] { return Storage(out.Path(), "kill.bin", "_header"); };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int64_t written = -1;
    while (std::chrono::steady_clock::now() < deadline && (written = WrittenBytes(header())) < 128 * 1024)
        Poco::Thread::sleep(10);
    ::kill(child.id(), GetParam());
    const int status = child.wait();
    ASSERT_GE(written, 128 * 1024) << "the download made no progress before the kill";
    ASSERT_FALSE(fs::exists(out / "kill.bin"));
    if (GetParam() == SIGINT)
    {
        EXPECT_EQ(status, 1);
        written = std::max(written, WrittenBytes(header())); // the orderly stop keeps what was written
    }

    server.SetReply("/kill.bin", testsupport::HttpReply::File(content));
    server.ClearRequests();
    ToolRun resumed = PelorinGetCaptured(args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(ReadFile(out / "kill.bin") == content);
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"kill.bin"});
    const int64_t fetched = RequestedBytes(server.Requests());
    EXPECT_LE(fetched, size - written + 4 * 1000 + 65536) << "written before the kill: " << written;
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
    EXPECT_EQ(run.status, 7);
    EXPECT_NE(run.err.find("disk"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(mountPoint / "large.bin"));
}

// Two runs of one download into one folder: the second is refused at once
// and touches nothing; the first ends with exactly the server's bytes.
TEST(PelorinGetTest, SecondRunForTheSameOutputIsRefusedAndTheFirstFinishes)
{
    testsupport::ScriptedHttpServer slowServer;
    const std::string slowContent = RandomBytes(1536 * 1024, 21);
    testsupport::HttpReply slow = testsupport::HttpReply::File(slowContent);
    slow.throttleBytesPerSecond = 256 * 1024; // 2 parts of 768 KiB: about three seconds
    slowServer.SetReply("/same.bin", slow);
    testsupport::TempDir out;
    const std::string dir = "--dir=" + out.Path().string();

    Poco::ProcessHandle first =
        Poco::Process::launch(PELORIN_GET_PATH, {slowServer.Url("/same.bin"), dir, "--parts=2",
                                                 "--min-split=1", "--far-from=0", "--quiet"});
    const auto header = [&] { return Storage(out.Path(), "same.bin", "_header"); };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && WrittenBytes(header()) <= 0)
        Poco::Thread::sleep(10);
    const bool firstStarted = WrittenBytes(header()) > 0;

    const auto started = std::chrono::steady_clock::now();
    ToolRun second = PelorinGetCaptured(
        {slowServer.Url("/same.bin"), dir, "--parts=2", "--min-split=1", "--far-from=0", "--quiet"});
    const auto secondTook = std::chrono::steady_clock::now() - started;
    const bool firstStillRunning = Poco::Process::isRunning(first);
    const int firstStatus = first.wait();

    ASSERT_TRUE(firstStarted) << "the first run made no progress";
    ASSERT_TRUE(firstStillRunning) << "the first run ended before the second was refused";
    EXPECT_EQ(second.status, 7) << second.err;
    EXPECT_NE(second.err.find("locked"), std::string::npos) << second.err;
    EXPECT_LT(secondTook, 2s);
    EXPECT_EQ(firstStatus, 0);
    EXPECT_TRUE(ReadFile(out / "same.bin") == slowContent);
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"same.bin"});
}

namespace
{

// Runs pelorin-get and kills it once due() holds (or after 10 s).
void KillOnce(const std::vector<std::string>& args, const std::function<bool()>& due)
{
    Poco::ProcessHandle child = Poco::Process::launch(PELORIN_GET_PATH, args);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !due())
        Poco::Thread::sleep(10);
    ::kill(child.id(), SIGKILL);
    child.wait();
}

// Kills it once its header file records 128 KiB written; returns the bytes
// written then.
int64_t KillOnceWritten(const std::vector<std::string>& args, const fs::path& folder, const std::string& name)
{
    int64_t written = -1;
    KillOnce(args, [&] { return (written = WrittenBytes(Storage(folder, name, "_header"))) >= 128 * 1024; });
    return written;
}

// Turns a download's storage into what earlier builds left: task number 0 in
// the files' names and in the header file (its number at byte 4, its data
// path in UTF-16 from byte 12).
void MakeEarlierStorage(const fs::path& folder, const std::string& name)
{
    const fs::path data = Storage(folder, name);
    const std::string legacy = (folder / (name + ".kxsegment_0")).string();
    for (const std::string suffix : {"", "_header", "_validators"})
        if (fs::exists(data.string() + suffix))
            fs::rename(data.string() + suffix, legacy + suffix);
    const std::string number = data.string().substr(data.string().rfind('_') + 1);
    const fs::path lock = folder / (name + ".kxlock_" + number);
    if (fs::exists(lock))
        fs::rename(lock, folder / (name + ".kxlock_0"));
    std::fstream header(legacy + "_header", std::ios::in | std::ios::out | std::ios::binary);
    const int64_t zero = 0;
    header.seekp(4);
    header.write(reinterpret_cast<const char*>(&zero), sizeof zero);
    std::string units(2048, '\0');
    for (std::size_t i = 0; i < legacy.size(); ++i)
        units[2 * i] = legacy[i]; // the test's paths are ASCII
    header.seekp(12);
    header.write(units.data(), static_cast<std::streamsize>(units.size()));
    ASSERT_TRUE(header.good());
}

// A download interrupted in a list resumes when it runs alone, and storage
// that earlier builds left under task number 0 still resumes for a lone URL.
TEST(PelorinGetTest, AListItemResumesAloneAndEarlierStorageToo)
{
    testsupport::ScriptedHttpServer server;
    const int64_t size = 2 * 1024 * 1024;
    const std::string a = RandomBytes(static_cast<std::size_t>(size), 33);
    const std::string b = RandomBytes(static_cast<std::size_t>(size), 34);
    for (const auto& [path, content] : {std::pair{"/a.bin", &a}, std::pair{"/b.bin", &b}})
    {
        testsupport::HttpReply slow = testsupport::HttpReply::File(*content);
        slow.throttleBytesPerSecond = 400 * 1024;
        server.SetReply(path, slow);
    }
    testsupport::TempDir out;
    const std::string dir = "--dir=" + out.Path().string();
    int64_t writtenA = -1, writtenB = -1;
    KillOnce({"-j", "2", server.Url("/a.bin"), server.Url("/b.bin"), dir, "--parts=2", "--quiet"},
             [&]
             {
                 writtenA = WrittenBytes(Storage(out.Path(), "a.bin", "_header"));
                 writtenB = WrittenBytes(Storage(out.Path(), "b.bin", "_header"));
                 return writtenA >= 128 * 1024 && writtenB >= 128 * 1024;
             });
    ASSERT_GE(writtenA, 128 * 1024) << "a.bin made no progress before the kill";
    ASSERT_GE(writtenB, 128 * 1024) << "b.bin made no progress before the kill";
    writtenA = WrittenBytes(Storage(out.Path(), "a.bin", "_header"));
    writtenB = WrittenBytes(Storage(out.Path(), "b.bin", "_header"));

    server.SetReply("/a.bin", testsupport::HttpReply::File(a));
    server.SetReply("/b.bin", testsupport::HttpReply::File(b));
    server.ClearRequests();
    const ToolRun alone = PelorinGetCaptured({server.Url("/b.bin"), dir, "--parts=2", "--quiet"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(ReadFile(out / "b.bin") == b);
    EXPECT_LE(RequestedBytes(server.Requests()), size - writtenB + 2 * 1000 + 65536) << "written: " << writtenB;
    EXPECT_FALSE(fs::exists(Storage(out.Path(), "b.bin", "_header"))) << "b.bin's storage is left behind";

    MakeEarlierStorage(out.Path(), "a.bin");
    server.ClearRequests();
    const ToolRun earlier = PelorinGetCaptured({server.Url("/a.bin"), dir, "--parts=2", "--quiet"});
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    EXPECT_TRUE(ReadFile(out / "a.bin") == a);
    EXPECT_LE(RequestedBytes(server.Requests()), size - writtenA + 2 * 1000 + 65536) << "written: " << writtenA;
    EXPECT_EQ(FileNames(out.Path()), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// Part files an earlier version left under task number 0 are taken up by a
// lone URL as well, and merged.
TEST(PelorinGetTest, ALoneUrlTakesUpEarlierPartFiles)
{
    const int64_t total = 300000, part = total / 3;
    const std::string content = partfixtures::TargetBytes(0, total);
    testsupport::ScriptedHttpServer server;
    server.SetReply("/c.bin", testsupport::HttpReply::File(content));
    testsupport::TempDir out;
    for (int i = 0; i < 3; ++i)
        partfixtures::WritePart(out.Path() / ("c.bin.kxpart" + std::to_string(i) + "_0"), total, part * i, part, 0,
                                part / 2);
    const ToolRun run =
        PelorinGetCaptured({server.Url("/c.bin"), "--dir=" + out.Path().string(), "--parts=3", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(out / "c.bin") == content);
    // Each part backs off up to 1000 bytes; two probes of up to 64 KiB.
    EXPECT_LE(RequestedBytes(server.Requests()), total / 2 + 3 * 1000 + 2 * 65536);
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"c.bin"});
}

// The same bytes of a file, other bytes of the same size: what a server
// replacing its file in place looks like.
struct Version
{
    std::string content;
    testsupport::HeaderList validators;
};

testsupport::HttpReply Serve(const Version& version, int64_t throttle = 0)
{
    testsupport::HttpReply reply = testsupport::HttpReply::File(version.content);
    reply.headers = version.validators;
    reply.ifRange = true;
    reply.throttleBytesPerSecond = throttle;
    return reply;
}

// Kills a throttled run once it has written something, then lets the server
// answer with next (same size) and runs again to the end.
struct ChangeBetweenRunsCase
{
    const char* name;
    testsupport::HeaderList before;
    testsupport::HeaderList after;
    bool contentChanges;
    std::string expectedIfRange; // what the second run's ranged requests carry
};

class ChangeBetweenRuns : public ::testing::TestWithParam<ChangeBetweenRunsCase>
{
};

TEST_P(ChangeBetweenRuns, GivesTheNewFileOrResumesTheSameOne)
{
    const ChangeBetweenRunsCase& c = GetParam();
    const int64_t size = 2 * 1024 * 1024;
    const Version first{RandomBytes(size, 31), c.before};
    const Version second{c.contentChanges ? RandomBytes(size, 32) : first.content, c.after};
    testsupport::ScriptedHttpServer server;
    server.SetReply("/v.bin", Serve(first, 400 * 1024));
    testsupport::TempDir out;
    const std::vector<std::string> args = {server.Url("/v.bin"), "--dir=" + out.Path().string(),
                                           "--parts=4",          "--min-split=1",
                                           "--far-from=0",       "--retry-wait=20"};

    const int64_t written = KillOnceWritten(args, out.Path(), "v.bin");
    ASSERT_GE(written, 128 * 1024) << "the download made no progress before the kill";
    EXPECT_EQ(fs::exists(Storage(out.Path(), "v.bin", "_validators")), !c.before.empty());

    server.SetReply("/v.bin", Serve(second));
    server.ClearRequests();
    ToolRun again = PelorinGetCaptured(args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(ReadFile(out / "v.bin") == second.content) << "a mix of two versions";
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"v.bin"});
    const int64_t fetched = RequestedBytes(server.Requests());
    if (c.contentChanges)
    {
        // The probe's open answer carries the first part (all of the file
        // when the server seems far); the rest is asked for anew. Bytes
        // taken from the old storage would also show as a mix above.
        if (fetched > 0)
        {
            EXPECT_GE(fetched, size - size / 4) << "the old storage was reused";
        }
        EXPECT_NE(again.err.find("Starting"), std::string::npos) << again.err;
    }
    else
        EXPECT_LE(fetched, size - written + 4 * 1000 + 65536) << "did not resume";
    for (const auto& request : server.Requests())
    {
        if (request.Header("Range") != "bytes=0-")
        {
            EXPECT_EQ(request.Header("If-Range"), c.expectedIfRange) << request.Header("Range");
        }
    }
}

} // namespace

TEST(PelorinGetTest, AKillDuringATakeoverResumesWithoutFetchingTheFileAgain)
{
    // Segment 1 of 4 crawls; the others take 1.3 s, then split it. The run
    // is killed as soon as the takeover is asked for, the split on disk.
    const int64_t size = 4 << 20;
    const int64_t segment = size / 4;
    const std::string content = RandomBytes(size, 81);
    testsupport::ScriptedHttpServer server;
    server.SetHandler("/t.bin", [&](const testsupport::ReceivedRequest& request) {
        testsupport::HttpReply reply = testsupport::HttpReply::File(content);
        reply.throttleBytesPerSecond = request.RangeStart() == segment ? 50000 : 800000;
        return reply;
    });
    testsupport::TempDir out;
    const std::vector<std::string> args = {server.Url("/t.bin"), "--dir=" + out.Path().string(),
                                           "--parts=4",          "--min-split=1",
                                           "--far-from=0",       "--retry-wait=20"};
    const auto takenOver = [&] {
        const auto requests = server.Requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& request) {
            return request.RangeStart() > segment && request.RangeStart() < 2 * segment;
        });
    };

    KillOnce(args, takenOver);
    ASSERT_TRUE(takenOver()) << "segment 1 was not split before the kill";
    const auto records = HeaderRecords(Storage(out.Path(), "t.bin", "_header"));
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const auto& record) { return record[0] > segment && record[0] < 2 * segment; }))
        << "the split is not in the header file";

    server.SetReply("/t.bin", testsupport::HttpReply::File(content));
    server.ClearRequests();
    ToolRun again = PelorinGetCaptured(args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(ReadFile(out / "t.bin") == content) << "content differs";
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"t.bin"});
    EXPECT_LT(RequestedBytes(server.Requests()), size) << "did not resume";
}

const testsupport::HeaderList kEtagA = {{"ETag", "\"a\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
const testsupport::HeaderList kEtagB = {{"ETag", "\"b\""}, {"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"}};
const testsupport::HeaderList kWeakA = {{"ETag", "W/\"a\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
const testsupport::HeaderList kWeakB = {{"ETag", "W/\"a\""}, {"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"}};

INSTANTIATE_TEST_SUITE_P(
    Validators, ChangeBetweenRuns,
    ::testing::Values(ChangeBetweenRunsCase{"StrongEtagChanged", kEtagA, kEtagB, true, "\"b\""},
                      // The weak tag stays the same: only Last-Modified can tell.
                      ChangeBetweenRunsCase{"WeakEtagFallsBackToLastModified", kWeakA, kWeakB, true,
                                            "Tue, 02 Jan 2024 00:00:00 GMT"},
                      ChangeBetweenRunsCase{"SameEtagResumes", kEtagA, kEtagA, false, "\"a\""},
                      ChangeBetweenRunsCase{"NoValidatorsResumesOnSize", {}, {}, false, ""}),
    [](const ::testing::TestParamInfo<ChangeBetweenRunsCase>& info) { return std::string(info.param.name); });

namespace
{

// A server that replaces its file (same size, new ETag) when the second
// segment request after a probe arrives, at most `changes` times; it
// honours If-Range, so the requests of the old version get the whole new file.
class ChangingServer
{
public:
    ChangingServer(int64_t size, int changes) : m_changes(changes)
    {
        m_versions.push_back(RandomBytes(size, 40));
        m_server.SetHandler("/c.bin", [this](const testsupport::ReceivedRequest& request) {
            std::lock_guard<std::mutex> guard(m_lock);
            if (request.Header("Range") == "bytes=0-")
                m_segmentRequests = 0;
            else if (++m_segmentRequests == 2 && static_cast<int>(m_versions.size()) <= m_changes)
                m_versions.push_back(RandomBytes(m_versions.front().size(), 40 + static_cast<unsigned>(m_versions.size())));
            testsupport::HttpReply reply = testsupport::HttpReply::File(m_versions.back());
            reply.headers = {{"ETag", "\"v" + std::to_string(m_versions.size()) + "\""}};
            reply.ifRange = true;
            reply.throttleBytesPerSecond = 2 * 1024 * 1024;
            return reply;
        });
    }
    std::string Url() const { return m_server.Url("/c.bin"); }
    std::string Current() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_versions.back();
    }
    std::vector<testsupport::ReceivedRequest> Requests() const { return m_server.Requests(); }

private:
    const int m_changes;
    mutable std::mutex m_lock;
    std::vector<std::string> m_versions; // guarded by m_lock
    int m_segmentRequests = 0;           // guarded by m_lock
    testsupport::ScriptedHttpServer m_server; // last: its threads go first
};

int Probes(const std::vector<testsupport::ReceivedRequest>& requests)
{
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [](const auto& request)
                                          { return request.Header("Range") == "bytes=0-"; }));
}

} // namespace

TEST(PelorinGetTest, ChangeDuringARunStartsOverOnceThenGivesUp)
{
    {
        ChangingServer server(1024 * 1024, 1);
        testsupport::TempDir out;
        ToolRun run = PelorinGetCaptured({server.Url(), "--dir=" + out.Path().string(), "--parts=4",
                                          "--min-split=1", "--far-from=0", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(ReadFile(out / "c.bin") == server.Current()) << "not the new version";
        EXPECT_EQ(Probes(server.Requests()), 2) << "expected exactly one restart";
        EXPECT_NE(run.err.find("changed during the download; starting over"), std::string::npos) << run.err;
        EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"c.bin"});
    }
    {
        ChangingServer server(1024 * 1024, 2);
        testsupport::TempDir out;
        ToolRun run = PelorinGetCaptured({server.Url(), "--dir=" + out.Path().string(), "--parts=4",
                                          "--min-split=1", "--far-from=0", "--json"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("-10620"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("changed again"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out / "c.bin"));
        EXPECT_EQ(Probes(server.Requests()), 2);
    }
}

namespace
{

std::string Base64(const std::string& bytes)
{
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    encoder.close();
    return text.str();
}

std::string RawSha256(const std::string& bytes)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(bytes.data(), bytes.size());
    const auto digest = engine.digest();
    return std::string(digest.begin(), digest.end());
}

} // namespace

TEST(PelorinGetTest, AnnouncedDigestIsCheckedBeforeTheFileGetsItsName)
{
    // Split, and brought whole by the probe's answer.
    for (const std::size_t size : {std::size_t{300000}, std::size_t{3000}})
    {
        SCOPED_TRACE(size);
        const std::string content = RandomBytes(size, 51);
        const std::string right = Base64(RawSha256(content));
        const std::string wrong = Base64(RawSha256(content + "x"));
        struct Case
        {
            const char* header;
            std::string value;
            int status;
        };
        const Case cases[] = {
            {"Repr-Digest", "sha-256=:" + right + ":", 0},
            {"Repr-Digest", "sha-256=:" + wrong + ":", 3},
            {"Digest", "SHA-256=" + wrong, 3},
            {"Digest", "SHA-256=" + right, 0},
            {"Repr-Digest", "md5=:" + wrong + ":", 0},        // unknown algorithm: ignored
            {"Content-Digest", "sha-256=:" + wrong + ":", 0}, // of one answer only
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.header) + ": " + c.value);
            testsupport::ScriptedHttpServer server;
            testsupport::HttpReply reply = testsupport::HttpReply::File(content);
            reply.headers = {{c.header, c.value}};
            server.SetReply("/d.bin", reply);
            testsupport::TempDir out;
            ToolRun run = PelorinGetCaptured({server.Url("/d.bin"), "--dir=" + out.Path().string(),
                                              "--parts=3", "--min-split=1", "--far-from=0"});
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_EQ(fs::exists(out / "d.bin"), c.status == 0);
            if (c.status == 3)
            {
                EXPECT_NE(run.err.find("sha-256"), std::string::npos) << run.err;
                EXPECT_TRUE(ReadFile(Storage(out.Path(), "d.bin")) == content)
                    << "the data is kept for inspection";
            }
        }
    }
}

TEST(PelorinGetTest, SameSizeChangeBetweenRunsAgainstNginx)
{
    testsupport::TempDir root;
    const int64_t size = 4 * 1024 * 1024;
    const std::string before = RandomBytes(size, 61), after = RandomBytes(size, 62);
    std::ofstream(root / "n.bin", std::ios::binary) << before;
    testsupport::NginxServer nginx({root.Path(), {}, {}});
    testsupport::TempDir out;
    const std::vector<std::string> args = {nginx.HttpUrl("/n.bin"),
                                           "--dir=" + out.Path().string(),
                                           "--parts=4",
                                           "--min-split=1",
                                           "--far-from=0",
                                           "--limit=512"};

    const int64_t written = KillOnceWritten(args, out.Path(), "n.bin");
    ASSERT_GE(written, 128 * 1024) << "the download made no progress before the kill";

    // Another file in its place: nginx's ETag is its time and size.
    std::ofstream(root / "n.bin.new", std::ios::binary) << after;
    fs::last_write_time(root / "n.bin.new", fs::last_write_time(root / "n.bin") + 10s);
    fs::rename(root / "n.bin.new", root / "n.bin");
    ToolRun again = PelorinGetCaptured({nginx.HttpUrl("/n.bin"), "--dir=" + out.Path().string(), "--parts=4",
                                        "--min-split=1", "--far-from=0"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(ReadFile(out / "n.bin") == after) << "a mix of two versions";
    EXPECT_NE(again.err.find("ETag was"), std::string::npos) << again.err;
}

TEST(PelorinGetTest, DownloadsOfARunShareTheirConnectionsToNginx)
{
    testsupport::TempDir root;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 24; ++i)
    {
        const std::string name = "s" + std::to_string(i) + ".bin";
        files[name] = RandomBytes(static_cast<std::size_t>(1 + i * 2731), 90 + static_cast<uint32_t>(i));
        std::ofstream(root / name, std::ios::binary) << files[name];
    }
    files["big.bin"] = RandomBytes(1 << 20, 89);
    std::ofstream(root / "big.bin", std::ios::binary) << files["big.bin"];
    const struct
    {
        const char* name;
        std::vector<std::string> options;
        std::size_t maxConnections;
    } cases[] = {
        // At most one connection of each job is in use at any time; a job's
        // next request takes one that is idle.
        {"four jobs", {"-j", "4"}, 4},
        {"four jobs, two connections to the server", {"-j", "4", "--max-per-server=2"}, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::NginxServer nginx({root.Path(), {}, {}});
        testsupport::TempDir out;
        std::ostringstream urls;
        for (const auto& [name, content] : files)
            if (name != "big.bin")
                urls << nginx.HttpUrl("/" + name) << "\n";
        std::ofstream(out / "list.txt") << urls.str();
        std::vector<std::string> args = {"-i", (out / "list.txt").string(), "--dir=" + (out / "got").string(),
                                         "--quiet"};
        fs::create_directory(out / "got");
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = PelorinGetCaptured(args);
        ASSERT_EQ(run.status, 0) << run.err;
        for (const auto& [name, content] : files)
        {
            if (name == "big.bin")
                continue;
            EXPECT_TRUE(ReadFile(out / "got" / name) == content) << name;
        }

        const std::vector<testsupport::NginxServer::Request> requests = nginx.Requests();
        std::set<uint64_t> connections;
        for (const auto& request : requests)
            connections.insert(request.connection);
        // Each file: the probe, whose answer brings all of it.
        EXPECT_EQ(requests.size(), files.size() - 1);
        EXPECT_LE(connections.size(), c.maxConnections);
    }

    // One download in parts: the probe's answer is its first part's transfer.
    testsupport::NginxServer nginx({root.Path(), {}, {}});
    testsupport::TempDir out;
    const ToolRun run = PelorinGetCaptured({nginx.HttpUrl("/big.bin"), "--dir=" + out.Path().string(),
                                            "--parts=4", "--min-split=1", "--far-from=0", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(out / "big.bin") == files["big.bin"]);
    // The probe's request and the three other parts', over at most 4
    // connections: the first part's ends with the answer it cut short.
    const std::vector<testsupport::NginxServer::Request> requests = nginx.Requests();
    ASSERT_EQ(requests.size(), 4u);
    std::set<uint64_t> connections;
    for (const auto& request : requests)
        connections.insert(request.connection);
    EXPECT_LE(connections.size(), 4u);
}

TEST(PelorinGetTest, FtpFileWithAnotherMdtmStartsOver)
{
    testsupport::ScriptedFtpServer server;
    const std::string before = RandomBytes(400000, 71), after = RandomBytes(400000, 72);
    server.SetFile("/f.bin", before);
    server.SetModificationTime("/f.bin", "20240101000000");
    server.SetCutAfterBytes(50000);
    testsupport::TempDir out;
    ToolRun run;
    std::thread tool(
        [&]
        {
            run = PelorinGetCaptured({server.Url("/f.bin"), "--dir=" + out.Path().string(), "--parts=2",
                                      "--min-split=1", "--far-from=0", "--retries=3", "--retry-wait=1500"});
        });
    // Both segments were cut off; their retries wait.
    const bool cut = server.WaitForCommand("REST 200000", 10s);
    Poco::Thread::sleep(300);
    server.SetFile("/f.bin", after);
    server.SetModificationTime("/f.bin", "20240202000000");
    server.SetCutAfterBytes(-1);
    tool.join();
    ASSERT_TRUE(cut);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(out / "f.bin") == after) << "a mix of two versions";
    EXPECT_NE(run.err.find("starting over"), std::string::npos) << run.err;
    const auto commands = server.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "SIZE f.bin"), 2) << "expected one restart";
}

// An ftp URL's name is decoded once, as an http URL's is: "a%2541.txt" is the
// file "a%41.txt", saved under that name and not over "aA.txt".
TEST(PelorinGetTest, FtpNameIsDecodedOnce)
{
    testsupport::ScriptedFtpServer server;
    server.SetFile("/a%41.txt", "percent");
    server.SetFile("/aA.txt", "letter");
    testsupport::TempDir out;
    const ToolRun run = PelorinGetCaptured({server.Url("/a%2541.txt"), "--dir=" + out.Path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(out / "a%41.txt"), "percent");
    EXPECT_FALSE(std::filesystem::exists(out / "aA.txt"));
}

// ProFTPD grants a restart with "350 Restarting at 1. Send STORE or RETRIEVE
// to initiate transfer": resumable all the same, for both kinds of account.
class ProFtpd : public ::testing::TestWithParam<const char*>
{
};

TEST_P(ProFtpd, ProbesSplitsAndResumes)
{
    if (!testsupport::ProFtpServer::Installed())
        GTEST_SKIP() << "/usr/sbin/proftpd is missing: install the Debian package proftpd-core "
                        "(scripts/install-deps.sh does)";
    testsupport::TempDir root, out;
    const int64_t size = 2 * 1024 * 1024;
    const std::string content = RandomBytes(static_cast<std::size_t>(size), 91);
    std::ofstream(root / "file.bin", std::ios::binary) << content;
    testsupport::ProFtpServer server(root.Path(), "alice", "pw");
    const std::string url = server.Url("/file.bin", GetParam());
    // Per retrieval of the sessions that logged in after the command
    // numbered from: the restart command the session sent last before it (""
    // for none). Sessions of a killed run may still end their retrievals then.
    const auto restarts = [&](std::size_t from)
    {
        std::vector<std::string> found;
        std::map<std::string, std::string> lastRestart; // by session, of the new ones
        const std::vector<std::string> commands = server.Commands();
        for (std::size_t i = from; i < commands.size(); ++i)
        {
            std::istringstream line(commands[i]);
            std::string session, verb, argument;
            line >> session >> verb >> argument;
            if (verb == "USER")
                lastRestart[session] = "";
            else if (!lastRestart.count(session))
                continue;
            else if (verb == "REST")
                lastRestart[session] = verb + " " + argument;
            else if (verb == "RETR")
                found.push_back(std::exchange(lastRestart[session], ""));
        }
        return found;
    };

    ToolRun probed = PelorinGet({"probe", "--json", url});
    ASSERT_EQ(probed.status, 0) << probed.out << server.Log();
    auto object = Poco::JSON::Parser().parse(probed.out).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(object->getValue<Poco::Int64>("size"), size);
    EXPECT_TRUE(object->getValue<bool>("resumable"));

    std::size_t seen = server.Commands().size();
    ToolRun whole = PelorinGetCaptured(
        {url, "--dir=" + out.Path().string(), "--parts=10", "--min-split=1", "--far-from=0", "--quiet"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(ReadFile(out / "file.bin") == content);
    EXPECT_GE(restarts(seen).size(), 10u) << ::testing::PrintToString(server.Commands());
    fs::remove(out / "file.bin");

    // Slowed down (the speed limit) so that it is killed half way.
    const std::vector<std::string> args = {
        url, "--dir=" + out.Path().string(), "--parts=2", "--min-split=1", "--far-from=0", "--limit=500"};
    // Each part well past the 1000 bytes a resume backs off, so that each
    // must restart: a connection whose login came late may have had nothing
    // yet when the total was reached.
    const auto header = [&] { return Storage(out.Path(), "file.bin", "_header"); };
    int64_t written = -1;
    KillOnce(args,
             [&]
             {
                 written = WrittenBytes(header());
                 const auto records = HeaderRecords(header());
                 return written >= 128 * 1024 && std::all_of(records.begin(), records.end(),
                                                             [](const auto& record)
                                                             {
                                                                 const auto& [start, end, current] = record;
                                                                 return end == start ||
                                                                        current - start > 8192;
                                                             });
             });
    ASSERT_GE(written, 128 * 1024) << "the download made no progress before the kill";
    seen = server.Commands().size();
    ToolRun resumed = PelorinGetCaptured(
        {url, "--dir=" + out.Path().string(), "--parts=2", "--min-split=1", "--far-from=0", "--quiet"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(ReadFile(out / "file.bin") == content);
    // Every retrieval of the second run restarts where the first one stopped.
    const std::vector<std::string> again = restarts(seen);
    ASSERT_FALSE(again.empty());
    for (const std::string& restart : again)
    {
        EXPECT_EQ(restart.rfind("REST ", 0), 0u) << ::testing::PrintToString(again);
        EXPECT_NE(restart, "REST 0") << ::testing::PrintToString(again);
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, ProFtpd, ::testing::Values("", "alice:pw@"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).empty() ? std::string("Anonymous")
                                                                    : std::string("LocalUser");
                         });

// A local user who is not chrooted logs in to the home folder, where a URL's
// path starts; a first segment that is an encoded "/" starts at the root.
TEST(PelorinGetTest, FtpPathsStartAtTheLoginFolder)
{
    if (!testsupport::ProFtpServer::Installed())
        GTEST_SKIP() << "/usr/sbin/proftpd is missing";
    testsupport::TempDir root, home;
    fs::create_directory(home / "dir");
    const std::string content = RandomBytes(300000, 93);
    std::ofstream(home / "dir" / "file.bin", std::ios::binary) << content;
    std::string encodedHome;
    Poco::URI::encode(home.Path().relative_path().string(), "?#;%", encodedHome);
    const struct
    {
        std::string path;
        std::string sent; // with SIZE, MDTM and RETR
    } cases[] = {{"/dir/file.bin", "dir/file.bin"},
                 {"/%2F" + encodedHome + "/dir/file.bin", (home / "dir" / "file.bin").string()}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        testsupport::TempDir out;
        // Of its own: a session of the case before may log its last retrieval late.
        testsupport::ProFtpServer server(root.Path(), {{"bob", "pw", home.Path(), false}});
        ToolRun run = PelorinGetCaptured({server.Url(c.path, "bob:pw@"), "--dir=" + out.Path().string(),
                                          "--parts=3", "--min-split=1", "--far-from=0", "--quiet"});
        ASSERT_EQ(run.status, 0) << run.err << server.Log();
        EXPECT_TRUE(ReadFile(out / "file.bin") == content);
        std::set<std::string> sent;
        for (const std::string& command : server.Commands())
        {
            std::istringstream line(command);
            std::string session, verb, argument;
            line >> session >> verb >> argument;
            if (verb == "SIZE" || verb == "MDTM" || verb == "RETR")
                sent.insert(argument);
        }
        EXPECT_EQ(sent, std::set<std::string>{c.sent});
    }
}

// Killed with the folder spelled through a link, resumed with it spelled
// relative to the working folder.
TEST(PelorinGetTest, AKilledDownloadResumesWhateverTheFolderSpelling)
{
    testsupport::ScriptedHttpServer server;
    const int64_t size = 2 * 1024 * 1024;
    const std::string content = RandomBytes(static_cast<std::size_t>(size), 92);
    testsupport::HttpReply slow = testsupport::HttpReply::File(content);
    slow.throttleBytesPerSecond = 400 * 1024;
    server.SetReply("/spelled.bin", slow);
    testsupport::TempDir work;
    fs::create_directories(work / "out" / "x");
    fs::create_directory_symlink(work / "out" / "x", work / "link");
    const auto header = [&] { return Storage(work / "out" / "x", "spelled.bin", "_header"); };

    const std::vector<std::string> first = {server.Url("/spelled.bin"),
                                            "--dir=" + (work / "link").string(),
                                            "--parts=4",
                                            "--min-split=1",
                                            "--far-from=0",
                                            "--quiet"};
    Poco::ProcessHandle child = Poco::Process::launch(PELORIN_GET_PATH, first);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int64_t written = -1;
    while (std::chrono::steady_clock::now() < deadline && (written = WrittenBytes(header())) < 128 * 1024)
        Poco::Thread::sleep(10);
    ::kill(child.id(), SIGKILL);
    child.wait();
    ASSERT_GE(written, 128 * 1024) << "the download made no progress before the kill";

    server.SetReply("/spelled.bin", testsupport::HttpReply::File(content));
    server.ClearRequests();
    Poco::Pipe errors;
    Poco::ProcessHandle again =
        Poco::Process::launch(PELORIN_GET_PATH,
                              {server.Url("/spelled.bin"), "--dir=./out/x/", "--parts=4", "--min-split=1",
                               "--far-from=0", "--quiet"},
                              work.Path().string(), nullptr, nullptr, &errors);
    Poco::PipeInputStream errorStream(errors);
    std::string errorText;
    Poco::StreamCopier::copyToString(errorStream, errorText);
    ASSERT_EQ(again.wait(), 0) << errorText;
    EXPECT_TRUE(ReadFile(work / "out" / "x" / "spelled.bin") == content);
    EXPECT_EQ(FileNames(work / "out" / "x"), std::vector<std::string>{"spelled.bin"});
    EXPECT_LE(RequestedBytes(server.Requests()), size - written + 4 * 1000 + 65536)
        << "written before the kill: " << written;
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
    } cases[] = {{"s3cret-pass", 0, "YWxpY2U6czNjcmV0LXBhc3M="}, {"wr0ng-s3cret", 6, "YWxpY2U6d3IwbmctczNjcmV0"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.password);
        testsupport::TempDir out;
        const std::string url =
            "http://alice:" + c.password + "@127.0.0.1:" + std::to_string(server.Port()) + "/start";
        ToolRun run =
            PelorinGetCaptured({url, "--dir=" + out.Path().string(), "--json", "--verbose", "--parts=3",
                                "--min-split=1", "--far-from=0", "--retries=1", "--retry-wait=20"});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0)
        {
            EXPECT_TRUE(ReadFile(out / "secret.bin") == content);
        }
        for (const std::string* text : {&run.out, &run.err})
        {
            EXPECT_EQ(text->find("s3cret"), std::string::npos) << *text;
            EXPECT_EQ(text->find(c.authorization), std::string::npos) << *text;
        }
    }
}

namespace
{

// JSON objects, one a line, as --json prints them.
std::vector<Poco::JSON::Object::Ptr> JsonLines(const std::string& out)
{
    std::vector<Poco::JSON::Object::Ptr> objects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            objects.push_back(Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>());
    return objects;
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

// One download from several sources at once; the first names it. A source
// that fails is left with a warning line and its reason in --json, and the
// others fetch its work; when none is left the first one's failure counts.
TEST(PelorinGetTest, AllSourcesServeOneDownloadAndAFailingOneIsLeft)
{
    const std::string content = RandomBytes(1 << 20, 61);
    enum Kind
    {
        Good,
        Cut,
        Missing,
        Refused,
        Longer
    };
    struct Case
    {
        std::string name;
        std::vector<Kind> sources;
        int status;
    };
    const Case cases[] = {
        {"two good sources", {Good, Good}, 0},
        {"primary missing", {Missing, Good}, 0},
        {"primary refused", {Refused, Good}, 0},
        {"primary cut", {Cut, Good}, 0},
        {"a source of another size is left", {Cut, Longer, Good}, 0},
        {"all fail, the first missing", {Missing, Refused}, 6},
        {"all fail, the first refused", {Refused, Missing}, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<testsupport::ScriptedHttpServer>> servers;
        std::vector<std::string> urls;
        for (std::size_t i = 0; i < c.sources.size(); ++i)
        {
            const std::string path = i == 0 ? "/f.bin" : "/m" + std::to_string(i) + ".bin";
            if (c.sources[i] == Refused)
            {
                urls.push_back("http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + path);
                continue;
            }
            testsupport::HttpReply reply =
                testsupport::HttpReply::File(c.sources[i] == Longer ? content + "x" : content);
            if (c.sources[i] == Cut)
                reply.cutAfterBytes = 100000; // the probe's 64 KiB pass
            if (c.sources[i] == Missing)
                reply = testsupport::HttpReply::Status(404);
            servers.push_back(std::make_unique<testsupport::ScriptedHttpServer>());
            servers.back()->SetReply(path, reply);
            urls.push_back(servers.back()->Url(path));
        }
        testsupport::TempDir out;
        std::vector<std::string> args = {urls[0],       "--dir=" + out.Path().string(),
                                         "--json",      "--retries=0",
                                         "--parts=4",   "--min-split=1",
                                         "--far-from=0"};
        for (std::size_t i = 1; i < urls.size(); ++i)
            args.push_back("--mirror=" + urls[i]);
        ToolRun run = PelorinGetCaptured(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        const auto objects = JsonLines(run.out);
        ASSERT_EQ(objects.size(), 1u) << run.out;
        EXPECT_EQ(objects[0]->getValue<std::string>("url"), urls[0]);
        const Poco::JSON::Array::Ptr sources = objects[0]->getArray("sources");
        ASSERT_EQ(sources->size(), urls.size()) << run.out;
        for (std::size_t i = 0; i < urls.size(); ++i)
        {
            const Poco::JSON::Object::Ptr source = sources->getObject(static_cast<unsigned>(i));
            EXPECT_EQ(source->getValue<std::string>("url"), urls[i]);
            const bool left = c.sources[i] != Good && c.status == 0;
            if (c.status == 0)
            {
                EXPECT_EQ(source->has("dropped"), left) << run.out;
                EXPECT_EQ(Count(run.err, "Source left: " + urls[i] + ": "), left ? 1u : 0u) << run.err;
            }
            if (c.sources[i] == Longer)
            {
                EXPECT_EQ(source->getValue<std::string>("dropped"), "its size 1048577 bytes differs from 1048576")
                    << run.out;
            }
            // Both good sources are asked at once; a cut one gives what came before the cut.
            if (c.sources[i] == Cut || (c.sources[i] == Good && c.sources.size() == 2 && c.sources[0] == Good))
            {
                EXPECT_GT(source->getValue<Poco::Int64>("bytes"), 0) << run.out;
            }
        }
        if (c.status == 0)
            EXPECT_TRUE(ReadFile(out / "f.bin") == content);
        else
            EXPECT_FALSE(fs::exists(out / "f.bin"));
    }
}

// A file the probe's answer brings whole was given by the source that answered,
// with or without mirrors (which then keep storage and are asked nothing).
TEST(PelorinGetTest, AFileWholeInTheProbeIsCreditedToItsSource)
{
    const std::string content = RandomBytes(5000, 66);
    testsupport::ScriptedHttpServer server;
    server.SetReply("/f.bin", testsupport::HttpReply::File(content));
    server.SetReply("/m.bin", testsupport::HttpReply::File(content));
    for (const bool withMirror : {false, true})
    {
        SCOPED_TRACE(withMirror ? "with a mirror" : "alone");
        testsupport::TempDir out;
        std::vector<std::string> args = {server.Url("/f.bin"), "--dir=" + out.Path().string(), "--json"};
        if (withMirror)
            args.push_back("--mirror=" + server.Url("/m.bin"));
        const ToolRun run = PelorinGetCaptured(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(ReadFile(out / "f.bin") == content);
        const auto objects = JsonLines(run.out);
        ASSERT_EQ(objects.size(), 1u) << run.out;
        const Poco::JSON::Array::Ptr sources = objects[0]->getArray("sources");
        ASSERT_EQ(sources->size(), withMirror ? 2u : 1u) << run.out;
        EXPECT_EQ(sources->getObject(0)->getValue<Poco::Int64>("bytes"), 5000) << run.out;
    }
}

// Two real servers of one file: both give ranges of it, and the file is whole.
TEST(PelorinGetTest, TwoNginxMirrorsBothServeOneDownload)
{
    const std::string content = RandomBytes(8 << 20, 65);
    testsupport::TempDir first, second;
    std::ofstream(first / "f.bin", std::ios::binary) << content;
    std::ofstream(second / "f.bin", std::ios::binary) << content;
    testsupport::NginxServer primary({first.Path(), {}, {}});
    testsupport::NginxServer mirror({second.Path(), {}, {}});
    testsupport::TempDir out;
    ToolRun run = PelorinGetCaptured({primary.HttpUrl("/f.bin"), "--mirror=" + mirror.HttpUrl("/f.bin"),
                                      "--dir=" + out.Path().string(), "--json", "--parts=4", "--min-split=1",
                                      "--far-from=0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(out / "f.bin") == content);
    const auto objects = JsonLines(run.out);
    ASSERT_EQ(objects.size(), 1u) << run.out;
    const Poco::JSON::Array::Ptr sources = objects[0]->getArray("sources");
    ASSERT_EQ(sources->size(), 2u) << run.out;
    Poco::Int64 total = 0;
    for (unsigned i = 0; i < 2; ++i)
    {
        const Poco::JSON::Object::Ptr source = sources->getObject(i);
        EXPECT_FALSE(source->has("dropped")) << run.out;
        EXPECT_GT(source->getValue<Poco::Int64>("bytes"), 0) << run.out;
        total += source->getValue<Poco::Int64>("bytes");
    }
    EXPECT_GE(total, static_cast<Poco::Int64>(content.size())) << run.out;
    for (const testsupport::NginxServer* server : {&primary, &mirror})
    {
        const auto requests = server->Requests();
        EXPECT_GE(std::count_if(requests.begin(), requests.end(),
                                [](const testsupport::NginxServer::Request& r) { return r.status == 206; }),
                  2)
            << "the probe's range and at least one of the data's";
    }
}

// A line of TAB-separated URLs in a list is one download, named after its
// first URL; a plain line stays a download of its own.
TEST(PelorinGetTest, AListLineOfTabSeparatedUrlsIsOneDownload)
{
    const std::string content = RandomBytes(50000, 62);
    testsupport::ScriptedHttpServer server;
    server.SetReply("/mirror.bin", testsupport::HttpReply::File(content));
    server.SetReply("/plain.bin", testsupport::HttpReply::File(content.substr(100)));
    testsupport::TempDir out;
    const fs::path list = out / "list.txt";
    std::ofstream(list) << server.Url("/f.bin") << "\t" << server.Url("/mirror.bin") << "\n"
                        << server.Url("/plain.bin") << "\n";
    ToolRun run = PelorinGetCaptured({"-i", list.string(), "--dir=" + out.Path().string(), "--retries=0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(out / "f.bin") == content);
    EXPECT_TRUE(ReadFile(out / "plain.bin") == content.substr(100));
    EXPECT_EQ(FileNames(out.Path()), (std::vector<std::string>{"f.bin", "list.txt", "plain.bin"}));
}

// The storage belongs to the primary URL: a run that ends on a mirror resumes
// what an earlier run got from the primary, unless the mirror's validators
// differ from the stored ones: then it starts over, and the file is right
// either way.
TEST(PelorinGetTest, ARunEndingOnAMirrorResumesWhatThePrimaryGave)
{
    const std::string content = RandomBytes(400000, 63);
    struct Case
    {
        std::string name;
        std::string primaryTag, mirrorTag; // ETags; empty: none
        bool resumes;
    };
    const Case cases[] = {
        {"no validators", "", "", true},
        {"the same ETag", "\"v1\"", "\"v1\"", true},
        {"another ETag", "\"v1\"", "\"other\"", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedHttpServer primary, mirror;
        // The first half cut once the second is in: the storage keeps bytes to resume.
        testsupport::HttpReply whole = testsupport::HttpReply::File(content);
        if (!c.primaryTag.empty())
            whole.headers = {{"ETag", c.primaryTag}};
        primary.SetHandler("/f.bin", [whole](const testsupport::ReceivedRequest& request) {
            testsupport::HttpReply reply = whole;
            // The probe's answer too: its body is the first part's transfer.
            // Held back in its body, not before its head, which would make
            // the server seem far.
            if (request.RangeStart() == 0)
            {
                reply.blockBytes = 50000;
                reply.blockPause = 300ms;
                reply.cutAfterBytes = 100000;
            }
            return reply;
        });
        testsupport::HttpReply copy = testsupport::HttpReply::File(content);
        if (!c.mirrorTag.empty())
            copy.headers = {{"ETag", c.mirrorTag}};
        mirror.SetReply("/f.bin", copy);
        testsupport::TempDir out;
        const std::string dir = "--dir=" + out.Path().string();
        ToolRun first = PelorinGetCaptured(
            {primary.Url("/f.bin"), dir, "--retries=0", "--parts=2", "--min-split=1", "--far-from=0"});
        ASSERT_EQ(first.status, 4) << first.err;
        ASSERT_GT(WrittenBytes(Storage(out.Path(), "f.bin", "_header")), 0);

        primary.SetHandler("/f.bin", [](const testsupport::ReceivedRequest&) {
            return testsupport::HttpReply::Status(503);
        });
        ToolRun second = PelorinGetCaptured(
            {primary.Url("/f.bin"), "--mirror=" + mirror.Url("/f.bin"), dir, "--retries=0"});
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_TRUE(ReadFile(out / "f.bin") == content);
        EXPECT_EQ(second.err.find("over, not resuming") == std::string::npos, c.resumes) << second.err;
        // The probe's open answer ("bytes=0-") is no resume's: a resume asks for less than the file.
        if (c.resumes)
        {
            EXPECT_LT(RequestedBytes(mirror.Requests()), static_cast<int64_t>(content.size()));
        }
    }
}

// Each file of a Metalink document is a download of its own, under its name,
// from its sources in priority order, checked against its size and hash.
TEST(PelorinGetTest, MetalinkFilesAreDownloadedAndCheckedEachAlone)
{
    const std::string content = RandomBytes(120000, 64);
    testsupport::ScriptedHttpServer server;
    server.SetReply("/data.bin", testsupport::HttpReply::File(content));
    server.SetReply("/longer.bin", testsupport::HttpReply::File(content + "x"));
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
        " <file name=\"good.bin\"><size>120000</size><hash type=\"sha-256\">" + Sha256(content) + "</hash>\n"
        "  <url priority=\"2\">" + server.Url("/data.bin") + "</url>\n"
        "  <url priority=\"1\">" + server.Url("/missing.bin") + "</url></file>\n"
        " <file name=\"wrong.bin\"><hash type=\"sha-256\">" + Sha256(content + "y") + "</hash>\n"
        "  <url>" + server.Url("/data.bin") + "</url></file>\n"
        " <file name=\"sized.bin\"><size>120000</size><url>" + server.Url("/longer.bin") + "</url></file>\n"
        " <file name=\"nowhere.bin\"><url>gopher://127.0.0.1/x</url></file>\n"
        "</metalink>\n";
    server.SetReply("/files.meta4", testsupport::HttpReply::File(document));
    testsupport::TempDir docs;
    std::ofstream(docs / "files.meta4") << document;
    std::ofstream(docs / "broken.meta4") << document.substr(0, document.size() / 2);

    for (const std::string& given : {(docs / "files.meta4").string(), server.Url("/files.meta4")})
    {
        SCOPED_TRACE(given);
        testsupport::TempDir out;
        ToolRun run =
            PelorinGetCaptured({"--metalink=" + given, "--dir=" + out.Path().string(), "--retries=0"});
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_TRUE(ReadFile(out / "good.bin") == content);
        EXPECT_NE(run.err.find("Source left: " + server.Url("/missing.bin")), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out / "wrong.bin"));
        EXPECT_TRUE(ReadFile(Storage(out.Path(), "wrong.bin")) == content)
            << "the data is kept for inspection";
        EXPECT_NE(run.err.find("Metalink document gives sha-256"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out / "sized.bin"));
        EXPECT_NE(run.err.find("differs from 120000"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("nowhere.bin: no http, https or ftp source"), std::string::npos) << run.err;
    }

    testsupport::TempDir out;
    ToolRun broken = PelorinGetCaptured(
        {"--metalink=" + (docs / "broken.meta4").string(), "--dir=" + out.Path().string()});
    EXPECT_EQ(broken.status, 2);
    EXPECT_NE(broken.err.find("not well-formed"), std::string::npos) << broken.err;
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{});
    ToolRun named = PelorinGetCaptured(
        {"--metalink=" + (docs / "files.meta4").string(), "-o", "x.bin", "--dir=" + out.Path().string()});
    EXPECT_EQ(named.status, 2) << "-o names one file; the document has four";
}
