#pragma once

#include "downloader/config/CConfig.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>

#include <memory>
#include <string>

namespace downloader
{

// A client session to the URI's host and port, over TLS for "https", with the
// settings' time-out (for connecting, sending and receiving) and proxy.
// TLS verifies the peer's chain against the system's trusted authorities (and
// the settings' TlsCaFile) and the host name, also on loopback. Throws
// Poco::Exception when the TLS context cannot be built (e.g. an unreadable CA
// file). Callable from any thread.
std::shared_ptr<Poco::Net::HTTPClientSession> CreateHttpSession(const Poco::URI& uri, const CConfig& config);

// The text with the user name and password of every URL in it removed, for
// log lines and messages that may carry URLs.
std::string WithoutCredentials(const std::string& text);

} // namespace downloader
