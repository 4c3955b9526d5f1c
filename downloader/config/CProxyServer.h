#pragma once

#include <cstdint>
#include <string>

namespace downloader
{

// One HTTP proxy: where it listens and the Basic credentials it wants (UTF-8).
// The credentials are never logged: Describe names the proxy without them.
// A value; copies share nothing.
class CProxyServer
{
public:
    // The port a proxy written without one listens on (curl's choice).
    static constexpr uint16_t kDefaultPort = 1080;

    CProxyServer() = default;
    CProxyServer(std::string host, uint16_t port, std::string user = {}, std::string password = {});

    // "[http://][user[:password]@]host[:port]", user and password
    // percent-decoded, an IPv6 host in brackets; without a port kDefaultPort.
    // false, with a reason that never contains the password, for another
    // scheme (only plain http proxies are spoken to), an empty host, a bad
    // port or a path.
    static bool Parse(const std::string& text, CProxyServer& proxy, std::string& error);

    // Unset: connect directly.
    bool IsSet() const { return !m_host.empty() && m_port != 0; }
    const std::string& Host() const { return m_host; }
    uint16_t Port() const { return m_port; }
    // Empty user: no Proxy-Authorization.
    const std::string& User() const { return m_user; }
    const std::string& Password() const { return m_password; }
    // "http://host:port" for messages; never the credentials.
    std::string Describe() const;

    bool operator==(const CProxyServer& other) const = default;

private:
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_user;
    std::string m_password;
};

} // namespace downloader
