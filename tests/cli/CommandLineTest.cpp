// pelorin-get's command-line surface: options and their short forms, usage
// errors, -o, several URLs, -i, --progress=json, -V and the exit statuses.

#include "ToolRun.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"

#include <Poco/Environment.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clitest::RunTool;
using clitest::ToolRun;
using testsupport::FileNames;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::WriteFile;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

Poco::JSON::Object::Ptr Json(const std::string& line)
{
    return Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>();
}

// The run's --json summaries by URL.
std::map<std::string, Poco::JSON::Object::Ptr> SummariesByUrl(const std::string& out)
{
    std::map<std::string, Poco::JSON::Object::Ptr> summaries;
    for (const std::string& line : Lines(out))
    {
        auto object = Json(line);
        if (object->has("code"))
            summaries[object->getValue<std::string>("url")] = object;
    }
    return summaries;
}

// A port nothing listens on.
uint16_t ClosedPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const uint16_t port = socket.address().port();
    socket.close();
    return port;
}

const std::string kUrl = "http://127.0.0.1:9/never-asked.bin";

// Every option in its long and short form, with a valid value: accepted
// (then -V ends the run before anything is downloaded).
TEST(CommandLineTest, EveryOptionAndItsShortFormIsAccepted)
{
    testsupport::TempDir dir;
    WriteFile(dir / "list", kUrl + "\n");
    const std::string list = (dir / "list").string();
    const std::vector<std::vector<std::string>> accepted = {
        {"-d", dir.Path().string()},
        {"--dir=" + dir.Path().string()},
        {"--dir", dir.Path().string()},
        {"-o", "x.bin"},
        {"--output=x.bin"},
        {"-i", list},
        {"--input-file=" + list},
        {"-j", "2"},
        {"--jobs=2"},
        {"-n", "3"},
        {"--parts=3"},
        {"-n3"},
        {"--limit=100"},
        {"--retries=0"},
        {"--retry-wait=0"},
        {"--timeout=5"},
        {"--replace"},
        {"--proxy=host:3128"},
        {"--user-agent=agent"},
        {"--referrer=http://r/"},
        {"--sha256=" + std::string(64, 'a')},
        {"--ca-file=ca.pem"},
        {"-q"},
        {"--quiet"},
        {"--json"},
        {"--progress=json"},
        {"--progress=line"},
        {"--verbose"},
        {"--total-limit=100"},
        {"-v"},
        {"--limit=500k"},
        {"--limit=2M"},
        {"--total-limit=1G"},
        {"--min-split=1", "--far-from=0"},
        {"--min-split=512K"},
        {"--min-split", "20m"},
        {"--max-per-server=4"},
    };
    for (std::vector<std::string> args : accepted)
    {
        SCOPED_TRACE(args.front());
        args.push_back("-V");
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("pelorin-get ", 0), 0u) << run.out;
    }
    for (const std::string help : {"-h", "--help"})
    {
        const ToolRun run = RunTool({kUrl, help});
        EXPECT_EQ(run.status, 0);
        for (const char* text : {"Usage: pelorin-get [get] URL...", "-o, --output=FILE", "-V, --version",
                                 "  4  network", "  5  TLS", "  6  the server answered", "  7  local file"})
            EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    // Both helps fit a terminal of 80 columns.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"probe", "--help"}})
    {
        std::istringstream lines(RunTool(args).out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u) << line;
    }
}

