#include "downloader/serverfile/CConnectionPool.h"

#include "downloader/config/CProxyServer.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using downloader::CConnectionPool;
using namespace std::chrono_literals;

namespace
{

// A loopback connection: client side and server side.
struct Connection
{
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket server;
};

Connection Connect(Poco::Net::ServerSocket& listener)
{
    Connection connection;
    connection.client.connect(listener.address());
    connection.server = listener.acceptConnection();
    return connection;
}

// Waits (bounded) until what the server did is visible on the client.
void Settle()
{
    std::this_thread::sleep_for(50ms);
}

const std::string kOrigin = "http\n127.0.0.1\n80\n";

} // namespace

TEST(CConnectionPoolTest, AReturnedConnectionServesTheNextLeaseOfItsOrigin)
{
    CConnectionPool pool;
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    CConnectionPool::Lease lease = pool.Acquire(kOrigin, 4, nullptr);
    ASSERT_TRUE(lease.Valid());
    EXPECT_FALSE(lease.TakeConnection().impl()->initialized()) << "nothing was kept yet";
    EXPECT_EQ(pool.OpenCount(kOrigin), 1);

    Connection connection = Connect(listener);
    const int fd = connection.client.impl()->sockfd();
    lease.Return(connection.client, 0);
    EXPECT_FALSE(lease.Valid());
    EXPECT_EQ(pool.IdleCount(kOrigin), 1);
    EXPECT_EQ(pool.OpenCount(kOrigin), 1);

    CConnectionPool::Lease next = pool.Acquire(kOrigin, 4, nullptr);
    Poco::Net::StreamSocket kept = next.TakeConnection();
    ASSERT_TRUE(kept.impl()->initialized());
    EXPECT_EQ(kept.impl()->sockfd(), fd);
    EXPECT_EQ(pool.IdleCount(kOrigin), 0);
    next.Release();
    EXPECT_EQ(pool.OpenCount(kOrigin), 0);
}

TEST(CConnectionPoolTest, AConnectionThatCannotCarryAnotherRequestIsNeverReused)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    struct Case
    {
        const char* name;
        void (*act)(Connection&);
        std::size_t buffered;
    } cases[] = {
        {"closed by the server", [](Connection& c) { c.server.close(); }, 0},
        {"half read: the rest of an answer is still on the way", [](Connection& c) { c.server.sendBytes("rest", 4); },
         0},
        {"half read: its session holds unread bytes", [](Connection&) {}, 3},
        {"closed on our side", [](Connection& c) { c.client.close(); }, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CConnectionPool pool;
        CConnectionPool::Lease lease = pool.Acquire(kOrigin, 4, nullptr);
        Connection connection = Connect(listener);
        c.act(connection);
        Settle();
        lease.Return(connection.client, c.buffered);
        EXPECT_EQ(pool.IdleCount(kOrigin), 0);
        EXPECT_EQ(pool.OpenCount(kOrigin), 0) << "its slot is free";
    }
}

TEST(CConnectionPoolTest, AKeptConnectionTheServerClosedWhileIdleIsNotHandedOut)
{
    CConnectionPool pool;
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Connection connection = Connect(listener);
    pool.Acquire(kOrigin, 4, nullptr).Return(connection.client, 0);
    ASSERT_EQ(pool.IdleCount(kOrigin), 1);
    connection.server.close();
    Settle();

    CConnectionPool::Lease lease = pool.Acquire(kOrigin, 4, nullptr);
    ASSERT_TRUE(lease.Valid()) << "the slot stays, for a new connection";
    EXPECT_FALSE(lease.TakeConnection().impl()->initialized());
    EXPECT_EQ(pool.IdleCount(kOrigin), 0);
    EXPECT_EQ(pool.OpenCount(kOrigin), 1);
}

