#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/worker/CGeneralDownloader.h"
#include "downloader/worker/CHttpCustomClientSession.h"
#include "downloader/worker/TSessionSlot.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace downloader
{

// The worker for http and https URLs. Every attempt takes a connection from
// the process's pool (CConnectionPool): a kept one of the same server, left
// by an answer read to its end, else a new one (TLS with verified
// certificates for https), waiting while the server has as many as the cap
// allows. A kept connection that fails the request before an answer begins
// sends it again at once on a new connection, not counted as an attempt. A
// connection goes back to the pool only after an answer read to its end.
// The first attempt of a worker given the probe's pending answer
// (CInfo::GetPendingAnswer) reads that instead of asking. The request asks
// for the byte range the segment still needs; the body goes to the transfer
// loop. A response
// is used only when it carries the bytes asked for: 206 with Content-Range
// starting at the requested byte (and the file's total where both are
// known), or 200 to a request from byte 0. With the storage's validators
// every ranged request carries If-Range; an answer from another version of
// the file (a 200 to a later byte, or a different ETag or Last-Modified)
// fails the attempt with kRemoteFileChanged, unretried, and nothing of it is
// written. So does a 200 for the whole file, of unknown length, that proves
// longer than probed, or ends (by the server's word) shorter.
//
// Destruction posts Quit, closes the connection and waits for the thread.
class CHttpDownloader : public CGeneralDownloader
{
public:
    CHttpDownloader();
    ~CHttpDownloader() override;

    // Builds and sends the request of one attempt. Negative codes are retried
    // by the attempt loop; state Completed (no request) when the whole layout
    // is already written.
    common::CResult LoginImpl() override;
    common::CResult FinishImpl() override { return common::CResult(); }
    // Receives the response. offset must be the one LoginImpl asked for.
    // HttpStatusCode(status) for an unwanted status or a response that does not
    // carry the requested bytes (another start, span or total, a length that
    // disagrees, an encoded body). kMalformedResponse for an answer that
    // breaks HTTP framing, kConnectionFailed when no whole head arrived (in
    // the time-out). A 429 or 503 with Retry-After delays the next attempt by
    // that much (DelayNextAttempt).
    common::CResult OpenStream(std::istream*& stream, int64_t offset) override;
    // After a 200 for the whole file, the body must end at the probed size:
    // kRemoteFileChanged when it goes on.
    common::CResult ConfirmEnd(bool streamEnded) override;
    void CloseStream() override;

protected:
    bool CanOpenAtOffset() const override { return m_rangeRequested; }
    // kRemoteFileChanged when a 200 for the whole file ended where the server
    // said it ends, short of the probed size.
    void RecordEarlyEnd(common::CResult& result, int64_t received) override;
    void InterruptConnection() override;

private:
    // The segment's file, offsets and length, for this attempt.
    void ReadSegment(const CFileSegmentInfo* segment);
    // Installs a session for uri on a connection of m_origin from the pool
    // (a kept one unless fresh), waiting while the server is at its cap.
    // False when the worker was stopped meanwhile.
    bool OpenSession(const Poco::URI& uri, const CProxyServer& proxy, const CConfig& config, bool fresh);
    // The attempt's request: Range from m_requestedOffset to the segment's
    // end and If-Range from m_validators when m_rangeRequested; sets
    // m_ifRangeSent.
    Poco::Net::HTTPRequest BuildRequest(const Poco::URI& uri, const std::string& method,
                                        const std::string& userInfo, const HeaderMap& headers,
                                        const CConfig& config);
    // Sends request (with its form) on m_session, again on a new connection
    // when a kept one fails it before an answer. False, the failure recorded
    // in result, when it could not be sent.
    bool SendRequest(Poco::Net::HTTPRequest& request, Poco::Net::HTMLForm* form, const Poco::URI& uri,
                     const CProxyServer& proxy, const CConfig& config, common::CResult& result);
    // Takes pending over as the attempt's session and answer, so that no
    // request is sent; false when another attempt took it already.
    bool ContinueAnswer(CPendingAnswer& pending, const Poco::URI& uri, const CProxyServer& proxy,
                        const CConfig& config);
    // Empty when the response carries the requested bytes, else why not.
    std::string CheckResponseRange(const Poco::Net::HTTPResponse& response) const;
    // After a request on a kept-alive connection: why no answer can come
    // (the connection ended or was reset, or a byte no status line begins
    // with arrived); empty when one begins, or when the server is merely
    // silent, which OpenStream reports. Waits for the answer's first byte.
    std::string WhyNoAnswer();
    // After If-Range: whether the response comes from another version of
    // the file than m_validators names.
    bool IsAnotherVersion(const Poco::Net::HTTPResponse& response) const;

    // Replaced by the worker thread, interrupted by InterruptConnection.
    TSessionSlot<CHttpCustomClientSession> m_session;

    // Worker thread only; set by LoginImpl.
    std::wstring m_url;
    std::wstring m_filePath;
    int64_t m_startOffset = 0;   // remote byte where the segment begins
    int64_t m_segmentLength = 0; // -1 or less: unknown
    int64_t m_requestedOffset = 0; // the remote byte this attempt's data begins at
    bool m_resumable = false;
    bool m_rangeRequested = false;
    bool m_wholeFileAnswer = false; // the response is a 200
    std::string m_origin; // the pool's key of this attempt's server
    int64_t m_fileSize = -1; // the whole remote file, -1 unknown
    CRemoteValidators m_validators; // of the storage's version
    bool m_ifRangeSent = false;
    // The head of the answer ContinueAnswer took over, for OpenStream.
    std::optional<Poco::Net::HTTPResponse> m_continued;
};

} // namespace downloader
