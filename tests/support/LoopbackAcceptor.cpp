#include "tests/support/LoopbackAcceptor.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

#include <exception>

namespace testsupport
{

namespace
{

void ShutDown(Poco::Net::StreamSocket& socket)
{
    try
    {
        socket.shutdown();
    }
    catch (const Poco::Exception&)
    {
    }
}

} // namespace

LoopbackAcceptor::LoopbackAcceptor(Serve serve)
    : m_serve(std::move(serve)), m_listener(Poco::Net::SocketAddress("127.0.0.1", 0)),
      m_port(m_listener.address().port()), m_acceptor([this] { AcceptLoop(); })
{
}

LoopbackAcceptor::~LoopbackAcceptor()
{
    Stop();
}

void LoopbackAcceptor::Stop()
{
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping.exchange(true))
            return;
        // The acceptor adds no connection once it sees the flag under the lock.
        connections.swap(m_connections);
    }
    for (auto& connection : connections)
        ShutDown(connection->socket);
    if (m_acceptor.joinable())
        m_acceptor.join();
    for (auto& connection : connections)
        if (connection->thread.joinable())
            connection->thread.join();
    m_listener.close();
}

void LoopbackAcceptor::AcceptLoop()
{
    while (!m_stopping)
    {
        try
        {
            if (!m_listener.poll(Poco::Timespan(20 * 1000), Poco::Net::Socket::SELECT_READ))
                continue;
            auto connection = std::make_unique<Connection>();
            connection->socket = m_listener.acceptConnection();
            connection->socket.setNoDelay(true);
            Connection& ref = *connection;
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                break;
            // Join the connections that have ended, so a long test does not
            // pile up threads.
            for (auto it = m_connections.begin(); it != m_connections.end();)
            {
                if ((*it)->finished)
                {
                    (*it)->thread.join();
                    it = m_connections.erase(it);
                }
                else
                    ++it;
            }
            m_connections.push_back(std::move(connection));
            ref.thread = std::thread([this, &ref] {
                try
                {
                    m_serve(ref.socket);
                }
                catch (const std::exception&)
                {
                    // The peer went away or spoke nonsense: drop the connection.
                }
                ShutDown(ref.socket);
                ref.finished = true;
            });
        }
        catch (const std::exception&)
        {
            // A failed accept is the client's problem; keep listening.
        }
    }
}

} // namespace testsupport
