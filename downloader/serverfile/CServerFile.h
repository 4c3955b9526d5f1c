#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/HeaderMap.h"
#include "downloader/serverfile/CAnnouncedDigest.h"
#include "downloader/config/CRemoteValidators.h"

#include <cstdint>
#include <memory>
#include <string>

namespace downloader
{

class CConnectionInterrupt;
class CPendingAnswer;

// What probing one remote URL found: size, range support, name, final URL and
// the request headers that may still be sent to it. Created, probed and read
// by one thread; no lock.

class CServerFile
{
public:
    CServerFile(const std::wstring& url, const HeaderMap& headers, const ConfigPtr& config);
    virtual ~CServerFile() = default;

    // kSuccess: size known (size, resumable, name and URL set). kSizeUnknown: the
    // file is there, size unknown (size -1, URL set). kSchemeNotFound: redirected to a scheme
    // this kind does not handle (URL = the redirect target). Other: failure,
    // the error message naming its cause ("HTTP 404 Not Found", "Connection
    // refused: ...", "TLS certificate verification failed: ...").
    virtual int32_t Probe() = 0;

    virtual std::wstring GetFileName() const { return m_fileName; }
    // Bytes; -1 when no size was reported.
    virtual int64_t GetFileSize() const { return m_size; }
    // Status of the last HTTP response; 0 when none.
    virtual int32_t GetStatusCode() const { return m_statusCode; }
    virtual bool IsResumable() const { return m_resumable; }
    virtual HeaderMap GetHeaders() const { return m_headers; }
    virtual std::wstring GetUrl() const { return m_url; }
    virtual std::wstring GetErrorMessage() const { return m_errorMessage; }
    // What identifies the probed version of the file (the final answer's
    // strong ETag and Last-Modified, or FTP's MDTM); empty where unknown.
    const CRemoteValidators& GetValidators() const { return m_validators; }
    // The whole file's digest the final answer announced; empty if none.
    const CAnnouncedDigest& GetAnnouncedDigest() const { return m_digest; }
    // The whole file when the probe's answer carried all of it (a small
    // file), of the version the validators name; else empty.
    const std::string& GetWholeFile() const { return m_wholeFile; }
    // The probe's answer, its body unread from its first byte on, when it is
    // a file too big to read whole; once, then null. Dropping it closes its
    // connection.
    std::shared_ptr<CPendingAnswer> TakePendingAnswer() { return std::move(m_pendingAnswer); }
    // Whether the file starts on the pending answer alone, by the settings'
    // AloneFromHeadDelay.
    bool StartsAlone() const;
    // Lets another thread cut the probe short (common::kInterrupted); not owned, may
    // be null. Set before Probe.
    void SetInterrupt(CConnectionInterrupt* interrupt) { m_interrupt = interrupt; }
    // Asks for the first two bytes only, not a small file's whole: for a
    // further source of a file another probe has sized already. Before Probe.
    void SetSmallProbe(bool small) { m_smallProbe = small; }

protected:
    std::wstring m_fileName;
    HeaderMap m_headers;
    bool m_resumable = false;
    int64_t m_size = -1;
    int32_t m_statusCode = 0;
    std::wstring m_url;
    ConfigPtr m_config;
    std::wstring m_errorMessage;
    CConnectionInterrupt* m_interrupt = nullptr;
    CRemoteValidators m_validators;
    CAnnouncedDigest m_digest;
    std::string m_wholeFile;
    std::shared_ptr<CPendingAnswer> m_pendingAnswer;
    bool m_smallProbe = false;

    // True, with the error message set, when the probe was interrupted.
    bool Interrupted();
};

} // namespace downloader