// A usage error: one line that says what is wrong, the pointer to --help,
// status 2; never the whole usage.
TEST(CommandLineTest, UsageErrorsAreOneLineAndStatusTwo)
{
    testsupport::TempDir dir;
    const std::string second = "http://127.0.0.1:9/other.bin";
    const struct
    {
        std::vector<std::string> args;
        std::string words;
    } cases[] = {
        {{}, "no URL given"},
        {{"-q"}, "no URL given"},
        {{"-z", kUrl}, "Unknown option specified: z"},
        {{"--no-such-option", kUrl}, "Unknown option specified: no-such-option"},
        {{kUrl, "-o"}, "output requires FILE"},
        {{kUrl, "-n", "0"}, "--parts needs a positive number"},
        {{kUrl, "--jobs=0"}, "--jobs needs a positive number"},
        {{kUrl, "-j", "many"}, "--jobs needs a positive number"},
        {{kUrl, "--total-limit=0"}, "--total-limit needs a positive speed"},
        {{kUrl, "--limit=2x"}, "--limit needs a positive speed"},
        {{kUrl, "--limit=M"}, "--limit needs a positive speed"},
        {{"htp://h/f.bin"}, "htp://h/f.bin: unsupported scheme \"htp\""},
        {{"-q", "example.com/f.bin"}, "example.com/f.bin: no scheme"},
        {{kUrl, "--min-split=0"}, "--min-split needs a positive size"},
        {{kUrl, "--min-split=1X"}, "--min-split needs a positive size"},
        {{kUrl, "--min-split=-1M"}, "--min-split needs a positive size"},
        {{kUrl, "--min-split=9000000000G"}, "--min-split needs a positive size"},
        {{kUrl, "--max-per-server=0"}, "--max-per-server needs a positive number"},
        {{kUrl, "--progress=xml"}, "--progress needs"},
        {{kUrl, "--sha256=xyz"}, "--sha256 needs 64 hexadecimal digits"},
        {{kUrl, second, "-o", "x.bin"}, "--output names the file of one URL; 2 given"},
        {{kUrl, second, "--sha256=" + std::string(64, 'a')}, "--sha256 checks the file of one URL"},
        {{kUrl, second, "--mirror=" + kUrl}, "--mirror gives further sources of one URL; 2 given"},
        {{"--mirror=" + second}, "--mirror gives further sources of one URL; 0 given"},
        {{kUrl, "--mirror=htp://h/f.bin"}, "htp://h/f.bin: unsupported scheme \"htp\""},
        {{kUrl, "--metalink="}, "--metalink needs a file or a URL"},
        {{kUrl, "-o", "folder/"}, "--output needs a file name"},
        {{kUrl, "-o", ".."}, "--output needs a file name"},
        {{"-i", (dir / "missing-list").string()}, "cannot read the input file"},
        {{"-q", "-q", kUrl}, "more than once"},
        {{"fetch-everything"}, "unknown command"},
        {{"probe"}, "probe needs exactly one URL"},
        {{"probe", "--bad", kUrl}, "Unknown option"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.words);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = Lines(run.err);
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0].rfind("pelorin-get: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.words), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "Try 'pelorin-get --help'.");
    }
    EXPECT_TRUE(FileNames(dir.Path()).empty());
}

TEST(CommandLineTest, VersionNamesTheProgramPocoAndOpenSsl)
{
    for (const std::string option : {"-V", "--version"})
    {
        const ToolRun run = RunTool({option});
        EXPECT_EQ(run.status, 0) << run.err;
        const Poco::UInt32 poco = Poco::Environment::libraryVersion();
        EXPECT_EQ(Lines(run.out),
                  (std::vector<std::string>{
                      "pelorin-get " PELORIN_VERSION,
                      "POCO " + std::to_string(poco >> 24) + "." + std::to_string((poco >> 16) & 0xff) + "." +
                          std::to_string((poco >> 8) & 0xff),
                      OpenSSL_version(OPENSSL_VERSION)}));
    }
}

