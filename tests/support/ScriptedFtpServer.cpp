#include "tests/support/ScriptedFtpServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>

namespace testsupport
{

namespace
{

constexpr std::size_t MaxLineBytes = 4096;
const Poco::Timespan Tick(20 * 1000);

std::string Resolved(const std::string& folder, const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return path;
    return folder + (folder.back() == '/' ? "" : "/") + path;
}

} // namespace

struct ScriptedFtpServer::Session
{
    std::string user;
    bool loggedIn = false;
    int64_t restartOffset = 0;
    std::unique_ptr<Poco::Net::ServerSocket> passive;
};

ScriptedFtpServer::ScriptedFtpServer() : m_acceptor([this](Poco::Net::StreamSocket& socket) { Serve(socket); })
{
}

ScriptedFtpServer::~ScriptedFtpServer()
{
    Stop();
}

std::string ScriptedFtpServer::Url(const std::string& path, const std::string& userInfo) const
{
    return "ftp://" + userInfo + "127.0.0.1:" + std::to_string(Port()) + path;
}

void ScriptedFtpServer::SetFile(const std::string& path, std::string bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_files[path] = std::move(bytes);
}

void ScriptedFtpServer::SetModificationTime(const std::string& path, const std::string& time)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_times[path] = time;
}

void ScriptedFtpServer::SetAccount(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_user = user;
    m_password = password;
    m_accountSet = true;
}

void ScriptedFtpServer::SetLoginFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_loginFolder = folder;
}

void ScriptedFtpServer::SetReply(const std::string& command, const std::string& reply)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_replies[command] = reply;
}

void ScriptedFtpServer::SetReplyAfterTransfer(bool on)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_replyAfterTransfer = on;
}

void ScriptedFtpServer::SetCutAfterBytes(int64_t bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_cutAfterBytes = bytes;
}

void ScriptedFtpServer::SetCloseAfter(const std::string& command)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_closeAfter = command;
}

void ScriptedFtpServer::SetPassiveHost(const std::string& commaSeparated)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_passiveHost = commaSeparated;
}

std::vector<std::string> ScriptedFtpServer::Commands() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_commands;
}

bool ScriptedFtpServer::WaitForCommand(const std::string& line, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] {
        return std::find(m_commands.begin(), m_commands.end(), line) != m_commands.end();
    });
}

void ScriptedFtpServer::Stop()
{
    m_stopping = true;
    m_changed.notify_all();
    m_acceptor.Stop();
}

void ScriptedFtpServer::Send(Poco::Net::StreamSocket& socket, const std::string& line)
{
    const std::string text = line + "\r\n";
    socket.sendBytes(text.data(), static_cast<int>(text.size()));
}

void ScriptedFtpServer::Serve(Poco::Net::StreamSocket& socket)
{
    Session session;
    std::string buffer;
    char chunk[1024];
    Send(socket, "220 Scripted FTP server ready.");
    while (!m_stopping)
    {
        std::string::size_type end;
        while ((end = buffer.find("\r\n")) == std::string::npos)
        {
            if (buffer.size() > MaxLineBytes)
                throw Poco::ProtocolException("command line too long");
            const int n = socket.receiveBytes(chunk, sizeof chunk);
            if (n <= 0)
                throw Poco::IOException("closed");
            buffer.append(chunk, n);
        }
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_commands.push_back(line);
        }
        m_changed.notify_all();
        const std::string::size_type space = line.find(' ');
        const std::string verb = Poco::toUpper(line.substr(0, space));
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (!Answer(session, socket, verb, argument))
            break;
        std::lock_guard<std::mutex> guard(m_lock);
        if (verb == m_closeAfter)
            break;
    }
}

