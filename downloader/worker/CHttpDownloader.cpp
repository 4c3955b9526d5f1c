#include "downloader/worker/CHttpDownloader.h"

#include "common/Logging.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CPendingAnswer.h"
#include "downloader/serverfile/HttpFraming.h"
#include "downloader/serverfile/HttpRequest.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/worker/RetryAfter.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <sstream>
#include <utility>
#include <vector>

namespace downloader
{

using common::Log;

CHttpDownloader::CHttpDownloader() : m_session([this] { return IsStopRequested(); })
{
}

CHttpDownloader::~CHttpDownloader()
{
    // The thread uses this object's members: it must end before they go.
    Shutdown();
}

namespace
{

// A connection for a worker's requests to uri's host: TLS for https, the
// settings' time-out, kept alive for the next range.
std::unique_ptr<CHttpCustomClientSession> NewSession(const Poco::URI& uri, const CProxyServer& proxy,
                                                     const CConfig& config)
{
    auto session = uri.getScheme() == "https"
                       ? std::make_unique<CHttpCustomClientSession>(TlsClientContext(config))
                       : std::make_unique<CHttpCustomClientSession>();
    session->setHost(uri.getHost());
    session->setPort(uri.getPort());
    UseProxy(*session, proxy);
    const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(config.GetNetworkTimeout()) * 1000);
    session->setTimeout(timeout, timeout, timeout);
    session->setKeepAlive(true);
    return session;
}

} // namespace

void CHttpDownloader::InterruptConnection()
{
    m_session.Interrupt();
}

common::CResult CHttpDownloader::LoginImpl()
{
    common::CResult result(L"CHttpDownloader::LoginImpl");
    const CInfo& info = ActiveInfo();
    std::shared_ptr<CFileSegmentInfo> segment = info.GetSegment();
    const ConfigPtr config = info.GetConfig();
    ReadSegment(segment.get());
    m_url = info.GetUrl();
    // The last attempt's connection went back to the pool if it could.
    m_session.Install(nullptr);

    auto fail = [this, &result](int32_t code, const char* text) {
        RecordFailure(result, code, text);
        return result;
    };
    if (m_url.empty())
        return fail(common::kInvalidDescription, "Failed to get download Url from INFO");
    if (m_filePath.empty() || !config)
        return fail(common::kInvalidDescription, "Failed to get Part File Name from FilePart");
    if (m_startOffset < 0)
        return fail(common::kInvalidDescription, "Failed to get Start Offset from FilePart");
    m_resumable = segment->CanResume();
    if (EndsBeforeConnecting(*segment, result))
        return result;

    const SubConfigPtr group = config->GetDownloaderConfig();
    const std::string method = ConfiguredMethod(group, Poco::Net::HTTPRequest::HTTP_GET);
    const bool isPost = method == Poco::Net::HTTPRequest::HTTP_POST;
    m_rangeRequested = m_resumable && !isPost;
    m_requestedOffset = m_rangeRequested ? AttemptOffset() : 0;
    m_fileSize = segment->IsPartBacked() ? segment->GetTotalSize() : -1;
    if (!segment->IsPartBacked())
        if (std::shared_ptr<CFileSegmentHeader> layout = segment->LockLayout())
            m_fileSize = layout->GetFileSize();

    std::string urlText = common::ToUtf8(m_url);
    if (config->GetStampUrl())
        urlText = StampUrl(urlText);
    Poco::URI uri(urlText);
    if (uri.getHost().empty())
        return fail(common::kHostNotFound, "Url's host not found");
    if (uri.getScheme().empty())
        return fail(common::kSchemeNotFound, "Url's scheme not found");
    if (uri.getScheme() != "https" && uri.getScheme() != "http")
        return fail(common::kSchemeNotFound, "Url's scheme not supported");

    m_validators = info.GetValidators();
    Poco::Net::HTTPRequest request =
        BuildRequest(uri, method, UserInfoOf(urlText), info.GetHeaders(), *config);
    const CProxyServer proxy = config->GetProxySettings().For(uri);
    m_origin = CConnectionPool::OriginKey(uri, proxy, request.get(Poco::Net::HTTPRequest::AUTHORIZATION, ""),
                                          common::ToUtf8(config->GetTlsCaFile()));
    const std::shared_ptr<CPendingAnswer>& pending = info.GetPendingAnswer();
    if (pending && m_requestedOffset == 0 && !isPost && ContinueAnswer(*pending, uri, proxy, *config))
        return result;
    if (!OpenSession(uri, proxy, *config, false))
        return fail(common::kNotConnected, "Stopped while waiting for a connection to the server");
    LogHttpRequest("CHttpDownloader", uri, request);
    std::shared_ptr<Poco::Net::HTMLForm> form;
    if (isPost)
    {
        request.setKeepAlive(true);
        form = PreparePostForm(request, common::ToUtf8(group ? group->GetRequestBody() : std::wstring()));
    }
    if (!SendRequest(request, form.get(), uri, proxy, *config, result))
        return result;
    if (!m_session->connected())
        return fail(common::kNotConnected, "Failed to connect server.");
    return result;
}

