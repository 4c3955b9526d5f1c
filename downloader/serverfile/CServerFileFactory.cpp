#include "downloader/serverfile/CServerFileFactory.h"

#include "common/TextConversion.h"
#include "downloader/serverfile/CFtpServerFile.h"
#include "downloader/serverfile/CHttpServerFile.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <mutex>

namespace downloader
{

std::shared_ptr<CServerFileFactory> CServerFileFactory::GetInstance()
{
    static std::mutex lock;
    static std::shared_ptr<CServerFileFactory> instance;
    std::lock_guard<std::mutex> guard(lock);
    if (!instance)
        instance = std::make_shared<CServerFileFactory>();
    return instance;
}

std::shared_ptr<CServerFile> CServerFileFactory::Create(const std::wstring& url, const HeaderMap& headers,
                                                        const ConfigPtr& config)
{
    std::string scheme;
    try
    {
        scheme = Poco::URI(common::ToUtf8(url)).getScheme(); // lower-cased by the parser
    }
    catch (const Poco::Exception&)
    {
        return {};
    }
    if (scheme == "http" || scheme == "https")
        return std::make_shared<CHttpServerFile>(url, headers, config);
    if (scheme == "ftp")
        return std::make_shared<CFtpServerFile>(url, headers, config);
    return {};
}

} // namespace downloader
