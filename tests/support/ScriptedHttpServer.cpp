#include "tests/support/ScriptedHttpServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <cstdio>

namespace testsupport
{

namespace
{

constexpr std::size_t MaxHeaderBytes = 64 * 1024;
constexpr std::size_t MaxBodyBytes = 16 * 1024 * 1024;

const std::string* FindHeader(const HeaderList& headers, const std::string& name)
{
    for (const auto& [key, value] : headers)
        if (Poco::icompare(key, name) == 0)
            return &value;
    return nullptr;
}

// Parses "bytes=a-b", "bytes=a-" or "bytes=-n" (the first range only) against
// a body of total bytes into [first, last]; false when unsatisfiable.
bool ParseRange(const std::string& value, int64_t total, int64_t& first, int64_t& last)
{
    if (value.rfind("bytes=", 0) != 0)
        return false;
    std::string spec = value.substr(6, value.find(',') == std::string::npos ? std::string::npos : value.find(',') - 6);
    spec = Poco::trim(spec);
    std::string::size_type dash = spec.find('-');
    if (dash == std::string::npos)
        return false;
    std::string from = spec.substr(0, dash), to = spec.substr(dash + 1);
    Poco::Int64 a = 0, b = 0;
    if (from.empty())
    {
        if (!Poco::NumberParser::tryParse64(to, b) || b <= 0 || total == 0)
            return false;
        first = std::max<int64_t>(0, total - b);
        last = total - 1;
        return true;
    }
    if (!Poco::NumberParser::tryParse64(from, a) || a < 0 || a >= total)
        return false;
    if (to.empty())
        last = total - 1;
    else if (!Poco::NumberParser::tryParse64(to, b) || b < a)
        return false;
    else
        last = std::min<int64_t>(b, total - 1);
    first = a;
    return true;
}

} // namespace

std::string ReceivedRequest::Header(const std::string& name) const
{
    const std::string* value = FindHeader(headers, name);
    return value ? *value : std::string();
}

bool ReceivedRequest::HasHeader(const std::string& name) const
{
    return FindHeader(headers, name) != nullptr;
}

int64_t ReceivedRequest::RangeStart() const
{
    long long first = -1;
    return std::sscanf(Header("Range").c_str(), "bytes=%lld-", &first) == 1 ? first : -1;
}

HttpReply HttpReply::File(std::string body, bool ranges)
{
    HttpReply reply;
    reply.body = std::move(body);
    reply.ranges = ranges;
    return reply;
}

HttpReply HttpReply::Redirect(std::string location, int status)
{
    HttpReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

HttpReply HttpReply::Status(int status)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::to_string(status) + "\n";
    return reply;
}

ScriptedHttpServer::ScriptedHttpServer() : m_acceptor([this](Poco::Net::StreamSocket& socket) { Serve(socket); })
{
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    Stop();
}

std::string ScriptedHttpServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

void ScriptedHttpServer::SetReply(const std::string& path, HttpReply reply)
{
    SetHandler(path, [reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void ScriptedHttpServer::SetReplies(const std::string& path, std::vector<HttpReply> replies)
{
    if (replies.empty())
        throw std::invalid_argument("SetReplies needs at least one reply");
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    auto list = std::make_shared<std::vector<HttpReply>>(std::move(replies));
    SetHandler(path, [state, list](const ReceivedRequest&) {
        std::lock_guard<std::mutex> guard(state->first);
        std::size_t index = std::min(state->second++, list->size() - 1);
        return (*list)[index];
    });
}

void ScriptedHttpServer::SetHandler(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_scripts[path] = std::move(handler);
}

std::vector<ReceivedRequest> ScriptedHttpServer::Requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

std::size_t ScriptedHttpServer::RequestCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests.size();
}

void ScriptedHttpServer::ClearRequests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.clear();
}

bool ScriptedHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_requests.size() >= count; });
}

void ScriptedHttpServer::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_acceptor.Stop();
}

