#include "downloader/serverfile/CHttpServerFile.h"

#include "common/Logging.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/config/CProxyServer.h"
#include "downloader/serverfile/CConnectionInterrupt.h"
#include "downloader/serverfile/CConnectionPool.h"
#include "downloader/serverfile/CPendingAnswer.h"
#include "downloader/serverfile/ContentDisposition.h"
#include "downloader/serverfile/HttpFraming.h"
#include "downloader/serverfile/HttpProbeStep.h"
#include "downloader/serverfile/HttpRequest.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/serverfile/THttpClientSession.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace downloader
{

using common::Log;

namespace
{

// The URI as text without user name and password, for log lines.
std::string LogText(const Poco::URI& uri)
{
    Poco::URI copy(uri);
    copy.setUserInfo("");
    return copy.toString();
}

std::string ExceptionText(const Poco::Exception& e)
{
    return WithoutCredentials(e.displayText());
}

void CloseQuietly(Poco::Net::HTTPClientSession& session)
{
    try
    {
        session.reset();
    }
    catch (const Poco::Exception&)
    {
    }
}

// "HTTP 404 Not Found": the status with the server's own reason phrase, or
// the usual one when it sent none.
std::string StatusText(const Poco::Net::HTTPResponse& response)
{
    std::string reason = Poco::trim(response.getReason());
    if (reason.empty())
        reason = Poco::Net::HTTPResponse::getReasonForStatus(response.getStatus());
    return "HTTP " + std::to_string(static_cast<int>(response.getStatus())) +
           (reason == "???" ? "" : " " + reason);
}

bool IsIpAddress(const std::string& host)
{
    Poco::Net::IPAddress ignored;
    return Poco::Net::IPAddress::tryParse(host, ignored);
}

} // namespace

bool ParseContentRange(const std::string& value, ContentRange& range)
{
    // 18 digits always fit 64 bits.
    static const Poco::RegularExpression pattern("^bytes ([0-9]{1,18})-([0-9]{1,18})/([0-9]{1,18}|\\*)$");
    std::vector<std::string> groups;
    if (pattern.split(value, groups) < 4)
        return false;
    ContentRange parsed;
    parsed.first = Poco::NumberParser::parse64(groups[1]);
    parsed.last = Poco::NumberParser::parse64(groups[2]);
    parsed.total = groups[3] == "*" ? -1 : Poco::NumberParser::parse64(groups[3]);
    if (parsed.first > parsed.last || (parsed.total != -1 && parsed.last >= parsed.total))
        return false;
    range = parsed;
    return true;
}

CHttpServerFile::CHttpServerFile(const std::wstring& url, const HeaderMap& headers, const ConfigPtr& config)
    : CServerFile(url, headers, config)
{
    try
    {
        Poco::URI uri(common::ToUtf8(url));
        m_cookieDomain = GetCookieDomain(common::ToWide(uri.getHost()));
        m_origin = uri;
        m_originUserInfo = UserInfoOf(common::ToUtf8(url));
    }
    catch (const Poco::Exception& e)
    {
        Log().error("Parse input URL error. " + ExceptionText(e));
    }
}

std::wstring CHttpServerFile::WithOriginCredentials(const std::wstring& url) const
{
    try
    {
        std::string text = WithoutCredentials(common::ToUtf8(url));
        if (!m_originUserInfo.empty() && IsSameOrigin(Poco::URI(text), m_origin))
            text.insert(text.find("://") + 3, m_originUserInfo + "@");
        return common::ToWide(text);
    }
    catch (const Poco::Exception&)
    {
        return url;
    }
}

int32_t CHttpServerFile::Probe()
{
    m_redirectCount = 0;
    m_errorMessage.clear();
    m_validators = CRemoteValidators();
    m_digest = CAnnouncedDigest();
    m_wholeFile.clear();
    m_pendingAnswer.reset();
    m_connectionsPrepared = false;
    try
    {
        int32_t result = SendProbe(m_url, true, true);
        if (Interrupted())
            return common::kInterrupted;
        if (result == 0 || result == common::kSizeUnknown)
            m_url = WithOriginCredentials(m_url);
        // A kSizeUnknown download goes on to the same URL, so the cookie decision
        // holds for it as well.
        if ((result == 0 || result == common::kSizeUnknown) && !IsCookieAllowed(m_url, m_cookieDomain))
            m_headers.erase(L"Cookie");
        // A user's Authorization header, like the URL's credentials, is for
        // the URL's own server only.
        if ((result == 0 || result == common::kSizeUnknown) &&
            !IsSameOrigin(Poco::URI(WithoutCredentials(common::ToUtf8(m_url))), m_origin))
            m_headers.erase(L"Authorization");
        return result;
    }
    catch (const MalformedResponseException& e)
    {
        m_errorMessage = common::ToWide(ExceptionText(e));
        Log().error(ExceptionText(e));
        return common::kMalformedResponse;
    }
    catch (const Poco::Exception& e)
    {
        m_errorMessage = common::ToWide(ExceptionText(e));
    }
    catch (const std::exception& e)
    {
        m_errorMessage = common::ToWide(e.what());
    }
    if (Interrupted())
        return common::kInterrupted;
    Log().error("Response Error. " + common::ToUtf8(m_errorMessage));
    return common::kProbeFailed;
}

void CHttpServerFile::PrepareConnections(const Poco::URI& uri, const std::string& origin)
{
    // TLS would need its handshake; a plain connection only needs its own.
    if (uri.getScheme() != "http" || m_config->GetPartCount() <= 1 || !m_config->GetConnectAhead())
        return;
    try
    {
        const Poco::Net::SocketAddress address(uri.getHost(), uri.getPort());
        CConnectionPool::Instance().Prepare(origin, m_config->ConnectionsPerServer(),
                                            m_config->GetPartCount() - 1,
                                            [&address, first = true]() mutable
                                            {
                                                // A burst overflows a small accept queue, and a
                                                // dropped handshake is retried only after a second.
                                                if (!std::exchange(first, false))
                                                    std::this_thread::sleep_for(kPreparedConnectionGap);
                                                Poco::Net::StreamSocket socket;
                                                socket.connectNB(address);
                                                // A blocking send waits for the handshake to end.
                                                socket.setBlocking(true);
                                                return socket;
                                            });
    }
    catch (const Poco::Exception& e)
    {
        Log().debug("No connections prepared: " + ExceptionText(e));
    }
}

bool CHttpServerFile::CountProbe(const std::wstring& url)
{
    if (url != m_lastProbedUrl)
    {
        m_lastProbedUrl = url;
        m_probeCount = 1;
        return true;
    }
    if (m_probeCount >= MaxProbesInARow)
        return false;
    ++m_probeCount;
    return true;
}

int32_t CHttpServerFile::SendProbe(const std::wstring& firstUrl, bool useGet, bool useRange)
{
    std::wstring url = firstUrl;
    ProbeShape shape{useGet, useRange};
    for (;;)
    {
        if (!CountProbe(url))
            return common::kTooManyProbes;
        if (Interrupted())
            return common::kInterrupted;
        const Poco::URI uri(common::ToUtf8(url));
        const SubConfigPtr group = m_config->GetServerFileConfig();
        const std::string method = ConfiguredMethod(group, shape.get ? Poco::Net::HTTPRequest::HTTP_GET
                                                                     : Poco::Net::HTTPRequest::HTTP_HEAD);
        const std::string postData = common::ToUtf8(group->GetRequestBody());
        std::shared_ptr<Poco::Net::HTTPRequest> request = CreateRequest(uri, method, shape.range);
        // A connection of the pool: kept by an earlier request to the same
        // server, of this download or another, else a new one.
        const CProxyServer proxy = m_config->GetProxySettings().For(uri);
        const std::string origin =
            CConnectionPool::OriginKey(uri, proxy, request->get(Poco::Net::HTTPRequest::AUTHORIZATION, ""),
                                       common::ToUtf8(m_config->GetTlsCaFile()));
        CConnectionPool::Lease lease = CConnectionPool::Instance().Acquire(
            origin, m_config->ConnectionsPerServer(), [this] { return Interrupted(); });
        if (!lease.Valid())
            return common::kInterrupted;
        // Opened while the probe's request is under way, not before it. Their
        // time is no part of what the answer took.
        bool prepare = !std::exchange(m_connectionsPrepared, true) && !proxy.IsSet();
        std::chrono::steady_clock::duration preparing{0};
        const auto whileWaiting = [&]
        {
            if (!std::exchange(prepare, false))
                return;
            const auto begin = std::chrono::steady_clock::now();
            PrepareConnections(uri, origin);
            preparing = std::chrono::steady_clock::now() - begin;
        };
        std::shared_ptr<Poco::Net::HTTPClientSession> session = CreateSession(uri);
        auto* pooled = dynamic_cast<IPooledSession*>(session.get());
        bool reused = false;
        {
            // Only the session holds it: the pool may hand it on once it is back.
            const Poco::Net::StreamSocket kept = lease.TakeConnection();
            reused = pooled && kept.impl()->initialized();
            if (reused)
                pooled->AttachConnection(kept);
        }
        Poco::Net::HTTPResponse response;
        CConnectionInterrupt::Watch watch;
        const auto sent = std::chrono::steady_clock::now();
        int32_t failed = Exchange(*session, *request, postData, uri, response, watch, whileWaiting);
        if (failed != 0 && failed != common::kInterrupted && reused)
        {
            // The server may have closed the kept connection while it was idle:
            // once more on a new one.
            Log().information("The kept connection to " + uri.getHost() + " failed; the probe asks again");
            session = CreateSession(uri);
            pooled = dynamic_cast<IPooledSession*>(session.get());
            failed = Exchange(*session, *request, postData, uri, response, watch, whileWaiting);
        }
        if (failed != 0)
            return failed;

        const int status = static_cast<int>(response.getStatus());
        m_statusCode = status;
        if (status == 200 || status == 206)
        {
            // The final answer names the version every later request must match.
            m_validators.etag = CRemoteValidators::StrongEtag(response.get("ETag", ""));
            m_validators.lastModified = Poco::trim(response.get("Last-Modified", ""));
            m_digest =
                CAnnouncedDigest::FromHeaders(response.get("Repr-Digest", ""), response.get("Digest", ""));
        }
        const BodyLength body = ReadBodyLength(response);
        ProbeAnswer answer;
        answer.status = status;
        answer.shape = shape;
        answer.url = url;
        answer.unreadableLength = body.kind == BodyLength::Kind::Invalid;
        if (response.has("Location"))
            answer.location = response.get("Location");
        answer.redirects = m_redirectCount;
        const ProbeStep step = NextProbeStep(answer, MaxRedirects);

        // The connection goes back to the pool, or closes, once its answer is
        // handled, before the next request: a small rest of the body (a small
        // file, the two bytes asked for, an error page) is read for that.
        // A file answer's bytes are the file's first ones. A bigger file's
        // answer stays open, unread, for the worker that starts the file.
        std::string first;
        bool finished = false;
        std::shared_ptr<CPendingAnswer> pending;
        if (pooled && step.kind == ProbeStep::Kind::Accept && method == Poco::Net::HTTPRequest::HTTP_GET &&
            (status == 200 || status == 206) && body.kind == BodyLength::Kind::Counted &&
            body.length > kFirstBytes)
        {
            std::string received;
            const Poco::Net::StreamSocket connection = pooled->DetachUnreadAnswer(received);
            if (connection.impl()->initialized())
                pending = std::make_shared<CPendingAnswer>(
                    std::move(lease), connection, std::move(received), response,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - sent - preparing)
                        .count());
        }
        else
        {
            finished =
                pooled && pooled->FinishBody(kFirstBytes, status == 200 || status == 206 ? &first : nullptr);
            if (!finished || !pooled->GiveConnectionBack(lease))
                CloseQuietly(*session);
        }
        lease.Release();
        watch = CConnectionInterrupt::Watch();
        switch (step.kind)
        {
        case ProbeStep::Kind::Accept:
        {
            const int32_t result =
                ReadFileAnswer(response, body.kind == BodyLength::Kind::Counted ? body.length : -1, url,
                               method == Poco::Net::HTTPRequest::HTTP_POST, postData);
            // Only a whole file: the first part of a bigger one would make
            // its first worker ask from a later byte, which a server that
            // answers some ranges with the whole file could not serve.
            ContentRange range;
            const bool ranged = m_resumable && ParseContentRange(response.get("Content-Range", ""), range);
            if (result == 0 && finished && m_size >= 0 && static_cast<int64_t>(first.size()) == m_size &&
                (!m_resumable || (ranged && range.last + 1 == m_size)))
                m_wholeFile = std::move(first);
            // Only an answer from the file's first byte, as long as it says.
            if (result == 0 && pending &&
                (m_resumable ? ranged && range.first == 0 && range.last + 1 == body.length
                             : m_size == body.length))
                m_pendingAnswer = std::move(pending);
            return result;
        }
        case ProbeStep::Kind::Retry:
            shape = step.shape;
            break;
        case ProbeStep::Kind::Redirect:
            ++m_redirectCount;
            url = step.url;
            shape = ProbeShape{};
            break;
        default:
            return ReportFailure(step, response, body, uri);
        }
    }
}

