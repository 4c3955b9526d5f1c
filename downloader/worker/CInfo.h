#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/HeaderMap.h"
#include "downloader/config/CRemoteValidators.h"

#include <memory>
#include <string>

namespace downloader
{

class CFileSegmentInfo;
class CPendingAnswer;
class IDownloadListener;

// What one worker is started with. Written by one thread, then copied on
// hand-over; a copy shares the settings and the segment but owns its URL and
// headers.
class CInfo
{
public:
    CInfo() = default;
    CInfo(const CInfo&) = default;
    CInfo& operator=(const CInfo&) = default;
    virtual ~CInfo() = default;

    virtual void SetConfig(const ConfigPtr& config) { m_config = config; }
    virtual ConfigPtr GetConfig() const { return m_config; }
    virtual void SetUrl(const std::wstring& url) { m_url = url; }
    virtual std::wstring GetUrl() const { return m_url; }
    virtual void SetHeaders(const HeaderMap& headers) { m_headers = headers; }
    virtual HeaderMap GetHeaders() const { return m_headers; }
    virtual void SetFlag(bool flag) { m_flag = flag; }
    virtual bool GetFlag() const { return m_flag; }
    virtual void SetSegment(const std::shared_ptr<CFileSegmentInfo>& segment) { m_segment = segment; }
    virtual std::shared_ptr<CFileSegmentInfo> GetSegment() const { return m_segment; }
    // The version of the remote file the storage holds bytes of; every
    // ranged request must ask for it. Empty: nothing to check.
    void SetValidators(const CRemoteValidators& validators) { m_validators = validators; }
    const CRemoteValidators& GetValidators() const { return m_validators; }
    // Retries the worker makes at most, below the settings' MaxRetries; -1:
    // the settings' alone. A source among others gets few, so that its work
    // moves to another source soon.
    void SetRetryLimit(int32_t limit) { m_retryLimit = limit; }
    int32_t GetRetryLimit() const { return m_retryLimit; }

    // The probe's answer from the segment's first byte on, its body unread:
    // the worker's first attempt reads it instead of asking (taken once).
    void SetPendingAnswer(const std::shared_ptr<CPendingAnswer>& answer) { m_pendingAnswer = answer; }
    const std::shared_ptr<CPendingAnswer>& GetPendingAnswer() const { return m_pendingAnswer; }
    // The worker fetches the file alone for now: its first speed estimate
    // goes to the listener at once, not after a second's window.
    void SetReportsFirstEstimate(bool value) { m_reportsFirstEstimate = value; }
    bool GetReportsFirstEstimate() const { return m_reportsFirstEstimate; }

    // Receives the worker's events; not owned, written directly by the task.
    IDownloadListener* listener = nullptr;

private:
    ConfigPtr m_config;
    std::wstring m_url;
    HeaderMap m_headers;
    bool m_flag = false;
    std::shared_ptr<CFileSegmentInfo> m_segment;
    CRemoteValidators m_validators;
    int32_t m_retryLimit = -1;
    std::shared_ptr<CPendingAnswer> m_pendingAnswer;
    bool m_reportsFirstEstimate = false;
};

} // namespace downloader
