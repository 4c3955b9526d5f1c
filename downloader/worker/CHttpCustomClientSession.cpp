#include "downloader/worker/CHttpCustomClientSession.h"

#include "downloader/serverfile/HttpFraming.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/serverfile/IByteSource.h"
#include "downloader/serverfile/TByteSourceStreamBuf.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>

#include <sys/socket.h>
#include <unistd.h>

namespace downloader
{

namespace
{

// The body of one response, read straight from the session. It ends where the
// message says it ends: after Content-Length bytes, after the last chunk, or,
// with neither, when the server closes the connection. A connection that ends
// before that, or malformed chunking, throws: a short body must never pass for
// a whole one.
class CBodyStreamBuf : public TByteSourceStreamBuf<CBodyStreamBuf, 4096>
{
public:
    enum class Framing
    {
        Length,
        Chunked,
        UntilClose,
    };

    CBodyStreamBuf(CHttpCustomClientSession& session, Framing framing, int64_t length)
        : m_session(session), m_framing(framing), m_left(framing == Framing::Length ? length : 0)
    {
    }

    // Every byte of a counted body was handed out: the connection is at the
    // next response.
    bool Consumed() const { return m_framing == Framing::Length && m_left == 0 && gptr() == egptr(); }
    // The end the message declared (its length, its last chunk) was reached
    // and every byte before it handed out.
    bool Ended() const { return m_framing != Framing::UntilClose && m_ended && gptr() == egptr(); }

private:
    friend TByteSourceStreamBuf<CBodyStreamBuf, 4096>;

    std::streamsize ReadDirect(char* buffer, std::streamsize count)
    {
        if (m_framing == Framing::UntilClose)
            return std::max(0, m_session.ReadBody(buffer, count));
        if (!HasMore())
            return 0;
        return Counted(m_session.ReadBody(buffer, std::min<int64_t>(count, m_left)));
    }

    std::streamsize ReadDirectScattered(Poco::Net::SocketBufVec& parts)
    {
        if (m_framing == Framing::UntilClose)
            return std::max(0, m_session.ReadBodyScattered(parts));
        if (!HasMore())
            return 0;
        IByteSource::LimitParts(parts, m_left);
        return Counted(m_session.ReadBodyScattered(parts));
    }

    // Whether the counted body has bytes left, the next chunk opened when the
    // current one is used up.
    bool HasMore()
    {
        if (m_framing == Framing::Chunked && m_left == 0 && !m_ended && !NextChunk())
            return false;
        if (m_left == 0)
            m_ended = true;
        return m_left > 0;
    }

    // n bytes of the current chunk (or body) were read.
    std::streamsize Counted(int n)
    {
        if (n <= 0)
            throw Poco::Net::MessageException("Connection closed " + std::to_string(m_left) +
                                              " bytes before the end of the response body");
        m_left -= n;
        if (m_left == 0 && m_framing == Framing::Chunked)
            ExpectLineEnd();
        return n;
    }

    int ReadByte()
    {
        char c = 0;
        if (m_session.ReadBody(&c, 1) <= 0)
            throw Poco::Net::MessageException("Connection closed before the last chunk of the response body");
        return static_cast<unsigned char>(c);
    }

    void ExpectLineEnd()
    {
        int c = ReadByte();
        if (c == '\r')
            c = ReadByte();
        if (c != '\n')
            throw MalformedResponseException("Malformed chunk: no line end after its data");
    }

    // Reads a chunk-size line; false after the last (zero-size) chunk.
    bool NextChunk()
    {
        constexpr int kMaxLine = 4096;
        int64_t size = 0;
        int digits = 0;
        bool inExtension = false;
        for (int read = 0;; ++read)
        {
            if (read > kMaxLine)
                throw MalformedResponseException("Malformed chunk: size line too long");
            const int c = ReadByte();
            if (c == '\n')
                break;
            if (c == '\r' || inExtension)
                continue;
            if (c == ';')
            {
                inExtension = true;
                continue;
            }
            if ((c == ' ' || c == '\t') && digits > 0)
            {
                inExtension = true; // whitespace before an extension
                continue;
            }
            const int value = std::isxdigit(c) ? (std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10) : -1;
            if (value < 0)
                throw MalformedResponseException("Malformed chunk size");
            // Leading zeros are allowed in any number; only the value is bounded.
            if (size > (std::numeric_limits<int64_t>::max() >> 4))
                throw MalformedResponseException("Chunk size too large");
            size = size * 16 + value;
            ++digits;
        }
        if (digits == 0)
            throw MalformedResponseException("Malformed chunk size");
        if (size == 0)
        {
            // Trailers are not used; the connection closes after this response.
            m_ended = true;
            return false;
        }
        m_left = size;
        return true;
    }