int32_t CHttpServerFile::ReportFailure(const ProbeStep& step, const Poco::Net::HTTPResponse& response,
                                       const BodyLength& body, const Poco::URI& uri)
{
    switch (step.kind)
    {
    case ProbeStep::Kind::Malformed:
        // Read as some length, it would make a wrong file pass for whole.
        m_errorMessage = L"Malformed answer: " + common::ToWide(body.problem);
        Log().error(common::ToUtf8(m_errorMessage) + ". URL: " + LogText(uri));
        return common::kMalformedResponse;
    case ProbeStep::Kind::OtherScheme:
        m_url = step.url;
        Log().error("Scheme not found");
        return common::kSchemeNotFound;
    case ProbeStep::Kind::NoLocation:
        throw Poco::ProtocolException("Redirect without a Location header", LogText(uri));
    case ProbeStep::Kind::TooManyRedirects:
        m_errorMessage = L"Too many redirects (more than " + std::to_wstring(MaxRedirects) + L")";
        Log().error("Too many redirects (more than " + std::to_string(MaxRedirects) +
                    "). URL: " + LogText(uri));
        return common::kTooManyProbes;
    default:
        m_errorMessage = common::ToWide(StatusText(response));
        Log().error("Error response: " + StatusText(response) + ". URL: " + LogText(uri));
        return step.code;
    }
}

