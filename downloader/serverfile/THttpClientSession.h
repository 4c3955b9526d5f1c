#pragma once

#include "downloader/serverfile/CConnectionPool.h"
#include "downloader/serverfile/HttpFraming.h"

#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPStream.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace downloader
{

// What the probe needs of a session to share its connection through the
// pool (CConnectionPool).
class IPooledSession
{
public:
    virtual ~IPooledSession() = default;
    // The next request goes over socket, a kept connection of the session's
    // origin, instead of a new one.
    virtual void AttachConnection(const Poco::Net::StreamSocket& socket) = 0;
    // Reads the last answer's body, none of which may have been read, when it
    // ends where the server said (its length, its last chunk) within limit
    // bytes; into, when not null, receives them. False when it does not or
    // the read failed.
    virtual bool FinishBody(std::streamsize limit, std::string* into) = 0;
    // After FinishBody: gives the connection back through lease (which
    // closes it unless IsReusableConnection) when the server keeps it open;
    // else false, and nothing changes.
    virtual bool GiveConnectionBack(CConnectionPool::Lease& lease) = 0;
    // Instead of FinishBody: takes the connection with the last answer's body
    // unread; the bytes of it the session holds already go to received. An
    // empty socket when the session has no connection. The session has none
    // afterwards.
    virtual Poco::Net::StreamSocket DetachUnreadAnswer(std::string& received) = 0;
};

// A client session (TBase: Poco's HTTPClientSession or HTTPSClientSession)
// that reads answers by HTTP/1.1's rules where Poco's own does not: the whole
// head within the session's time-out, not each receive alone; every interim
// 1xx answer skipped, not only 100; the body framed by ReadBodyLength, so that
// no invalid Content-Length is read as some length.
//
// Threads: one thread uses the session.
template <class TBase>
class THttpClientSession : public TBase, public IPooledSession
{
public:
    using TBase::TBase;

    void AttachConnection(const Poco::Net::StreamSocket& socket) override { this->attachSocket(socket); }

    bool FinishBody(std::streamsize limit, std::string* into) override
    {
        if (!m_body || !m_framed)
            return false;
        if (m_counted >= 0)
            return FinishCountedBody(limit, into);
        char buffer[4096];
        std::streamsize left = limit;
        try
        {
            while (left >= 0 && m_body->read(buffer, sizeof buffer).gcount() > 0)
            {
                left -= m_body->gcount();
                if (into && left >= 0)
                    into->append(buffer, static_cast<std::size_t>(m_body->gcount()));
            }
        }
        catch (const Poco::Exception&)
        {
            return false;
        }
        if (left < 0 || !m_body->eof() || m_body->bad())
            return false;
        m_body.reset();
        m_bodyFinished = true;
        return true;
    }

    bool GiveConnectionBack(CConnectionPool::Lease& lease) override
    {
        if (!std::exchange(m_bodyFinished, false) || mustReconnect() || !this->connected())
            return false;
        const auto buffered = static_cast<std::size_t>(std::max(0, this->buffered()));
        Poco::Net::StreamSocket connection = this->detachSocket();
        lease.Return(connection, buffered);
        return true;
    }

    Poco::Net::StreamSocket DetachUnreadAnswer(std::string& received) override
    {
        m_body.reset();
        m_framed = false;
        m_counted = -1;
        received.clear();
        if (!this->connected())
            return Poco::Net::StreamSocket();
        // Reads of no more than is buffered never touch the socket.
        const int buffered = this->buffered();
        if (buffered > 0)
        {
            received.resize(static_cast<std::size_t>(buffered));
            received.resize(static_cast<std::size_t>(std::max(0, this->read(received.data(), buffered))));
        }
        return this->detachSocket();
    }

    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override
    {
        m_body.reset();
        m_expectBody = request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD;
        std::ostream& body = TBase::sendRequest(request);
        // The base has reconnected already if the last answer asked for it.
        m_closeAfterAnswer = false;
        m_sentAt = std::chrono::steady_clock::now();
        return body;
    }

    // ReceiveHead, and the body as ResponseBody frames it. Throws as they do.
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override
    {
        m_body.reset();
        m_framed = false;
        m_bodyFinished = false;
        m_counted = -1;
        ReceiveHead(response);
        const BodyLength body = ResponseBody(response);
        m_framed = body.kind != BodyLength::Kind::UntilClose;
        switch (body.kind)
        {
        case BodyLength::Kind::Counted:
            m_counted = body.length;
            m_body = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(*this, body.length);
            break;
        case BodyLength::Kind::Chunked:
            m_body = std::make_unique<Poco::Net::HTTPChunkedInputStream>(*this);
            break;
        default:
            m_body = std::make_unique<Poco::Net::HTTPInputStream>(*this);
            break;
        }
        return *m_body;
    }

protected:
    // The head of the final answer to the request sent, as ReadFinalHead
    // reads it within the session's time-out counted from the sending (a
    // wait for its first byte, as before reusing a connection, counts too);
    // throws as it does, after closing the connection.
    void ReceiveHead(Poco::Net::HTTPResponse& response)
    {
        this->flushRequest();
        // A request that could not be sent has no answer to wait for.
        if (this->networkException())
            this->networkException()->rethrow();
        HeadSource source(*this);
        try
        {
            ReadFinalHead(source, response, TimeLeft());
        }
        catch (...)
        {
            this->close();
            throw;
        }
        m_closeAfterAnswer = this->getKeepAlive() && !response.getKeepAlive();
    }

    // Whether response, the answer to the request sent, has a body: not for
    // HEAD, 1xx, 204 and 304.
    bool HasBody(const Poco::Net::HTTPResponse& response) const
    {
        const int status = static_cast<int>(response.getStatus());
        return m_expectBody && status >= 200 && status != 204 && status != 304;
    }

    // How the body of response, the answer to the request sent, ends: Counted
    // 0 when it has none. Throws MalformedResponseException when its length
    // is invalid.
    BodyLength ResponseBody(const Poco::Net::HTTPResponse& response) const
    {
        if (!HasBody(response))
            return {BodyLength::Kind::Counted, 0, {}, {}};
        BodyLength body = ReadBodyLength(response);
        if (body.kind == BodyLength::Kind::Invalid)
            throw MalformedResponseException(body.problem);
        return body;
    }

    bool mustReconnect() const override { return m_closeAfterAnswer || TBase::mustReconnect(); }

private:
    // FinishBody for a body of m_counted bytes, read in as few receives as
    // they arrive in: the stream's would take a small buffer's worth each.
    bool FinishCountedBody(std::streamsize limit, std::string* into)
    {
        if (m_counted > limit)
            return false;
        // Read straight into place; a body nobody wants still has to be read.
        std::string unwanted;
        std::string& body = into ? *into : unwanted;
        const std::size_t from = body.size();
        body.resize(from + static_cast<std::size_t>(m_counted));
        try
        {
            for (std::size_t got = from; got < body.size();)
            {
                const int want = static_cast<int>(
                    std::min<std::size_t>(body.size() - got, static_cast<std::size_t>(std::numeric_limits<int>::max())));
                const int count = this->buffered() > 0 ? this->read(body.data() + got, want)
                                                       : this->socket().receiveBytes(body.data() + got, want);
                if (count <= 0)
                    return false;
                got += static_cast<std::size_t>(count);
            }
        }
        catch (const Poco::Exception&)
        {
            return false;
        }
        m_body.reset();
        m_bodyFinished = true;
        return true;
    }

    // What is left of the time-out since the request went; at least a
    // millisecond, so that a head already here is still read. 0 for none.
    Poco::Timespan TimeLeft() const
    {
        const Poco::Timespan timeout = this->getTimeout();
        if (timeout.totalMicroseconds() <= 0)
            return timeout;
        const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - m_sentAt)
                               .count();
        return Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(1000, timeout.totalMicroseconds() - spent));
    }

    class HeadSource final : public IHeadSource
    {
    public:
        explicit HeadSource(THttpClientSession& session) : m_session(session) {}
        int Get() override { return m_session.get(); }
        int Buffered() const override { return m_session.buffered(); }
        Poco::Net::StreamSocket& Socket() override { return m_session.socket(); }

    private:
        THttpClientSession& m_session;
    };

    std::unique_ptr<std::istream> m_body;
    bool m_framed = false; // m_body ends where the server said, not with the connection
    int64_t m_counted = -1; // m_body's length when the server gave it, else -1
    bool m_bodyFinished = false; // FinishBody read it to its end
    bool m_expectBody = true;
    // The last answer said it closes the connection: the next request needs
    // a new one. Poco keeps its own flag private.
    bool m_closeAfterAnswer = false;
    std::chrono::steady_clock::time_point m_sentAt = std::chrono::steady_clock::now();
};

} // namespace downloader
