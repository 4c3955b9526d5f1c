#include "tests/support/ProFtpServer.h"

#include "tests/support/LoopbackProcess.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport
{

namespace
{

const char* const ProFtpdBinary = "/usr/sbin/proftpd";

std::string UserName()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : std::to_string(::geteuid());
}

std::string GroupName()
{
    const group* entry = ::getgrgid(::getegid());
    return entry ? entry->gr_name : std::to_string(::getegid());
}

// The password as /etc/shadow would hold it (SHA-512 crypt).
std::string PasswordHash(const std::string& password)
{
    crypt_data data{};
    const char* hash = ::crypt_r(password.c_str(), "$6$pelorintest$", &data);
    if (hash == nullptr || hash[0] == '*')
        throw std::runtime_error("crypt failed");
    return hash;
}

// The group of the chrooted accounts, for DefaultRoot.
const char* const ChrootGroup = "pelorinchroot";

// The server refuses password files that others may read.
void WritePrivateFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
}

} // namespace

bool ProFtpServer::Installed()
{
    return ::access(ProFtpdBinary, X_OK) == 0;
}

ProFtpServer::ProFtpServer(const std::filesystem::path& root, const std::string& user,
                           const std::string& password)
    : ProFtpServer(root, {{user, password, root, true}})
{
}

ProFtpServer::ProFtpServer(const std::filesystem::path& root, const std::vector<ProFtpAccount>& accounts)
{
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    std::string passwd;
    std::string chrooted;
    bool anonymousListed = false;
    for (const ProFtpAccount& account : accounts)
    {
        passwd += account.user + ":" + PasswordHash(account.password) + ":" + uid + ":" + gid +
                  "::" + account.home.string() + ":/bin/sh\n";
        if (account.chrooted)
            chrooted += (chrooted.empty() ? "" : ",") + account.user;
        anonymousListed = anonymousListed || account.user == UserName();
    }
    // Anonymous sessions run as the current user, who needs an entry too.
    if (!anonymousListed)
        passwd += UserName() + ":*:" + uid + ":" + gid + "::" + root.string() + ":/bin/sh\n";
    WritePrivateFile(m_dir / "passwd", passwd);
    const std::string chrootGid = std::to_string(::getegid() + 1);
    WritePrivateFile(m_dir / "group", GroupName() + ":x:" + gid + ":\n" + ChrootGroup + ":x:" + chrootGid +
                                          ":" + chrooted + "\n");

    StartRetryingTakenPorts([&] { Start(root); }, [this] { Stop(); });
}

ProFtpServer::~ProFtpServer()
{
    Stop();
}

std::string ProFtpServer::Url(const std::string& path, const std::string& userInfo) const
{
    return "ftp://" + userInfo + "127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> ProFtpServer::Commands() const
{
    std::vector<std::string> lines;
    std::ifstream log(m_dir / "commands.log");
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

std::string ProFtpServer::Log() const
{
    return ReadFile(m_dir / "system.log") + ReadFile(m_dir / "console.log");
}

void ProFtpServer::Start(const std::filesystem::path& root)
{
    m_port = FreeLoopbackPort();
    const std::string dir = m_dir.Path().string();
    const std::string user = UserName();
    const std::string group = GroupName();
    {
        std::ofstream conf(m_dir / "proftpd.conf", std::ios::trunc);
        conf << "ServerType standalone\n"
                "ServerName \"loopback test\"\n"
                "DefaultAddress 127.0.0.1\n"
                "SocketBindTight on\n"
                "UseIPv6 off\n"
                "Port "
             << m_port << "\n"
             << "PassivePorts 49152 65534\n"
                "MaxInstances 100\n"
                "User "
             << user << "\nGroup " << group << "\n"
             << "PidFile " << dir << "/proftpd.pid\n"
             << "ScoreboardFile " << dir << "/proftpd.scoreboard\n"
             << "SystemLog " << dir << "/system.log\n"
             << "LogFormat commands \"%P %m %J %b\"\n"
             << "ExtendedLog " << dir << "/commands.log ALL commands\n"
             << "TransferLog none\n"
                "WtmpLog off\n"
                "DelayEngine off\n"
                "UseReverseDNS off\n"
                "AuthPAM off\n"
                "AuthOrder mod_auth_file.c\n"
                "AuthUserFile "
             << dir << "/passwd\n"
             << "AuthGroupFile " << dir << "/group\n"
             << "RequireValidShell off\n"
                "UseFtpUsers off\n"
                // The local account may share root's id when the tests run as root.
                "RootLogin on\n"
                "DefaultRoot ~ "
             << ChrootGroup << "\n"
             << "<Limit WRITE>\n  DenyAll\n</Limit>\n"
                "<Anonymous "
             << root.string() << ">\n"
             << "  User " << user << "\n  Group " << group << "\n"
             << "  UserAlias anonymous " << user << "\n"
             << "  RequireValidShell off\n"
                "</Anonymous>\n";
    }

    const std::string confPath = dir + "/proftpd.conf";
    const std::string consoleLog = dir + "/console.log";
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        // A group of its own: Stop ends the session processes with it.
        ::setpgid(0, 0);
        const int log = ::open(consoleLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log >= 0)
        {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execl(ProFtpdBinary, ProFtpdBinary, "--nodaemon", "--quiet", "-c", confPath.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    m_pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!AcceptsOnLoopback(m_port))
    {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            throw std::runtime_error("proftpd exited at start: " + Log());
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("proftpd did not start listening: " + Log());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ProFtpServer::Stop()
{
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGTERM);
    if (!ReapChild(m_pid, std::chrono::seconds(5)))
    {
        ::kill(-m_pid, SIGKILL);
        ReapChild(m_pid, std::chrono::seconds(5));
    }
    // Session processes left behind by the master.
    ::kill(-m_pid, SIGKILL);
    m_pid = -1;
}

} // namespace testsupport