TEST(CConnectionPoolTest, OriginsAreKeptApart)
{
    using downloader::CProxyServer;
    const Poco::URI http("http://example.org/a");
    CProxyServer none;
    const CProxyServer proxy("proxy.example", 3128);
    const CProxyServer proxyAsAnother("proxy.example", 3128, "carol", "secret");
    const std::string base = CConnectionPool::OriginKey(http, none, "", "");
    EXPECT_EQ(base, CConnectionPool::OriginKey(Poco::URI("http://EXAMPLE.org:80/other"), none, "", ""))
        << "the same origin";
    EXPECT_EQ(base, CConnectionPool::OriginKey(http, none, "", "/ca.pem")) << "no TLS, no authorities";
    struct Case
    {
        const char* name;
        std::string key;
    } different[] = {
        {"scheme", CConnectionPool::OriginKey(Poco::URI("https://example.org:80/a"), none, "", "")},
        {"host", CConnectionPool::OriginKey(Poco::URI("http://example.net/a"), none, "", "")},
        {"port", CConnectionPool::OriginKey(Poco::URI("http://example.org:8080/a"), none, "", "")},
        {"through a proxy", CConnectionPool::OriginKey(http, proxy, "", "")},
        {"the proxy's credentials", CConnectionPool::OriginKey(http, proxyAsAnother, "", "")},
        {"the request's credentials", CConnectionPool::OriginKey(http, none, "Basic YWxpY2U6cHc=", "")},
    };
    for (const Case& c : different)
    {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.key, base);
    }
    EXPECT_NE(CConnectionPool::OriginKey(http, proxy, "", ""), CConnectionPool::OriginKey(http, proxyAsAnother, "", ""));
    EXPECT_NE(CConnectionPool::OriginKey(Poco::URI("https://example.org/"), none, "", ""),
              CConnectionPool::OriginKey(Poco::URI("https://example.org/"), none, "", "/ca.pem"))
        << "other trusted authorities";
    EXPECT_NE(CConnectionPool::OriginKey(http, none, "Basic YWxpY2U6cHc=", ""),
              CConnectionPool::OriginKey(http, none, "Basic Ym9iOnB3", ""));

    // A connection made with one user's credentials never serves another's.
    CConnectionPool pool;
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string alice = CConnectionPool::OriginKey(http, none, "Basic YWxpY2U6cHc=", "");
    const std::string bob = CConnectionPool::OriginKey(http, none, "Basic Ym9iOnB3", "");
    Connection connection = Connect(listener);
    pool.Acquire(alice, 4, nullptr).Return(connection.client, 0);
    ASSERT_EQ(pool.IdleCount(alice), 1);
    CConnectionPool::Lease lease = pool.Acquire(bob, 4, nullptr);
    EXPECT_FALSE(lease.TakeConnection().impl()->initialized());
    EXPECT_EQ(pool.IdleCount(alice), 1);
}

TEST(CConnectionPoolTest, AnOriginAtItsCapMakesTheNextLeaseWait)
{
    CConnectionPool pool;
    CConnectionPool::Lease first = pool.Acquire(kOrigin, 2, nullptr);
    CConnectionPool::Lease second = pool.Acquire(kOrigin, 2, nullptr);
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(second.Valid());
    EXPECT_TRUE(pool.Acquire("another origin", 2, nullptr).Valid()) << "the cap is per origin";

    int asked = 0;
    CConnectionPool::Lease refused = pool.Acquire(kOrigin, 2, [&asked] { return ++asked >= 3; });
    EXPECT_FALSE(refused.Valid()) << "stopped while waiting";
    EXPECT_EQ(asked, 3) << "it waited until it was told to stop";
    EXPECT_EQ(pool.OpenCount(kOrigin), 2);

    // A waiting lease is served once a slot frees up.
    std::atomic<bool> served{false};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::thread waiter([&] {
        CConnectionPool::Lease third =
            pool.Acquire(kOrigin, 2, [deadline] { return std::chrono::steady_clock::now() > deadline; });
        served = third.Valid();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(served.load()) << "still waiting while both are leased";
    first.Release();
    waiter.join();
    EXPECT_TRUE(served.load());
    EXPECT_EQ(pool.OpenCount(kOrigin), 1) << "the third's lease ended with its thread";
}

TEST(CConnectionPoolTest, PreparedConnectionsAreStartedOnlyForAFirstContactAndWithinTheCap)
{
    CConnectionPool pool;
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    int connects = 0;
    const auto connect = [&]
    {
        ++connects;
        Poco::Net::StreamSocket socket;
        socket.connectNB(listener.address());
        socket.setBlocking(true);
        return socket;
    };
    CConnectionPool::Lease probe = pool.Acquire(kOrigin, 4, nullptr);
    ASSERT_TRUE(probe.Valid());

    EXPECT_EQ(pool.Prepare(kOrigin, 4, 9, connect), 3) << "the cap counts the caller's own";
    EXPECT_EQ(connects, 3);
    EXPECT_EQ(pool.IdleCount(kOrigin), 3);
    EXPECT_EQ(pool.OpenCount(kOrigin), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(listener.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ))
            << "connection " << i;

    // Connections of the origin are open: a later download uses those.
    CConnectionPool::Lease worker = pool.Acquire(kOrigin, 4, nullptr);
    EXPECT_TRUE(worker.TakeConnection().impl()->initialized())
        << "a prepared connection serves the next lease";
    worker.Release();
    probe.Release();
    EXPECT_EQ(pool.Prepare("another origin", 4, 2, [] { return Poco::Net::StreamSocket(); }), 0)
        << "none could be started";
    EXPECT_EQ(pool.OpenCount("another origin"), 0) << "their slots are free again";
    EXPECT_EQ(pool.Prepare(kOrigin, 4, 9, connect), 0);
    EXPECT_EQ(connects, 3);
}
