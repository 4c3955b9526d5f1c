#include "tests/support/ScriptedProxy.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <sstream>

namespace testsupport
{

namespace
{

constexpr std::size_t kMaxHeadBytes = 64 * 1024;

void SendAll(Poco::Net::StreamSocket& socket, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const int n = socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0)
            throw Poco::IOException("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

// Reads up to the empty line; what arrived after it stays in rest.
bool ReadHead(Poco::Net::StreamSocket& socket, std::string& head, std::string& rest)
{
    std::string buffer;
    char chunk[4096];
    for (;;)
    {
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos)
        {
            head = buffer.substr(0, end);
            rest = buffer.substr(end + 4);
            return true;
        }
        if (buffer.size() > kMaxHeadBytes)
            return false;
        const int n = socket.receiveBytes(chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

ReceivedRequest ParseHead(const std::string& head)
{
    ReceivedRequest request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream requestLine(line);
    requestLine >> request.method >> request.target;
    while (std::getline(lines, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(line.substr(0, colon), Poco::trim(line.substr(colon + 1)));
    }
    return request;
}

std::string Base64(const std::string& text)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder << text;
    encoder.close();
    return out.str();
}

} // namespace

ScriptedProxy::ScriptedProxy() : m_acceptor([this](Poco::Net::StreamSocket& socket) { Serve(socket); }) {}

ScriptedProxy::~ScriptedProxy()
{
    Stop();
}

std::string ScriptedProxy::Url(const std::string& userInfo) const
{
    return "http://" + userInfo + "127.0.0.1:" + std::to_string(Port());
}

void ScriptedProxy::RequireCredentials(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_expectedAuthorization = "Basic " + Base64(user + ":" + password);
}

std::vector<ReceivedRequest> ScriptedProxy::Requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

void ScriptedProxy::Stop()
{
    m_stopping = true;
    m_acceptor.Stop();
}

void ScriptedProxy::Serve(Poco::Net::StreamSocket& client)
{
    std::string head, rest;
    if (!ReadHead(client, head, rest))
        return;
    const ReceivedRequest request = ParseHead(head);
    std::string expected;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
        expected = m_expectedAuthorization;
    }
    if (!expected.empty() && request.Header("Proxy-Authorization") != expected)
    {
        SendAll(client,
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }

    if (request.method == "CONNECT")
    {
        const std::size_t colon = request.target.rfind(':');
        Poco::Net::StreamSocket server(
            Poco::Net::SocketAddress(request.target.substr(0, colon),
                                     static_cast<Poco::UInt16>(std::stoi(request.target.substr(colon + 1)))));
        SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        SendAll(server, rest);
        Relay(client, server);
        return;
    }

    const Poco::URI target(request.target);
    if (target.getScheme() != "http")
    {
        SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    Poco::Net::StreamSocket server(Poco::Net::SocketAddress(target.getHost(), target.getPort()));
    std::string forwarded = request.method + " " + target.getPathAndQuery() + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers)
        if (Poco::icompare(name, "Proxy-Authorization") != 0 &&
            Poco::icompare(name, "Proxy-Connection") != 0 && Poco::icompare(name, "Connection") != 0)
            forwarded += name + ": " + value + "\r\n";
    forwarded += "Connection: close\r\n\r\n" + rest;
    SendAll(server, forwarded);
    Relay(client, server);
}

void ScriptedProxy::Relay(Poco::Net::StreamSocket& client, Poco::Net::StreamSocket& server)
{
    char buffer[16384];
    while (!m_stopping)
    {
        Poco::Net::Socket::SocketList readable{client, server}, writable, failed{client, server};
        if (Poco::Net::Socket::select(readable, writable, failed, Poco::Timespan(20 * 1000)) == 0)
            continue;
        if (!failed.empty())
            break;
        for (Poco::Net::Socket& socket : readable)
        {
            const bool fromClient = socket == client;
            Poco::Net::StreamSocket& from = fromClient ? client : server;
            const int n = from.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
            {
                server.close();
                return;
            }
            SendAll(fromClient ? server : client, std::string(buffer, static_cast<std::size_t>(n)));
        }
    }
    server.close();
}

} // namespace testsupport
