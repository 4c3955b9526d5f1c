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
    // A reservation made under another writer's cap is made again: one of
    // 0.1 KB/s would otherwise hold the worker for seconds after the backlog
    // has gone.
    if (m_reserved > 0 && m_reservingWriterCap && m_writerCap.GetLimit() != m_reservedCap)
        CancelAllowance();
    if (m_reserved == 0)
    {
        m_reservingWriterCap = m_writerCap.IsLimited();
        m_reservedCap = m_writerCap.GetLimit();
        m_reserving = {};
        {
            std::lock_guard<std::mutex> guard(m_budgetLock);
            if (m_taskBudget && m_taskBudget->IsLimited() && m_enabled.load(std::memory_order_relaxed))
                m_reserving[0] = m_taskBudget;
            if (m_sharedBudget && m_sharedBudget->IsLimited())
                m_reserving[1] = m_sharedBudget;
        }
        m_paced = m_reservingWriterCap || m_reserving[0] || m_reserving[1];
        // Reserved one after the other, each from what the one before
        // allowed; the excess of the earlier ones goes straight back.
        const std::array<CSpeedBudget*, 3> budgets{m_reservingWriterCap ? &m_writerCap : nullptr,
                                                   m_reserving[0].get(), m_reserving[1].get()};
        std::array<int64_t, 3> reserved{};
        int64_t grant = want;
        m_readyAt = now;
        for (std::size_t i = 0; i < budgets.size(); ++i)
        {
            if (budgets[i] == nullptr)
                continue;
            Clock::time_point readyAt;
            reserved[i] = budgets[i]->Reserve(grant, now, readyAt);
            grant = reserved[i];
            m_readyAt = std::max(m_readyAt, readyAt);
        }
        for (std::size_t i = 0; i < budgets.size(); ++i)
        {
            if (budgets[i] != nullptr && reserved[i] > grant)
                budgets[i]->GiveBack(reserved[i] - grant);
        }
        m_reserved = grant;
    }
    if (now < m_readyAt)
    {
        wait = m_readyAt - now;
        return 0;
    }
    return std::min(m_reserved, want);
}

void CSpeedControlImpl::SettleAllowance(int64_t used)
{
    const int64_t unused = m_reserved - std::clamp<int64_t>(used, 0, m_reserved);
    if (unused > 0)
    {
        if (m_reservingWriterCap)
            m_writerCap.GiveBack(unused);
        for (const auto& budget : m_reserving)
        {
            if (budget)
                budget->GiveBack(unused);
        }
    }
    m_reserving = {};
    m_reservingWriterCap = false;
    m_reserved = 0;
}

bool CSpeedControlImpl::PauseForBudget(Clock::duration wait)
{
    const auto bounded = std::min(wait, kLongestPause);
    // Rounded up: waking before the reservation is covered only costs another pause.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(bounded).count();
    return m_wakeUp.tryWait(std::max<long>(1, static_cast<long>(milliseconds)));
}

} // namespace downloader
