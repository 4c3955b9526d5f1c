#pragma once

#include "tests/support/TempDir.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport
{

// The real nginx (/usr/sbin/nginx) serving a folder on 127.0.0.1, as one
// foreground process (no daemon, no master, so also runnable as root with a
// private folder); its configuration, pid, logs and temporary files live in a
// folder of its own. Started by the constructor (throws std::runtime_error
// when nginx does not come up within a few seconds), stopped by Stop or the
// destructor.
class NginxServer
{
public:
    struct Options
    {
        std::filesystem::path root;          // the folder served at "/"
        std::filesystem::path certificate;   // PEM; with key, adds an https listener
        std::filesystem::path key;
    };

    explicit NginxServer(const Options& options);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    uint16_t HttpPort() const { return m_httpPort; }
    uint16_t HttpsPort() const { return m_httpsPort; }  // 0 without https
    // "http://127.0.0.1:<port>" + path; host may be replaced (e.g. "localhost").
    std::string HttpUrl(const std::string& path, const std::string& host = "127.0.0.1") const;
    std::string HttpsUrl(const std::string& path, const std::string& host = "localhost") const;
    // One line of the access log: which connection carried which request.
    struct Request
    {
        uint64_t connection = 0; // nginx's serial number of the connection
        std::string method;
        std::string target;
        int status = 0;
    };
    // The requests answered so far, in the order they were logged.
    std::vector<Request> Requests() const;
    // nginx's error log, for failure messages.
    std::string ErrorLog() const;

    void Stop();

private:
    void Start(const Options& options);

    TempDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_httpPort = 0;
    uint16_t m_httpsPort = 0;
};

} // namespace testsupport
