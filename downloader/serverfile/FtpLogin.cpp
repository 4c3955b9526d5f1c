#include "downloader/serverfile/FtpLogin.h"

#include "common/TextConversion.h"

#include <optional>
#include <vector>

namespace downloader
{

namespace
{

// The path as written, still encoded: Poco::URI keeps it only decoded, where
// an encoded "/" looks like a separator. Up to the query or fragment, as
// Poco::URI::getPath.
std::string RawPath(const std::string& url)
{
    const std::string::size_type scheme = url.find("://");
    const std::string::size_type start =
        url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos || url[start] != '/')
        return {};
    return url.substr(start, url.find_first_of("?#", start) - start);
}

// The segments after the path's first "/", each decoded on its own. Throws
// Poco::SyntaxException on bad percent-encoding.
std::vector<std::string> PathSegments(const std::string& url)
{
    std::vector<std::string> segments;
    const std::string raw = RawPath(url);
    if (raw.empty())
        return segments;
    for (std::string::size_type begin = 1;;)
    {
        const std::string::size_type end = raw.find('/', begin);
        std::string& segment = segments.emplace_back();
        Poco::URI::decode(raw.substr(begin, end - begin), segment);
        if (end == std::string::npos)
            return segments;
        begin = end + 1;
    }
}

} // namespace

FtpCredentials ChooseFtpCredentials(const Poco::URI& uri, const CConfig& config)
{
    FtpCredentials credentials;
    const std::string& userInfo = uri.getUserInfo();
    const std::string::size_type colon = userInfo.find(':');
    std::string user;
    Poco::URI::decode(userInfo.substr(0, colon), user);
    const std::optional<CNetrc::Login> login = config.GetNetrc().Find(uri.getHost(), user);
    if (!user.empty())
    {
        credentials.user = user;
        if (colon != std::string::npos)
            Poco::URI::decode(userInfo.substr(colon + 1), credentials.password);
        else if (login)
            credentials.password = login->password;
        credentials.fromUrl = true;
        return credentials;
    }
    if (login)
    {
        credentials.user = login->user;
        credentials.password = login->password;
        return credentials;
    }
    credentials.user = "anonymous";
    credentials.password = common::ToUtf8(config.GetFtpAnonymousPassword());
    return credentials;
}

std::string FtpPath(const std::string& url)
{
    const std::vector<std::string> segments = PathSegments(url);
    std::string path;
    for (std::size_t i = 0; i < segments.size(); ++i)
    {
        const bool last = i + 1 == segments.size();
        // No folder is named ""; a trailing "/" stays, so that a server
        // refuses to fetch the name as a file.
        if (segments[i].empty() && !last)
            continue;
        if (!path.empty() && path.back() != '/')
            path += '/';
        path += segments[i];
    }
    // The login folder itself: a server refuses it as a file, as it did "/".
    return path.empty() ? std::string(".") : path;
}

std::string FtpFileName(const std::string& url)
{
    const std::string raw = RawPath(url);
    return raw.empty() ? std::string() : raw.substr(raw.rfind('/') + 1);
}

} // namespace downloader
