#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <string>

namespace downloader
{

// An answer that breaks the rules of HTTP/1.1 framing: an invalid
// Content-Length, malformed chunking, an unreadable head, an unsolicited 101.
// The server's fault, so asking again does not help. Not a NetException: it
// must never pass for a broken connection.
POCO_DECLARE_EXCEPTION(, MalformedResponseException, Poco::DataFormatException)

// Where the body of a response ends, by its headers alone (RFC 9112, 6.3).
// The status and the request method, which may leave a response without a
// body (HEAD, 1xx, 204, 304), are the caller's to weigh.
struct BodyLength
{
    enum class Kind
    {
        Counted,    // Content-Length bytes
        Chunked,    // the last chunk
        UntilClose, // the connection's end
        Invalid,    // no length can be trusted: the answer is malformed
    };
    Kind kind = Kind::UntilClose;
    int64_t length = -1; // Counted only
    std::string codings; // transfer codings other than a final "chunked", as sent ("gzip"); empty for none
    std::string problem; // Invalid only: why, for a message
};

// Transfer-Encoding wins over Content-Length, which is then ignored:
// chunked as the final coding is Chunked, any other list UntilClose.
// ("identity" elements count as no coding.) Without it, Content-Length gives
// the length: every value of every such header, also comma lists, must be
// digits and all must be equal, else Invalid. Neither: UntilClose.
BodyLength ReadBodyLength(const Poco::Net::HTTPResponse& response);

// The bytes of a session's connection, for ReadFinalHead.
class IHeadSource
{
public:
    virtual ~IHeadSource() = default;
    // The next byte (the session's buffer refilled by one receive when it is
    // empty); EOF at the connection's end. Throws as the receive does.
    virtual int Get() = 0;
    // Bytes Get hands out without a receive.
    virtual int Buffered() const = 0;
    virtual Poco::Net::StreamSocket& Socket() = 0;
};

// Reads the head of the final answer to a request into response, leaving the
// body's bytes with source. Interim 1xx answers are skipped; a 101, which no
// request of ours asks for, throws MalformedResponseException, and so does a
// head that cannot be read. All heads must arrive within limit (none when 0):
// each receive waits only for what is left of it, then Poco::TimeoutException.
// A connection that ends before the head does throws
// Poco::Net::MessageException (NoMessageException before its first byte).
void ReadFinalHead(IHeadSource& source, Poco::Net::HTTPResponse& response, Poco::Timespan limit);

} // namespace downloader
