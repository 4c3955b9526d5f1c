#include "downloader/serverfile/CFtpClientSession.h"

#include "downloader/serverfile/TByteSourceStreamBuf.h"

#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/RegularExpression.h>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace downloader
{

namespace
{

// The data connection up to its end.
class CDataStreamBuf : public TByteSourceStreamBuf<CDataStreamBuf, 8192>
{
public:
    explicit CDataStreamBuf(Poco::Net::StreamSocket socket) : m_socket(std::move(socket)) {}

private:
    friend TByteSourceStreamBuf<CDataStreamBuf, 8192>;

    std::streamsize ReadDirect(char* buffer, std::streamsize count)
    {
        return std::max(0, m_socket.receiveBytes(buffer, static_cast<int>(count)));
    }

    std::streamsize ReadDirectScattered(Poco::Net::SocketBufVec& parts)
    {
        return std::max(0, m_socket.receiveBytes(parts));
    }

    Poco::Net::StreamSocket m_socket;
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
    : m_control(Connect(host, port, timeout)), m_replies(m_control), m_timeout(timeout)
{
    Watch(m_control);
    m_outsideWatch = CConnectionInterrupt::Watch(interrupt, m_control.impl()->sockfd());
    std::string greeting;
    int status = 0;
    try
    {
        status = m_replies.Read(greeting, m_timeout);
    }
    catch (const Poco::Exception&)
    {
        CloseWithoutWaiting();
        throw;
    }
    if (status / 100 != 2)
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

void CFtpClientSession::Login(const std::string& user, const std::string& password)
{
    std::string reply;
    int status = SendCommand("USER", user, reply);
    if (status / 100 == 3)
        status = SendCommand("PASS", password, reply);
    if (status / 100 != 2)
        throw Poco::Net::FTPException("Login denied", reply, status);
    status = SendCommand("TYPE", "I", reply);
    if (status / 100 != 2)
        throw Poco::Net::FTPException("Cannot set file type", reply, status);
}

int CFtpClientSession::SendCommand(const std::string& command, const std::string& arg, std::string& reply)
{
    if (!m_connected)
        throw Poco::IllegalStateException("No control connection");
    // A line end inside an argument would smuggle in a command of its own.
    if (arg.find_first_of("\r\n") != std::string::npos)
        throw Poco::InvalidArgumentException("Line end in an FTP command argument");
    const std::string line = (arg.empty() ? command : command + " " + arg) + "\r\n";
    m_control.sendBytes(line.data(), static_cast<int>(line.size()));
    return m_replies.Read(reply, m_timeout);
}

std::istream& CFtpClientSession::BeginRetrieval(const std::string& path, int64_t restartOffset)
{
    m_dataStream.reset();
    m_restartOffset = restartOffset;
    m_restartRefusal.clear();
    m_dataSocket = OpenDataConnection("RETR", path);
    m_dataStream = std::make_unique<CDataStream>(m_dataSocket);
    return *m_dataStream;
}

std::string CFtpClientSession::ModificationTime(const std::string& path)
{
    std::string reply;
    if (SendCommand("MDTM", path, reply) != 213)
        return {};
    return FtpModificationTimeFromReply(reply);
}

Poco::UInt16 FtpPortFromEpsvReply(const std::string& reply)
{
    // "229 Entering Extended Passive Mode (|||6446|)"; any delimiter may stand for '|'.
    static const Poco::RegularExpression pattern("^229 .*\\((.)\\1\\1([0-9]{1,5})\\1\\)");
    std::vector<std::string> groups;
    if (pattern.split(reply, groups) < 3)
        return 0;
    const unsigned port = Poco::NumberParser::parseUnsigned(groups[2]);
    return port <= 65535 ? static_cast<Poco::UInt16>(port) : 0;
}

Poco::UInt16 FtpPortFromPasvReply(const std::string& reply)
{
    // "227 Entering Passive Mode (127,0,0,1,25,46)", parentheses optional.
    static const Poco::RegularExpression pattern(
        "^227 [^0-9]*[0-9]{1,3},[0-9]{1,3},[0-9]{1,3},[0-9]{1,3},([0-9]{1,3}),([0-9]{1,3})");
    std::vector<std::string> groups;
    if (pattern.split(reply, groups) < 3)
        return 0;
    const unsigned high = Poco::NumberParser::parseUnsigned(groups[1]);
    const unsigned low = Poco::NumberParser::parseUnsigned(groups[2]);
    if (high > 255 || low > 255)
        return 0;
    return static_cast<Poco::UInt16>(high * 256 + low);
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
    if (!m_connected)
        throw Poco::IllegalStateException("No control connection");
    return m_replies.Read(reply, m_timeout);
}

Poco::UInt16 CFtpClientSession::PassivePort()
{
    std::string reply;
    if (!m_epsvRefused)
    {
        const int status = SendCommand("EPSV", "", reply);
        if (status == 229)
        {
            if (const Poco::UInt16 port = FtpPortFromEpsvReply(reply))
                return port;
            throw Poco::Net::FTPException("Invalid passive reply", reply, status);
        }
        // Busy is busy, whichever command it answers.
        if (status == 421)
            throw Poco::Net::FTPException("EPSV command failed", reply, status);
        m_epsvRefused = true;
    }
    const int status = SendCommand("PASV", "", reply);
    if (status != 227)
        throw Poco::Net::FTPException("PASV command failed", reply, status);
    if (const Poco::UInt16 port = FtpPortFromPasvReply(reply))
        return port;
    throw Poco::Net::FTPException("Invalid passive reply", reply, status);
}

Poco::Net::StreamSocket CFtpClientSession::OpenDataConnection(const std::string& command, const std::string& arg)
{
    // Only the reply's port is taken: a hostile server could name another
    // host in a 227 reply and have the client connect there.
    const Poco::Net::SocketAddress address(m_control.peerAddress().host(), PassivePort());
    Poco::Net::StreamSocket data;
    data.connect(address, m_timeout);
    data.setReceiveTimeout(m_timeout);
    data.setSendTimeout(m_timeout);
    Watch(data);

    std::string response;
    if (command == "RETR" && m_restartOffset >= 0)
    {
        // Right before the transfer command, as restart markers are meant to be.
        const int status = SendCommand("REST", std::to_string(m_restartOffset), response);
        // Refused at 0 changes nothing: the retrieval begins there anyway.
        if (status != 350 && m_restartOffset != 0)
        {
            m_restartRefusal = response.empty() ? std::to_string(status) : response;
            data.close();
            throw Poco::Net::FTPException("Restart refused", response, status);
        }
    }
    const int status = SendCommand(command, arg, response);
    if (status / 100 != 1)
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
    if (m_connected)
    {
        m_connected = false;
        try
        {
            static const std::string quit = "QUIT\r\n";
            m_control.sendBytes(quit.data(), static_cast<int>(quit.size()));
        }
        catch (const Poco::Exception&)
        {
        }
        try
        {
            m_control.close();
        }
        catch (const Poco::Exception&)
        {
        }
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
