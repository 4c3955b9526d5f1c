#include "downloader/worker/CSpeedController.h"

namespace downloader
{

void CSpeedController::AddWorker(std::shared_ptr<ISpeedControl> worker)
{
    if (!worker)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    worker->EnableSpeedLimit(m_enabled);
    m_workers.push_back(std::move(worker));
    RedistributeLocked();
}

void CSpeedController::SetEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_enabled = enabled;
    for (const auto& worker : m_workers)
        worker->EnableSpeedLimit(enabled);
}

void CSpeedController::SetSpeedLimit(double limit)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_speedLimit = limit;
}

void CSpeedController::Redistribute()
{
    std::lock_guard<std::mutex> guard(m_lock);
    RedistributeLocked();
}

void CSpeedController::RedistributeLocked()
{
    int downloading = 0;
    for (const auto& worker : m_workers)
    {
        if (worker->IsDownloading())
            ++downloading;
    }
    if (downloading == 0)
        return;
    const double share = m_speedLimit / downloading;
    for (const auto& worker : m_workers)
        worker->SetSpeedLimit(share);
}

void CSpeedController::Clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_workers.clear();
}

double CSpeedController::GetSpeedLimit() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_speedLimit;
}

bool CSpeedController::IsSpeedLimitEnabled() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_enabled;
}

} // namespace downloader
