#include "downloader/serverfile/HttpFraming.h"

#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <chrono>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <vector>

#include <poll.h>

namespace downloader
{

POCO_IMPLEMENT_EXCEPTION(MalformedResponseException, Poco::DataFormatException, "Malformed answer")

namespace
{

// The non-empty elements of a comma-separated header list, trimmed.
std::vector<std::string> ListElements(const std::string& value)
{
    std::vector<std::string> elements;
    const Poco::StringTokenizer tokens(
        value, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& token : tokens)
        elements.push_back(token);
    return elements;
}

// 1*DIGIT that fits 63 bits; nothing else (no sign, no spaces).
std::optional<int64_t> ParseDecimal(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    int64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// One head, byte by byte from the session, ending after its empty line so
// that the session keeps every byte of the body. A receive waits only for
// what is left of the deadline.
class HeadStreamBuf : public std::streambuf
{
public:
    using Clock = std::chrono::steady_clock;

    // timeout gets the socket's own receive time-out before it is first
    // shortened, for the caller to put back.
    HeadStreamBuf(IHeadSource& source, std::optional<Clock::time_point> deadline,
                  std::optional<Poco::Timespan>& timeout)
        : m_source(source), m_deadline(deadline), m_timeout(timeout)
    {
    }

    // The connection ended before the head did.
    bool Closed() const { return m_closed; }

protected:
    int_type underflow() override
    {
        if (m_ended || m_closed)
            return traits_type::eof();
        if (m_deadline && m_source.Buffered() == 0)
            LimitReceive();
        const int c = m_source.Get();
        if (c == traits_type::eof())
        {
            m_closed = true;
            return traits_type::eof();
        }
        if (c == '\n')
        {
            // Empty lines before the status line are tolerated.
            m_ended = m_lineLength == 0 && m_lines > 0;
            m_lines += m_lineLength > 0;
            m_lineLength = 0;
        }
        else if (c != '\r')
            ++m_lineLength;
        m_byte = static_cast<char>(c);
        setg(&m_byte, &m_byte, &m_byte + 1);
        return traits_type::to_int_type(m_byte);
    }

private:
    void LimitReceive()
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*m_deadline - Clock::now());
        // A receive time-out of 0 would wait for ever.
        if (left < std::chrono::milliseconds(1))
            throw Poco::TimeoutException("The head of the answer did not arrive in time");
        Poco::Net::StreamSocket& socket = m_source.Socket();
        // A plain connection's receive takes at once what is there: waiting
        // for it first spares setting the time-out and putting it back. TLS
        // may need more than one receive for a readable byte.
        if (!socket.secure())
        {
            pollfd watched{socket.impl()->sockfd(), POLLIN, 0};
            const auto milliseconds = static_cast<int>((left.count() + 999) / 1000);
            const int ready = ::poll(&watched, 1, milliseconds);
            if (ready == 0)
                throw Poco::TimeoutException("The head of the answer did not arrive in time");
            // An interrupted wait: the receive waits as long as the socket says.
            return;
        }
        if (!m_timeout)
            m_timeout = socket.getReceiveTimeout();
        socket.setReceiveTimeout(Poco::Timespan(left.count()));
    }

    IHeadSource& m_source;
    const std::optional<Clock::time_point> m_deadline;
    std::optional<Poco::Timespan>& m_timeout;
    char m_byte = 0;
    int m_lineLength = 0; // of the current line, without CR
    int m_lines = 0;      // non-empty lines so far
    bool m_ended = false;
    bool m_closed = false;
};

// One head into response. Parse errors become MalformedResponseException
// unless the connection ended: then the head is cut short, not malformed.
void ReadHead(HeadStreamBuf& buffer, Poco::Net::HTTPResponse& response)
{
    std::istream in(&buffer);
    // A failed receive must surface as itself, not as a parse error.
    in.exceptions(std::ios::badbit);
    response.clear();
    try
    {
        response.read(in);
    }
    catch (const Poco::Net::NoMessageException&)
    {
        throw;
    }
    catch (const Poco::Net::MessageException& e)
    {
        if (buffer.Closed())
            throw;
        throw MalformedResponseException("Unreadable head: " + e.message());
    }
    catch (const Poco::SyntaxException& e)
    {
        // A status that is not a number.
        throw MalformedResponseException("Unreadable status line: " + e.message());
    }
}

} // namespace

BodyLength ReadBodyLength(const Poco::Net::HTTPResponse& response)
{
    std::vector<std::string> codings;
    std::vector<std::string> lengths;
    bool lengthSent = false;
    for (const auto& [name, value] : response)
    {
        if (Poco::icompare(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING) == 0)
        {
            for (const std::string& coding : ListElements(value))
                if (Poco::icompare(Poco::trim(coding.substr(0, coding.find(';'))), "identity") != 0)
                    codings.push_back(coding);
        }
        else if (Poco::icompare(name, Poco::Net::HTTPMessage::CONTENT_LENGTH) == 0)
        {
            lengthSent = true;
            for (const std::string& element : ListElements(value))
                lengths.push_back(element);
        }
    }

    BodyLength body;
    if (!codings.empty())
    {
        const std::string last = Poco::trim(codings.back().substr(0, codings.back().find(';')));
        body.kind =
            Poco::icompare(last, "chunked") == 0 ? BodyLength::Kind::Chunked : BodyLength::Kind::UntilClose;
        if (body.kind == BodyLength::Kind::Chunked)
            codings.pop_back();
        body.codings = Poco::cat(std::string(", "), codings.begin(), codings.end());
        return body;
    }
    if (!lengthSent)
        return body;

    const std::string sent = Poco::cat(std::string(", "), lengths.begin(), lengths.end());
    body.kind = BodyLength::Kind::Invalid;
    if (lengths.empty())
    {
        body.problem = "Content-Length without a value";
        return body;
    }
    std::optional<int64_t> length;
    for (const std::string& element : lengths)
    {
        const std::optional<int64_t> value = ParseDecimal(element);
        if (!value)
        {
            body.problem = "Content-Length \"" + element + "\" is not a length";
            return body;
        }
        if (length && *length != *value)
        {
            body.problem = "Content-Length values differ: " + sent;
            return body;
        }
        length = value;
    }
    body.kind = BodyLength::Kind::Counted;
    body.length = *length;
    return body;
}

void ReadFinalHead(IHeadSource& source, Poco::Net::HTTPResponse& response, Poco::Timespan limit)
{
    std::optional<HeadStreamBuf::Clock::time_point> deadline;
    if (limit.totalMicroseconds() > 0)
        deadline = HeadStreamBuf::Clock::now() + std::chrono::microseconds(limit.totalMicroseconds());
    // The body is read with the session's own time-out for each receive.
    struct Restore
    {
        IHeadSource& source;
        std::optional<Poco::Timespan> timeout;
        ~Restore()
        {
            if (!timeout)
                return;
            try
            {
                source.Socket().setReceiveTimeout(*timeout);
            }
            catch (const Poco::Exception&)
            {
                // Closed already: nothing more is read from it.
            }
        }
    } restore{source, std::nullopt};

    for (;;)
    {
        HeadStreamBuf buffer(source, deadline, restore.timeout);
        ReadHead(buffer, response);
        const int status = static_cast<int>(response.getStatus());
        if (status == Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS)
            throw MalformedResponseException("Unsolicited 101 Switching Protocols");
        if (status < 100)
            throw MalformedResponseException("Status " + std::to_string(status) + " out of range");
        if (status >= 200)
            return;
    }
}

} // namespace downloader
