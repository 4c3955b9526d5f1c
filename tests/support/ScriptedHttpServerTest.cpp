#include "tests/support/ScriptedHttpServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

using testsupport::HttpReply;
using testsupport::ScriptedHttpServer;

namespace
{

struct Answer
{
    int status = 0;
    std::string contentRange;
    std::string body;
    bool broken = false;  // the body ended early
};

Answer Get(const ScriptedHttpServer& server, const std::string& path, const std::string& range)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
    session.setTimeout(Poco::Timespan(2, 0));
    Poco::Net::HTTPRequest request("GET", path, "HTTP/1.1");
    if (!range.empty())
        request.set("Range", range);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Answer answer;
    answer.status = response.getStatus();
    answer.contentRange = response.get("Content-Range", "");
    Poco::StreamCopier::copyToString(in, answer.body);
    answer.broken = response.hasContentLength() &&
                    static_cast<std::streamsize>(answer.body.size()) != response.getContentLength64();
    return answer;
}

} // namespace

TEST(ScriptedHttpServerTest, KnobsShapeTheAnswer)
{
    HttpReply shifted = HttpReply::File("0123456789");
    shifted.contentRangeStartShift = 1;
    HttpReply cut = HttpReply::File("0123456789");
    cut.cutAfterBytes = 4;
    HttpReply slow = HttpReply::File("0123456789");
    slow.throttleBytesPerSecond = 1000;
    HttpReply chunked = HttpReply::File("0123456789");
    chunked.chunked = true;
    chunked.blockBytes = 3;
    chunked.blockPause = std::chrono::milliseconds(5);
    struct Case
    {
        const char* name;
        HttpReply reply;
        std::string range;
        int status;
        std::string contentRange;
        std::string body;
        bool broken;
    } cases[] = {
        {"range", HttpReply::File("0123456789"), "bytes=2-4", 206, "bytes 2-4/10", "234", false},
        {"open range", HttpReply::File("0123456789"), "bytes=7-", 206, "bytes 7-9/10", "789", false},
        {"suffix range", HttpReply::File("0123456789"), "bytes=-2", 206, "bytes 8-9/10", "89", false},
        {"unsatisfiable", HttpReply::File("0123456789"), "bytes=10-", 416, "bytes */10", "", false},
        {"no range asked", HttpReply::File("0123456789"), "", 200, "", "0123456789", false},
        {"ranges off", HttpReply::File("0123456789", false), "bytes=2-4", 200, "", "0123456789", false},
        {"wrong start", shifted, "bytes=2-4", 206, "bytes 3-4/10", "234", false},
        {"cut", cut, "", 200, "", "0123", true},
        {"throttled", slow, "", 200, "", "0123456789", false},
        {"chunked in paced blocks", chunked, "", 200, "", "0123456789", false},
        {"chunked range", chunked, "bytes=1-8", 206, "bytes 1-8/10", "12345678", false},
    };
    ScriptedHttpServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.SetReply("/f", c.reply);
        Answer a = Get(server, "/f?x=1", c.range);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.contentRange, c.contentRange);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.broken, c.broken);
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].target, "/f?x=1");
    EXPECT_EQ(requests[0].path, "/f");
    EXPECT_EQ(requests[0].Header("range"), "bytes=2-4");
}

TEST(ScriptedHttpServerTest, StopEndsStalledAndDelayedConnections)
{
    auto server = std::make_unique<ScriptedHttpServer>();
    HttpReply stalled = HttpReply::File(std::string(100, 'x'));
    stalled.stallAfterBytes = 10;
    HttpReply delayed = HttpReply::File("x");
    delayed.delay = std::chrono::hours(1);
    server->SetReply("/stall", stalled);
    server->SetReply("/delay", delayed);
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (const char* path : {"/stall", "/delay"})
        clients.emplace_back([&, path] {
            try
            {
                Answer a = Get(*server, path, "");
                if (a.broken || a.status == 0)
                    ++failed;
            }
            catch (const std::exception&)
            {
                ++failed;
            }
        });
    EXPECT_TRUE(server->WaitForRequests(2, std::chrono::seconds(2)));
    server->Stop();
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(failed, 2);
}
