#pragma once

#include "downloader/config/CMetalinkDocument.h"
#include "downloader/config/CNetrc.h"
#include "downloader/config/CProxySettings.h"
#include "downloader/config/CSubConfig.h"
#include "downloader/config/HeaderMap.h"

#include <Poco/SharedPtr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace downloader
{

// The settings of one download. Written by its creator before the task starts,
// then shared (never copied) and only read, from any thread; no lock.
class CConfig
{
public:
    // The cap on connections to one server when none is set: as many as
    // the most parts one download is likely to ask for.
    static constexpr int32_t kDefaultMaxPerServer = 16;

    CConfig();
    virtual ~CConfig() = default;

    // Further attempts after a failed one; 0 = no retry.
    virtual void SetMaxRetries(const int32_t& value) { m_maxRetries = value; }
    virtual int32_t GetMaxRetries() const { return m_maxRetries; }
    // Pause between attempts, milliseconds.
    virtual void SetRetryInterval(const int32_t& value) { m_retryInterval = value; }
    virtual int32_t GetRetryInterval() const { return m_retryInterval; }
    virtual void SetReservedValueA(const int32_t& value) { m_reservedValueA = value; }
    virtual int32_t GetReservedValueA() const { return m_reservedValueA; }
    virtual void SetReferrer(const std::wstring& value) { m_referrer = value; }
    virtual std::wstring GetReferrer() const { return m_referrer; }
    virtual void SetUserAgent(const std::wstring& value) { m_userAgent = value; }
    virtual std::wstring GetUserAgent() const { return m_userAgent; }
    // Milliseconds, for connecting, sending and receiving.
    virtual void SetNetworkTimeout(const int32_t& value) { m_networkTimeout = value; }
    virtual int32_t GetNetworkTimeout() const { return m_networkTimeout; }
    virtual void SetReservedValueB(const int32_t& value) { m_reservedValueB = value; }
    virtual int32_t GetReservedValueB() const { return m_reservedValueB; }
    // Number of parts and so of workers; storage forces 1 without ranges or size.
    virtual void SetPartCount(const int32_t& value) { m_partCount = value; }
    virtual int32_t GetPartCount() const { return m_partCount; }
    // Bytes below which a segment is not split off at the start: a file
    // gets at most size / MinSplitSize segments (at least one). 0 = no least
    // size. More connections may still come while it downloads.
    virtual void SetMinSplitSize(const int64_t& value) { m_minSplitSize = value; }
    virtual int64_t GetMinSplitSize() const { return m_minSplitSize; }
    // Seconds a request of the probe took to its answer's head from which a
    // fresh download starts on that answer alone, and gets further
    // connections once its first speed estimate shows what they save: a fast
    // far server may bring the whole file before a further connection's
    // first byte. A nearer server's file is split at once, since its further
    // connections start within a blink. Negative: always split at once.
    virtual void SetAloneFromHeadDelay(const double& value) { m_aloneFromHeadDelay = value; }
    virtual double GetAloneFromHeadDelay() const { return m_aloneFromHeadDelay; }
    // Connections to one server (origin) that all downloads of the process
    // may hold at once, idle kept ones included; 0 = the default,
    // kDefaultMaxPerServer or PartCount when that is more.
    virtual void SetMaxPerServer(const int32_t& value) { m_maxPerServer = value; }
    virtual int32_t GetMaxPerServer() const { return m_maxPerServer; }
    // The cap in force: MaxPerServer, or its default.
    int32_t ConnectionsPerServer() const;
    // Whether a first probe to a server opens the workers' connections while
    // it waits for its answer. Off for lists: their files are mostly small,
    // and each job needs one connection.
    virtual void SetConnectAhead(bool value) { m_connectAhead = value; }
    virtual bool GetConnectAhead() const { return m_connectAhead; }
    // A folder, spelled as the storage spells it (absolute, links resolved,
    // ending in "/"), that the caller listed and found without part files
    // (AnyPartFilesIn): a download whose output lies directly in it does not
    // list it again for them. Empty: every download looks.
    virtual void SetFolderWithoutPartFiles(const std::wstring& value) { m_folderWithoutPartFiles = value; }
    virtual std::wstring GetFolderWithoutPartFiles() const { return m_folderWithoutPartFiles; }
    virtual void SetFtpUserName(const std::wstring& value) { m_ftpUserName = value; }
    virtual std::wstring GetFtpUserName() const { return m_ftpUserName; }
    virtual void SetFtpPassword(const std::wstring& value) { m_ftpPassword = value; }
    virtual std::wstring GetFtpPassword() const { return m_ftpPassword; }
    virtual void SetBufferSize(const int64_t& value) { m_bufferSize = value; }
    virtual int64_t GetBufferSize() const { return m_bufferSize; }
    // Nonzero: an existing output is kept and the download gets a numbered name.
    virtual void SetKeepExistingFile(const int32_t& value) { m_keepExistingFile = value; }
    virtual int32_t GetKeepExistingFile() const { return m_keepExistingFile; }
    // The proxies of http and https requests and the hosts that go direct;
    // none by default. The probe and every worker choose with its For.
    void SetProxySettings(const CProxySettings& value) { m_proxySettings = value; }
    const CProxySettings& GetProxySettings() const { return m_proxySettings; }
    // Logins for hosts whose URL has none (HTTP Basic to that host only, FTP
    // USER and PASS); empty by default.
    void SetNetrc(const CNetrc& value) { m_netrc = value; }
    const CNetrc& GetNetrc() const { return m_netrc; }
    // Headers sent with every request of a download (probe, segments,
    // retries), names as ParseRequestHeaderLine gives them. They replace the
    // engine's User-Agent and Referer; Cookie and Authorization go only to the
    // URL's own server, as the URL's credentials do.
    void SetRequestHeaders(const HeaderMap& value) { m_requestHeaders = value; }
    const HeaderMap& GetRequestHeaders() const { return m_requestHeaders; }
    virtual SubConfigPtr GetDownloaderConfig() const { return m_downloaderConfig; }
    virtual SubConfigPtr GetServerFileConfig() const { return m_serverFileConfig; }
    virtual void SetFileName(const std::wstring& value) { m_fileName = value; }
    virtual std::wstring GetFileName() const { return m_fileName; }
    virtual int64_t GetFileSize() const { return m_fileSize; }
    virtual void SetUseConfiguredFileName(const bool& value) { m_useConfiguredFileName = value; }
    virtual bool GetUseConfiguredFileName() const { return m_useConfiguredFileName; }
    virtual void SetSpeedLimitEnabled(const bool& value) { m_speedLimitEnabled = value; }
    virtual bool GetSpeedLimitEnabled() const { return m_speedLimitEnabled; }
    // Total limit over all transferring workers.
    virtual void SetSpeedLimit(const double& value) { m_speedLimit = value; }
    virtual double GetSpeedLimit() const { return m_speedLimit; }
    // -2 stands for an unknown size. Gives an empty file name a placeholder, so
    // that a name and a size together let storage preparation skip the probe.
    virtual void SetFileSize(const int64_t& value);
    // Workers add "dl_start_time" and "thread_id" to their request URL.
    virtual void SetStampUrl(const bool& value) { m_stampUrl = value; }
    virtual bool GetStampUrl() const { return m_stampUrl; }

    // The password the anonymous FTP login sends; e-mail form.
    virtual void SetFtpAnonymousPassword(const std::wstring& value) { m_ftpAnonymousPassword = value; }
    virtual std::wstring GetFtpAnonymousPassword() const { return m_ftpAnonymousPassword; }
    // A PEM file of further certificate authorities trusted for https, on top
    // of the system's; empty = the system's only.
    virtual void SetTlsCaFile(const std::wstring& value) { m_tlsCaFile = value; }
    virtual std::wstring GetTlsCaFile() const { return m_tlsCaFile; }
    // A digest of the whole file known ahead, as a Repr-Digest value
    // ("sha-256=:<base64>:"); checked in place of one the server announces.
    // Empty: none.
    void SetExpectedDigest(const std::string& value) { m_expectedDigest = value; }
    const std::string& GetExpectedDigest() const { return m_expectedDigest; }
    // Further sources of the task's file (mirrors), in the order they rank
    // after the task's own URL; every one is probed and fetched from beside
    // it. Empty: the task's URL alone.
    void SetMirrorUrls(const std::vector<std::wstring>& value) { m_mirrorUrls = value; }
    const std::vector<std::wstring>& GetMirrorUrls() const { return m_mirrorUrls; }
    // The piece hashes a Metalink document gives for the file, kept beside
    // the storage for a later check; empty: none.
    void SetPieces(const std::vector<CMetalinkDocument::Pieces>& value) { m_pieces = value; }
    const std::vector<CMetalinkDocument::Pieces>& GetPieces() const { return m_pieces; }

private:
    int32_t m_maxRetries = 0;
    int32_t m_retryInterval = 0;
    int32_t m_reservedValueA = 10000;
    std::wstring m_referrer;
    std::wstring m_userAgent;
    int32_t m_networkTimeout = 10000;
    int32_t m_reservedValueB = 1;
    int32_t m_partCount = 1;
    int64_t m_minSplitSize = 0;
    double m_aloneFromHeadDelay = 0.05;
    int32_t m_maxPerServer = 0;
    bool m_connectAhead = true;
    std::wstring m_folderWithoutPartFiles;
    std::wstring m_ftpUserName;
    std::wstring m_ftpPassword;
    int64_t m_bufferSize = 8192;
    int32_t m_keepExistingFile = 1;
    CProxySettings m_proxySettings;
    CNetrc m_netrc;
    HeaderMap m_requestHeaders;
    SubConfigPtr m_downloaderConfig;
    SubConfigPtr m_serverFileConfig;
    std::wstring m_fileName;
    int64_t m_fileSize = 0;
    bool m_useConfiguredFileName = false;
    bool m_speedLimitEnabled = false;
    double m_speedLimit = 400.0;
    bool m_stampUrl = false;
    std::wstring m_ftpAnonymousPassword = L"anonymous@example.com";
    std::wstring m_tlsCaFile;
    std::string m_expectedDigest;
    std::vector<std::wstring> m_mirrorUrls;
    std::vector<CMetalinkDocument::Pieces> m_pieces;
};

using ConfigPtr = Poco::SharedPtr<CConfig>;

} // namespace downloader