void CHttpDownloader::ReadSegment(const CFileSegmentInfo* segment)
{
    m_filePath.clear();
    if (segment)
    {
        try
        {
            m_filePath = segment->GetFilePath();
        }
        catch (const Poco::Exception&)
        {
        }
    }
    m_startOffset =
        segment ? (segment->IsPartBacked() ? segment->GetRequestOffset() : segment->GetStart()) : -1;
    m_segmentLength = segment ? segment->GetEnd() - segment->GetStart() : 0;
    m_requestedOffset = 0;
    m_rangeRequested = false;
    m_wholeFileAnswer = false;
    m_continued.reset();
}

bool CHttpDownloader::OpenSession(const Poco::URI& uri, const CProxyServer& proxy, const CConfig& config,
                                  bool fresh)
{
    CConnectionPool::Lease lease = CConnectionPool::Instance().Acquire(
        m_origin, config.ConnectionsPerServer(), [this] { return IsStopRequested(); });
    if (!lease.Valid())
        return false;
    std::unique_ptr<CHttpCustomClientSession> session = NewSession(uri, proxy, config);
    session->Adopt(std::move(lease), fresh);
    m_session.Install(std::move(session));
    return true;
}

bool CHttpDownloader::ContinueAnswer(CPendingAnswer& pending, const Poco::URI& uri, const CProxyServer& proxy,
                                     const CConfig& config)
{
    CConnectionPool::Lease lease;
    Poco::Net::StreamSocket connection;
    std::string received;
    Poco::Net::HTTPResponse response;
    if (!pending.Take(lease, connection, received, response))
        return false;
    std::unique_ptr<CHttpCustomClientSession> session = NewSession(uri, proxy, config);
    session->Continue(std::move(lease), connection, std::move(received));
    m_session.Install(std::move(session));
    m_continued = response;
    // The probe asked unconditionally: its answer names the version.
    m_ifRangeSent = false;
    Log().debug("CHttpDownloader goes on with the probe's answer to " + WithoutCredentials(uri.toString()));
    return true;
}

Poco::Net::HTTPRequest CHttpDownloader::BuildRequest(const Poco::URI& uri, const std::string& method,
                                                     const std::string& userInfo, const HeaderMap& headers,
                                                     const CConfig& config)
{
    HttpRequestOptions options;
    options.method = method;
    options.userInfo = userInfo;
    if (m_rangeRequested)
    {
        options.range = "bytes=" + std::to_string(m_requestedOffset) + "-";
        if (m_segmentLength > 0)
            options.range += std::to_string(m_startOffset + m_segmentLength - 1);
        // A server with another version answers 200 instead of a slice of it.
        options.ifRange = m_validators.IfRangeValue();
    }
    m_ifRangeSent = !options.ifRange.empty();
    return BuildHttpRequest(uri, headers, options, config);
}

bool CHttpDownloader::SendRequest(Poco::Net::HTTPRequest& request, Poco::Net::HTMLForm* form,
                                  const Poco::URI& uri, const CProxyServer& proxy, const CConfig& config,
                                  common::CResult& result)
{
    for (bool resent = false;; resent = true)
    {
        // A kept-alive connection can fail a request before any answer: the
        // server closed it while idle, or it held bytes nobody asked for. No
        // answer means no server acted on it, so it goes again on a new
        // connection, once, and that is no failed attempt.
        std::string lost;
        try
        {
            std::ostream& body = m_session->sendRequest(request);
            if (form)
                form->write(body);
            // The base session holds a short request back until the answer is
            // read: out with it now, before waiting for that answer.
            body.flush();
            if (!body)
            {
                if (const Poco::Exception* failure = m_session->networkException())
                    failure->rethrow();
                throw Poco::IOException("The request could not be written");
            }
            if (resent || !m_session->ReusedConnection() || (lost = WhyNoAnswer()).empty())
                return true;
        }
        catch (const Poco::Exception& e)
        {
            if (resent || !m_session->ReusedConnection() || IsStopRequested())
            {
                RecordFailure(result, common::kUnexpectedError,
                              "Failed to send request: " + WithoutCredentials(e.displayText()));
                return false;
            }
            lost = WithoutCredentials(e.displayText());
        }
        if (IsStopRequested())
            return true; // the Stop ended the wait; OpenStream fails as usual
        Log().information("The kept connection to " + uri.getHost() + " failed before an answer (" + lost +
                          "); the request goes again on a new connection");
        // Its slot first: at a cap of one, the new one needs it.
        m_session.Install(nullptr);
        if (!OpenSession(uri, proxy, config, true))
        {
            RecordFailure(result, common::kNotConnected, "Stopped while waiting for a connection to the server");
            return false;
        }
    }
}

