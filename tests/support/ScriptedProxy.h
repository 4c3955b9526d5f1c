#pragma once

#include "tests/support/LoopbackAcceptor.h"
#include "tests/support/ScriptedHttpServer.h"

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport
{

// An HTTP proxy on 127.0.0.1, any free port, that records the head of every
// request reaching it. An absolute-form request ("GET http://host:port/path")
// goes on to its server in origin form, without the Proxy-* headers and with
// "Connection: close"; the answer comes back as it is and both connections
// close. A CONNECT opens a tunnel to the named host and port and relays bytes
// both ways until either side closes. With RequireCredentials, a request
// without the matching Proxy-Authorization gets 407 and the connection closes.
//
// Every public operation may be called from any thread while the proxy runs.
// Shutdown (Stop or the destructor): flag; shut every client connection down
// (the relays see it within 20 ms and close their server side); join.
class ScriptedProxy
{
public:
    ScriptedProxy(); // listening on return
    ~ScriptedProxy();
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    uint16_t Port() const { return m_acceptor.Port(); }
    // "http://" + userInfo ("user:password@", or empty) + "127.0.0.1:<port>".
    std::string Url(const std::string& userInfo = "") const;
    void RequireCredentials(const std::string& user, const std::string& password);

    // Request heads in order of arrival; target as sent (absolute form, or
    // "host:port" of a CONNECT), path empty.
    std::vector<ReceivedRequest> Requests() const;

    void Stop();

private:
    void Serve(Poco::Net::StreamSocket& client);
    // Copies bytes both ways until one side closes or the proxy stops.
    void Relay(Poco::Net::StreamSocket& client, Poco::Net::StreamSocket& server);

    std::atomic<bool> m_stopping{false};

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    std::string m_expectedAuthorization; // empty: none required
    std::vector<ReceivedRequest> m_requests;

    LoopbackAcceptor m_acceptor; // last: its threads use everything above
};

} // namespace testsupport
