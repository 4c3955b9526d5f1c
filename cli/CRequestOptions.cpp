#include "cli/CRequestOptions.h"

#include "common/TextConversion.h"
#include "downloader/config/CNetrc.h"
#include "downloader/config/RequestHeaderLine.h"

#include <Poco/Util/Option.h>
#include <Poco/Util/OptionException.h>

#include <cstdlib>

namespace cli
{

void CRequestOptions::Define(Poco::Util::OptionSet& options)
{
    using Poco::Util::Option;
    options.addOption(Option("proxy", "", "proxy URL").required(false).repeatable(false).argument("URL"));
    options.addOption(Option("no-proxy", "", "no proxy").required(false).repeatable(false));
    options.addOption(
        Option("header", "H", "request header").required(false).repeatable(true).argument("LINE"));
    options.addOption(Option("netrc", "", "netrc logins").required(false).repeatable(false));
}

std::string CRequestOptions::Help()
{
    return "      --proxy=URL       HTTP proxy for http and https URLs (ftp connects\n"
           "                        directly): [http://][USER:PASSWORD@]HOST[:PORT], port\n"
           "                        1080 when none; replaces http_proxy, https_proxy and\n"
           "                        all_proxy (no_proxy still counts)\n"
           "      --no-proxy        connect directly, whatever the proxy variables say\n"
           "  -H, --header=LINE     \"Name: value\" added to every request; repeatable\n"
           "      --netrc           logins from $NETRC or ~/.netrc for hosts whose URL\n"
           "                        has none\n";
}

bool CRequestOptions::Handle(const std::string& name, const std::string& value)
{
    if (name == "proxy" || name == "no-proxy")
    {
        if ((name == "proxy" && m_noProxy) || (name == "no-proxy" && m_proxy))
            throw Poco::Util::InvalidArgumentException("--proxy and --no-proxy contradict each other");
        if (name == "no-proxy")
        {
            m_noProxy = true;
            return true;
        }
        downloader::CProxyServer proxy;
        std::string error;
        // The value may carry a password: it is left out of the message.
        if (!downloader::CProxyServer::Parse(value, proxy, error))
            throw Poco::Util::InvalidArgumentException("--proxy: " + error);
        m_proxy = proxy;
        return true;
    }
    if (name == "header")
    {
        std::string header, text, error;
        if (!downloader::ParseRequestHeaderLine(value, header, text, error))
            throw Poco::Util::InvalidArgumentException("--header: " + error);
        m_headers[common::ToWide(header)] = common::ToWide(text);
        return true;
    }
    if (name == "netrc")
    {
        m_netrc = true;
        return true;
    }
    return false;
}

bool CRequestOptions::ApplyTo(downloader::CConfig& config, std::string& error,
                              const downloader::CProxySettings::Lookup& environment) const
{
    downloader::CProxySettings proxies;
    if (!m_noProxy)
    {
        if (!downloader::CProxySettings::FromEnvironment(environment, proxies, error))
            return false;
        if (m_proxy)
        {
            proxies.SetHttpProxy(*m_proxy);
            proxies.SetHttpsProxy(*m_proxy);
        }
    }
    config.SetProxySettings(proxies);
    config.SetRequestHeaders(m_headers);
    if (m_netrc)
    {
        std::string path = environment("NETRC");
        if (path.empty())
            path = environment("HOME") + "/.netrc";
        downloader::CNetrc netrc;
        if (!downloader::CNetrc::Load(path, netrc, error))
            return false;
        config.SetNetrc(netrc);
    }
    return true;
}

std::string CRequestOptions::Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace cli
