#pragma once

#include "tests/support/TempDir.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport
{

// A real FTP server (pyftpdlib, run by /usr/bin/python3) serving a folder on
// 127.0.0.1, any free port: anonymous read-only access and one account with
// read access. Started by the constructor (throws std::runtime_error when it
// does not come up within a few seconds), stopped (SIGTERM, then SIGKILL) by
// Stop or the destructor.
//
// connectionsPerAddress > 0: a client address with that many connections
// open gets "421" for the next one.
class PyFtpServer
{
public:
    PyFtpServer(const std::filesystem::path& root, const std::string& user, const std::string& password,
                int connectionsPerAddress = 0);
    ~PyFtpServer();
    PyFtpServer(const PyFtpServer&) = delete;
    PyFtpServer& operator=(const PyFtpServer&) = delete;

    uint16_t Port() const { return m_port; }
    // "ftp://" + userInfo + "127.0.0.1:<port>" + path.
    std::string Url(const std::string& path, const std::string& userInfo = "") const;

    void Stop();

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

} // namespace testsupport
