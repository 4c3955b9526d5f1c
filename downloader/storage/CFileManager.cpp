#include "downloader/storage/CFileManager.h"

namespace downloader
{

ServerFileResult CFileManager::QueryServerFile(std::wstring& url, HeaderMap& headers, bool& resumable)
{
    ProbedServerFile probed = ProbeServerFile(url, headers, config, interrupt);
    serverFile = std::move(probed.serverFile);
    resumable = probed.resumable;
    return probed.result;
}

} // namespace downloader
