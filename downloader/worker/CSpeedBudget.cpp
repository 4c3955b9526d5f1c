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
    const double room = static_cast<double>(std::max<int64_t>(0, m_capacity - m_outstanding));
    m_tokens = wasLimited ? std::min(m_tokens, room) : room;
}

void CSpeedBudget::RefillLocked(Clock::time_point now)
{
    if (now > m_last)
    {
        const double room = static_cast<double>(m_capacity - m_outstanding);
        // In nanoseconds, so that whole figures stay exact.
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_last).count();
        const double refilled = m_tokens + m_bytesPerSecond * static_cast<double>(elapsed) / 1e9;
        // Never lowered here: bytes given back may exceed the room for a moment.
        if (refilled > m_tokens)
            m_tokens = std::max(m_tokens, std::min(refilled, room));
        m_last = now;
    }
}

int64_t CSpeedBudget::ThresholdLocked(int64_t want) const
{
    return std::max<int64_t>(1, std::min(want, MaxTakeLocked() / 2));
}

int64_t CSpeedBudget::Take(int64_t want, Clock::time_point now)
{
    if (want <= 0)
        return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!(m_bytesPerSecond > 0))
        return want;
    RefillLocked(now);
    const auto whole = static_cast<int64_t>(m_tokens);
    if (whole < ThresholdLocked(want))
        return 0;
    const int64_t taken = std::min({want, whole, MaxTakeLocked()});
    m_tokens -= static_cast<double>(taken);
    m_outstanding += taken;
    return taken;
}

void CSpeedBudget::Settle(int64_t spent, int64_t unused)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_outstanding = std::max<int64_t>(0, m_outstanding - spent - unused);
    if (m_bytesPerSecond > 0)
        m_tokens += static_cast<double>(unused);
}

CSpeedBudget::Clock::duration CSpeedBudget::WaitTime(int64_t want, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!(m_bytesPerSecond > 0))
        return Clock::duration::zero();
    RefillLocked(now);
    const double missing = static_cast<double>(ThresholdLocked(want)) - std::floor(m_tokens);
    const std::chrono::nanoseconds wait(
        static_cast<int64_t>(std::ceil(std::max(0.0, missing) * 1e9 / m_bytesPerSecond)));
    return std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait),
                                     std::chrono::microseconds(1));
}

int64_t CSpeedBudget::Available(Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    RefillLocked(now);
    return static_cast<int64_t>(m_tokens);
}

int64_t CSpeedBudget::Outstanding() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_outstanding;
}

} // namespace downloader
