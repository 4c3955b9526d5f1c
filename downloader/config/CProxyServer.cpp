#include "downloader/config/CProxyServer.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace downloader
{

namespace
{

bool Decode(const std::string& encoded, std::string& decoded)
{
    try
    {
        Poco::URI::decode(encoded, decoded);
        return true;
    }
    catch (const Poco::SyntaxException&)
    {
        return false;
    }
}

} // namespace

CProxyServer::CProxyServer(std::string host, uint16_t port, std::string user, std::string password)
    : m_host(std::move(host)), m_port(port), m_user(std::move(user)), m_password(std::move(password))
{
}

bool CProxyServer::Parse(const std::string& text, CProxyServer& proxy, std::string& error)
{
    std::string rest = Poco::trim(text);
    const std::size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos)
    {
        const std::string scheme = Poco::toLower(rest.substr(0, schemeEnd));
        if (scheme != "http")
        {
            error = "proxy scheme \"" + scheme + "\" is not supported (only http:// proxies)";
            return false;
        }
        rest.erase(0, schemeEnd + 3);
    }
    // A trailing "/" is common in the variables; anything beyond it is not a proxy.
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos)
    {
        if (slash + 1 != rest.size())
        {
            error = "a proxy has no path";
            return false;
        }
        rest.erase(slash);
    }

    CProxyServer parsed;
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos)
    {
        const std::string userInfo = rest.substr(0, at);
        const std::size_t colon = userInfo.find(':');
        if (!Decode(userInfo.substr(0, colon), parsed.m_user) ||
            (colon != std::string::npos && !Decode(userInfo.substr(colon + 1), parsed.m_password)))
        {
            error = "the proxy's user information is badly percent-encoded";
            return false;
        }
        rest.erase(0, at + 1);
    }

    std::string portText;
    if (!rest.empty() && rest.front() == '[')
    {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':'))
        {
            error = "the proxy's IPv6 address is not closed by \"]\"";
            return false;
        }
        parsed.m_host = rest.substr(1, close - 1);
        if (close + 1 < rest.size())
            portText = rest.substr(close + 2);
    }
    else
    {
        const std::size_t colon = rest.find(':');
        parsed.m_host = rest.substr(0, colon);
        if (colon != std::string::npos)
            portText = rest.substr(colon + 1);
    }
    if (parsed.m_host.empty())
    {
        error = "the proxy has no host";
        return false;
    }
    parsed.m_port = kDefaultPort;
    if (!portText.empty())
    {
        unsigned port = 0;
        if (!Poco::NumberParser::tryParseUnsigned(portText, port) || port < 1 || port > 65535)
        {
            error = "the proxy's port \"" + portText + "\" is not a number from 1 to 65535";
            return false;
        }
        parsed.m_port = static_cast<uint16_t>(port);
    }
    proxy = parsed;
    return true;
}

std::string CProxyServer::Describe() const
{
    const bool ipv6 = m_host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(m_port);
}

} // namespace downloader