// -o names the output (a name, or a path relative to --dir or else to the
// working folder); numbering and --replace apply to it; the server's name
// (Content-Disposition) does not.
TEST(CommandLineTest, OutputOptionNamesTheFile)
{
    const std::string content = RandomBytes(300000, 91);
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply reply = testsupport::HttpReply::File(content);
    reply.headers = {{"Content-Disposition", "attachment; filename=\"server-name.bin\""}};
    server.SetReply("/f", reply);
    struct Case
    {
        const char* name;
        std::vector<std::string> args; // "OUT" and "CWD" stand for the two folders
        bool existing;                  // OUT/mine.bin holds "old" before the run
        int status;
        std::string saved;              // the file written, under OUT or CWD
        std::vector<std::string> beside; // what its folder holds afterwards
    };
    const Case cases[] = {
        {"name", {"--dir=OUT", "-o", "mine.bin"}, false, 0, "OUT/mine.bin", {"mine.bin", "sub"}},
        {"path under --dir", {"-d", "OUT", "-o", "sub/m.bin"}, false, 0, "OUT/sub/m.bin", {"m.bin"}},
        {"relative to the working folder", {"--output=sub/m.bin"}, false, 0, "CWD/sub/m.bin", {"m.bin"}},
        {"absolute path", {"-d", "OUT", "-o", "CWD/a.bin"}, false, 0, "CWD/a.bin", {"a.bin", "sub"}},
        {"numbered beside an existing file",
         {"-d", "OUT", "-o", "mine.bin"},
         true,
         0,
         "OUT/mine (1).bin",
         {"mine (1).bin", "mine.bin", "sub"}},
        {"--replace",
         {"-d", "OUT", "-o", "mine.bin", "--replace"},
         true,
         0,
         "OUT/mine.bin",
         {"mine.bin", "sub"}},
        {"missing folders made",
         {"-d", "OUT", "-o", "no/deeper/m.bin"},
         false,
         0,
         "OUT/no/deeper/m.bin",
         {"m.bin"}},
        {"--replace never removes a folder",
         {"-d", "OUT", "-o", "sub", "--replace"},
         false,
         0,
         "OUT/sub (1)",
         {"sub", "sub (1)"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::TempDir out, cwd;
        fs::create_directory(out / "sub");
        fs::create_directory(cwd / "sub");
        if (c.existing)
            WriteFile(out / "mine.bin", "old");
        const auto place = [&](std::string text) {
            for (const auto& [token, folder] : {std::pair{"OUT", &out}, std::pair{"CWD", &cwd}})
                if (const std::size_t at = text.find(token); at != std::string::npos)
                    text.replace(at, 3, folder->Path().string());
            return text;
        };
        std::vector<std::string> args = {server.Url("/f"), "-n",     "3",          "--min-split=1",
                                         "--far-from=0",   "--json", "--retries=0"};
        for (const std::string& arg : c.args)
            args.push_back(place(arg));
        server.ClearRequests();
        clitest::ToolOptions options;
        options.directory = cwd.Path().string();
        const ToolRun run = RunTool(args, options);
        ASSERT_EQ(run.status, c.status) << run.err;
        if (c.status != 0)
        {
            EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"sub"});
            EXPECT_EQ(FileNames(cwd.Path()), std::vector<std::string>{"sub"});
            continue;
        }
        const fs::path saved = place(c.saved);
        EXPECT_TRUE(ReadFile(saved) == content) << saved;
        EXPECT_EQ(FileNames(saved.parent_path()), c.beside);
        // As given: relative to the working folder without --dir.
        const fs::path reported = Json(run.out)->getValue<std::string>("path");
        EXPECT_EQ((reported.is_absolute() ? reported : cwd.Path() / reported).lexically_normal(), saved);
        if (c.existing && saved != out / "mine.bin")
        {
            EXPECT_EQ(ReadFile(out / "mine.bin"), "old");
        }
        // -n 3: the probe, whose answer is the first segment's transfer,
        // then the two others asked for once each.
        EXPECT_EQ(server.RequestCount(), 3u);
    }
}

