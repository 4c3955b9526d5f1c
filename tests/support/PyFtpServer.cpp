#include "tests/support/PyFtpServer.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport
{

namespace
{

// Prints the bound port on its first line, then serves until terminated.
const char* const Script = R"(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
per_address = int(sys.argv[4])
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elr")
authorizer.add_anonymous(root, perm="elr")
FTPHandler.authorizer = authorizer
FTPHandler.auth_failed_timeout = 0
FTPHandler.masquerade_address = None
server = FTPServer(("127.0.0.1", 0), FTPHandler)
server.max_cons_per_ip = per_address
print(server.address[1], flush=True)
server.serve_forever()
)";

} // namespace

PyFtpServer::PyFtpServer(const std::filesystem::path& root, const std::string& user, const std::string& password,
                         int connectionsPerAddress)
{
    const std::filesystem::path script = m_dir.Path() / "ftpserver.py";
    std::ofstream(script) << Script;
    const std::filesystem::path log = m_dir.Path() / "ftpserver.log";

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string python = "/usr/bin/python3";
    std::string scriptText = script.string();
    std::string rootText = root.string();
    std::string userText = user;
    std::string passwordText = password;
    std::string perAddressText = std::to_string(connectionsPerAddress);
    char* argv[] = {python.data(),       scriptText.data(),     rootText.data(), userText.data(),
                    passwordText.data(), perAddressText.data(), nullptr};
    const int spawned = ::posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0)
    {
        ::close(out[0]);
        m_pid = -1;
        throw std::runtime_error("cannot start /usr/bin/python3");
    }

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        pollfd wait{out[0], POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0)
            continue;
        char chunk[64];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        line.append(chunk, static_cast<size_t>(n));
    }
    ::close(out[0]);
    try
    {
        m_port = static_cast<uint16_t>(std::stoi(line));
    }
    catch (const std::exception&)
    {
        Stop();
        std::ifstream errors(log);
        throw std::runtime_error("pyftpdlib did not start: " +
                                 std::string(std::istreambuf_iterator<char>(errors), {}));
    }
}

PyFtpServer::~PyFtpServer()
{
    Stop();
}

std::string PyFtpServer::Url(const std::string& path, const std::string& userInfo) const
{
    return "ftp://" + userInfo + "127.0.0.1:" + std::to_string(m_port) + path;
}

void PyFtpServer::Stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i)
    {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

} // namespace testsupport
