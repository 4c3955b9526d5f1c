#include "downloader/worker/CDownloaderFactory.h"

#include "downloader/worker/CHttpDownloader.h"

#include <cwctype>

namespace downloader
{

namespace
{

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (static_cast<wchar_t>(std::towlower(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

std::shared_ptr<CDownloaderFactory> CDownloaderFactory::GetInstance()
{
    static const std::shared_ptr<CDownloaderFactory> instance = std::make_shared<CDownloaderFactory>();
    return instance;
}

std::shared_ptr<CDownloader> CDownloaderFactory::CreateDownloader(const std::wstring& url)
{
    if (StartsWithNoCase(url, L"http"))
        return std::make_shared<CHttpDownloader>();
    if (StartsWithNoCase(url, L"ftp"))
        return nullptr; // the FTP worker goes here
    return nullptr;
}

} // namespace downloader
