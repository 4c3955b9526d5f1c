#include "downloader/serverfile/HttpSession.h"

#include "common/Logging.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/THttpClientSession.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include <map>
#include <mutex>
#include <optional>

#include <sys/socket.h>

namespace downloader
{

using common::Log;

namespace
{

// OpenSSL's reason for the last certificate this thread's handshake rejected;
// the exception that ends the handshake says only "certificate verify failed".
thread_local std::string rejectedCertificateReason;

// Rejects every certificate that fails verification, keeping the reason. The
// library calls it on the thread that runs the handshake.
class RecordingRejectHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    RecordingRejectHandler() : Poco::Net::InvalidCertificateHandler(false) {}

    void onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& error) override
    {
        rejectedCertificateReason = error.errorMessage();
        error.setIgnoreError(false);
    }
};

// Contexts are built once per CA file: loading the system store is costly and
// a context may serve many sessions at once. Guarded by contextLock.
std::mutex contextLock;
std::map<std::string, Poco::Net::Context::Ptr> contexts;

Poco::Net::Context::Ptr TlsContext(const std::string& caFile)
{
    // Without a handler of our own, POCO would fall back to one that asks on
    // the console whether to accept a certificate it cannot verify.
    static std::once_flag handlerOnce;
    std::call_once(handlerOnce, [] {
        Poco::Net::SSLManager::InvalidCertificateHandlerPtr reject(new RecordingRejectHandler);
        Poco::Net::SSLManager::instance().initializeClient(nullptr, reject, nullptr);
    });

    std::lock_guard<std::mutex> guard(contextLock);
    auto found = contexts.find(caFile);
    if (found != contexts.end())
        return found->second;
    // VERIFY_STRICT: POCO skips the host-name check for local hosts otherwise.
    Poco::Net::Context::Ptr context(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile,
                                                           Poco::Net::Context::VERIFY_STRICT, 9, true));
    contexts.emplace(caFile, context);
    return context;
}

} // namespace

Poco::Net::Context::Ptr TlsClientContext(const CConfig& config)
{
    return TlsContext(common::ToUtf8(config.GetTlsCaFile()));
}

std::shared_ptr<Poco::Net::HTTPClientSession> CreateHttpSession(const Poco::URI& uri, const CConfig& config)
{
    // The reason of an earlier handshake on this thread must not explain the next.
    rejectedCertificateReason.clear();
    std::shared_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https")
        session = std::make_shared<THttpClientSession<Poco::Net::HTTPSClientSession>>(uri.getHost(), uri.getPort(),
                                                                                      TlsClientContext(config));
    else
        session = std::make_shared<THttpClientSession<Poco::Net::HTTPClientSession>>(uri.getHost(), uri.getPort());
    Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(config.GetNetworkTimeout()) * 1000);
    session->setTimeout(timeout, timeout, timeout);
    // Kept open, the connection serves the download's first range (CConnectionPool).
    session->setKeepAlive(true);
    UseProxy(*session, config.GetProxySettings().For(uri));
    return session;
}

RequestFailure DescribeRequestFailure(const Poco::Exception& e, int timeoutMilliseconds)
{
    std::string reason;
    std::swap(reason, rejectedCertificateReason);
    if (dynamic_cast<const Poco::Net::CertificateValidationException*>(&e))
        return {common::kTlsVerificationFailed, "TLS certificate verification failed: " + e.message()};
    if (dynamic_cast<const Poco::Net::SSLException*>(&e) && !reason.empty())
        return {common::kTlsVerificationFailed, "TLS certificate verification failed: " + reason};
    if (dynamic_cast<const MalformedResponseException*>(&e))
        return {common::kMalformedResponse, WithoutCredentials(e.displayText())};
    if (dynamic_cast<const Poco::TimeoutException*>(&e))
        return {common::kHostNotFound,
                "Timed out: no answer within " + std::to_string(timeoutMilliseconds) + " ms"};
    if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&e))
        return {common::kConnectionFailed, "Connection refused"};
    if (dynamic_cast<const Poco::Net::ConnectionResetException*>(&e) ||
        dynamic_cast<const Poco::Net::ConnectionAbortedException*>(&e))
        return {common::kConnectionFailed, "Connection reset by the server"};
    if (dynamic_cast<const Poco::Net::NoMessageException*>(&e))
        return {common::kConnectionFailed, "Connection closed by the server without an answer"};
    if (dynamic_cast<const Poco::Net::DNSException*>(&e))
        return {common::kHostNotFound, WithoutCredentials(e.displayText())};
    return {common::kConnectionFailed, WithoutCredentials(e.displayText())};
}

