#include "downloader/serverfile/CFtpClientSession.h"
#include "downloader/serverfile/CFtpReplyReader.h"

#include "tests/support/CaseName.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{

using downloader::CFtpReplyReader;

// A loopback connection whose server end has sent text; closed afterwards
// unless keepOpen.
struct Sent
{
    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket server;

    explicit Sent(const std::string& text, bool keepOpen = false)
    {
        client.connect(listener.address());
        server = listener.acceptConnection();
        server.sendBytes(text.data(), static_cast<int>(text.size()));
        if (!keepOpen)
            server.shutdownSend();
    }
};

struct ReplyCase
{
    const char* sent;
    std::vector<std::pair<int, std::string>> replies; // read in order, then the end
};

class FtpReplies : public ::testing::TestWithParam<ReplyCase>
{
};

TEST_P(FtpReplies, AreReadWholeAndInOrder)
{
    Sent connection(GetParam().sent);
    CFtpReplyReader reader(connection.client);
    for (const auto& [code, text] : GetParam().replies)
    {
        std::string reply;
        EXPECT_EQ(reader.Read(reply, Poco::Timespan(2, 0)), code);
        EXPECT_EQ(reply, text);
    }
    std::string reply;
    EXPECT_THROW(reader.Read(reply, Poco::Timespan(2, 0)), Poco::Net::FTPException);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FtpReplies,
    ::testing::Values(ReplyCase{"220 ready\r\n", {{220, "220 ready"}}},
                      ReplyCase{"200\r\n150 LF only\n", {{200, "200"}, {150, "150 LF only"}}},
                      // Only a line with the same code and a space ends a reply of several.
                      ReplyCase{"213-first\r\n 213 indented\r\n213-again\r\n200 other\r\n213 5\r\n226 done\r\n",
                                {{213, "213-first\n 213 indented\n213-again\n200 other\n213 5"},
                                 {226, "226 done"}}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return testsupport::CaseName(info.index, info.param.sent); });

struct BadCase
{
    std::string sent;
    bool keepOpen;
    const char* what; // the start of the exception's message
};

class BadFtpReplies : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(BadFtpReplies, FailSoonAndBounded)
{
    const BadCase& row = GetParam();
    Sent connection(row.sent, row.keepOpen);
    CFtpReplyReader reader(connection.client);
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    try
    {
        reader.Read(reply, Poco::Timespan(0, 300 * 1000));
        ADD_FAILURE() << "read a reply: " << reply.substr(0, 80);
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_EQ(e.displayText().rfind(row.what, 0), 0u) << e.displayText();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

std::string Repeated(const std::string& line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += line;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFtpReplies,
    ::testing::Values(
        // The stream ends inside a reply of several lines, or inside a line.
        BadCase{"213-first\r\n", false, "FTP Exception: Connection closed"},
        BadCase{"213 5", false, "FTP Exception: Connection closed"},
        BadCase{"", false, "FTP Exception: Connection closed"},
        BadCase{"hello\r\n", false, "FTP Exception: Malformed FTP reply"},
        BadCase{"2134 x\r\n", false, "FTP Exception: Malformed FTP reply"},
        // Too much, in one line or in many, while the server stays connected.
        BadCase{"213-" + std::string(70000, 'x'), true, "FTP Exception: FTP reply too long"},
        BadCase{"213-x\r\n" + Repeated("213-a line that goes on and on\r\n", 2500), true,
                "FTP Exception: FTP reply too long"},
        // Nothing, or half a reply, within the time.
        BadCase{"", true, "Timeout"},
        BadCase{"213-first\r\n213", true, "Timeout"}),
    [](const ::testing::TestParamInfo<BadCase>& info) {
        return testsupport::CaseName(info.index, info.param.sent) + (info.param.keepOpen ? "_KeptOpen" : "_Closed");
    });

struct PortCase
{
    const char* reply;
    int epsvPort;
    int pasvPort;
};

class FtpPassiveReplies : public ::testing::TestWithParam<PortCase>
{
};

TEST_P(FtpPassiveReplies, GiveThePortOrNone)
{
    EXPECT_EQ(downloader::FtpPortFromEpsvReply(GetParam().reply), GetParam().epsvPort);
    EXPECT_EQ(downloader::FtpPortFromPasvReply(GetParam().reply), GetParam().pasvPort);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FtpPassiveReplies,
    ::testing::Values(PortCase{"229 Entering Extended Passive Mode (|||6446|)", 6446, 0},
                      PortCase{"229 Entering Extended Passive Mode (!!!6446!)", 6446, 0},
                      PortCase{"229 Entering Extended Passive Mode (|||99999|)", 0, 0},
                      PortCase{"229 Entering Extended Passive Mode (||6446|)", 0, 0},
                      PortCase{"227 Entering Passive Mode (127,0,0,1,25,46)", 0, 6446},
                      PortCase{"227 Entering Passive Mode 10,0,0,1,25,46", 0, 6446},
                      PortCase{"227 Entering Passive Mode (127,0,0,1,256,46)", 0, 0},
                      PortCase{"227 Entering Passive Mode (127,0,0,1,25)", 0, 0},
                      PortCase{"200 (|||6446|) 127,0,0,1,25,46", 0, 0}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return testsupport::CaseName(info.index, info.param.reply); });

} // namespace
