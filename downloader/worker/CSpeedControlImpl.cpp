#include "downloader/worker/CSpeedControlImpl.h"

#include <algorithm>

namespace downloader
{

void CSpeedControlImpl::DrawFrom(std::shared_ptr<CSpeedBudget> task, std::shared_ptr<CSpeedBudget> shared)
{
    std::lock_guard<std::mutex> guard(m_budgetLock);
    m_taskBudget = std::move(task);
    m_sharedBudget = std::move(shared);
}

int64_t CSpeedControlImpl::TakeAllowance(int64_t want, Clock::time_point now, Clock::duration& wait)
{
    wait = Clock::duration::zero();
    m_granting = {};
    m_grantingWriterCap = m_writerCap.IsLimited();
    {
        std::lock_guard<std::mutex> guard(m_budgetLock);
        if (m_taskBudget && m_taskBudget->IsLimited() && m_enabled.load(std::memory_order_relaxed))
            m_granting[0] = m_taskBudget;
        if (m_sharedBudget && m_sharedBudget->IsLimited())
            m_granting[1] = m_sharedBudget;
    }
    m_lastPaced = m_grantingWriterCap || m_granting[0] || m_granting[1];
    // Taken one after the other, each from what the one before allowed; the
    // excess of the earlier ones goes straight back.
    std::array<CSpeedBudget*, 3> budgets{m_grantingWriterCap ? &m_writerCap : nullptr, m_granting[0].get(),
                                         m_granting[1].get()};
    std::array<int64_t, 3> taken{};
    int64_t grant = want;
    for (std::size_t i = 0; i < budgets.size(); ++i)
    {
        if (budgets[i] == nullptr)
            continue;
        taken[i] = budgets[i]->Take(grant, now);
        if (taken[i] == 0)
        {
            wait = budgets[i]->WaitTime(grant, now);
            for (std::size_t j = 0; j < i; ++j)
            {
                if (budgets[j] != nullptr)
                    budgets[j]->Settle(0, taken[j]);
            }
            m_granting = {};
            m_grantingWriterCap = false;
            return 0;
        }
        grant = taken[i];
    }
    for (std::size_t i = 0; i < budgets.size(); ++i)
    {
        if (budgets[i] != nullptr && taken[i] > grant)
            budgets[i]->Settle(0, taken[i] - grant);
    }
    return grant;
}

void CSpeedControlImpl::SettleAllowance(int64_t granted, int64_t used)
{
    used = std::clamp<int64_t>(used, 0, granted);
    if (m_grantingWriterCap)
        m_writerCap.Settle(used, granted - used);
    for (const auto& budget : m_granting)
    {
        if (budget)
            budget->Settle(used, granted - used);
    }
    m_granting = {};
    m_grantingWriterCap = false;
}

bool CSpeedControlImpl::PauseForBudget(Clock::duration wait)
{
    const auto bounded = std::min(wait, kLongestPause);
    // Rounded up: waking before the bucket holds enough only costs another pause.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(bounded).count();
    return m_wakeUp.tryWait(std::max<long>(1, static_cast<long>(milliseconds)));
}

} // namespace downloader