std::string WithoutCredentials(const std::string& text)
{
    // scheme "://" user-info "@"  ->  scheme "://"
    static const Poco::RegularExpression userInfo("([A-Za-z][A-Za-z0-9+.-]*://)[^/?#\\s]*@");
    std::string result = text;
    userInfo.subst(result, "$1", Poco::RegularExpression::RE_GLOBAL);
    return result;
}

std::string UserInfoOf(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t at = authority.rfind('@');
    return at == std::string::npos ? std::string() : authority.substr(0, at);
}

void AddBasicCredentials(Poco::Net::HTTPRequest& request, const std::string& userInfo)
{
    if (userInfo.empty())
        return;
    const std::size_t colon = userInfo.find(':');
    const std::string rawUser = userInfo.substr(0, colon);
    const std::string rawPassword = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
    std::string user;
    std::string password;
    try
    {
        Poco::URI::decode(rawUser, user);
        Poco::URI::decode(rawPassword, password);
    }
    catch (const Poco::SyntaxException&)
    {
        // Not percent-encoding after all: sent as written.
        user = rawUser;
        password = rawPassword;
    }
    Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
}

void AddCredentials(Poco::Net::HTTPRequest& request, const Poco::URI& uri, const std::string& userInfo,
                    const CConfig& config)
{
    if (request.has(Poco::Net::HTTPRequest::AUTHORIZATION))
        return;
    const CNetrc& netrc = config.GetNetrc();
    if (userInfo.find(':') != std::string::npos || netrc.Empty())
    {
        AddBasicCredentials(request, userInfo);
        return;
    }
    std::string user;
    try
    {
        Poco::URI::decode(userInfo, user);
    }
    catch (const Poco::SyntaxException&)
    {
        user = userInfo;
    }
    if (const std::optional<CNetrc::Login> login = netrc.Find(uri.getHost(), user))
        Poco::Net::HTTPBasicCredentials(login->user, login->password).authenticate(request);
    else
        AddBasicCredentials(request, userInfo);
}

void UseProxy(Poco::Net::HTTPClientSession& session, const CProxyServer& proxy)
{
    if (!proxy.IsSet())
    {
        session.setProxyConfig(Poco::Net::HTTPClientSession::ProxyConfig());
        return;
    }
    session.setProxy(proxy.Host(), proxy.Port());
    session.setProxyCredentials(proxy.User(), proxy.Password());
    if (Log().debug())
        Log().debug("Through the proxy " + proxy.Describe() +
                    (proxy.User().empty() ? "" : " with credentials") + " to " + session.getHost());
}

bool UsesProxy(const Poco::Net::HTTPClientSession& session, const CProxyServer& proxy)
{
    return session.getProxyHost() == proxy.Host() &&
           (!proxy.IsSet() ||
            (session.getProxyPort() == proxy.Port() && session.getProxyUsername() == proxy.User() &&
             session.getProxyPassword() == proxy.Password()));
}

bool IsReusableConnection(const Poco::Net::StreamSocket& socket, std::size_t buffered)
{
    if (buffered > 0 || !socket.impl()->initialized())
        return false;
    try
    {
        // TLS may hold decrypted bytes the descriptor no longer shows.
        if (socket.secure() && socket.available() > 0)
            return false;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    // Only "nothing yet" will do: a byte or the end (0), as any error, would
    // spoil the next answer.
    char next = 0;
    ssize_t peeked = 0;
    do
        peeked = ::recv(socket.impl()->sockfd(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    while (peeked < 0 && errno == EINTR);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool IsSecretHeader(const std::string& name)
{
    return Poco::icompare(name, "Authorization") == 0 || Poco::icompare(name, "Proxy-Authorization") == 0 ||
           Poco::icompare(name, "Cookie") == 0;
}

bool IsSameOrigin(const Poco::URI& first, const Poco::URI& second)
{
    return first.getScheme() == second.getScheme() && Poco::icompare(first.getHost(), second.getHost()) == 0 &&
           first.getPort() == second.getPort();
}

} // namespace downloader
