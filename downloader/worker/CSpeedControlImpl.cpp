#include "downloader/worker/CSpeedControlImpl.h"

#include <algorithm>
#include <cmath>

namespace downloader
{

int64_t CSpeedControlImpl::ComputeReadSize(int64_t current, double measured)
{
    const double speed = measured + m_carry;
    m_carry = 0;
    if (current == 1)
        m_referenceSpeed = speed;
    const double limit = GetSpeedLimit();
    if (!IsLimitInForce() || !(limit > 0) || current <= 0)
        return m_maxReadSize;

    const int64_t upper = std::max(m_minReadSize, m_maxReadSize);
    if (!(speed > 0)) // nothing measured: no basis for a change
        return std::clamp(current, m_minReadSize, upper);

    // Once the speed drops below what one-byte reads gave, shrinking the read
    // size further cannot help; fall back to the smallest read.
    const double next =
        speed < m_referenceSpeed ? 1.0 : std::ceil(static_cast<double>(current) * limit / speed);
    const double predicted = speed * next / static_cast<double>(current);
    if (predicted > limit)
    {
        m_carry = predicted - limit;
        m_sleepTime = static_cast<int32_t>((predicted - limit) * 1000.0 / predicted + 0.5);
    }
    // Clamped as a double first so that a huge candidate cannot overflow.
    const double bounded = std::clamp(next, static_cast<double>(m_minReadSize), static_cast<double>(upper));
    return static_cast<int64_t>(bounded);
}

bool CSpeedControlImpl::Throttle()
{
    if (!IsLimitInForce() || m_sleepTime <= 0)
        return false;
    const bool woken = m_wakeUp.tryWait(m_sleepTime);
    m_sleepTime = 0;
    return woken;
}

} // namespace downloader
