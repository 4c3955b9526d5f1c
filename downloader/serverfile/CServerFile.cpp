#include "downloader/serverfile/CServerFile.h"

#include "downloader/serverfile/CConnectionInterrupt.h"
#include "downloader/serverfile/CPendingAnswer.h"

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

bool CServerFile::StartsAlone() const
{
    return m_pendingAnswer && m_config && m_pendingAnswer->StartsAlone(m_config->GetAloneFromHeadDelay());
}

} // namespace downloader