// The storage files of a download with -o live next to its output: a digest
// mismatch leaves the data under its storage name there.
TEST(CommandLineTest, OutputPathKeepsTheStorageBesideIt)
{
    const std::string content = RandomBytes(100000, 92);
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply reply = testsupport::HttpReply::File(content);
    reply.headers = {{"Repr-Digest", "sha-256=:" + std::string(43, 'A') + "=:"}};
    server.SetReply("/f", reply);
    testsupport::TempDir out;
    fs::create_directory(out / "sub");
    const ToolRun run = RunTool({server.Url("/f"), "-d", out.Path().string(), "-o", "sub/kept.bin", "-q"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(FileNames(out.Path()), std::vector<std::string>{"sub"});
    const std::vector<std::string> kept = FileNames(out / "sub");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(std::regex_match(kept[0], std::regex("kept\\.bin\\.kxsegment_[1-9][0-9]*"))) << kept[0];
    EXPECT_EQ(kept[1], kept[0] + "_header");
}

// Several URLs with -j 2: two run at once (the first's server waits for the
// other's request), one fails; each gets its own line, and the run the
// failure's status.
TEST(CommandLineTest, SeveralUrlsRunTwoAtOnceAndTheFailureSetsTheStatus)
{
    const std::string first = RandomBytes(200000, 93), second = RandomBytes(150000, 94);
    testsupport::ScriptedHttpServer server;
    std::mutex lock;
    std::condition_variable changed;
    bool secondAsked = false;
    bool overlapped = false;
    server.SetHandler("/first.bin", [&](const testsupport::ReceivedRequest&) {
        std::unique_lock<std::mutex> guard(lock);
        overlapped = changed.wait_for(guard, 5s, [&] { return secondAsked; }) || overlapped;
        return testsupport::HttpReply::File(first);
    });
    server.SetHandler("/second.bin", [&](const testsupport::ReceivedRequest&) {
        {
            std::lock_guard<std::mutex> guard(lock);
            secondAsked = true;
        }
        changed.notify_all();
        return testsupport::HttpReply::File(second);
    });
    testsupport::TempDir out;
    const std::vector<std::string> urls = {server.Url("/first.bin"), server.Url("/missing.bin"),
                                           server.Url("/second.bin")};
    ToolRun run = RunTool({urls[0], urls[1], urls[2], "-j", "2", "-d", out.Path().string(), "--json",
                           "--retries=0", "-n", "2", "--min-split=1", "--far-from=0"});
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_TRUE(overlapped) << "the downloads ran one after the other";
    EXPECT_TRUE(ReadFile(out / "first.bin") == first);
    EXPECT_TRUE(ReadFile(out / "second.bin") == second);
    EXPECT_EQ(FileNames(out.Path()), (std::vector<std::string>{"first.bin", "second.bin"}));

    const auto summaries = SummariesByUrl(run.out);
    ASSERT_EQ(summaries.size(), 3u) << run.out;
    const struct
    {
        std::string url;
        int code;
        int status;
    } expected[] = {{urls[0], 0, 0}, {urls[1], -12404, 6}, {urls[2], 0, 0}};
    for (const auto& e : expected)
    {
        SCOPED_TRACE(e.url);
        ASSERT_EQ(summaries.count(e.url), 1u);
        EXPECT_EQ(summaries.at(e.url)->getValue<int>("code"), e.code);
        EXPECT_EQ(summaries.at(e.url)->getValue<int>("status"), e.status);
    }
    // In words, the failure names its URL.
    run = RunTool({urls[1], urls[0], "-d", out.Path().string(), "-q", "--retries=0", "--replace"});
    EXPECT_EQ(run.status, 6);
    EXPECT_NE(run.err.find(urls[1] + ": download failed: -12404"), std::string::npos) << run.err;
}

// Two URLs that give one name, into one folder at the same time: each its
// own storage (no "locked", no mix), the second file numbered.
TEST(CommandLineTest, DownloadsOfOneNameNeverShareStorage)
{
    const std::string a = RandomBytes(600000, 95), b = RandomBytes(500000, 96);
    testsupport::ScriptedHttpServer server;
    for (const auto& [path, content] : {std::pair{"/a/same.bin", &a}, std::pair{"/b/same.bin", &b}})
    {
        testsupport::HttpReply reply = testsupport::HttpReply::File(*content);
        reply.throttleBytesPerSecond = 400 * 1024; // over a second each: they overlap
        server.SetReply(path, reply);
    }
    testsupport::TempDir out;
    const ToolRun run = RunTool({server.Url("/a/same.bin"), server.Url("/b/same.bin"), "-j", "2", "-n", "2",
                                 "--min-split=1", "--far-from=0", "-q", "-d", out.Path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(FileNames(out.Path()), (std::vector<std::string>{"same (1).bin", "same.bin"}));
    const std::set<std::string> contents = {ReadFile(out / "same.bin"), ReadFile(out / "same (1).bin")};
    EXPECT_TRUE(contents == (std::set<std::string>{a, b})) << "the files are not the two servers' files";
}

// -i - reads the list from standard input, after the URLs of the command line.
TEST(CommandLineTest, InputFileFromStandardInput)
{
    testsupport::ScriptedHttpServer server;
    for (const char* name : {"/zero.bin", "/one.bin", "/two.bin", "/skipped.bin"})
        server.SetReply(name, testsupport::HttpReply::File(std::string(1000, name[1])));
    testsupport::TempDir out;
    const std::string list = "# downloads\n\n  " + server.Url("/one.bin") + "  \n#" + server.Url("/skipped.bin") +
                             "\n" + server.Url("/two.bin") + "\n";
    clitest::ToolOptions options;
    options.input = list;
    const ToolRun run = RunTool({server.Url("/zero.bin"), "-i", "-", "-d", out.Path().string(), "--json"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(FileNames(out.Path()), (std::vector<std::string>{"one.bin", "two.bin", "zero.bin"}));
    EXPECT_EQ(ReadFile(out / "two.bin"), std::string(1000, 't'));
    EXPECT_EQ(SummariesByUrl(run.out).size(), 3u) << run.out;
    for (const auto& request : server.Requests())
        EXPECT_NE(request.path, "/skipped.bin");
}

// --progress=json: a JSON object a line while downloading, bytes growing to
// the size, then the summary.
TEST(CommandLineTest, JsonProgressLinesGrowToTheSize)
{
    const int64_t size = 1536 * 1024;
    const std::string content = RandomBytes(size, 97);
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply reply = testsupport::HttpReply::File(content);
    reply.throttleBytesPerSecond = 250 * 1024; // 3 parts: about two seconds
    server.SetReply("/p.bin", reply);
    testsupport::TempDir out;
    const std::string url = server.Url("/p.bin");
    const ToolRun run = RunTool(
        {url, "--progress=json", "-n", "3", "--min-split=1", "--far-from=0", "-d", out.Path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(out / "p.bin") == content);

    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 4u) << run.out;
    std::vector<Poco::JSON::Object::Ptr> progress;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        ASSERT_NO_THROW(progress.push_back(Json(lines[i]))) << lines[i];
    int64_t previous = -1, maxSpeed = 0;
    int maxConnections = 0;
    for (const auto& line : progress)
    {
        EXPECT_EQ(line->getValue<std::string>("url"), url);
        EXPECT_EQ(line->getValue<int64_t>("size"), size);
        const int64_t downloaded = line->getValue<int64_t>("downloaded");
        EXPECT_GE(downloaded, previous);
        EXPECT_LE(downloaded, size);
        previous = downloaded;
        maxSpeed = std::max(maxSpeed, line->getValue<int64_t>("speed"));
        maxConnections = std::max(maxConnections, line->getValue<int>("connections"));
        const bool etaKnown = !line->isNull("eta");
        if (downloaded < size)
        {
            EXPECT_EQ(etaKnown, line->getValue<int64_t>("speed") > 0) << lines.front();
        }
    }
    EXPECT_LT(progress.front()->getValue<int64_t>("downloaded"), size) << "no line while downloading";
    EXPECT_EQ(progress.back()->getValue<int64_t>("downloaded"), size);
    EXPECT_EQ(progress.back()->getValue<int64_t>("eta"), 0);
    EXPECT_GT(maxSpeed, 0);
    EXPECT_GE(maxConnections, 1);
    EXPECT_LE(maxConnections, 3);

    const auto summary = Json(lines.back());
    EXPECT_EQ(summary->getValue<int>("code"), 0);
    EXPECT_EQ(summary->getValue<std::string>("path"), (out / "p.bin").string());
    EXPECT_EQ(summary->getValue<int64_t>("size"), size);
}

// The failures a script wants to tell apart get statuses of their own.
TEST(CommandLineTest, ExitStatusNamesTheKindOfFailure)
{
    testsupport::ScriptedHttpServer http;
    http.SetReply("/broken.bin", testsupport::HttpReply::Status(500));
    testsupport::ScriptedFtpServer ftp;
    testsupport::TempDir out;
    const struct
    {
        std::string url;
        int status;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x.bin", 4}, // connection refused
        {http.Url("/broken.bin"), 6},
        {ftp.Url("/missing.bin"), 6},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        const ToolRun run = RunTool({c.url, "-d", out.Path().string(), "--retries=0", "--json"});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(Json(run.out)->getValue<int>("status"), c.status) << run.out;
    }
    EXPECT_TRUE(FileNames(out.Path()).empty());
}

} // namespace
