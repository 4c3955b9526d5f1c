#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport
{

// The listening side of the scripted servers: a socket on 127.0.0.1, any free
// port, and one thread per accepted connection that runs the server's serve
// function on it. An exception out of serve drops the connection (the peer
// went away or spoke nonsense); the socket is shut down when serve returns.
//
// Shutdown (Stop or the destructor): flag; shut every connection down so
// that blocked reads return; join the acceptor and every connection thread.
// A server whose serve function also waits on something of its own (a
// condition variable, a pause) wakes it before calling Stop.
class LoopbackAcceptor
{
public:
    using Serve = std::function<void(Poco::Net::StreamSocket&)>;

    // Listening on return; serve runs on the connections' threads.
    explicit LoopbackAcceptor(Serve serve);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    uint16_t Port() const { return m_port; }
    // Idempotent; any thread but a connection's own.
    void Stop();

private:
    struct Connection
    {
        Poco::Net::StreamSocket socket;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void AcceptLoop();

    const Serve m_serve;
    Poco::Net::ServerSocket m_listener;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};

    // Guarded by m_lock: the m_connections list and the m_stopping flag's
    // setting (each connection's socket is closed only by its own thread).
    std::mutex m_lock;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::thread m_acceptor; // last: started once everything above is ready
};

} // namespace testsupport
