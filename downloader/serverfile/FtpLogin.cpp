#include "downloader/serverfile/FtpLogin.h"

#include "common/TextConversion.h"

#include <optional>

namespace downloader
{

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

std::string FtpPath(const Poco::URI& uri)
{
    return uri.getPath().empty() ? std::string("/") : uri.getPath();
}

} // namespace downloader
