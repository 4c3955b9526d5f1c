#pragma once

#include "downloader/config/CProxyServer.h"

#include <Poco/URI.h>

#include <functional>
#include <string>

namespace downloader
{

// Which proxy each request of a download goes through: one for http URLs, one
// for https URLs (a CONNECT tunnel, the certificate checked against the
// target host), none for any other scheme (ftp connects directly), and the
// hosts that go direct. A value, read from any thread once the settings are
// shared.
class CProxySettings
{
public:
    // The value of an environment variable; empty when unset.
    using Lookup = std::function<std::string(const char* name)>;

    // From the environment as curl reads it: http_proxy for http (lower case
    // only: a CGI server sets HTTP_PROXY from a request's "Proxy:" header),
    // https_proxy or HTTPS_PROXY for https, all_proxy or ALL_PROXY for either
    // when its own is unset; no_proxy or NO_PROXY. false, with the variable's
    // name and the reason, for a proxy that does not parse.
    static bool FromEnvironment(const Lookup& lookup, CProxySettings& settings, std::string& error);

    void SetHttpProxy(const CProxyServer& proxy) { m_http = proxy; }
    void SetHttpsProxy(const CProxyServer& proxy) { m_https = proxy; }
    // The no_proxy list (see Bypasses).
    void SetNoProxy(const std::string& list) { m_noProxy = list; }
    const std::string& GetNoProxy() const { return m_noProxy; }

    // The proxy for a request to uri; unset for a direct connection.
    CProxyServer For(const Poco::URI& uri) const;

    // Whether host goes direct under a no_proxy list, by curl's rules: "*"
    // alone matches every host; otherwise entries separated by commas (and
    // blanks), each matched case-insensitively against a host name as the
    // name itself or a domain that contains it (a leading dot and trailing
    // dots make no difference; "ample.com" does not match "example.com").
    // An IP-address host matches only address entries, exactly or within
    // "address/bits"; the port never counts, so an entry with a port matches
    // nothing. IPv6 entries are written without brackets.
    static bool Bypasses(const std::string& noProxy, const std::string& host);

private:
    CProxyServer m_http;
    CProxyServer m_https;
    std::string m_noProxy;
};

} // namespace downloader
