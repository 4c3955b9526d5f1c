#pragma once

#include "tests/support/TempDir.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport
{

// The real ProFTPD (/usr/sbin/proftpd, Debian package proftpd-core) serving a
// folder on 127.0.0.1, any free port, IPv4 only, as a standalone server in
// the foreground with a configuration, password file, scoreboard and logs of
// its own: anonymous read-only access and one local account (user, password)
// whose home, and chroot, is the folder. It runs as the current user; run as
// another user than root it cannot chroot, and logins fail.
//
// Started by the constructor (throws std::runtime_error when it does not come
// up within a few seconds); stopped, with every session process, by Stop or
// the destructor.
class ProFtpServer
{
public:
    // Whether the program is installed; a test skips without it.
    static bool Installed();

    ProFtpServer(const std::filesystem::path& root, const std::string& user, const std::string& password);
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
    // a data connection ("-" when none), e.g. "4711 RETR /file.bin 99000".
    std::vector<std::string> Commands() const;

    void Stop();

private:
    void Start(const std::filesystem::path& root);

    TempDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

} // namespace testsupport
