#include "downloader/worker/CSpeedBudget.h"

#include <algorithm>
#include <cmath>

namespace downloader
{

void CSpeedBudget::SetLimit(double limit, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const bool wasLimited = m_bytesPerSecond > 0;
    RefillLocked(now);
    m_bytesPerSecond = limit > 0 ? limit * 1024.0 : 0;
    m_limit.store(limit > 0 ? limit : 0, std::memory_order_relaxed);
    m_capacity = m_bytesPerSecond > 0
                     ? std::max<int64_t>(kMinimumBurstBytes,
                                         static_cast<int64_t>(m_bytesPerSecond *
                                                              std::chrono::duration<double>(kBurst).count()))
                     : 0;
    const auto capacity = static_cast<double>(m_capacity);
    m_tokens = wasLimited ? std::min(m_tokens, capacity) : capacity;
}

void CSpeedBudget::RefillLocked(Clock::time_point now)
{
    if (now > m_last)
    {
        // In nanoseconds, so that whole figures stay exact.
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_last).count();
        const double refilled = m_tokens + m_bytesPerSecond * static_cast<double>(elapsed) / 1e9;
        m_tokens = std::max(m_tokens, std::min(refilled, static_cast<double>(m_capacity)));
        m_last = now;
    }
}

int64_t CSpeedBudget::Reserve(int64_t want, Clock::time_point now, Clock::time_point& readyAt)
{
    readyAt = now;
    if (want <= 0)
        return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!(m_bytesPerSecond > 0))
        return want;
    RefillLocked(now);
    const int64_t reserved = std::min(want, std::max<int64_t>(1, m_capacity / 2));
    m_tokens -= static_cast<double>(reserved);
    if (m_tokens < 0)
        readyAt = now + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                            static_cast<int64_t>(std::ceil(-m_tokens * 1e9 / m_bytesPerSecond))));
    return reserved;
}

void CSpeedBudget::GiveBack(int64_t unused)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bytesPerSecond > 0)
        m_tokens = std::min(m_tokens + static_cast<double>(unused), static_cast<double>(m_capacity));
}

int64_t CSpeedBudget::Available(Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    RefillLocked(now);
    return static_cast<int64_t>(std::floor(m_tokens));
}

} // namespace downloader
