#include "downloader/serverfile/CFtpServerFile.h"

#include "common/Logging.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CFtpClientSession.h"
#include "downloader/serverfile/FtpLogin.h"
#include "downloader/serverfile/HttpSession.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>
#include <Poco/URI.h>

#include <vector>

namespace downloader
{

using common::Log;

namespace
{

// Never carries the URL's credentials: the library's messages may quote a
// server's reply, and a reply may echo a command.
std::string ExceptionText(const Poco::Exception& e)
{
    return WithoutCredentials(e.displayText());
}

} // namespace

bool ParseFtpSizeReply(const std::string& reply, int64_t& size)
{
    static const Poco::RegularExpression sizePattern("^213 ([0-9]*)$");
    std::vector<std::string> groups;
    if (sizePattern.split(reply, groups) < 2)
        return false;
    size = Poco::NumberParser::parse64(groups[1]);
    return true;
}

CFtpServerFile::CFtpServerFile(const std::wstring& url, const HeaderMap& headers, const ConfigPtr& config)
    : CServerFile(url, headers, config),
      m_userName(config ? common::ToUtf8(config->GetFtpUserName()) : std::string()),
      m_password(config ? common::ToUtf8(config->GetFtpPassword()) : std::string())
{
}

int32_t CFtpServerFile::Probe()
{
    m_errorMessage.clear();
    try
    {
        const int32_t result = ProbeUrl(m_url);
        return Interrupted() ? common::kInterrupted : result;
    }
    catch (const Poco::Exception& e)
    {
        m_errorMessage = common::ToWide(ExceptionText(e));
    }
    if (Interrupted())
        return common::kInterrupted;
    Log().error("Error response: " + common::ToUtf8(m_errorMessage));
    return common::kProbeFailed;
}

int32_t CFtpServerFile::ProbeUrl(const std::wstring& url)
{
    if (!m_config)
        throw Poco::NullPointerException("No settings");
    const std::string urlText = common::ToUtf8(url);
    const Poco::URI uri(urlText);
    const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(m_config->GetNetworkTimeout()) * 1000);
    if (Interrupted())
        return common::kInterrupted;
    CFtpClientSession session(uri.getHost(), uri.getPort(), timeout, m_interrupt);

    const FtpCredentials credentials = ChooseFtpCredentials(uri, *m_config);
    if (credentials.fromUrl)
    {
        m_userName = credentials.user;
        m_password = credentials.password;
    }
    try
    {
        session.Login(credentials.user, credentials.password);
    }
    catch (const Poco::Exception& e)
    {
        m_errorMessage = common::ToWide(ExceptionText(e));
        Log().error("Failed to login ftp");
        return common::kLoginRefused;
    }

    std::string reply;
    const int sizeStatus = session.SendCommand("SIZE", FtpPath(urlText), reply);
    // The status, not any "550" in the text: a size may contain those digits.
    if (sizeStatus == 550)
    {
        m_size = -1;
        m_errorMessage = common::ToWide(WithoutCredentials(reply));
        Log().error("Ftp file not found: " + WithoutCredentials(reply));
        session.CloseWithoutWaiting();
        return common::kFtpFileNotFound;
    }
    if (ParseFtpSizeReply(reply, m_size))
        SetFileNameFromUrl(urlText);

    m_validators = CRemoteValidators();
    m_validators.modificationTime = session.ModificationTime(FtpPath(urlText));

    // The code alone answers: servers word a granted restart freely, some
    // naming the command that will use it ("Send STORE or RETRIEVE").
    m_resumable = session.SendCommand("REST", "1", reply) == 350;

    session.CloseWithoutWaiting();
    return 0;
}

int32_t CFtpServerFile::SetFileNameFromUrl(const std::string& url)
{
    const std::string name = FtpFileName(url);
    m_fileName = name.empty() ? L"Unknown" : common::ToWide(name);
    return 0;
}

} // namespace downloader
