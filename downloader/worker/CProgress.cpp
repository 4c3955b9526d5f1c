#include "downloader/worker/CProgress.h"

#include "common/ResultCode.h"
#include "downloader/worker/IDownloadListener.h"

#include <Poco/Logger.h>

#include <cstdio>
#include <string>

namespace downloader
{
namespace
{

void LogEvent(const char* name, const CDownloader* worker, int32_t code)
{
    Poco::Logger& logger = Poco::Logger::root();
    if (!logger.debug())
        return;
    char line[96];
    std::snprintf(line, sizeof line, "%s: 0x%llX Error: %d\r\n", name,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(worker)), code);
    logger.debug(line);
}

// Calls deliver() and swallows whatever it throws: a listener's fault must
// never stop the worker's thread.
template <class Deliver> void Guarded(const char* failureText, Deliver deliver)
{
    try
    {
        deliver();
    }
    catch (...)
    {
        try
        {
            Poco::Logger::root().debug(failureText);
        }
        catch (...)
        {
        }
    }
}

} // namespace

CProgress::CProgress(const CInfo& description)
    : m_info(description), m_result(std::make_shared<common::CResult>())
{
}

void CProgress::FireCompleteEvent(CDownloader* worker)
{
    Guarded("Failed to FireCompleteEvent", [&] {
        if (m_info.listener != nullptr)
            m_info.listener->OnComplete(worker);
    });
}

void CProgress::FireErrorEvent(CDownloader* worker, int32_t code)
{
    Guarded("Failed to FireErrorEvent", [&] {
        LogEvent("FireErrorEvent", worker, code);
        if (m_info.listener != nullptr)
            m_info.listener->OnError(worker, std::make_shared<common::CResult>(*m_result));
    });
}

void CProgress::FireStateChangeEvent(CDownloader* worker, int32_t state)
{
    Guarded("Failed to FireStateChangeEvent", [&] {
        if (m_info.listener != nullptr)
            m_info.listener->OnStateChange(worker, state);
    });
}

void CProgress::FireForbiddenEvent(CDownloader* worker)
{
    Guarded("Failed to FireForbiddenEvent", [&] {
        LogEvent("FireForbiddenEvent", worker, common::kExcessiveRetries);
        if (m_info.listener != nullptr)
            m_info.listener->OnForbidden(worker, std::make_shared<common::CResult>(*m_result));
    });
}

void CProgress::FireSpeedEvent(CDownloader* worker)
{
    Guarded("Failed to FireSpeedEvent", [&] {
        if (m_info.listener != nullptr)
            m_info.listener->OnSpeedMeasured(worker);
    });
}

} // namespace downloader
