// Proxies, headers and netrc logins of pelorin-get, end to end: what reaches
// a scripted proxy and the servers behind it.

#include "ToolRun.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/ScriptedProxy.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace
{

using testsupport::HttpReply;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::ReceivedRequest;

using clitest::ToolRun;
using Environment = std::map<std::string, std::string>;

// Every variable this file is about, empty (unset for the tool) unless given,
// so that the test machine's own proxy settings change nothing.
ToolRun PelorinGet(const std::vector<std::string>& args, const Environment& given = {})
{
    clitest::ToolOptions options;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "NETRC"})
        options.environment[name] = "";
    for (const auto& [name, value] : given)
        options.environment[name] = value;
    return clitest::RunTool(args, options);
}

// "alice:s3cret-pass", as a Basic credential.
const std::string kProxyUser = "alice";
const std::string kProxyPassword = "s3cret-pass";
const std::string kProxyAuthorization = "Basic YWxpY2U6czNjcmV0LXBhc3M=";

void ExpectNoSecret(const ToolRun& run, const std::string& secret, const std::string& encoded)
{
    for (const std::string* text : {&run.out, &run.err})
    {
        EXPECT_EQ(text->find(secret), std::string::npos) << *text;
        EXPECT_EQ(text->find(encoded), std::string::npos) << *text;
    }
}

} // namespace