std::string CHttpDownloader::WhyNoAnswer()
{
    try
    {
        const int first = m_session->PeekAnswer();
        // A status line, perhaps after empty lines the response parser skips.
        if (first == 'H' || first == '\r' || first == '\n')
            return {};
        return first == std::char_traits<char>::eof() ? "closed by the server"
                                                      : "a stray byte before the answer";
    }
    catch (const Poco::TimeoutException&)
    {
        // The server is silent, not gone: that failure is OpenStream's.
        return {};
    }
    catch (const Poco::Exception& e)
    {
        return WithoutCredentials(e.displayText());
    }
}

common::CResult CHttpDownloader::OpenStream(std::istream*& stream, int64_t offset)
{
    common::CResult result(L"CHttpDownloader::OpenStream");
    stream = nullptr;
    Poco::Net::HTTPResponse response;
    if (offset != m_requestedOffset)
    {
        const std::string text = "The transfer would begin at byte " + std::to_string(offset) +
                                 ", the request asked for byte " + std::to_string(m_requestedOffset);
        RecordFailure(result, common::kUnexpectedError, text);
        m_session.Install(nullptr);
        return result;
    }
    try
    {
        if (!m_session)
            throw Poco::IllegalStateException("No request was sent");
        std::istream& body =
            m_continued ? m_session->ContinueResponse(*m_continued) : m_session->receiveResponse(response);
        if (m_continued)
        {
            response = *m_continued;
            m_continued.reset();
        }
        const int status = static_cast<int>(response.getStatus());
        if (Log().debug())
        {
            std::ostringstream dump;
            dump << "CHttpDownloader recevie response: " << status << "\n";
            for (const auto& [name, value] : response)
                dump << name << ": " << value << "\n";
            Log().debug(dump.str());
        }
        if (status != 200 && status != 206)
        {
            if ((status == 429 || status == 503) && response.has("Retry-After"))
                DelayNextAttempt(RetryAfterPause(response.get("Retry-After"), Poco::Timestamp()));
            RecordFailure(result, -(12000 + status), "Http error response");
            m_session.Install(nullptr);
            return result;
        }
        if (m_ifRangeSent && IsAnotherVersion(response))
        {
            const std::string text = "The remote file changed: the server answered " + std::to_string(status) +
                                     " with ETag " + response.get("ETag", "(none)") + ", Last-Modified " +
                                     response.get("Last-Modified", "(none)") + " to If-Range " +
                                     m_validators.IfRangeValue() + " from byte " + std::to_string(m_requestedOffset);
            RecordFailure(result, common::kRemoteFileChanged, text);
            m_session.Install(nullptr);
            return result;
        }
        const std::string mismatch = CheckResponseRange(response);
        if (!mismatch.empty())
        {
            // Written at the segment's offset, other bytes would corrupt the file.
            RecordFailure(result, -(12000 + status),
                          "Http response does not carry the requested bytes: " + mismatch);
            m_session.Install(nullptr);
            return result;
        }
        result.Add(0, L"Success");
        m_wholeFileAnswer = status == 200;
        stream = &body;
    }
    catch (const MalformedResponseException& e)
    {
        RecordFailure(result, common::kMalformedResponse, WithoutCredentials(e.displayText()));
        m_session.Install(nullptr);
    }
    catch (const Poco::Exception& e)
    {
        // No answer, or not all of its head: the connection failed.
        const RequestFailure failure =
            DescribeRequestFailure(e, ActiveInfo().GetConfig() ? ActiveInfo().GetConfig()->GetNetworkTimeout() : 0);
        RecordFailure(result, common::kConnectionFailed, failure.text);
        m_session.Install(nullptr);
    }
    return result;
}

bool CHttpDownloader::IsAnotherVersion(const Poco::Net::HTTPResponse& response) const
{
    const std::string etag = response.get("ETag", "");
    const std::string lastModified = response.get("Last-Modified", "");
    if (m_validators.ContradictedBy(etag, lastModified))
        return true;
    // A 200 to If-Range from a later byte means the condition failed, unless
    // it names our very version: then the server merely ignored the range.
    return response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK && m_requestedOffset != 0 &&
           !m_validators.ConfirmedBy(etag, lastModified);
}