int32_t CHttpServerFile::Exchange(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                                  const std::string& postData, const Poco::URI& uri,
                                  Poco::Net::HTTPResponse& response, CConnectionInterrupt::Watch& watch,
                                  const std::function<void()>& whileWaiting)
{
    try
    {
        std::shared_ptr<Poco::Net::HTMLForm> form;
        if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST)
            form = CreatePostForm(request, postData);
        else
            LogHttpRequest("HttpServerFile", uri, request);
        std::ostream& body = session.sendRequest(request);
        // Connected now: a server that drips its answer is cut short too.
        watch = CConnectionInterrupt::Watch(m_interrupt, session.socket().impl()->sockfd());
        if (form)
            form->write(body);
        // Out before the wait is put to use: sendRequest only buffers it.
        session.flushRequest();
        whileWaiting();
        session.receiveResponse(response);
    }
    catch (const Poco::Exception& e)
    {
        CloseQuietly(session);
        if (Interrupted())
            return common::kInterrupted;
        const RequestFailure failure = DescribeRequestFailure(e, m_config->GetNetworkTimeout());
        m_errorMessage = common::ToWide(failure.text);
        Log().error(failure.text + ". URL: " + LogText(uri));
        return failure.code;
    }
    if (Log().debug())
    {
        std::ostringstream dump;
        dump << "HttpServerFile receive response: " << static_cast<int>(response.getStatus()) << "\n";
        for (const auto& [name, value] : response)
            dump << name << ": " << value << "\n";
        dump << std::string(32, '-');
        Log().debug(dump.str());
    }
    return 0;
}

