#pragma once

#include "downloader/serverfile/CServerFile.h"

#include <cstdint>
#include <string>

namespace downloader
{

// The server file of "ftp" URLs. Its probe logs in (with the URL's
// credentials or anonymously), asks "SIZE" and "MDTM" of the URL's path, tests "REST 1"
// for restart support, takes the name from the URL and signs off. The status
// code stays 0.
class CFtpServerFile : public CServerFile
{
public:
    CFtpServerFile(const std::wstring& url, const HeaderMap& headers, const ConfigPtr& config);

    // 0: the exchange ran (size -1 when the SIZE reply was not a plain
    // "213 <digits>"); kLoginRefused; kFtpFileNotFound: SIZE answered 550 (the
    // reply is the error message); kProbeFailed: connecting or a command
    // failed (error message set).
    int32_t Probe() override;

    // The whole exchange for url; throws Poco::Exception for network and
    // protocol failures after the login.
    virtual int32_t ProbeUrl(const std::wstring& url);
    // File name = FtpFileName(url), still encoded; "Unknown" when empty.
    // Returns 0.
    virtual int32_t SetFileNameFromUrl(const std::string& url);

    // The account of the last probe (from the URL when it had one, else the
    // settings' FtpUserName and FtpPassword, which never reach the server).
    const std::string& GetUserName() const { return m_userName; }
    const std::string& GetPassword() const { return m_password; }

private:
    std::string m_userName;
    std::string m_password;
};

// The size in a reply to "SIZE" ("213 <digits>"): false, size unchanged, for
// any other reply; throws Poco::SyntaxException when the digits are missing
// or exceed 64 bits.
bool ParseFtpSizeReply(const std::string& reply, int64_t& size);

} // namespace downloader
