#include "downloader/serverfile/CFtpClientSession.h"

#include "downloader/worker/IByteSource.h"

#include <Poco/Net/DialogSocket.h>
#include <Poco/Net/FTPClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/RegularExpression.h>

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace downloader
{

namespace
{

// The data connection up to its end. Reads through ReadSome go straight from
// the socket into the caller's buffer.
class CDataStreamBuf : public std::streambuf, public IByteSource
{
public:
    explicit CDataStreamBuf(Poco::Net::StreamSocket socket) : m_socket(std::move(socket)) {}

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
        return std::max(0, m_socket.receiveBytes(buffer, static_cast<int>(count)));
    }

protected:
    int_type underflow() override
    {
        const int n = m_socket.receiveBytes(m_buffer, sizeof m_buffer);
        if (n <= 0)
            return traits_type::eof();
        setg(m_buffer, m_buffer, m_buffer + n);
        return traits_type::to_int_type(m_buffer[0]);
    }

private:
    Poco::Net::StreamSocket m_socket;
    char m_buffer[8192];
};

class CDataStream : public std::istream
{
public:
    explicit CDataStream(Poco::Net::StreamSocket socket) : std::istream(nullptr), m_buffer(std::move(socket))
    {
        rdbuf(&m_buffer);
    }

private:
    CDataStreamBuf m_buffer;
};

} // namespace

Poco::Net::StreamSocket CFtpClientSession::Connect(const std::string& host, Poco::UInt16 port,
                                                   Poco::Timespan timeout)
{
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress(host, port), timeout);
    socket.setReceiveTimeout(timeout);
    socket.setSendTimeout(timeout);
    return socket;
}

CFtpClientSession::CFtpClientSession(const std::string& host, Poco::UInt16 port, Poco::Timespan timeout,
                                     CConnectionInterrupt* interrupt)
    : Poco::Net::FTPClientSession(Connect(host, port, timeout), false), m_timeout(timeout)
{
    setTimeout(timeout);
    // Binary (image) type is the library's default, sent ("TYPE I") at login:
    // a text transfer would change line endings in binary files.
    setPassive(true);
    Watch(*_pControlSocket);
    m_outsideWatch = CConnectionInterrupt::Watch(interrupt, _pControlSocket->impl()->sockfd());
    // The library takes the greeting as read when given a socket; read it
    // here, under our time-out.
    std::string greeting;
    const int status = _pControlSocket->receiveStatusMessage(greeting);
    if (!isPositiveCompletion(status))
    {
        CloseWithoutWaiting();
        throw Poco::Net::FTPException("Cannot receive status message", greeting, status);
    }
}

CFtpClientSession::~CFtpClientSession()
{
    // Without a control connection the library's own close has nothing to do.
    CloseWithoutWaiting();
}

std::istream& CFtpClientSession::BeginRetrieval(const std::string& path, int64_t restartOffset)
{
    m_dataStream.reset();
    m_restartOffset = restartOffset;
    m_restartRefusal.clear();
    m_dataSocket = establishDataConnection("RETR", path);
    m_dataStream = std::make_unique<CDataStream>(m_dataSocket);
    return *m_dataStream;
}

std::string CFtpClientSession::ModificationTime(const std::string& path)
{
    std::string reply;
    if (sendCommand("MDTM", path, reply) != 213)
        return {};
    return FtpModificationTimeFromReply(reply);
}

std::string FtpModificationTimeFromReply(const std::string& reply)
{
    // "213 20240131120000" or with ".123"; anything else is not a time.
    static const Poco::RegularExpression pattern("^213 ([0-9]{14}(\\.[0-9]+)?)\\s*$");
    std::vector<std::string> groups;
    if (pattern.split(reply, groups) < 2)
        return {};
    return groups[1];
}

int CFtpClientSession::EndRetrieval(std::string& reply)
{
    m_dataStream.reset();
    m_dataSocket.close();
    if (_pControlSocket == nullptr)
        throw Poco::IllegalStateException("No control connection");
    return _pControlSocket->receiveStatusMessage(reply);
}

Poco::Net::StreamSocket CFtpClientSession::establishDataConnection(const std::string& command,
                                                                   const std::string& arg)
{
    // Only the reply's port is taken: a hostile server could name another
    // host in a 227 reply and have the client connect there.
    const Poco::Net::SocketAddress address(_pControlSocket->peerAddress().host(), sendPassiveCommand().port());
    Poco::Net::StreamSocket data;
    data.connect(address, m_timeout);
    data.setReceiveTimeout(m_timeout);
    data.setSendTimeout(m_timeout);
    Watch(data);

    std::string response;
    if (command == "RETR" && m_restartOffset >= 0)
    {
        // Right before the transfer command, as restart markers are meant to be.
        const int status = sendCommand("REST", std::to_string(m_restartOffset), response);
        // Refused at 0 changes nothing: the retrieval begins there anyway.
        if (status != 350 && m_restartOffset != 0)
        {
            m_restartRefusal = response.empty() ? std::to_string(status) : response;
            data.close();
            throw Poco::Net::FTPException("Restart refused", response, status);
        }
    }
    const int status = sendCommand(command, arg, response);
    if (!isPositivePreliminary(status))
    {
        data.close();
        throw Poco::Net::FTPException(command + " command failed", response, status);
    }
    return data;
}

void CFtpClientSession::CloseWithoutWaiting()
{
    m_dataStream.reset();
    try
    {
        m_dataSocket.close();
    }
    catch (const Poco::Exception&)
    {
    }
    if (_pControlSocket != nullptr)
    {
        try
        {
            _pControlSocket->sendMessage("QUIT");
        }
        catch (const Poco::Exception&)
        {
        }
        try
        {
            _pControlSocket->close();
        }
        catch (const Poco::Exception&)
        {
        }
        delete _pControlSocket;
        _pControlSocket = nullptr;
    }
    ForgetWatched();
}

void CFtpClientSession::Interrupt()
{
    std::lock_guard<std::mutex> guard(m_interruptLock);
    m_interrupted = true;
    for (int fd : m_watchedFds)
        ::shutdown(fd, SHUT_RDWR);
}

void CFtpClientSession::Watch(const Poco::Net::StreamSocket& socket)
{
    const int fd = ::dup(socket.impl()->sockfd());
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> guard(m_interruptLock);
    m_watchedFds.push_back(fd);
    if (m_interrupted)
        ::shutdown(fd, SHUT_RDWR);
}

void CFtpClientSession::ForgetWatched()
{
    std::lock_guard<std::mutex> guard(m_interruptLock);
    for (int fd : m_watchedFds)
        ::close(fd);
    m_watchedFds.clear();
}

} // namespace downloader