bool ScriptedFtpServer::Answer(Session& session, Poco::Net::StreamSocket& control, const std::string& verb,
                               const std::string& argument)
{
    std::string scripted;
    bool hasScript = false;
    std::string fileBytes;
    bool fileKnown = false;
    std::string modificationTime;
    bool accountSet = false;
    std::string user;
    std::string password;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_replies.find(verb);
        hasScript = found != m_replies.end();
        if (hasScript)
            scripted = found->second;
        const std::string path = Resolved(m_loginFolder, argument);
        auto file = m_files.find(path);
        fileKnown = file != m_files.end();
        if (fileKnown)
            fileBytes = file->second;
        auto time = m_times.find(path);
        if (time != m_times.end())
            modificationTime = time->second;
        accountSet = m_accountSet;
        user = m_user;
        password = m_password;
    }

    if (verb == "REST")
    {
        Poco::Int64 offset = 0;
        const bool parsed = Poco::NumberParser::tryParse64(argument, offset) && offset >= 0;
        const std::string reply =
            hasScript ? scripted : (parsed ? "350 Restarting at " + argument + "." : "501 Bad offset.");
        session.restartOffset = reply.rfind("350", 0) == 0 && parsed ? offset : 0;
        Send(control, reply);
        return true;
    }
    if (hasScript)
    {
        if (verb == "PASS" && scripted.rfind("230", 0) == 0)
            session.loggedIn = true;
        Send(control, scripted);
        return verb != "QUIT";
    }
    if (verb == "USER")
    {
        session.user = argument;
        session.loggedIn = false;
        Send(control, "331 Password required for " + argument + ".");
    }
    else if (verb == "PASS")
    {
        session.loggedIn = !accountSet || (session.user == user && argument == password);
        Send(control, session.loggedIn ? "230 Logged in." : "530 Login incorrect.");
    }
    else if (verb == "QUIT")
    {
        Send(control, "221 Goodbye.");
        return false;
    }
    else if (!session.loggedIn)
        Send(control, "530 Please log in with USER and PASS first.");
    else if (verb == "TYPE")
        Send(control, "200 Type set to " + argument + ".");
    else if (verb == "SIZE")
        Send(control, fileKnown ? "213 " + std::to_string(fileBytes.size()) : "550 No such file.");
    else if (verb == "MDTM" && !modificationTime.empty())
        Send(control, "213 " + modificationTime);
    else if (verb == "EPSV" || verb == "PASV")
    {
        session.passive = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0));
        const unsigned port = session.passive->address().port();
        if (verb == "EPSV")
            Send(control, "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
        else
        {
            std::string host;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                host = m_passiveHost;
            }
            Send(control, "227 Entering Passive Mode (" + host + "," + std::to_string(port / 256) + "," +
                              std::to_string(port % 256) + ")");
        }
    }
    else if (verb == "RETR")
        Retrieve(session, control, argument);
    else
        Send(control, "502 Command not implemented.");
    return true;
}

void ScriptedFtpServer::Retrieve(Session& session, Poco::Net::StreamSocket& control, const std::string& path)
{
    const int64_t offset = session.restartOffset;
    session.restartOffset = 0;
    std::string bytes;
    bool known = false;
    bool replyAfter = true;
    int64_t cutAfter = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto file = m_files.find(Resolved(m_loginFolder, path));
        known = file != m_files.end();
        if (known)
            bytes = file->second;
        replyAfter = m_replyAfterTransfer;
        cutAfter = m_cutAfterBytes;
    }
    if (!known)
    {
        Send(control, "550 No such file.");
        return;
    }
    if (!session.passive)
    {
        Send(control, "425 Use PASV or EPSV first.");
        return;
    }
    // The client connects before it sends RETR; wait a bounded time for it.
    Poco::Net::StreamSocket data;
    for (int ticks = 0;; ++ticks)
    {
        if (m_stopping || ticks > 100)
        {
            Send(control, "425 No data connection.");
            session.passive.reset();
            return;
        }
        if (session.passive->poll(Tick, Poco::Net::Socket::SELECT_READ))
            break;
    }
    data = session.passive->acceptConnection();
    session.passive.reset();
    data.setSendTimeout(Poco::Timespan(2, 0));
    Send(control, "150 Opening BINARY mode data connection.");
    bool complete = true;
    try
    {
        std::size_t sent = static_cast<std::size_t>(std::min<int64_t>(offset, static_cast<int64_t>(bytes.size())));
        const std::size_t first = sent;
        if (cutAfter >= 0 && first + static_cast<std::size_t>(cutAfter) < bytes.size())
            bytes.resize(first + static_cast<std::size_t>(cutAfter));
        else
            cutAfter = -1;
        while (sent < bytes.size() && !m_stopping)
        {
            const int n = data.sendBytes(bytes.data() + sent,
                                         static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 16384)));
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        complete = sent == bytes.size() && cutAfter < 0;
    }
    catch (const Poco::Exception&)
    {
        complete = false;
    }
    if (!complete)
    try
    {
        data.close();
    }
    catch (const Poco::Exception&)
    {
    }
    if (replyAfter)
        Send(control, complete ? "226 Transfer complete." : "426 Connection closed; transfer aborted.");
}

} // namespace testsupport