void ScriptedHttpServer::Serve(Poco::Net::StreamSocket& socket)
{
    std::string buffer;
    char chunk[8192];
    int carried = 0;
    while (!m_stopping)
    {
        std::string::size_type end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        {
            if (buffer.size() > MaxHeaderBytes)
                throw Poco::ProtocolException("request header too long");
            int n = socket.receiveBytes(chunk, sizeof(chunk));
            if (n <= 0)
                throw Poco::IOException("closed");
            buffer.append(chunk, n);
        }
        ReceivedRequest request;
        request.onConnection = ++carried;
        std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::string::size_type lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        std::string::size_type s1 = line.find(' '), s2 = line.rfind(' ');
        if (s1 == std::string::npos || s2 == s1)
            throw Poco::ProtocolException("bad request line");
        request.method = line.substr(0, s1);
        request.target = line.substr(s1 + 1, s2 - s1 - 1);
        request.path = request.target.substr(0, request.target.find('?'));
        while (lineEnd != std::string::npos)
        {
            std::string::size_type start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            std::string header = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            std::string::size_type colon = header.find(':');
            if (colon != std::string::npos)
                request.headers.emplace_back(Poco::trim(header.substr(0, colon)),
                                             Poco::trim(header.substr(colon + 1)));
        }
        Poco::Int64 bodyLength = 0;
        if (request.HasHeader("Content-Length") &&
            (!Poco::NumberParser::tryParse64(request.Header("Content-Length"), bodyLength) || bodyLength < 0 ||
             static_cast<std::size_t>(bodyLength) > MaxBodyBytes))
            throw Poco::ProtocolException("bad Content-Length");
        while (buffer.size() < static_cast<std::size_t>(bodyLength))
        {
            int n = socket.receiveBytes(chunk, sizeof(chunk));
            if (n <= 0)
                throw Poco::IOException("closed");
            buffer.append(chunk, n);
        }
        request.body = buffer.substr(0, bodyLength);
        buffer.erase(0, bodyLength);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back(request);
        }
        m_changed.notify_all();
        struct Active
        {
            std::atomic<int>& count;
            explicit Active(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
            ~Active() { count.fetch_sub(1); }
        };
        bool keepOpen = false;
        {
            Active active(m_activeRequests);
            keepOpen = Answer(socket, request);
        }
        if (!keepOpen)
            break;
    }
}

HttpReply ScriptedHttpServer::ReplyFor(const ReceivedRequest& request)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_scripts.find(request.path);
        if (found != m_scripts.end())
            handler = found->second;
    }
    return handler ? handler(request) : HttpReply::Status(404);
}

