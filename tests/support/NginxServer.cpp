#include "tests/support/NginxServer.h"

#include "tests/support/LoopbackProcess.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport
{

namespace
{

const char* const NginxBinary = "/usr/sbin/nginx";

} // namespace

NginxServer::NginxServer(const Options& options)
{
    StartRetryingTakenPorts([&] { Start(options); }, [this] { Stop(); });
}

NginxServer::~NginxServer()
{
    Stop();
}

std::string NginxServer::HttpUrl(const std::string& path, const std::string& host) const
{
    return "http://" + host + ":" + std::to_string(m_httpPort) + path;
}

std::string NginxServer::HttpsUrl(const std::string& path, const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(m_httpsPort) + path;
}

std::vector<NginxServer::Request> NginxServer::Requests() const
{
    std::vector<Request> requests;
    std::istringstream log(ReadFile(m_dir / "access.log"));
    Request request;
    while (log >> request.connection >> request.method >> request.target >> request.status)
        requests.push_back(request);
    return requests;
}

std::string NginxServer::ErrorLog() const
{
    return ReadFile(m_dir / "error.log");
}

void NginxServer::Start(const Options& options)
{
    m_httpPort = FreeLoopbackPort();
    const bool https = !options.certificate.empty() && !options.key.empty();
    m_httpsPort = https ? FreeLoopbackPort() : 0;
    const std::string dir = m_dir.Path().string();
    std::filesystem::create_directories(m_dir / "temp");
    {
        std::ofstream conf(m_dir / "nginx.conf", std::ios::trunc);
        conf << "daemon off;\n"
                "master_process off;\n"
                "worker_processes 1;\n"
                "pid "
             << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log warn;\n"
             << "events { worker_connections 256; }\n"
                "http {\n"
                "  default_type application/octet-stream;\n"
                "  log_format requests '$connection $request_method $request_uri $status';\n"
                "  access_log "
             << dir << "/access.log requests;\n"
             << "  client_body_temp_path " << dir << "/temp/body;\n"
             << "  proxy_temp_path " << dir << "/temp/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
             << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/temp/scgi;\n"
             << "  server {\n"
                "    listen 127.0.0.1:"
             << m_httpPort << ";\n";
        if (https)
            conf << "    listen 127.0.0.1:" << m_httpsPort << " ssl;\n"
                 << "    ssl_certificate " << options.certificate.string() << ";\n"
                 << "    ssl_certificate_key " << options.key.string() << ";\n";
        conf << "    root " << options.root.string() << ";\n"
             << "  }\n"
                "}\n";
    }

    const std::string prefix = dir + "/";
    const std::string confPath = dir + "/nginx.conf";
    const std::string errorLog = dir + "/error.log";
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        // -e: the start-up log goes here too, not to the system's log folder.
        ::execl(NginxBinary, NginxBinary, "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", errorLog.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    m_pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!AcceptsOnLoopback(m_httpPort) || (https && !AcceptsOnLoopback(m_httpsPort)))
    {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            throw std::runtime_error("nginx exited at start: " + ErrorLog());
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("nginx did not start listening: " + ErrorLog());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void NginxServer::Stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    if (!ReapChild(m_pid, std::chrono::seconds(5)))
    {
        ::kill(m_pid, SIGKILL);
        ReapChild(m_pid, std::chrono::seconds(5));
    }
    m_pid = -1;
}

} // namespace testsupport
