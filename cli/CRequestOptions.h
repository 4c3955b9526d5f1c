#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/CProxySettings.h"
#include "downloader/config/HeaderMap.h"

#include <Poco/Util/OptionSet.h>

#include <optional>
#include <string>

namespace cli
{

// The request options that "get" and "probe" share, --proxy=URL, --no-proxy,
// -H/--header=LINE (repeatable) and --netrc, and how they and the environment
// (the proxy variables, NETRC, HOME) become the download's settings. Used by
// the command's thread only.
class CRequestOptions
{
public:
    static void Define(Poco::Util::OptionSet& options);
    static std::string Help();

    // true when name is one of the options above. Throws
    // Poco::Util::InvalidArgumentException (a usage error) for a value that
    // cannot be used or for --proxy together with --no-proxy.
    bool Handle(const std::string& name, const std::string& value);

    // Puts the proxies, headers and netrc logins into config: --proxy replaces
    // the proxy variables (no_proxy still counts, as with curl), --no-proxy
    // ignores them all. false, with a one-line reason, for a proxy variable or
    // a netrc file that cannot be used.
    bool ApplyTo(downloader::CConfig& config, std::string& error,
                 const downloader::CProxySettings::Lookup& environment = Environment) const;

    // The process's environment variable; empty when unset.
    static std::string Environment(const char* name);

private:
    std::optional<downloader::CProxyServer> m_proxy;
    bool m_noProxy = false;
    downloader::HeaderMap m_headers;
    bool m_netrc = false;
};

} // namespace cli
