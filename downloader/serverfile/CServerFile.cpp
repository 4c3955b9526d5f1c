#include "downloader/serverfile/CServerFile.h"

namespace downloader
{

CServerFile::CServerFile(const std::wstring& url, const HeaderMap& headers, const ConfigPtr& config)
    : m_headers(headers), m_url(url), m_config(config)
{
}

} // namespace downloader
