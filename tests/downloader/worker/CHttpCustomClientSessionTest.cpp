#include "downloader/serverfile/IByteSource.h"
#include "downloader/worker/CHttpCustomClientSession.h"
#include "tests/support/ScriptedHttpServer.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/Socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using downloader::CHttpCustomClientSession;
using downloader::IByteSource;
using testsupport::HttpReply;
using testsupport::ScriptedHttpServer;

namespace
{

struct BodyCase
{
    const char* name;
    HttpReply reply;
    std::string expected; // the body as the message frames it
};

// Reads the whole body through scattered reads of three small parts.
std::string ReadScattered(IByteSource& source)
{
    std::string body;
    for (int reads = 0; reads < 1000; ++reads)
    {
        char a[5], b[5], c[5];
        Poco::Net::SocketBufVec parts{Poco::Net::Socket::makeBuffer(a, sizeof a),
                                      Poco::Net::Socket::makeBuffer(b, sizeof b),
                                      Poco::Net::Socket::makeBuffer(c, sizeof c)};
        std::streamsize n = source.ReadSomeScattered(parts);
        if (n <= 0)
            return body;
        for (const auto& part : parts)
        {
            const auto take = std::min<std::streamsize>(n, static_cast<std::streamsize>(part.iov_len));
            body.append(static_cast<const char*>(part.iov_base), static_cast<size_t>(take));
            n -= take;
        }
        EXPECT_EQ(n, 0) << "more bytes reported than the parts hold";
    }
    ADD_FAILURE() << "the body never ended";
    return body;
}

HttpReply WithExtraBytesAfterTheLength()
{
    HttpReply reply;
    reply.headers = {{"Content-Length", "10"}};
    reply.body = "0123456789these bytes are past the body";
    return reply;
}

HttpReply Chunked(std::string body, std::size_t chunk)
{
    HttpReply reply;
    reply.body = std::move(body);
    reply.chunked = true;
    reply.blockBytes = chunk;
    return reply;
}

HttpReply UntilClose(std::string body)
{
    HttpReply reply;
    reply.body = std::move(body);
    reply.contentLength = false;
    return reply;
}

HttpReply WithHeaders(HttpReply reply, testsupport::HeaderList headers)
{
    reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
    return reply;
}

// Sent as written: chunk lines the server would not make itself.
HttpReply RawChunked(std::string body)
{
    return WithHeaders(UntilClose(std::move(body)), {{"Transfer-Encoding", "chunked"}});
}

// Sends a GET for /f and receives the answer's head.
std::istream& Request(CHttpCustomClientSession& session, const ScriptedHttpServer& server,
                      Poco::Net::HTTPResponse& response)
{
    session.setHost("127.0.0.1");
    session.setPort(server.Port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/f", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    return session.receiveResponse(response);
}

} // namespace

// One read may fill several buffers, but never past where the message says
// the body ends: bytes after it belong to the next response or are a lie.
TEST(CHttpCustomClientSessionTest, ScatteredReadsStopWhereTheMessageEndsTheBody)
{
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::vector<BodyCase> cases = {
        {"counted, extra bytes behind", WithExtraBytesAfterTheLength(), "0123456789"},
        {"counted", HttpReply::File(text, false), text},
        {"chunks of 7", Chunked(text, 7), text},
        {"chunks of 1", Chunked("xyz", 1), "xyz"},
        {"until close", UntilClose(text), text},
        {"two equal lengths", WithHeaders(WithExtraBytesAfterTheLength(), {{"Content-Length", "10"}}),
         "0123456789"},
        {"chunked, whatever the length says", WithHeaders(Chunked(text, 7), {{"Content-Length", "5"}}), text},
        {"chunk sizes with leading zeros",
         RawChunked("0000000000000000010\r\n" + text.substr(0, 16) + "\r\n00014\r\n" + text.substr(16) +
                    "\r\n0000\r\n\r\n"),
         text},
        {"another transfer coding: until close", WithHeaders(UntilClose(text), {{"Transfer-Encoding", "gzip"}}),
         text},
    };
    for (const BodyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.SetReply("/f", c.reply);
        CHttpCustomClientSession session;
        Poco::Net::HTTPResponse response;
        std::istream& body = Request(session, server, response);
        auto* source = dynamic_cast<IByteSource*>(body.rdbuf());
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(ReadScattered(*source), c.expected);
    }
}

// The head has its own deadline; the body's receives get the session's whole
// time-out again.
TEST(CHttpCustomClientSessionTest, AfterADrippedHeadReceivesWaitTheWholeTimeOut)
{
    ScriptedHttpServer server;
    HttpReply reply = HttpReply::File("abc", false);
    reply.headerDrip = std::chrono::milliseconds(10);
    server.SetReply("/f", reply);
    CHttpCustomClientSession session;
    session.setTimeout(Poco::Timespan(3, 0));
    Poco::Net::HTTPResponse response;
    Request(session, server, response);
    EXPECT_EQ(session.socket().getReceiveTimeout().totalMilliseconds(), 3000);
}
