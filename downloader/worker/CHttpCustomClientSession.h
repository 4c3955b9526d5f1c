#pragma once

#include "downloader/serverfile/CConnectionPool.h"
#include "downloader/serverfile/THttpClientSession.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/Net.h>
#include <Poco/Net/SocketDefs.h>

#include <istream>
#include <memory>
#include <mutex>
#include <string>

namespace downloader
{

// An HTTP client session for one download request, over TLS when given a
// context. Heads are read as THttpClientSession reads them. The response body
// ends where the message says (ReadBodyLength: Content-Length, the last chunk,
// else the connection's end); a connection that ends earlier makes the read
// throw Poco::Net::MessageException, malformed chunking
// MalformedResponseException. Its stream buffer is an IByteSource, so reads
// hand out what has arrived without waiting for more and without a copy.
//
// Threads: one worker thread uses the session; Interrupt may be called from
// any other thread while it does.
class CHttpCustomClientSession : public THttpClientSession<Poco::Net::HTTPClientSession>
{
public:
    // Plain http.
    CHttpCustomClientSession();
    // https: the peer's certificate and host name are checked with context.
    explicit CHttpCustomClientSession(Poco::Net::Context::Ptr context);
    ~CHttpCustomClientSession() override;

    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override;
    // As the base session, with the body stream described above (empty for
    // HEAD, 1xx, 204 and 304).
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override;
    // Up to count bytes of the last response's body; 0 at its end. Throws as
    // its stream does.
    std::streamsize ReadResponseBody(char* buffer, std::streamsize count);
    // Whether the last response's body was read to its counted end, so that
    // the connection can carry the next request.
    bool ResponseConsumed() const;
    // Whether the server said where the last response's body ends (by its
    // length or its last chunk) and the reads got there.
    bool ResponseEnded() const;
    bool secure() const override { return !m_context.isNull(); }

    // Whether the last request went over a connection an earlier request had
    // used (kept alive), not one opened for it.
    bool ReusedConnection() const { return m_reusedConnection; }
    // Whether the connection may carry another request now
    // (IsReusableConnection); its own read buffer counts too.
    bool IsReusable();
    // The first byte of the answer to the last request, left unread: waits
    // for it up to the receive time-out. EOF when the connection ended first.
    // Throws as a read does (time-out, reset).
    int PeekAnswer();

    // Takes lease's slot of the connection pool, and its kept connection
    // when it has one (fresh: close that one instead, a new connection is
    // wanted). The session's connection is then the lease's: ReturnConnection
    // gives it back, the session's end frees the slot.
    void Adopt(CConnectionPool::Lease lease, bool fresh = false);
    // Goes on with an answer another session read the head of: lease's
    // slot, its connection and the body bytes that session had received.
    // ContinueResponse then stands for sendRequest and receiveResponse.
    void Continue(CConnectionPool::Lease lease, const Poco::Net::StreamSocket& connection,
                  std::string received);
    // The body of response, the answer Continue took over, as
    // receiveResponse gives it.
    std::istream& ContinueResponse(const Poco::Net::HTTPResponse& response);

    // After an answer read to its end: the connection goes back to the pool
    // when it may carry another request (IsReusableConnection), else is
    // closed; the session has none afterwards.
    void ReturnConnection();

    // Shuts the connection down so that a blocked read or write returns; a
    // connection made afterwards is shut down at once. Any thread.
    void Interrupt();

    // Reads up to count body bytes: what is buffered, else one receive.
    // 0 at the end of the connection.
    int ReadBody(char* buffer, std::streamsize count);
    // As ReadBody into parts in turn: one receive over all of them when
    // nothing is buffered and the connection is plain (TLS hands out one
    // record at a time anyway).
    int ReadBodyScattered(Poco::Net::SocketBufVec& parts);

protected:
    // Connects with the session's time-out (through the proxy's tunnel for
    // https), sets the receive time-out and TCP no-delay.
    void connect(const Poco::Net::SocketAddress& address) override;
    std::string proxyRequestPrefix() const override;
    void proxyAuthenticate(Poco::Net::HTTPRequest& request) override;

private:
    void WatchConnection();
    void ForgetConnection();
    std::istream& OpenBody(const Poco::Net::HTTPResponse& response);
    // Bytes not yet handed out, buffered or taken over by Continue.
    std::size_t Unread() const;

    Poco::Net::Context::Ptr m_context;
    CConnectionPool::Lease m_lease; // none for a session outside the pool
    std::unique_ptr<std::istream> m_body;
    bool m_reusedConnection = false;
    // Body bytes Continue took over, read before the connection's own;
    // m_receivedAt is the next one to hand out.
    std::string m_received;
    std::size_t m_receivedAt = 0;

    std::mutex m_interruptLock;
    // A duplicate of the connection's descriptor: shutting it down ends the
    // connection, and it cannot be reused for another file while we hold it.
    int m_interruptFd = -1;    // guarded by m_interruptLock
    bool m_interrupted = false; // guarded by m_interruptLock
};

} // namespace downloader
