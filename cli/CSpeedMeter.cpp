#include "cli/CSpeedMeter.h"

namespace cli
{

double CSpeedMeter::Add(Clock::time_point now, int64_t done)
{
    m_samples.emplace_back(now, done);
    while (m_samples.size() > 2 && now - m_samples.front().first > std::chrono::seconds(3))
        m_samples.pop_front();
    const double span = std::chrono::duration<double>(now - m_samples.front().first).count();
    return span > 0 ? static_cast<double>(done - m_samples.front().second) / span : 0;
}

} // namespace cli
