#include "downloader/config/CConfig.h"

#include <algorithm>

#include "downloader/config/CDownloaderConfig.h"
#include "downloader/config/CServerFileConfig.h"

namespace downloader
{

CConfig::CConfig() : m_downloaderConfig(new CDownloaderConfig), m_serverFileConfig(new CServerFileConfig)
{
}

void CConfig::SetFileSize(const int64_t& value)
{
    if (m_fileName.empty())
        m_fileName = L"UnknownFileName.html";
    m_fileSize = value;
}

int32_t CConfig::ConnectionsPerServer() const
{
    return m_maxPerServer > 0 ? m_maxPerServer : std::max(kDefaultMaxPerServer, m_partCount);
}

} // namespace downloader
