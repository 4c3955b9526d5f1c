#pragma once

#include "tests/support/TempDir.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport
{

// A local account of the server, with the current user's ids.
struct ProFtpAccount
{
    std::string user;
    std::string password;
    std::filesystem::path home;
    // Whether its "/" is its home; if not, it logs in to its home and sees
    // the whole file system, as a server's local users often do.
    bool chrooted = true;
};

// The real ProFTPD (/usr/sbin/proftpd, Debian package proftpd-core) serving a
// folder on 127.0.0.1, any free port, IPv4 only, as a standalone server in
// the foreground with a configuration, password file, scoreboard and logs of
// its own: anonymous read-only access to the folder and local accounts, by
// default one (user, password) whose home, and chroot, is the folder. It runs
// as the current user; run as another user than root it cannot chroot, and
// logins fail.
//
// Started by the constructor (throws std::runtime_error when it does not come
// up within a few seconds); stopped, with every session process, by Stop or
// the destructor.
class ProFtpServer
{
public:
    // Whether the program is installed; a test skips without it.
    static bool Installed();

    // Anonymous access and one chrooted account, all in root.
    ProFtpServer(const std::filesystem::path& root, const std::string& user, const std::string& password);
    ProFtpServer(const std::filesystem::path& root, const std::vector<ProFtpAccount>& accounts);
    ~ProFtpServer();
    ProFtpServer(const ProFtpServer&) = delete;
    ProFtpServer& operator=(const ProFtpServer&) = delete;

    uint16_t Port() const { return m_port; }
    // "ftp://" + userInfo + "127.0.0.1:<port>" + path.
    std::string Url(const std::string& path, const std::string& userInfo = "") const;
    // The server's own log, for failure messages.
    std::string Log() const;
    // Every command the server has finished handling, in the order they
    // finished, one line each: the session's process id, the verb, its
    // argument as sent (PASS's "(hidden)") and the bytes the command sent on
    // a data connection ("-" when none), e.g. "4711 RETR file.bin 99000".
    std::vector<std::string> Commands() const;

    void Stop();

private:
    void Start(const std::filesystem::path& root);

    TempDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

} // namespace testsupport
