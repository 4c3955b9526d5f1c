#include "downloader/serverfile/HttpSession.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

// On real loopback connections: only one that is open and has nothing to
// read, not even its end, may carry another request.
TEST(ReusableConnectionTest, OnlyAnOpenConnectionWithNothingToReadIsReusable)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    struct Case
    {
        const char* name;
        std::function<void(Poco::Net::StreamSocket& client, Poco::Net::StreamSocket& server)> act;
        std::size_t buffered; // bytes the client's session holds
        bool reusable;
    } cases[] = {
        {"idle", [](auto&, auto&) {}, 0, true},
        {"idle after an exchange",
         [](auto& client, auto& server) {
             char byte = 0;
             server.sendBytes("X", 1);
             client.receiveBytes(&byte, 1);
         },
         0, true},
        {"closed by the server", [](auto&, auto& server) { server.close(); }, 0, false},
        {"reset by the server",
         [](auto&, auto& server) {
             server.setLinger(true, 0);
             server.close();
         },
         0, false},
        {"a stray byte", [](auto&, auto& server) { server.sendBytes("X", 1); }, 0, false},
        {"a byte left in the session's buffer", [](auto&, auto&) {}, 1, false},
        {"closed on our side", [](auto& client, auto&) { client.close(); }, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Poco::Net::StreamSocket client;
        client.connect(listener.address());
        Poco::Net::StreamSocket server = listener.acceptConnection();
        c.act(client, server);
        // Loopback delivers at once; the wait only covers a busy machine.
        bool reusable = downloader::IsReusableConnection(client, c.buffered);
        for (int i = 0; i < 200 && reusable != c.reusable; ++i)
        {
            std::this_thread::sleep_for(10ms);
            reusable = downloader::IsReusableConnection(client, c.buffered);
        }
        if (c.reusable)
        {
            std::this_thread::sleep_for(50ms); // and stays so
            reusable = downloader::IsReusableConnection(client, c.buffered);
        }
        EXPECT_EQ(reusable, c.reusable);
    }
}
