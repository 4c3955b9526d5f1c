#include "common/ResultCode.h"
#include "downloader/serverfile/CHttpServerFile.h"
#include "downloader/serverfile/CServerFileFactory.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/serverfile/ServerFileProbe.h"
#include "common/TextConversion.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedHttpServer.h"

#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

using namespace downloader;
using testsupport::HttpReply;
using testsupport::ScriptedHttpServer;

namespace
{

std::wstring W(const std::string& text)
{
    return common::ToWide(text);
}

struct Query
{
    ServerFileResult result;
    std::wstring url;
    HeaderMap headers;
    bool resumable = true;
    std::shared_ptr<CServerFile> serverFile;
};

Query QueryUrl(const std::string& url, HeaderMap headers = {}, ConfigPtr config = new CConfig)
{
    config->SetNetworkTimeout(2000);
    Query query;
    query.url = W(url);
    query.headers = std::move(headers);
    ProbedServerFile probed = ProbeServerFile(query.url, query.headers, config, nullptr);
    query.result = probed.result;
    query.resumable = probed.resumable;
    query.serverFile = std::move(probed.serverFile);
    return query;
}

} // namespace

TEST(CHttpServerFileTest, ProbeOutcomesByAnswer)
{
    const std::string file(1048576, 'x');
    HttpReply noLength = HttpReply::File("abc", false);
    noLength.contentLength = false;
    HttpReply starTotal = HttpReply::File("abcdef");
    starTotal.contentRangeTotal = "*";
    HttpReply pastTotal = HttpReply::File("ab");
    pastTotal.contentRangeTotal = "1";
    HttpReply shiftedStart = HttpReply::File("abcdef");
    shiftedStart.contentRangeStartShift = 10;
    struct Case
    {
        const char* name;
        HttpReply reply;
        int32_t code;
        int64_t size;
        bool resumable;
    } cases[] = {
        {"ranged GET answered 206", HttpReply::File(file), 0, 1048576, true},
        {"one-byte file, bytes 0-0/1", HttpReply::File("x"), 0, 1, true},
        {"200 with Content-Length", HttpReply::File("abcdef", false), 0, 6, false},
        {"200 without Content-Length", noLength, common::kSizeUnknown, -1, false},
        {"206 with a * total: one plain GET", starTotal, common::kSizeUnknown, -1, false},
        {"empty file: 416, then 200 without range", HttpReply::File(""), 0, 0, false},
        {"206 whose range ends past its total", pastTotal, common::kContentRangeUnreadable, -2, false},
        {"206 for bytes 10-1, not the range asked for", shiftedStart, common::kContentRangeUnreadable, -2,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.SetReply("/dir/setup.bin", c.reply);
        Query q = QueryUrl(server.Url("/dir/setup.bin?v=1"));
        EXPECT_EQ(q.result.code, c.code);
        EXPECT_EQ(q.result.size, c.size);
        EXPECT_EQ(q.resumable, c.resumable);
        if (c.code >= 0)
        {
            EXPECT_EQ(q.url, W(server.Url("/dir/setup.bin?v=1")));
            EXPECT_EQ(q.serverFile->GetFileName(), L"setup.bin");
        }
        const auto requests = server.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/dir/setup.bin?v=1");
        EXPECT_EQ(requests[0].Header("Range"), "bytes=0-");
    }
}

// An invalid or contradictory Content-Length is the server's fault, never
// some length; with Transfer-Encoding it does not count at all.
TEST(CHttpServerFileTest, ProbeReadsTheLengthByTheRules)
{
    auto with = [](HttpReply reply, std::vector<std::pair<std::string, std::string>> headers) {
        reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
        return reply;
    };
    HttpReply chunked = with(HttpReply::File("abcdef", false), {{"Content-Length", "3"}});
    chunked.chunked = true;
    HttpReply chunkedRange = with(HttpReply::File("abcdef"), {{"Content-Length", "-1"}});
    chunkedRange.chunked = true;
    struct Case
    {
        const char* name;
        HttpReply reply;
        int32_t code;
        int64_t size;
    } cases[] = {
        {"200, negative", with(HttpReply::File("abcdef", false), {{"Content-Length", "-1"}}),
         common::kMalformedResponse, -2},
        {"200, two that differ",
         with(HttpReply::File("abcdef", false), {{"Content-Length", "3"}, {"Content-Length", "6"}}),
         common::kMalformedResponse, -2},
        {"200, a list that differs", with(HttpReply::File("abcdef", false), {{"Content-Length", "3, 6"}}),
         common::kMalformedResponse, -2},
        {"200, two that agree",
         with(HttpReply::File("abcdef", false), {{"Content-Length", "6"}, {"Content-Length", "6"}}), 0, 6},
        {"200, a list that agrees", with(HttpReply::File("abcdef", false), {{"Content-Length", "6, 6"}}), 0, 6},
        {"200, chunked with a length", chunked, common::kSizeUnknown, -1},
        {"206, not a number", with(HttpReply::File("abcdef"), {{"Content-Length", "two"}}),
         common::kMalformedResponse, -2},
        {"206, chunked with an invalid length: the range's total", chunkedRange, 0, 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.SetReply("/f", c.reply);
        Query q = QueryUrl(server.Url("/f"));
        EXPECT_EQ(q.result.code, c.code);
        EXPECT_EQ(q.result.size, c.size);
        if (c.code == common::kMalformedResponse)
        {
            EXPECT_NE(q.serverFile->GetErrorMessage().find(L"Malformed answer: Content-Length"), std::wstring::npos)
                << common::ToUtf8(q.serverFile->GetErrorMessage());
        }
    }
}

// Interim answers (1xx) come before the final one and are skipped; a 101 was
// never asked for.
TEST(CHttpServerFileTest, InterimAnswersAreSkipped)
{
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string interim;
        int32_t code;
        int64_t size;
    } cases[] = {
        {"two 103 with headers", hints + hints, 0, 6},
        {"100 then 103", "HTTP/1.1 100 Continue\r\n\r\n" + hints, 0, 6},
        {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", common::kMalformedResponse, -2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        HttpReply reply = HttpReply::File("abcdef");
        reply.interim = c.interim;
        server.SetReply("/f", reply);
        Query q = QueryUrl(server.Url("/f"));
        EXPECT_EQ(q.result.code, c.code);
        EXPECT_EQ(q.result.size, c.size);
        EXPECT_EQ(server.RequestCount(), 1u);
    }
}

// The time-out bounds the whole head, interim answers included, not each
// receive alone: a head dripping in slower than that fails in time, and a
// receive waits only for what is left of it.
TEST(CHttpServerFileTest, TheWholeHeadMustArriveWithinTheTimeOut)
{
    using std::chrono::milliseconds;
    struct Case
    {
        const char* name;
        std::string interim;
        milliseconds drip;
        int timeoutMs;
        milliseconds failsWithin;
    } cases[] = {
        {"dripping, about 5 s for all of it", "HTTP/1.1 103 Early Hints\r\n\r\n", milliseconds(40), 400,
         milliseconds(2000)},
        // The second byte comes at 0.9 s, the third would at 1.8 s.
        {"a byte whose wait outlasts the time left", "", milliseconds(900), 1000, milliseconds(1500)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        HttpReply drip = HttpReply::File("abcdef");
        drip.interim = c.interim;
        drip.headerDrip = c.drip;
        server.SetReply("/f", drip);
        ConfigPtr config(new CConfig);
        config->SetNetworkTimeout(c.timeoutMs);
        CHttpServerFile probe(W(server.Url("/f")), {}, config);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(probe.Probe(), common::kHostNotFound);
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.failsWithin);
        EXPECT_EQ(probe.GetErrorMessage(),
                  L"Timed out: no answer within " + std::to_wstring(c.timeoutMs) + L" ms");
    }
}

TEST(CHttpServerFileTest, RedirectsAreFollowedWithARangedGet)
{
    ScriptedHttpServer first;
    ScriptedHttpServer second;
    first.SetReply("/files/new.zip", HttpReply::File("0123456789"));
    second.SetReply("/files/new.zip", HttpReply::File("abcdefghijklmnopqrst"));
    const std::string secondAuthority = "127.0.0.1:" + std::to_string(second.Port());
    struct Case
    {
        const char* name;
        std::string location;
        const ScriptedHttpServer& target;
        int64_t size;
    } cases[] = {
        {"relative path", "../files/new.zip", first, 10},
        {"absolute path with a fragment", "/files/./new.zip#part", first, 10},
        {"absolute URL", first.Url("/files/new.zip"), first, 10},
        {"another server, scheme-relative", "//" + secondAuthority + "/files/new.zip", second, 20},
        {"another server, scheme-relative with dot segments",
         "//" + secondAuthority + "/x/../files/new.zip#f", second, 20},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        first.ClearRequests();
        second.ClearRequests();
        first.SetReply("/old/get", HttpReply::Redirect(c.location));
        Query q = QueryUrl(first.Url("/old/get"));
        EXPECT_EQ(q.result.code, 0);
        EXPECT_EQ(q.result.size, c.size);
        EXPECT_EQ(q.url, W(c.target.Url("/files/new.zip")));
        EXPECT_EQ(q.serverFile->GetFileName(), L"new.zip");
        const auto requests = c.target.Requests();
        ASSERT_EQ(requests.size(), &c.target == &first ? 2u : 1u);
        EXPECT_EQ(requests.back().method, "GET");
        EXPECT_EQ(requests.back().target, "/files/new.zip");
        EXPECT_EQ(requests.back().Header("Range"), "bytes=0-");
    }
}

TEST(CHttpServerFileTest, RedirectToAnotherSchemeIsHandedBackAndUnsupportedSchemesFail)
{
    ScriptedHttpServer server;
    server.SetReply("/a", HttpReply::Redirect("gopher://127.0.0.1/file"));
    ConfigPtr config(new CConfig);
    CHttpServerFile probe(W(server.Url("/a")), {}, config);
    EXPECT_EQ(probe.Probe(), common::kSchemeNotFound);
    EXPECT_EQ(probe.GetUrl(), L"gopher://127.0.0.1/file");

    Query q = QueryUrl(server.Url("/a"));
    EXPECT_EQ(q.result.code, common::kUnsupportedProtocol);
    EXPECT_EQ(q.serverFile, nullptr);
}

TEST(CHttpServerFileTest, RedirectLoopsEndWithTooManyRedirects)
{
    struct Case
    {
        const char* name;
        bool twoUrls;
        std::size_t requests;
    } cases[] = {
        // The same URL is probed at most seven times in a row; the eighth
        // probe gives up without a request.
        {"self-redirect", false, 7},
        // Alternating URLs pass that guard; the redirect bound stops them.
        {"two-URL loop", true, CHttpServerFile::MaxRedirects + 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.SetReply("/a", HttpReply::Redirect(c.twoUrls ? "/b" : "/a", 301));
        server.SetReply("/b", HttpReply::Redirect("/a", 307));
        Query q = QueryUrl(server.Url("/a"));
        EXPECT_EQ(q.result.code, common::kTooManyProbes);
        EXPECT_EQ(q.result.size, -2);
        EXPECT_EQ(server.RequestCount(), c.requests);
    }
}

TEST(CHttpServerFileTest, ErrorStatusesFallBackThroughTheRequestShapes)
{
    struct Shape
    {
        std::string method;
        bool range;
    };
    struct Case
    {
        int status;
        int32_t code;
        std::vector<Shape> shapes;
    } cases[] = {
        {404, common::kHttpNotFound, {{"GET", true}, {"HEAD", true}, {"GET", false}}},
        {500, common::kHttpInternalServerError, {{"GET", true}, {"GET", false}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        ScriptedHttpServer server;
        server.SetReply("/f", HttpReply::Status(c.status));
        const std::string url = server.Url("/f");
        Query q = QueryUrl(url, {{L"Cookie", L"id=1"}, {L"X-Extra", L"1"}});
        EXPECT_EQ(q.result.code, c.code);
        EXPECT_EQ(q.result.size, -2);
        EXPECT_EQ(q.url, W(url));
        EXPECT_EQ(q.headers.size(), 2u);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), c.shapes.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
        {
            EXPECT_EQ(requests[i].method, c.shapes[i].method) << i;
            EXPECT_EQ(requests[i].HasHeader("Range"), c.shapes[i].range) << i;
        }
    }
}

TEST(CHttpServerFileTest, ConnectionFailureKeepsTheMessage)
{
    std::string url;
    {
        ScriptedHttpServer gone;
        url = gone.Url("/f");
    }
    Query q = QueryUrl(url);
    EXPECT_EQ(q.result.code, common::kConnectionFailed);
    EXPECT_EQ(q.result.size, -2);
    EXPECT_NE(q.serverFile->GetErrorMessage().find(L"Connection refused"), std::wstring::npos)
        << common::ToUtf8(q.serverFile->GetErrorMessage());
}

// A kept connection the server closes instead of answering: the probe asks
// again on a new one, and that one is what goes back to the pool.
TEST(CHttpServerFileTest, AKeptConnectionThatFailsIsReplacedAndTheNewOneKept)
{
    ScriptedHttpServer server;
    server.SetHandler("/f", [](const testsupport::ReceivedRequest& request) {
        HttpReply reply = HttpReply::File(std::string(1000, 'x'));
        reply.closeWithoutAnswer = request.onConnection == 2;
        return reply;
    });
    ConfigPtr config = new CConfig;
    config->SetConnectAhead(false);
    for (int probe = 0; probe < 3; ++probe)
    {
        const Query q = QueryUrl(server.Url("/f"), {}, config);
        EXPECT_EQ(q.result.code, 0) << "probe " << probe;
        EXPECT_EQ(q.result.size, 1000) << "probe " << probe;
    }
    std::vector<int> onConnection;
    for (const testsupport::ReceivedRequest& request : server.Requests())
        onConnection.push_back(request.onConnection);
    EXPECT_EQ(onConnection, (std::vector<int>{1, 2, 1, 2, 1}));
}

// A small file's answer is the whole file only when all of it arrived as
// framed; its connection is kept only when nothing stray follows it.
TEST(CHttpServerFileTest, TheProbesAnswerBringsASmallFileWholeOnlyWhenAllOfItArrived)
{
    const std::string content = std::string(30000, 'a') + std::string(30000, 'b');
    HttpReply slow = HttpReply::File(content);
    slow.throttleBytesPerSecond = 400000;
    HttpReply cut = HttpReply::File(content);
    cut.cutAfterBytes = 40000;
    HttpReply chunked = HttpReply::File(content);
    chunked.chunked = true;
    HttpReply stray = HttpReply::File(content);
    stray.afterBody = "xyz";
    // Left open, its body unread, for the worker that starts the file: its
    // connection is nobody else's.
    HttpReply bigger = HttpReply::File(content + std::string(CHttpServerFile::kFirstBytes, 'c'));
    const struct
    {
        const char* name;
        HttpReply reply;
        bool whole;
        bool kept;
        bool pending = false;
    } cases[] = {
        {"at once", HttpReply::File(content), true, true},
        {"in pieces", slow, true, true},
        {"cut short", cut, false, false},
        {"chunked", chunked, true, true},
        {"stray bytes behind it", stray, true, false},
        {"a bigger file", bigger, false, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.SetReply("/f", c.reply);
        ConfigPtr config = new CConfig;
        config->SetConnectAhead(false);
        const Query q = QueryUrl(server.Url("/f"), {}, config);
        EXPECT_EQ(q.serverFile->GetWholeFile() == content, c.whole) << q.serverFile->GetWholeFile().size();
        EXPECT_EQ(q.serverFile->TakePendingAnswer() != nullptr, c.pending);
        if (!c.whole)
        {
            EXPECT_EQ(q.serverFile->GetWholeFile(), "");
        }
        // A second probe goes over the first one's connection when it was kept.
        QueryUrl(server.Url("/f"), {}, config);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].onConnection, c.kept ? 2 : 1);
    }
}

TEST(CHttpServerFileTest, CookieFollowsOnlyToItsDomain)
{
    ScriptedHttpServer server;
    const std::string port = std::to_string(server.Port());
    server.SetReply("/same", HttpReply::Redirect("/file"));
    server.SetReply("/away", HttpReply::Redirect("http://localhost:" + port + "/file"));
    server.SetReply("/file", HttpReply::File("abc"));

    Query same = QueryUrl(server.Url("/same"), {{L"Cookie", L"id=1"}});
    ASSERT_EQ(same.result.code, 0);
    EXPECT_EQ(same.headers.count(L"Cookie"), 1u);

    server.ClearRequests();
    Query away = QueryUrl(server.Url("/away"), {{L"Cookie", L"id=1"}, {L"X-Extra", L"1"}});
    ASSERT_EQ(away.result.code, 0);
    EXPECT_EQ(away.url, W("http://localhost:" + port + "/file"));
    EXPECT_EQ(away.headers.count(L"Cookie"), 0u);
    EXPECT_EQ(away.headers.count(L"X-Extra"), 1u);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Cookie"), "id=1");
    EXPECT_FALSE(requests[1].HasHeader("Cookie"));
    EXPECT_EQ(requests[1].Header("X-Extra"), "1");
}

TEST(CHttpServerFileTest, ConfiguredPostSendsTheFormWithoutRange)
{
    ScriptedHttpServer server;
    server.SetReply("/form", HttpReply::File("abcd", false));
    ConfigPtr config(new CConfig);
    config->GetServerFileConfig()->SetRequestMethod(L"POST");
    config->GetServerFileConfig()->SetRequestBody(L"a=1&b=x y");
    config->SetUserAgent(L"pelorin-test");
    Query q = QueryUrl(server.Url("/form"), {}, config);
    EXPECT_EQ(q.result.code, 0);
    EXPECT_EQ(q.result.size, 4);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "a=1&b=x%20y");
    EXPECT_EQ(requests[0].Header("User-Agent"), "pelorin-test");
}

TEST(CHttpServerFileTest, LogLinesCarryNoCredentials)
{
    ScriptedHttpServer server;
    testsupport::LogCapture capture;
    const std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(server.Port()) + "/missing";
    Query missing = QueryUrl(url);
    Query bad = QueryUrl("http://user:s3cret@127.0.0.1:99999999/x");
    const std::string text = capture.Text();

    EXPECT_EQ(missing.result.code, common::kHttpNotFound);
    EXPECT_NE(text.find("Error response: HTTP 404 Not Found. URL: http://127.0.0.1:"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("user:"), std::string::npos) << text;
}

TEST(CHttpServerFileTest, UrlCredentialsGoOnlyToTheirOwnSchemeHostAndPort)
{
    const std::string authorization = "Basic dXNAZXI6cDpzcw=="; // us@er:p:ss, percent-decoded
    ScriptedHttpServer server;
    ScriptedHttpServer other;
    server.SetReply("/file", HttpReply::File("0123456789"));
    server.SetReply("/hop", HttpReply::Redirect("/file"));
    server.SetReply("/away", HttpReply::Redirect(other.Url("/file")));
    other.SetReply("/file", HttpReply::File("0123456789"));
    const std::string userInfo = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(server.Port());
    struct Case
    {
        const char* path;
        std::size_t withCredentials; // requests to server; other never gets any
        std::string finalUrl;
    } cases[] = {
        {"/file", 1, userInfo + "/file"},
        {"/hop", 2, userInfo + "/file"},
        {"/away", 1, other.Url("/file")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        server.ClearRequests();
        other.ClearRequests();
        Query q = QueryUrl(userInfo + c.path);
        EXPECT_EQ(q.result.code, 0);
        EXPECT_EQ(q.url, W(c.finalUrl));
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), c.withCredentials);
        for (const auto& request : requests)
            EXPECT_EQ(request.Header("Authorization"), authorization);
        for (const auto& request : other.Requests())
            EXPECT_FALSE(request.HasHeader("Authorization"));
    }
}

TEST(CHttpServerFileTest, WithoutCredentialsStripsUserInfo)
{
    const std::pair<std::string, std::string> cases[] = {
        {"http://u:p@h/x", "http://h/x"},
        {"see ftp://u@h:21/a and https://a:b@c@d/e?f=g@h", "see ftp://h:21/a and https://d/e?f=g@h"},
        {"http://h/x?mail=a@b", "http://h/x?mail=a@b"},
        {"no url here@all", "no url here@all"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(WithoutCredentials(text), expected) << text;
}

TEST(CHttpServerFileTest, FileNameFromContentDispositionOrUrl)
{
    ConfigPtr config(new CConfig);
    CHttpServerFile probe(L"http://h/", {}, config);
    const std::pair<std::string, std::string> dispositions[] = {
        {"attachment; filename=\"setup.exe\"", "setup.exe"},
        {"attachment; filename=setup.exe; size=3", "setup.exe"},
        {"attachment; filename=\"a b.msi\"; size=3", "a b.msi"},
        {"attachment; filename=\"\u00e9t\u00e9.zip\"", "\u00e9t\u00e9.zip"},
        // Backslash escapes of a quoted string are undone.
        {"attachment; filename=\"say \\\"hi\\\" \\\\ bye.txt\"", "say \"hi\" \\ bye.txt"},
        {"attachment; filename=\"a;b.txt\"; size=3", "a;b.txt"},
        // filename* (RFC 5987) is preferred, wherever it stands.
        {"attachment; filename=\"plain.txt\"; filename*=UTF-8''%C3%A9t%C3%A9%20v2.zip", "\u00e9t\u00e9 v2.zip"},
        {"attachment; filename*=utf-8'en'na%C3%AFve.txt; filename=\"naive.txt\"", "na\u00efve.txt"},
        {"attachment; filename*=ISO-8859-1''%E9t%E9.txt", "\u00e9t\u00e9.txt"},
        // One that cannot be decoded leaves filename.
        {"attachment; filename=\"ok.txt\"; filename*=UTF-8''%ZZ", "ok.txt"},
        {"attachment; filename=\"ok.txt\"; filename*=UTF-8''%FF%FE", "ok.txt"},
        {"attachment; filename=\"ok.txt\"; filename*=KOI8-R''%C1", "ok.txt"},
    };
    for (const auto& [value, expected] : dispositions)
    {
        Poco::Net::HTTPResponse response;
        response.set("Content-Disposition", value);
        std::wstring name;
        EXPECT_TRUE(probe.GetNameFromContentDisposition(name, response)) << value;
        EXPECT_EQ(name, W(expected)) << value;
    }
    for (const char* value : {"attachment", "inline; FILENAME=x"})
    {
        Poco::Net::HTTPResponse response;
        response.set("Content-Disposition", value);
        std::wstring name;
        EXPECT_FALSE(probe.GetNameFromContentDisposition(name, response)) << value;
    }
    Poco::Net::HTTPResponse none;
    std::wstring name;
    EXPECT_FALSE(probe.GetNameFromContentDisposition(name, none));

    const std::pair<std::wstring, std::wstring> urls[] = {
        {L"http://h/dir/", L"index.html"},
        {L"http://h/get.php?id=1", L"get.php"},
        {L"http://h/a/b\\c.bin", L"c.bin"},
        {L"http://h/x.exe?u=/y", L"y"},
        {L"http://h/f.bin#sec-2", L"f.bin"},
        {L"http://h/f.bin#a/b", L"f.bin"},
        {L"http://h/g.bin?v=1#frag", L"g.bin"},
        {L"", L"index.html"},
    };
    for (const auto& [url, expected] : urls)
    {
        probe.GetNameFromUrl(name, url);
        EXPECT_EQ(name, expected) << common::ToUtf8(url);
    }
}

TEST(CHttpServerFileTest, CookieDomainAndDomainMatch)
{
    ConfigPtr config(new CConfig);
    CHttpServerFile probe(L"http://h/", {}, config);
    const std::pair<std::wstring, std::wstring> domains[] = {
        {L"www.example.com", L".example.com"},
        {L"dl.cdn.example.com", L".cdn.example.com"},
        {L"a.b.c.example.com", L".c.example.com"},
        {L"example.com", L"example.com"},
        {L"192.168.1.20", L"192.168.1.20"},
        {L"localhost", L"localhost"},
    };
    for (const auto& [host, expected] : domains)
        EXPECT_EQ(probe.GetCookieDomain(host), expected) << common::ToUtf8(host);

    struct Case
    {
        const wchar_t* url;
        const wchar_t* domain;
        bool allowed;
    } cases[] = {
        {L"http://www.example.com/x", L".example.com", true},
        {L"http://example.com/x", L".example.com", true},
        {L"http://WWW.Example.COM/x", L".example.com", true},
        {L"http://a.b.example.com/x", L"example.com", true},
        {L"http://evil-example.com/x", L".example.com", false},
        {L"http://example.com.attacker.test/x", L".example.com", false},
        {L"http://notexample.com/x", L"example.com", false},
        {L"http://192.168.1.20/x", L"192.168.1.20", true},
        {L"http://1.2.3.4/x", L"2.3.4", false},
        {L"http://www.example.com/x", L"", false},
        {L"http://www.example.com/x", L".", false},
        {L"http://[::1/x", L".example.com", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(probe.IsCookieAllowed(c.url, c.domain), c.allowed)
            << common::ToUtf8(c.url) << " " << common::ToUtf8(c.domain);
}

TEST(CServerFileFactoryTest, SchemesPickTheKind)
{
    ConfigPtr config(new CConfig);
    auto factory = CServerFileFactory::GetInstance();
    EXPECT_EQ(factory, CServerFileFactory::GetInstance());
    for (const wchar_t* url : {L"http://h/f", L"HTTP://h/f", L"https://h/f", L"HtTpS://h/f"})
        EXPECT_NE(std::dynamic_pointer_cast<CHttpServerFile>(factory->Create(url, {}, config)), nullptr)
            << common::ToUtf8(url);
    for (const wchar_t* url : {L"gopher://h/f", L"file:///etc/passwd", L"h/f", L"", L"http://[::1/f"})
        EXPECT_EQ(factory->Create(url, {}, config), nullptr) << common::ToUtf8(url);
}
