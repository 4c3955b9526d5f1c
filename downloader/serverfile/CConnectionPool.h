#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Poco
{
class URI;
}

namespace downloader
{

class CProxyServer;

// Kept-alive HTTP connections, shared by every download of the process, one
// list per origin (OriginKey): a connection serves only requests to the
// origin it was made for, with the same proxy, credentials and trusted
// authorities. It also caps the connections one origin has open at once,
// those in use and the idle ones together.
//
// A connection is used under a Lease: Acquire hands one out (with an idle
// connection, or a slot for a new one), waiting while the origin is at its
// cap. Only Return puts the connection back, and only when
// IsReusableConnection says it may carry another request; any other end of
// the lease closes the slot.
//
// Threads: any. m_lock guards everything; nothing is called under it but
// the clock and the condition variable (sockets are checked and closed
// outside it). A leaf in the lock order.
class CConnectionPool
{
public:
    // Idle connections older than this are closed, not handed out: servers
    // close idle connections too (nginx after 75 s, many after 5 s), and
    // one that goes while it is handed out costs a request.
    static constexpr std::chrono::seconds kIdleLifetime{4};
    // How often a waiting Acquire asks whether it is to stop.
    static constexpr std::chrono::milliseconds kStopPoll{20};

    class Lease
    {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { Release(); }

        // Whether it holds a slot of its origin.
        bool Valid() const { return m_pool != nullptr; }
        // The kept connection handed out with the lease, once; an empty
        // socket when a new connection is to be made.
        Poco::Net::StreamSocket TakeConnection();
        // Puts socket back for the origin's next request when it may carry
        // one (buffered: bytes of it its session holds unread), else closes
        // it. Ends the lease. socket is left empty: the caller's reference
        // goes under the pool's lock, before another thread can take the
        // connection (the library counts references where the thread
        // sanitizer does not see it).
        void Return(Poco::Net::StreamSocket& socket, std::size_t buffered);
        // Frees the slot (the connection was closed or is going). Idempotent.
        void Release();

    private:
        friend class CConnectionPool;

        CConnectionPool* m_pool = nullptr;
        std::string m_origin;
        Poco::Net::StreamSocket m_kept;
        bool m_hasKept = false;
    };

    CConnectionPool() = default;
    CConnectionPool(const CConnectionPool&) = delete;
    CConnectionPool& operator=(const CConnectionPool&) = delete;
    ~CConnectionPool();

    // The process's pool (never destroyed: connections may outlive main's
    // return and the TLS library's shutdown).
    static CConnectionPool& Instance();

    // What tells two origins apart: scheme, host (case-insensitive), port,
    // the proxy with its credentials, the request's own credentials (its
    // Authorization value) and the TLS settings (caFile).
    static std::string OriginKey(const Poco::URI& uri, const CProxyServer& proxy, const std::string& authorization,
                                 const std::string& caFile);

    // A lease on origin: the newest idle connection that is still usable,
    // else a slot for a new one when the origin has fewer than cap
    // connections, else waits for one of those. An invalid lease when
    // stopped() (asked every kStopPoll while waiting) says so.
    Lease Acquire(const std::string& origin, int32_t cap, const std::function<bool()>& stopped);

    // Opens up to count new connections to origin for the requests to come,
    // when the caller's own lease is all the origin has open: a first
    // download to a server need not wait for each connection when it knows
    // how far to split. Never more than cap open in all. connect() starts a
    // connection without waiting for it (an empty socket when it cannot);
    // those started are kept idle, so their handshakes overlap the caller's
    // request. Waits for nothing; returns how many were started.
    int32_t Prepare(const std::string& origin, int32_t cap, int32_t count,
                    const std::function<Poco::Net::StreamSocket()>& connect);
    // Connections of origin: idle ones, and all that are open (idle or
    // leased).
    int32_t IdleCount(const std::string& origin) const;
    int32_t OpenCount(const std::string& origin) const;

private:
    struct Idle
    {
        Poco::Net::StreamSocket socket;
        std::chrono::steady_clock::time_point since;
    };
    struct Origin
    {
        int32_t leased = 0;
        std::deque<Idle> idle; // oldest first
    };

    void Put(const std::string& origin, Poco::Net::StreamSocket& socket);
    void Free(const std::string& origin);

    mutable std::mutex m_lock;
    std::condition_variable m_freed;
    std::map<std::string, Origin> m_origins;
};

} // namespace downloader