std::string CHttpDownloader::CheckResponseRange(const Poco::Net::HTTPResponse& response) const
{
    const int64_t requested = m_requestedOffset;
    const std::string encoding = Poco::trim(response.get("Content-Encoding", ""));
    if (!encoding.empty() && Poco::icompare(encoding, "identity") != 0)
        return std::to_string(response.getStatus()) + " with Content-Encoding \"" + encoding + "\"";
    const BodyLength body = ReadBodyLength(response);
    if (!body.codings.empty())
        return std::to_string(response.getStatus()) + " with Transfer-Encoding \"" + body.codings + "\"";
    const int64_t contentLength = body.kind == BodyLength::Kind::Counted ? body.length : -1;
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
    {
        if (requested != 0)
            return "200 (the whole file) to a request from byte " + std::to_string(requested);
        if (m_fileSize >= 0 && contentLength != -1 && contentLength != m_fileSize)
            return "200 with Content-Length " + std::to_string(contentLength) + ", the probed size is " +
                   std::to_string(m_fileSize);
        return {};
    }
    // 206
    const std::string contentRange = response.get("Content-Range", "");
    static const Poco::RegularExpression pattern("^\\s*bytes\\s+([0-9]+)-([0-9]+)/([0-9]+|\\*)\\s*$");
    std::vector<std::string> groups;
    Poco::Int64 first = 0;
    Poco::Int64 last = 0;
    if (pattern.split(contentRange, groups) < 4 || !Poco::NumberParser::tryParse64(groups[1], first) ||
        !Poco::NumberParser::tryParse64(groups[2], last) || last < first)
        return "206 with Content-Range \"" + contentRange + "\"";
    if (first != requested)
        return "206 from byte " + groups[1] + " to a request from byte " + std::to_string(requested);
    Poco::Int64 total = 0;
    if (groups[3] != "*" && m_fileSize >= 0 &&
        (!Poco::NumberParser::tryParse64(groups[3], total) || total != m_fileSize))
        return "206 for a file of " + groups[3] + " bytes, expected " + std::to_string(m_fileSize);
    if (contentLength != -1 && contentLength != last - first + 1)
        return "206 with Content-Length " + std::to_string(contentLength) + " for Content-Range \"" + contentRange +
               "\"";
    return {};
}

common::CResult CHttpDownloader::ConfirmEnd(bool streamEnded)
{
    common::CResult result(L"CHttpDownloader::ConfirmEnd");
    const std::shared_ptr<CFileSegmentInfo> segment = ActiveInfo().GetSegment();
    // A 200 for the whole file must end with the probed size. Its length was
    // checked when it said one; a chunked or unframed body says it by ending.
    if (streamEnded || !m_wholeFileAnswer || !m_session || !segment || segment->GetStart() != 0 ||
        segment->GetEnd() != m_fileSize || segment->IsPartBacked())
        return result;
    char extra = 0;
    std::streamsize count = 0;
    try
    {
        count = m_session->ReadResponseBody(&extra, 1);
    }
    catch (const MalformedResponseException& e)
    {
        RecordFailure(result, common::kMalformedResponse, WithoutCredentials(e.displayText()));
        return result;
    }
    catch (const Poco::Exception& e)
    {
        RecordFailure(result, common::kConnectionFailed,
                      "Connection broken after the whole file: " + WithoutCredentials(e.displayText()));
        return result;
    }
    if (count > 0)
    {
        // Not retried: the bytes written are the probed size's, and a retry
        // would find them complete. The download starts over from the probe.
        RecordFailure(result, common::kRemoteFileChanged,
                      "The remote file is not the probed one: the answer is longer than the probed size of " +
                          std::to_string(m_fileSize) + " bytes");
    }
    return result;
}

void CHttpDownloader::RecordEarlyEnd(common::CResult& result, int64_t received)
{
    const std::shared_ptr<CFileSegmentInfo> segment = ActiveInfo().GetSegment();
    // Only a whole-file answer whose end the server declared proves a
    // shorter file; a connection's end may be a broken one.
    if (m_wholeFileAnswer && m_session && m_session->ResponseEnded() && segment && segment->GetStart() == 0 &&
        segment->GetEnd() == m_fileSize && !segment->IsPartBacked())
    {
        RecordFailure(result, common::kRemoteFileChanged,
                      "The remote file is not the probed one: the answer ended after " + std::to_string(received) +
                          " bytes, the probed size is " + std::to_string(m_fileSize));
        return;
    }
    CGeneralDownloader::RecordEarlyEnd(result, received);
}

void CHttpDownloader::CloseStream()
{
    // Read to its end, the connection serves the next request to the server,
    // this worker's or another download's.
    if (m_session && m_session->ResponseConsumed())
        m_session->ReturnConnection();
    m_session.Install(nullptr);
}

} // namespace downloader
