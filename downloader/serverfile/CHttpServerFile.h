#pragma once

#include "downloader/serverfile/CConnectionInterrupt.h"
#include "downloader/serverfile/CServerFile.h"
#include "downloader/serverfile/HttpFraming.h"
#include "downloader/serverfile/HttpProbeStep.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <chrono>
#include <functional>

#include <memory>
#include <string>

namespace downloader
{

// A Content-Range value "bytes first-last/total" (RFC 9110, 14.4); an
// unknown total ("*") is -1.
struct ContentRange
{
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = -1;
};

// False, leaving range unchanged, unless the value is well formed with
// first <= last and, when the total is known, last < total.
bool ParseContentRange(const std::string& value, ContentRange& range);

// The server file of "http" and "https" URLs. Its probe normally sends a GET
// of the first two bytes, follows redirects between http and https, falls
// back to other request shapes when refused, and decides whether the caller's
// "Cookie" header may follow the download to the final host. Credentials of
// the URL go, as Basic authentication, only to the URL's own scheme, host and
// port; the final URL carries them only when it has that origin.
class CHttpServerFile : public CServerFile
{
public:
    // Redirects followed by one probe before it gives up with -10612.
    static constexpr int MaxRedirects = 20;
    // The probe asks for the whole file from its first byte and reads an
    // answer's body of up to this many bytes: the whole of a small file,
    // which then needs no other request. A file's longer answer is left to
    // the first worker (TakePendingAnswer); any other longer body closes its
    // connection.
    static constexpr std::streamsize kFirstBytes = 64 * 1024;

    CHttpServerFile(const std::wstring& url, const HeaderMap& headers, const ConfigPtr& config);

    int32_t Probe() override;

    // The same URL is probed at most this many times in a row (fall-backs,
    // redirects to itself, probes again); the next gives up with -10612.
    static constexpr int MaxProbesInARow = 7;
    // Between two connections PrepareConnections starts: about the pace of
    // workers that each connect on their own.
    static constexpr std::chrono::milliseconds kPreparedConnectionGap{1};

    // A request to url in the given shape, then the fall-backs and redirects
    // its answers call for (NextProbeStep), one connection at a time.
    virtual int32_t SendProbe(const std::wstring& url, bool useGet, bool useRange);
    // Starts the connections a split download will want (CConnectionPool::
    // Prepare), so that they are open once the probe's answer tells the size.
    void PrepareConnections(const Poco::URI& uri, const std::string& origin);
    virtual std::wstring DecideFileName(const Poco::Net::HTTPResponse& response, const std::wstring& url);
    virtual bool GetNameFromContentDisposition(std::wstring& name, const Poco::Net::HTTPResponse& response);
    virtual void GetNameFromUrl(std::wstring& name, const std::wstring& url);
    virtual std::shared_ptr<Poco::Net::HTTPRequest> CreateRequest(const Poco::URI& uri, const std::string& method,
                                                                  bool useRange);
    // The form is to be written as the request's body.
    virtual std::shared_ptr<Poco::Net::HTMLForm> CreatePostForm(Poco::Net::HTTPRequest& request,
                                                                const std::string& postData);
    virtual std::shared_ptr<Poco::Net::HTTPClientSession> CreateSession(const Poco::URI& uri);
    // The Content-Length of a 200 answer to an unranged request; -1 for any
    // other status.
    virtual int64_t QueryContentLength(const Poco::URI& uri, const std::string& method, const std::string& postData);
    // Domain match of RFC 6265: with the domain's leading dot ignored, the host
    // equals the domain or (not for IP addresses) ends with "." and the
    // domain. An unparsable URL or an empty domain gets no cookie.
    virtual bool IsCookieAllowed(const std::wstring& url, const std::wstring& cookieDomain);
    // "." and the last two labels of a three-label host, the last three of a
    // longer one; shorter and numeric hosts unchanged.
    virtual std::wstring GetCookieDomain(const std::wstring& host);

private:
    // Counts a probe of url against MaxProbesInARow; false when over.
    bool CountProbe(const std::wstring& url);
    // Sends request (with postData as its form when a POST) and reads the
    // answer's head. 0, or why no answer came (kInterrupted or
    // DescribeRequestFailure's code, in m_errorMessage). From the connection
    // on, watch lets an interrupt cut it. whileWaiting runs once the
    // request is out, before the wait for its answer.
    int32_t Exchange(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                     const std::string& postData, const Poco::URI& uri, Poco::Net::HTTPResponse& response,
                     CConnectionInterrupt::Watch& watch, const std::function<void()>& whileWaiting);
    // m_errorMessage and the code for a step that ends the probe without the
    // file; throws Poco::ProtocolException for a redirect without Location.
    int32_t ReportFailure(const ProbeStep& step, const Poco::Net::HTTPResponse& response,
                          const BodyLength& body, const Poco::URI& uri);
    // Takes the size, name and resumability from a 200 or 206 to url; length
    // is a 200's Content-Length, -1 when it has none.
    int32_t ReadFileAnswer(const Poco::Net::HTTPResponse& response, int64_t length, const std::wstring& url,
                           bool isPost, const std::string& postData);

    // url with the first URL's user information when it has the first URL's
    // scheme, host and port, else with none: credentials never go elsewhere.
    std::wstring WithOriginCredentials(const std::wstring& url) const;

    // The URL the probe began with; its user information is sent (Basic)
    // only to its own scheme, host and port.
    Poco::URI m_origin;
    std::string m_originUserInfo; // as written in that URL, percent-encoded
    // Probes of m_lastProbedUrl in a row, across Probe() calls.
    int32_t m_probeCount = 0;
    std::wstring m_lastProbedUrl;
    std::wstring m_cookieDomain;
    // Redirects followed in the current Probe().
    int m_redirectCount = 0;
    bool m_connectionsPrepared = false; // this probe opened the workers' connections (or would not)
};

} // namespace downloader
