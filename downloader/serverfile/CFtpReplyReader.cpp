#include "downloader/serverfile/CFtpReplyReader.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>

#include <cctype>

namespace downloader
{

namespace
{

// The code of a reply's line ("ddd" followed by ' ', '-' or nothing); -1 when
// the line does not begin with one. dash tells a first line of several.
int LineCode(const std::string& line, bool& dash)
{
    if (line.size() < 3 || line[0] < '1' || line[0] > '5')
        return -1;
    for (int i = 0; i < 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return -1;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-')
        return -1;
    dash = line.size() > 3 && line[3] == '-';
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

} // namespace

CFtpReplyReader::CFtpReplyReader(Poco::Net::StreamSocket socket) : m_socket(std::move(socket)) {}

int CFtpReplyReader::Read(std::string& reply, Poco::Timespan timeout)
{
    reply.clear();
    Poco::Timespan left = timeout;
    std::string line = NextLine(0, left);
    bool continued = false;
    const int code = LineCode(line, continued);
    if (code < 0)
        throw Poco::Net::FTPException("Malformed FTP reply", line.substr(0, 80));
    reply = std::move(line);
    while (continued)
    {
        line = NextLine(reply.size(), left);
        reply += '\n';
        reply += line;
        bool dash = false;
        continued = !(LineCode(line, dash) == code && !dash);
    }
    return code;
}

std::string CFtpReplyReader::NextLine(std::size_t replyBytes, Poco::Timespan& left)
{
    std::string::size_type end;
    while ((end = m_pending.find('\n')) == std::string::npos)
    {
        if (replyBytes + m_pending.size() > kMaxReplyBytes)
            throw Poco::Net::FTPException("FTP reply too long");
        const Poco::Timestamp waitStart;
        if (left <= 0 || !m_socket.poll(left, Poco::Net::Socket::SELECT_READ))
            throw Poco::TimeoutException("No complete FTP reply in time");
        left -= waitStart.elapsed();
        char chunk[4096];
        const int n = m_socket.receiveBytes(chunk, sizeof chunk);
        if (n <= 0)
            throw Poco::Net::FTPException("Connection closed by the FTP server");
        m_pending.append(chunk, static_cast<std::size_t>(n));
    }
    if (replyBytes + end > kMaxReplyBytes)
        throw Poco::Net::FTPException("FTP reply too long");
    std::string line = m_pending.substr(0, end);
    m_pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace downloader
