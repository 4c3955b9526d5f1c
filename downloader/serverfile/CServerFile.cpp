#include "downloader/serverfile/CServerFile.h"

#include "downloader/serverfile/CConnectionInterrupt.h"

namespace downloader
{

CServerFile::CServerFile(const std::wstring& url, const HeaderMap& headers, const ConfigPtr& config)
    : m_headers(headers), m_url(url), m_config(config)
{
}

bool CServerFile::Interrupted()
{
    if (m_interrupt == nullptr || !m_interrupt->IsInterrupted())
        return false;
    m_errorMessage = L"Interrupted";
    return true;
}

} // namespace downloader
