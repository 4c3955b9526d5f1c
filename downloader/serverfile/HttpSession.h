#pragma once

#include "downloader/config/CConfig.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <cstdint>
#include <memory>
#include <string>

namespace downloader
{

// A client session to the URI's host and port, over TLS for "https", with the
// settings' time-out (for connecting, sending and receiving, and for the whole
// head of an answer) and their proxy for the URI (UseProxy). Answers are read
// as THttpClientSession reads them.
// TLS verifies the peer's chain against the system's trusted authorities (and
// the settings' TlsCaFile) and the host name, also on loopback. Throws
// Poco::Exception when the TLS context cannot be built (e.g. an unreadable CA
// file). Callable from any thread.
std::shared_ptr<Poco::Net::HTTPClientSession> CreateHttpSession(const Poco::URI& uri, const CConfig& config);

// The TLS client context the sessions above use: the peer's chain checked
// against the system's authorities and the settings' TlsCaFile, the host name
// checked strictly. Built once per CA file and shared. Throws Poco::Exception
// when it cannot be built. Callable from any thread.
Poco::Net::Context::Ptr TlsClientContext(const CConfig& config);

// Why a request could not be sent or answered: a code and words for a person.
struct RequestFailure
{
    int32_t code = 0;
    std::string text;
};

// The failure that exception e, thrown while connecting to a server or
// exchanging a request with it, stands for: kTlsVerificationFailed with "TLS
// certificate verification failed: " and the library's reason (the chain's,
// as found during this thread's last handshake, or the host name's);
// kMalformedResponse with "Malformed answer: " and what is wrong for a
// MalformedResponseException; kHostNotFound with the library's words for a
// name that does not resolve ("Host not found: ...") and with "Timed out: no
// answer within timeoutMilliseconds ms" for a time-out; else kConnectionFailed
// with "Connection refused", "Connection reset by the server", "Connection
// closed by the server without an answer" or the library's words. Never carries a
// URL's credentials. Call on the thread that made the request, once per
// failure.
RequestFailure DescribeRequestFailure(const Poco::Exception& e, int timeoutMilliseconds);

// The text with the user name and password of every URL in it removed, for
// log lines and messages that may carry URLs.
std::string WithoutCredentials(const std::string& text);

// The user information of url as written, still percent-encoded ("a%40b:pw"
// of "http://a%40b:pw@h/"); empty when it has none. Poco::URI keeps it only
// decoded, which cannot tell an encoded ":" from the separator.
std::string UserInfoOf(const std::string& url);

// Sets Basic authentication from user information as written in a URL: split
// at the first ":", user and password percent-decoded. Nothing when empty.
void AddBasicCredentials(Poco::Net::HTTPRequest& request, const std::string& userInfo);

// Authentication for a request to uri, unless it has an Authorization header
// already (the user's own): userInfo as written in the URL (empty when the
// request may not carry the URL's), completed or replaced by the settings'
// netrc login for uri's host: a user name without a password takes the
// password of that login, no user name takes the host's login.
void AddCredentials(Poco::Net::HTTPRequest& request, const Poco::URI& uri, const std::string& userInfo,
                    const CConfig& config);

// Points session at proxy (its host, port and Basic credentials, sent on a
// CONNECT or with each request), or at none when proxy is unset. The probe
// and every worker call it with the settings' choice for their URL.
void UseProxy(Poco::Net::HTTPClientSession& session, const CProxyServer& proxy);
// Whether session goes through proxy (none when unset): a kept connection may
// carry a request that chose proxy only then.
bool UsesProxy(const Poco::Net::HTTPClientSession& session, const CProxyServer& proxy);

// Whether a kept-alive connection may carry the next request: it is open and
// nothing arrived since the last answer ended, neither in its session's
// buffer (buffered bytes) nor on socket, not even its end. Bytes nobody asked
// for would be read as the next answer's start, and a server that closed the
// connection while idle would fail that request. Does not wait.
bool IsReusableConnection(const Poco::Net::StreamSocket& socket, std::size_t buffered);

// Headers whose values a log line must not show: credentials and cookies.
bool IsSecretHeader(const std::string& name);

// Same scheme, host (case-insensitive) and port: credentials given for one
// may be sent to the other.
bool IsSameOrigin(const Poco::URI& first, const Poco::URI& second);

} // namespace downloader
