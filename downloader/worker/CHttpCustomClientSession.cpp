#include "downloader/worker/CHttpCustomClientSession.h"

#include "downloader/worker/IByteSource.h"

#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <sys/socket.h>
#include <unistd.h>

namespace downloader
{

namespace
{

// The body up to the end of the connection. Reads through ReadSome go
// straight from the session into the caller's buffer.
class CUntilCloseStreamBuf : public std::streambuf, public IByteSource
{
public:
    explicit CUntilCloseStreamBuf(CHttpCustomClientSession& session) : m_session(session) {}

    std::streamsize ReadSome(char* buffer, std::streamsize count) override
    {
        if (count <= 0)
            return 0;
        if (gptr() < egptr())
        {
            const std::streamsize n = std::min<std::streamsize>(count, egptr() - gptr());
            std::memcpy(buffer, gptr(), static_cast<size_t>(n));
            gbump(static_cast<int>(n));
            return n;
        }
        return std::max(0, m_session.ReadBody(buffer, count));
    }

protected:
    int_type underflow() override
    {
        const int n = m_session.ReadBody(m_buffer, sizeof m_buffer);
        if (n <= 0)
            return traits_type::eof();
        setg(m_buffer, m_buffer, m_buffer + n);
        return traits_type::to_int_type(m_buffer[0]);
    }

private:
    CHttpCustomClientSession& m_session;
    char m_buffer[4096];
};

class CUntilCloseStream : public std::istream
{
public:
    explicit CUntilCloseStream(CHttpCustomClientSession& session) : std::istream(nullptr), m_buffer(session)
    {
        rdbuf(&m_buffer);
    }

private:
    CUntilCloseStreamBuf m_buffer;
};

} // namespace

CHttpCustomClientSession::CHttpCustomClientSession() = default;

CHttpCustomClientSession::CHttpCustomClientSession(Poco::Net::Context::Ptr context)
    : Poco::Net::HTTPClientSession(Poco::Net::SecureStreamSocket(context)), m_context(std::move(context))
{
}

CHttpCustomClientSession::~CHttpCustomClientSession()
{
    m_body.reset();
    ForgetConnection();
}

std::ostream& CHttpCustomClientSession::sendRequest(Poco::Net::HTTPRequest& request)
{
    m_body.reset();
    m_expectBody = request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD;
    return HTTPClientSession::sendRequest(request);
}

std::istream& CHttpCustomClientSession::receiveResponse(Poco::Net::HTTPResponse& response)
{
    m_body.reset();
    HTTPClientSession::receiveResponse(response);
    const int status = static_cast<int>(response.getStatus());
    if (!m_expectBody || status == 204 || status == 304 || (status >= 100 && status < 200))
        m_body = std::make_unique<std::istringstream>();
    else if (response.getChunkedTransferEncoding())
        m_body = std::make_unique<Poco::Net::HTTPChunkedInputStream>(*this);
    else
        m_body = std::make_unique<CUntilCloseStream>(*this);
    return *m_body;
}

void CHttpCustomClientSession::connect(const Poco::Net::SocketAddress& address)
{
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