    CHttpCustomClientSession& m_session;
    const Framing m_framing;
    int64_t m_left;      // bytes left of the body (Length) or of the current chunk
    bool m_ended = false; // the body's end was seen
};

class CBodyStream : public std::istream
{
public:
    CBodyStream(CHttpCustomClientSession& session, CBodyStreamBuf::Framing framing, int64_t length)
        : std::istream(nullptr), m_buffer(session, framing, length)
    {
        rdbuf(&m_buffer);
    }

private:
    CBodyStreamBuf m_buffer;
};

} // namespace

CHttpCustomClientSession::CHttpCustomClientSession() = default;

CHttpCustomClientSession::CHttpCustomClientSession(Poco::Net::Context::Ptr context)
    : THttpClientSession(Poco::Net::SecureStreamSocket(context)), m_context(std::move(context))
{
}

CHttpCustomClientSession::~CHttpCustomClientSession()
{
    m_body.reset();
    ForgetConnection();
    // Closed before its slot is free, so the cap is never passed.
    try
    {
        close();
    }
    catch (const Poco::Exception&)
    {
    }
    m_lease.Release();
}

void CHttpCustomClientSession::Adopt(CConnectionPool::Lease lease, bool fresh)
{
    Poco::Net::StreamSocket kept = lease.TakeConnection();
    m_lease = std::move(lease);
    if (!kept.impl()->initialized())
        return;
    if (fresh)
    {
        kept.close();
        return;
    }
    attachSocket(kept);
    WatchConnection();
}

void CHttpCustomClientSession::Continue(CConnectionPool::Lease lease,
                                        const Poco::Net::StreamSocket& connection, std::string received)
{
    m_body.reset();
    m_lease = std::move(lease);
    attachSocket(connection);
    socket().setReceiveTimeout(getTimeout());
    socket().setSendTimeout(getTimeout());
    WatchConnection();
    m_reusedConnection = false;
    m_received = std::move(received);
    m_receivedAt = 0;
}

std::istream& CHttpCustomClientSession::ContinueResponse(const Poco::Net::HTTPResponse& response)
{
    m_body.reset();
    return OpenBody(response);
}

int CHttpCustomClientSession::ReadBody(char* buffer, std::streamsize count)
{
    if (m_receivedAt == m_received.size())
        return read(buffer, count);
    const std::size_t n = std::min(m_received.size() - m_receivedAt,
                                   static_cast<std::size_t>(std::max<std::streamsize>(0, count)));
    std::copy_n(m_received.data() + m_receivedAt, n, buffer);
    m_receivedAt += n;
    if (m_receivedAt == m_received.size())
    {
        m_received.clear();
        m_receivedAt = 0;
    }
    return static_cast<int>(n);
}

std::size_t CHttpCustomClientSession::Unread() const
{
    return m_received.size() - m_receivedAt + static_cast<std::size_t>(std::max(0, buffered()));
}

void CHttpCustomClientSession::ReturnConnection()
{
    m_body.reset();
    if (!m_lease.Valid() || !connected())
        return;
    const std::size_t buffered = Unread();
    ForgetConnection();
    Poco::Net::StreamSocket connection = detachSocket();
    m_lease.Return(connection, buffered);
}

std::ostream& CHttpCustomClientSession::sendRequest(Poco::Net::HTTPRequest& request)
{
    m_body.reset();
    // connect() clears it when the base session opens a connection after all.
    m_reusedConnection = connected();
    m_received.clear();
    m_receivedAt = 0;
    return THttpClientSession::sendRequest(request);
}

bool CHttpCustomClientSession::IsReusable()
{
    return connected() && IsReusableConnection(socket(), Unread());
}

int CHttpCustomClientSession::PeekAnswer()
{
    return peek();
}

std::istream& CHttpCustomClientSession::receiveResponse(Poco::Net::HTTPResponse& response)
{
    m_body.reset();
    ReceiveHead(response);
    return OpenBody(response);
}

std::istream& CHttpCustomClientSession::OpenBody(const Poco::Net::HTTPResponse& response)
{
    if (!HasBody(response))
    {
        m_body = std::make_unique<std::istringstream>();
        return *m_body;
    }
    const BodyLength body = ResponseBody(response);
    switch (body.kind)
    {
    case BodyLength::Kind::Counted:
        m_body = std::make_unique<CBodyStream>(*this, CBodyStreamBuf::Framing::Length, body.length);
        break;
    case BodyLength::Kind::Chunked:
        m_body = std::make_unique<CBodyStream>(*this, CBodyStreamBuf::Framing::Chunked, 0);
        break;
    default:
        m_body = std::make_unique<CBodyStream>(*this, CBodyStreamBuf::Framing::UntilClose, 0);
        break;
    }
    return *m_body;
}

bool CHttpCustomClientSession::ResponseConsumed() const
{
    const auto* body = m_body ? dynamic_cast<const CBodyStreamBuf*>(m_body->rdbuf()) : nullptr;
    return body != nullptr && body->Consumed() && connected();
}

bool CHttpCustomClientSession::ResponseEnded() const
{
    const auto* body = m_body ? dynamic_cast<const CBodyStreamBuf*>(m_body->rdbuf()) : nullptr;
    return body != nullptr && body->Ended();
}

std::streamsize CHttpCustomClientSession::ReadResponseBody(char* buffer, std::streamsize count)
{
    if (!m_body)
        return 0;
    if (auto* source = dynamic_cast<IByteSource*>(m_body->rdbuf()))
        return source->ReadSome(buffer, count);
    return 0; // a body that cannot have data
}

int CHttpCustomClientSession::ReadBodyScattered(Poco::Net::SocketBufVec& parts)
{
    if (parts.empty())
        return 0;
    if (buffered() > 0 || m_receivedAt < m_received.size() || secure() || parts.size() == 1)
        return ReadBody(static_cast<char*>(parts[0].iov_base),
                        static_cast<std::streamsize>(parts[0].iov_len));
    try
    {
        return socket().receiveBytes(parts);
    }
    catch (const Poco::Exception& e)
    {
        setException(e);
        throw;
    }
}

void CHttpCustomClientSession::connect(const Poco::Net::SocketAddress& address)
{
    m_reusedConnection = false;
    if (secure() && !getProxyHost().empty() && !bypassProxy())
    {
        // https through a proxy: TLS inside the proxy's CONNECT tunnel.
        Poco::Net::StreamSocket tunnel = proxyConnect();
        attachSocket(Poco::Net::SecureStreamSocket::attach(tunnel, getHost(), m_context));
    }
    else
    {
        if (secure())
        {
            // The name the certificate must carry (and the TLS server name).
            Poco::Net::SecureStreamSocket secureSocket(socket());
            secureSocket.setPeerHostName(getHost());
        }
        HTTPSession::connect(address);
    }
    socket().setReceiveTimeout(getTimeout());
    socket().setSendTimeout(getTimeout());
    socket().setNoDelay(true);
    WatchConnection();
}

std::string CHttpCustomClientSession::proxyRequestPrefix() const
{
    // Inside a tunnel the request goes to the origin server as it is.
    return secure() ? std::string() : HTTPClientSession::proxyRequestPrefix();
}

void CHttpCustomClientSession::proxyAuthenticate(Poco::Net::HTTPRequest& request)
{
    // Inside a tunnel the proxy's credentials went with the CONNECT only.
    if (!secure())
        HTTPClientSession::proxyAuthenticate(request);
}

void CHttpCustomClientSession::Interrupt()
{
    std::lock_guard<std::mutex> guard(m_interruptLock);
    m_interrupted = true;
    if (m_interruptFd >= 0)
        ::shutdown(m_interruptFd, SHUT_RDWR);
}

void CHttpCustomClientSession::WatchConnection()
{
    const int fd = ::dup(socket().impl()->sockfd());
    std::lock_guard<std::mutex> guard(m_interruptLock);
    if (m_interruptFd >= 0)
        ::close(m_interruptFd);
    m_interruptFd = fd;
    if (m_interrupted && m_interruptFd >= 0)
        ::shutdown(m_interruptFd, SHUT_RDWR);
}

void CHttpCustomClientSession::ForgetConnection()
{
    std::lock_guard<std::mutex> guard(m_interruptLock);
    if (m_interruptFd >= 0)
        ::close(m_interruptFd);
    m_interruptFd = -1;
}

} // namespace downloader