int32_t CHttpServerFile::ReadFileAnswer(const Poco::Net::HTTPResponse& response, int64_t length,
                                        const std::wstring& url, bool isPost, const std::string& postData)
{
    const Poco::URI uri(common::ToUtf8(url));
    m_fileName = DecideFileName(response, url);
    m_url = url;
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
    {
        m_resumable = false;
        m_size = length;
        return length == -1 ? common::kSizeUnknown : 0;
    }
    m_resumable = true;
    if (!response.has("Content-Range"))
    {
        m_size = isPost ? QueryContentLength(uri, "POST", postData) : QueryContentLength(uri, "HEAD", "");
        if (m_size != -1)
            return 0;
        m_resumable = false;
        return common::kSizeUnknown;
    }
    // The answer to "bytes=0-" is "bytes 0-(total - 1)/total", or a first
    // part of that.
    ContentRange range;
    if (!ParseContentRange(response.get("Content-Range"), range) || range.first != 0)
    {
        m_errorMessage = L"Unreadable Content-Range: " + common::ToWide(response.get("Content-Range"));
        Log().error(common::ToUtf8(m_errorMessage) + ". URL: " + LogText(uri));
        m_size = 0;
        return common::kContentRangeUnreadable;
    }
    if (range.total == -1)
    {
        // The size is unknown: one connection, without ranges.
        m_resumable = false;
        m_size = -1;
        return common::kSizeUnknown;
    }
    m_size = range.total;
    return 0;
}