// The proxy variables, --proxy and --no-proxy decide whether the probe and
// every segment go through the proxy; through it, the request line is in
// absolute form and carries the proxy's credentials, which never show.
TEST(RequestOptionsTest, HttpGoesThroughTheChosenProxyWithItsCredentials)
{
    testsupport::ScriptedHttpServer server;
    const std::string content = RandomBytes(300000, 41);
    server.SetReply("/f.bin", HttpReply::File(content));
    testsupport::ScriptedProxy proxy;
    proxy.RequireCredentials(kProxyUser, kProxyPassword);
    const std::string proxyUrl = proxy.Url(kProxyUser + ":" + kProxyPassword + "@");
    const std::string dead = "http://" + kProxyUser + ":" + kProxyPassword + "@127.0.0.1:1";

    const struct
    {
        std::string name;
        Environment environment;
        std::vector<std::string> options;
        bool throughProxy;
    } cases[] = {
        {"http_proxy", {{"http_proxy", proxyUrl}}, {}, true},
        {"all_proxy", {{"ALL_PROXY", proxyUrl}}, {}, true},
        {"--proxy replaces the variables", {{"http_proxy", dead}}, {"--proxy=" + proxyUrl}, true},
        {"no_proxy miss",
         {{"http_proxy", proxyUrl}, {"no_proxy", "localhost,10.0.0.0/8,.example.com"}},
         {},
         true},
        {"no_proxy match", {{"http_proxy", proxyUrl}, {"no_proxy", "localhost, 127.0.0.0/8"}}, {}, false},
        {"NO_PROXY *", {{"http_proxy", dead}, {"NO_PROXY", "*"}}, {}, false},
        {"--no-proxy", {{"http_proxy", dead}, {"all_proxy", dead}}, {"--no-proxy"}, false},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", dead}}, {}, false},
        {"https_proxy is not for http", {{"https_proxy", dead}}, {}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        const std::size_t before = proxy.Requests().size();
        testsupport::TempDir out;
        std::vector<std::string> args = {server.Url("/f.bin"), "--dir=" + out.Path().string(),
                                         "--parts=3",          "--min-split=1",
                                         "--far-from=0",       "--verbose",
                                         "--retries=1",        "--retry-wait=20"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = PelorinGet(args, c.environment);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(ReadFile(out / "f.bin") == content);
        ExpectNoSecret(run, kProxyPassword, kProxyAuthorization.substr(6));

        const std::vector<ReceivedRequest> all = proxy.Requests();
        const std::vector<ReceivedRequest> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        const std::vector<ReceivedRequest> arrived = server.Requests();
        ASSERT_GE(arrived.size(), 3u);
        if (!c.throughProxy)
        {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        EXPECT_EQ(seen.size(), arrived.size());
        for (const ReceivedRequest& request : seen)
        {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.target, server.Url("/f.bin"));
            EXPECT_EQ(request.Header("Proxy-Authorization"), kProxyAuthorization);
        }
        for (const ReceivedRequest& request : arrived)
            EXPECT_FALSE(request.HasHeader("Proxy-Authorization"));
    }

    // A wrong password: the proxy refuses, the download fails, nothing shows.
    testsupport::TempDir out;
    const ToolRun refused =
        PelorinGet({server.Url("/f.bin"), "--dir=" + out.Path().string(), "--verbose", "--retries=0",
                    "--proxy=http://alice:wr0ng-pass@127.0.0.1:" + std::to_string(proxy.Port())});
    EXPECT_EQ(refused.status, 6) << refused.err; // the proxy's error answer
    ExpectNoSecret(refused, "wr0ng-pass", "YWxpY2U6d3IwbmctcGFzcw==");
}

// An https URL goes through a CONNECT tunnel to the target, whose certificate
// is checked against the target's host name.
TEST(RequestOptionsTest, HttpsGoesThroughAConnectTunnelAndChecksTheTarget)
{
    testsupport::TestCertificates certificates;
    testsupport::TempDir root;
    const std::string content = RandomBytes(200000, 42);
    std::ofstream(root / "f.bin", std::ios::binary) << content;
    testsupport::NginxServer good({root.Path(), certificates.ServerCertificate(), certificates.ServerKey()});
    testsupport::NginxServer wrongHost(
        {root.Path(), certificates.WrongHostCertificate(), certificates.WrongHostKey()});
    testsupport::ScriptedProxy proxy;
    proxy.RequireCredentials(kProxyUser, kProxyPassword);
    const Environment environment{{"HTTPS_PROXY", proxy.Url(kProxyUser + ":" + kProxyPassword + "@")},
                                  {"http_proxy", "http://127.0.0.1:1"}};

    testsupport::TempDir out;
    const ToolRun run =
        PelorinGet({good.HttpsUrl("/f.bin"), "--dir=" + out.Path().string(), "--parts=3", "--min-split=1",
                    "--far-from=0", "--verbose", "--ca-file=" + certificates.CaFile().string()},
                   environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(out / "f.bin") == content);
    ExpectNoSecret(run, kProxyPassword, kProxyAuthorization.substr(6));
    const std::vector<ReceivedRequest> seen = proxy.Requests();
    ASSERT_GE(seen.size(), 2u); // the probe and at least one segment
    for (const ReceivedRequest& request : seen)
    {
        EXPECT_EQ(request.method, "CONNECT");
        EXPECT_EQ(request.target, "localhost:" + std::to_string(good.HttpsPort()));
        EXPECT_EQ(request.Header("Proxy-Authorization"), kProxyAuthorization);
    }

    const ToolRun refused =
        PelorinGet({wrongHost.HttpsUrl("/f.bin"), "--dir=" + out.Path().string(), "--verbose", "--retries=0",
                    "--ca-file=" + certificates.CaFile().string()},
                   environment);
    EXPECT_EQ(refused.status, 5); // TLS verification failed
    EXPECT_NE(refused.err.find("Unacceptable certificate"), std::string::npos) << refused.err;
    EXPECT_EQ(proxy.Requests().size(), seen.size() + 1)
        << "the refused target was reached through the tunnel";
}

// -H goes with the probe, every segment and every retry, and replaces the
// engine's User-Agent; an Authorization header stays with the URL's server.
TEST(RequestOptionsTest, HeadersReachEveryRequestAndAuthorizationStaysWithItsServer)
{
    testsupport::ScriptedHttpServer server, other;
    const std::string content = RandomBytes(400000, 43);
    std::atomic<int> count{0};
    server.SetHandler("/f.bin",
                      [&](const ReceivedRequest&)
                      {
                          // The first segment request fails once and is retried.
                          return ++count == 2 ? HttpReply::Status(503) : HttpReply::File(content);
                      });
    testsupport::TempDir out;
    const ToolRun run =
        PelorinGet({server.Url("/f.bin"), "--dir=" + out.Path().string(), "--parts=4", "--min-split=1",
                    "--far-from=0", "--retries=2", "--retry-wait=20", "--user-agent=engine/1", "-H",
                    "x-token: abc", "--header=User-Agent: custom/2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(out / "f.bin") == content);
    const std::vector<ReceivedRequest> requests = server.Requests();
    ASSERT_GE(requests.size(), 5u); // probe (the first segment's too), 3 segments, a retry
    for (const ReceivedRequest& request : requests)
    {
        EXPECT_EQ(request.Header("X-Token"), "abc");
        EXPECT_EQ(request.Header("User-Agent"), "custom/2");
    }

    server.SetReply("/away", HttpReply::Redirect(other.Url("/f.bin")));
    other.SetReply("/f.bin", HttpReply::File(content));
    server.ClearRequests();
    testsupport::TempDir out2;
    const ToolRun moved =
        PelorinGet({server.Url("/away"), "--dir=" + out2.Path().string(), "--parts=2", "--min-split=1",
                    "--far-from=0", "-H", "Authorization: Bearer t0ken", "-H", "X-Token: abc"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests().front().Header("Authorization"), "Bearer t0ken");
    ASSERT_GE(other.RequestCount(), 2u);
    for (const ReceivedRequest& request : other.Requests())
    {
        EXPECT_FALSE(request.HasHeader("Authorization"));
        EXPECT_EQ(request.Header("X-Token"), "abc");
    }
}

// Probe sees the same proxy choice and headers as a download.
TEST(RequestOptionsTest, ProbeUsesTheProxyAndHeaders)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/f.bin", HttpReply::File("12345"));
    testsupport::ScriptedProxy proxy;
    const ToolRun run =
        PelorinGet({"probe", server.Url("/f.bin"), "-H", "X-Token: abc"}, {{"all_proxy", proxy.Url()}});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<ReceivedRequest> seen = proxy.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().target, server.Url("/f.bin"));
    EXPECT_EQ(seen.front().Header("X-Token"), "abc");
}

TEST(RequestOptionsTest, UnusableRequestOptionsAreUsageErrors)
{
    testsupport::TempDir dir;
    std::ofstream(dir / "netrc") << "machine a.test login u\npasswd s3cret\n";
    const struct
    {
        std::vector<std::string> args;
        Environment environment;
        std::string reason;
    } cases[] = {
        {{"-H", "NoColon"}, {}, "Name: value"},
        {{"--header=X-A: 1\r\nHost: evil.test"}, {}, "line break"},
        {{"-H", "Host: evil.test"}, {}, "Host"},
        {{"--proxy=socks5://u:s3cret@h:1"}, {}, "socks5"},
        {{"--proxy=http://h:1", "--no-proxy"}, {}, "contradict"},
        {{}, {{"https_proxy", "http://u:s3cret@h:port"}}, "https_proxy"},
        {{"--netrc"}, {{"NETRC", (dir / "netrc").string()}}, "line 2"},
        {{"--netrc"}, {{"NETRC", (dir / "missing").string()}}, "cannot read"},
    };
    for (const auto& c : cases)
        for (const char* command : {"get", "probe"})
        {
            SCOPED_TRACE(std::string(command) + " " + c.reason);
            std::vector<std::string> args = {command, "http://127.0.0.1:1/f.bin"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ToolRun run = PelorinGet(args, c.environment);
            EXPECT_EQ(run.status, 2);
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
        }
}

// --netrc logs in to an HTTP server (only to the host it names, not after a
// redirect to another host) and to an FTP server; a URL's own user wins.
TEST(RequestOptionsTest, NetrcLogsInToTheHostItNames)
{
    testsupport::TempDir dir;
    std::ofstream(dir / "netrc") << "machine 127.0.0.1\n  login alice\n  password s3cret-pass\n"
                                    "machine localhost login carol password c4rol-pass\n";
    const Environment environment{{"NETRC", (dir / "netrc").string()}};
    const std::string content = RandomBytes(100000, 44);

    testsupport::ScriptedHttpServer server;
    server.SetHandler("/secret.bin",
                      [&](const ReceivedRequest& request)
                      {
                          return request.Header("Authorization") == "Basic YWxpY2U6czNjcmV0LXBhc3M="
                                     ? HttpReply::File(content)
                                     : HttpReply::Status(401);
                      });
    server.SetReply("/elsewhere",
                    HttpReply::Redirect("http://localhost:" + std::to_string(server.Port()) + "/open.bin"));
    server.SetReply("/open.bin", HttpReply::File(content));
    const struct
    {
        std::string path;
        std::vector<std::string> options;
        int status;
    } cases[] = {{"/secret.bin", {"--netrc", "--verbose"}, 0}, {"/secret.bin", {}, 6}}; // 6: the server's error answer
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options.size());
        testsupport::TempDir out;
        std::vector<std::string> args = {server.Url(c.path), "--dir=" + out.Path().string(),
                                         "--parts=3",        "--min-split=1",
                                         "--far-from=0",     "--retries=0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = PelorinGet(args, environment);
        EXPECT_EQ(run.status, c.status) << run.err;
        ExpectNoSecret(run, "s3cret", "YWxpY2U6czNjcmV0LXBhc3M=");
    }

    // Redirected from 127.0.0.1 to localhost: carol's login, never alice's.
    server.ClearRequests();
    testsupport::TempDir out;
    const ToolRun moved = PelorinGet({server.Url("/elsewhere"), "--dir=" + out.Path().string(), "--parts=2",
                                      "--min-split=1", "--far-from=0", "--netrc"},
                                     environment);
    ASSERT_EQ(moved.status, 0) << moved.err;
    for (const ReceivedRequest& request : server.Requests())
        EXPECT_EQ(request.Header("Authorization"), request.path == "/elsewhere"
                                                       ? "Basic YWxpY2U6czNjcmV0LXBhc3M="
                                                       : "Basic Y2Fyb2w6YzRyb2wtcGFzcw==")
            << request.path;

    testsupport::ScriptedFtpServer ftp;
    ftp.SetFile("/f.bin", content);
    ftp.SetAccount("alice", "s3cret-pass");
    const struct
    {
        std::string userInfo;
        std::string user; // the USER command sent
        int status;
    } ftpCases[] = {{"", "USER alice", 0}, {"alice@", "USER alice", 0}, {"bob:pw@", "USER bob", 6}}; // 6: login refused
    for (const auto& c : ftpCases)
    {
        SCOPED_TRACE(c.userInfo);
        testsupport::TempDir ftpOut;
        const std::size_t before = ftp.Commands().size();
        const ToolRun run =
            PelorinGet({ftp.Url("/f.bin", c.userInfo), "--dir=" + ftpOut.Path().string(), "--parts=2",
                        "--min-split=1", "--far-from=0", "--retries=0", "--netrc", "--verbose"},
                       environment);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0)
        {
            EXPECT_TRUE(ReadFile(ftpOut / "f.bin") == content);
        }
        const std::vector<std::string> commands = ftp.Commands();
        EXPECT_NE(std::find(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end(), c.user),
                  commands.end());
        ExpectNoSecret(run, "s3cret", "YWxpY2U6czNjcmV0LXBhc3M=");
    }
}
