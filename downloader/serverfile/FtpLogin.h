#pragma once

#include "downloader/config/CConfig.h"

#include <Poco/URI.h>

#include <string>

namespace downloader
{

// The account an ftp URL logs in with (UTF-8). Never logged.
struct FtpCredentials
{
    std::string user;
    std::string password;
    bool fromUrl = false; // false: the anonymous account or a netrc login
};

// From the URL's user information, percent-decoded (a password with "@" or
// ":" is written encoded in a URL): "user:password", or "user" with the
// password of the settings' netrc login for that user and host (else empty);
// without a user name, the netrc login for the host, else "anonymous" with the
// anonymous password setting. Only the authority counts, so an "@" in the path
// is no user name.
FtpCredentials ChooseFtpCredentials(const Poco::URI& uri, const CConfig& config);

// The URL's path (decoded) as the FTP commands take it; "/" when empty.
std::string FtpPath(const Poco::URI& uri);

} // namespace downloader
