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

// The argument of SIZE, MDTM and RETR for an ftp URL: its path relative to
// the login folder (RFC 1738), from the URL as written. Each "/"-separated
// segment is percent-decoded on its own, so an encoded "/" belongs to its
// segment, and a first segment that starts with one starts at the server's
// root: "/dir/a%20b" -> "dir/a b", "/%2Fetc/x" -> "/etc/x". Empty segments are
// left out but a trailing "/" is kept; "." for no path. Throws
// Poco::SyntaxException on bad percent-encoding.
std::string FtpPath(const std::string& url);

// The file's name in an ftp URL: the last segment of its path, still
// percent-encoded as an http URL's name is, since the storage decodes a
// server file's name once ("/a%2541" -> "a%2541", saved as "a%41"); empty
// when the path ends in "/" or there is none.
std::string FtpFileName(const std::string& url);

} // namespace downloader