bool ScriptedHttpServer::Answer(Poco::Net::StreamSocket& socket, const ReceivedRequest& request)
{
    HttpReply reply = ReplyFor(request);
    if (reply.closeWithoutAnswer || (reply.delay.count() > 0 && !Pause(reply.delay)))
        return false;

    int status = reply.status;
    std::string body = reply.body;
    HeaderList headers = reply.headers;
    const std::string range = request.Header("Range");
    bool rangeHonoured = reply.ranges && !range.empty();
    if (rangeHonoured && reply.ifRange && request.HasHeader("If-Range"))
    {
        const std::string condition = request.Header("If-Range");
        const std::string* etag = FindHeader(headers, "ETag");
        const std::string* lastModified = FindHeader(headers, "Last-Modified");
        rangeHonoured = (etag && *etag == condition && condition.rfind("W/", 0) != 0) ||
                        (lastModified && *lastModified == condition);
    }
    if (rangeHonoured)
    {
        const int64_t total = static_cast<int64_t>(reply.body.size());
        int64_t first = 0, last = 0;
        if (ParseRange(range, total, first, last))
        {
            body = reply.body.substr(first, last - first + 1);
            if (!reply.rangeAnswersWithStatus)
            {
                status = 206;
                headers.emplace_back("Content-Range", "bytes " + std::to_string(first + reply.contentRangeStartShift) +
                                                          "-" + std::to_string(last) + "/" +
                                                          reply.contentRangeTotal.value_or(std::to_string(total)));
            }
        }
        else
        {
            status = 416;
            body.clear();
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        }
    }

    bool keepOpen = Poco::icompare(request.Header("Connection"), "close") != 0;
    if (reply.chunked)
        headers.emplace_back("Transfer-Encoding", "chunked");
    else if (reply.contentLength && !FindHeader(headers, "Content-Length"))
        headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (reply.chunked || reply.contentLength)
        for (const int64_t offset : reply.extraLengths)
            headers.emplace_back("Content-Length", std::to_string(static_cast<int64_t>(body.size()) + offset));
    if (!reply.contentLength && !reply.chunked)
        keepOpen = false;
    if (!keepOpen)
        headers.emplace_back("Connection", "close");

    std::string text = reply.interim + "HTTP/1.1 " + std::to_string(status) + " " +
                       (reply.reason.empty() ? Poco::Net::HTTPResponse::getReasonForStatus(
                                                   static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status))
                                             : reply.reason) +
                       "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    text += "\r\n";
    text.insert(0, reply.beforeStatusLine);
    if (reply.headerDrip.count() > 0)
    {
        for (const char byte : text)
            if (!SendAll(socket, &byte, 1) || !Pause(reply.headerDrip))
                return false;
    }
    else if (!SendAll(socket, text.data(), text.size()))
        return false;
    if (request.method == "HEAD")
        return keepOpen && !reply.closeAfterBody;
    // In the same send as the body's last bytes, so that they arrive with them.
    body += reply.afterBody;

    // The body, in slices paced by the throttle, up to the cut-off or stall.
    const auto started = std::chrono::steady_clock::now();
    const std::size_t slice =
        reply.throttleBytesPerSecond > 0 ? std::max<std::size_t>(1, reply.throttleBytesPerSecond / 50)
        : reply.blockBytes > 0           ? reply.blockBytes
                                         : 64 * 1024;
    std::size_t sent = 0;
    while (sent < body.size())
    {
        if (sent > 0 && reply.blockPause.count() > 0 && !Pause(reply.blockPause))
            return false;
        const std::size_t whole = std::min(slice, body.size() - sent);
        std::size_t size = whole;
        if (reply.cutAfterBytes >= 0)
        {
            if (sent >= static_cast<std::size_t>(reply.cutAfterBytes))
                return false;
            size = std::min<std::size_t>(size, reply.cutAfterBytes - sent);
        }
        if (reply.stallAfterBytes >= 0)
        {
            if (sent >= static_cast<std::size_t>(reply.stallAfterBytes))
            {
                Pause(std::chrono::hours(24));
                return false;
            }
            size = std::min<std::size_t>(size, reply.stallAfterBytes - sent);
        }
        if (reply.chunked)
        {
            char line[32];
            const int length = std::snprintf(line, sizeof line, "%zx\r\n", whole);
            if (!SendAll(socket, line, static_cast<std::size_t>(length)))
                return false;
        }
        if (!SendAll(socket, body.data() + sent, size))
            return false;
        sent += size;
        if (reply.chunked && (size < whole || !SendAll(socket, "\r\n", 2)))
            return false;
        if (reply.throttleBytesPerSecond > 0)
        {
            const auto due = started + std::chrono::microseconds(static_cast<int64_t>(sent) * 1000000 /
                                                                 reply.throttleBytesPerSecond);
            const auto now = std::chrono::steady_clock::now();
            if (due > now && !Pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now)))
                return false;
        }
    }
    if ((reply.cutAfterBytes >= 0 && sent >= static_cast<std::size_t>(reply.cutAfterBytes)) ||
        (reply.stallAfterBytes >= 0 && sent >= static_cast<std::size_t>(reply.stallAfterBytes) && sent < body.size()))
        return false;
    if (reply.chunked && !SendAll(socket, "0\r\n\r\n", 5))
        return false;
    return keepOpen && !reply.closeAfterBody;
}

bool ScriptedHttpServer::SendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t size)
{
    while (size > 0)
    {
        if (m_stopping)
            return false;
        int n = socket.sendBytes(data, static_cast<int>(size));
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool ScriptedHttpServer::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return !m_changed.wait_for(guard, duration, [this] { return m_stopping.load(); });
}

} // namespace testsupport
