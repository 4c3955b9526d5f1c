#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstddef>
#include <string>

namespace downloader
{

// Reads an FTP server's replies from a control connection: one line
// "ddd text", or a first line "ddd-text" continued up to a line "ddd text"
// with the same code. Bounded in time and size, so that a server that ends
// or babbles inside a reply cannot hold the client.
//
// Threads: one thread reads; the socket may be shut down from another.
class CFtpReplyReader
{
public:
    // More than this in one reply is an attack or a broken server, not a reply.
    static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

    explicit CFtpReplyReader(Poco::Net::StreamSocket socket);

    // Reads the next reply, which must be complete within timeout. Returns
    // its code; reply gets its lines without line ends, joined by '\n'.
    // Throws Poco::Net::FTPException when the connection ends first, the
    // reply has no code or passes kMaxReplyBytes, Poco::TimeoutException when
    // it takes longer, and Poco::Net::NetException when receiving fails.
    int Read(std::string& reply, Poco::Timespan timeout);

private:
    // The next line without its line end; the time left shrinks as it waits.
    std::string NextLine(std::size_t replyBytes, Poco::Timespan& left);

    Poco::Net::StreamSocket m_socket;
    std::string m_pending; // received, not yet read
};

} // namespace downloader