std::wstring CHttpServerFile::DecideFileName(const Poco::Net::HTTPResponse& response, const std::wstring& url)
{
    std::wstring name;
    if (m_config->GetUseConfiguredFileName())
        name = m_config->GetFileName();
    if (name.empty() && !GetNameFromContentDisposition(name, response))
        GetNameFromUrl(name, url);
    return name;
}

bool CHttpServerFile::GetNameFromContentDisposition(std::wstring& name, const Poco::Net::HTTPResponse& response)
{
    try
    {
        std::string found;
        if (!response.has("Content-Disposition") ||
            !FileNameFromContentDisposition(response.get("Content-Disposition"), found))
            return false;
        name = common::ToWide(found);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void CHttpServerFile::GetNameFromUrl(std::wstring& name, const std::wstring& url)
{
    // The fragment never reaches the server; it is no part of the name.
    const std::wstring sent = url.substr(0, url.find(L'#'));
    std::wstring::size_type slash = sent.find_last_of(L"/\\");
    std::wstring last = slash == std::wstring::npos ? sent : sent.substr(slash + 1);
    last = last.substr(0, last.find(L'?'));
    name = last.empty() ? L"index.html" : last;
}

std::shared_ptr<Poco::Net::HTTPRequest> CHttpServerFile::CreateRequest(const Poco::URI& uri, const std::string& method,
                                                                       bool useRange)
{
    const bool sameOrigin = IsSameOrigin(uri, m_origin);
    // The user's cookie and credentials are for their own hosts only.
    HeaderMap headers;
    for (const auto& [name, value] : m_headers)
        if ((name != L"Cookie" || IsCookieAllowed(common::ToWide(uri.toString()), m_cookieDomain)) &&
            (name != L"Authorization" || sameOrigin))
            headers.emplace(name, value);
    HttpRequestOptions options;
    options.method = method;
    if (method != Poco::Net::HTTPRequest::HTTP_POST && useRange)
        options.defaultRange = m_smallProbe ? "bytes=0-1" : "bytes=0-";
    if (sameOrigin)
        options.userInfo = m_originUserInfo;
    return std::make_shared<Poco::Net::HTTPRequest>(BuildHttpRequest(uri, headers, options, *m_config));
}

std::shared_ptr<Poco::Net::HTMLForm> CHttpServerFile::CreatePostForm(Poco::Net::HTTPRequest& request,
                                                                     const std::string& postData)
{
    return PreparePostForm(request, postData);
}

std::shared_ptr<Poco::Net::HTTPClientSession> CHttpServerFile::CreateSession(const Poco::URI& uri)
{
    return CreateHttpSession(uri, *m_config);
}

int64_t CHttpServerFile::QueryContentLength(const Poco::URI& uri, const std::string& method,
                                            const std::string& postData)
{
    std::shared_ptr<Poco::Net::HTTPClientSession> session = CreateSession(uri);
    std::shared_ptr<Poco::Net::HTTPRequest> request = CreateRequest(uri, method, false);
    Poco::Net::HTTPResponse response;
    int64_t length = -1;
    CConnectionInterrupt::Watch watch;
    try
    {
        if (Interrupted())
            throw Poco::IOException("Interrupted");
        std::shared_ptr<Poco::Net::HTMLForm> form;
        if (method == Poco::Net::HTTPRequest::HTTP_POST)
            form = CreatePostForm(*request, postData);
        std::ostream& body = session->sendRequest(*request);
        watch = CConnectionInterrupt::Watch(m_interrupt, session->socket().impl()->sockfd());
        if (form)
            form->write(body);
        session->receiveResponse(response);
        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
        {
            const BodyLength body = ReadBodyLength(response);
            if (body.kind == BodyLength::Kind::Invalid)
                throw MalformedResponseException(body.problem);
            if (body.kind != BodyLength::Kind::Counted)
                throw Poco::SyntaxException("No Content-Length");
            length = body.length;
        }
        else
            Log().error("Unable to get content length. Server response " +
                        std::to_string(static_cast<int>(response.getStatus())));
    }
    catch (...)
    {
        CloseQuietly(*session);
        throw;
    }
    CloseQuietly(*session);
    return length;
}

bool CHttpServerFile::IsCookieAllowed(const std::wstring& url, const std::wstring& cookieDomain)
{
    std::string host;
    try
    {
        host = Poco::toLower(Poco::URI(common::ToUtf8(url)).getHost());
    }
    catch (const Poco::Exception& e)
    {
        Log().error("Parse input URL error. " + ExceptionText(e));
        return false;
    }
    std::string domain = Poco::toLower(common::ToUtf8(cookieDomain));
    if (!domain.empty() && domain.front() == '.')
        domain.erase(0, 1);
    if (domain.empty() || host.empty())
        return false;
    if (host == domain)
        return true;
    return !IsIpAddress(host) && host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

std::wstring CHttpServerFile::GetCookieDomain(const std::wstring& host)
{
    std::vector<std::wstring> pieces;
    std::wstring::size_type start = 0;
    for (;;)
    {
        std::wstring::size_type dot = host.find(L'.', start);
        pieces.push_back(host.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start));
        if (dot == std::wstring::npos)
            break;
        start = dot + 1;
    }
    if (pieces.size() < 3)
        return host;
    const std::wstring& first = pieces.front();
    if (!first.empty() && first.find_first_not_of(L"0123456789") == std::wstring::npos)
        return host;
    const std::size_t keep = pieces.size() == 3 ? 2 : 3;
    std::wstring domain;
    for (std::size_t i = pieces.size() - keep; i < pieces.size(); ++i)
        domain += L"." + pieces[i];
    return domain;
}

} // namespace downloader
