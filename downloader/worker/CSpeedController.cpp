#include "downloader/worker/CSpeedController.h"

namespace downloader
{

CSpeedController::CSpeedController() : m_budget(std::make_shared<CSpeedBudget>()) {}

void CSpeedController::AddWorker(std::shared_ptr<ISpeedControl> worker)
{
    if (!worker)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    worker->EnableSpeedLimit(m_enabled);
    worker->DrawFrom(m_budget, m_sharedBudget);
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

void CSpeedController::SetSharedBudget(std::shared_ptr<CSpeedBudget> shared)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sharedBudget = std::move(shared);
    for (const auto& worker : m_workers)
        worker->DrawFrom(m_budget, m_sharedBudget);
}

void CSpeedController::Redistribute()
{
    std::lock_guard<std::mutex> guard(m_lock);
    RedistributeLocked();
}

void CSpeedController::RedistributeLocked()
{
    // Unchanged limits leave the bucket as it is: the task calls this at
    // every change of who downloads.
    if (m_budget->GetLimit() != (m_speedLimit > 0 ? m_speedLimit : 0))
        m_budget->SetLimit(m_speedLimit, CSpeedBudget::Clock::now());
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
