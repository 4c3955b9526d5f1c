#include "downloader/config/CProxySettings.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <vector>

#include <arpa/inet.h>

namespace downloader
{

namespace
{

// The first of names that is set, with the name it was found under.
std::string FirstSet(const CProxySettings::Lookup& lookup, std::initializer_list<const char*> names,
                     std::string& found)
{
    for (const char* name : names)
    {
        std::string value = lookup(name);
        if (!value.empty())
        {
            found = name;
            return value;
        }
    }
    return {};
}

bool ProxyFrom(const CProxySettings::Lookup& lookup, std::initializer_list<const char*> names,
               CProxyServer& proxy, std::string& error)
{
    std::string name;
    const std::string value = FirstSet(lookup, names, name);
    if (value.empty())
        return true;
    std::string reason;
    if (CProxyServer::Parse(value, proxy, reason))
        return true;
    error = name + ": " + reason;
    return false;
}

std::vector<std::string> Entries(const std::string& list)
{
    std::vector<std::string> entries;
    std::string current;
    for (const char c : list)
    {
        if (c == ',' || c == ' ' || c == '\t')
        {
            if (!current.empty())
                entries.push_back(current);
            current.clear();
        }
        else
            current += c;
    }
    if (!current.empty())
        entries.push_back(current);
    return entries;
}

// An IP address in network byte order: 4 bytes, 16 bytes, or none when text
// is not one (strictly: inet_pton, no short IPv4 forms).
std::vector<unsigned char> AddressBytes(const std::string& text)
{
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return {bytes, bytes + 4};
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return {bytes, bytes + 16};
    return {};
}

// address within "network/bits"; without bits (or with 0) whole addresses
// are compared.
bool WithinNetwork(const std::vector<unsigned char>& address, const std::string& entry)
{
    const std::size_t slash = entry.find('/');
    const std::vector<unsigned char> network = AddressBytes(entry.substr(0, slash));
    if (network.size() != address.size())
        return false;
    const unsigned width = static_cast<unsigned>(address.size() * 8);
    unsigned bits = 0;
    if (slash != std::string::npos && !Poco::NumberParser::tryParseUnsigned(entry.substr(slash + 1), bits))
        return false;
    if (bits > width)
        return false;
    if (bits == 0)
        bits = width;
    for (unsigned i = 0; i < bits / 8; ++i)
        if (address[i] != network[i])
            return false;
    const unsigned rest = bits % 8;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return rest == 0 || ((address[bits / 8] ^ network[bits / 8]) & mask) == 0;
}

std::string WithoutTrailingDot(std::string name)
{
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

} // namespace

bool CProxySettings::FromEnvironment(const Lookup& lookup, CProxySettings& settings, std::string& error)
{
    CProxySettings result;
    CProxyServer any;
    if (!ProxyFrom(lookup, {"all_proxy", "ALL_PROXY"}, any, error))
        return false;
    result.m_http = any;
    result.m_https = any;
    if (!ProxyFrom(lookup, {"http_proxy"}, result.m_http, error) ||
        !ProxyFrom(lookup, {"https_proxy", "HTTPS_PROXY"}, result.m_https, error))
        return false;
    std::string ignored;
    result.m_noProxy = FirstSet(lookup, {"no_proxy", "NO_PROXY"}, ignored);
    settings = result;
    return true;
}

CProxyServer CProxySettings::For(const Poco::URI& uri) const
{
    const std::string scheme = Poco::toLower(uri.getScheme());
    const CProxyServer& proxy = scheme == "http" ? m_http : scheme == "https" ? m_https : CProxyServer();
    if (!proxy.IsSet() || Bypasses(m_noProxy, uri.getHost()))
        return CProxyServer();
    return proxy;
}

bool CProxySettings::Bypasses(const std::string& noProxy, const std::string& host)
{
    if (noProxy == "*")
        return true;
    if (host.empty())
        return false;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    const std::vector<unsigned char> address = AddressBytes(bare);
    const bool isAddress = !address.empty();
    const std::string name = WithoutTrailingDot(Poco::toLower(bare));
    for (const std::string& raw : Entries(noProxy))
    {
        if (isAddress)
        {
            if (WithinNetwork(address, raw))
                return true;
            continue;
        }
        std::string entry = WithoutTrailingDot(Poco::toLower(raw));
        if (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        if (entry.empty())
            continue;
        if (entry == name)
            return true;
        if (entry.size() < name.size() &&
            name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

} // namespace downloader
