#include "downloader/worker/CSpeedSample.h"

namespace downloader
{

bool CSpeedSample::Add(int64_t bytes, Clock::time_point passStart, Clock::time_point passEnd)
{
    m_windowBytes += bytes;
    m_windowMicroseconds += std::chrono::duration_cast<std::chrono::microseconds>(passEnd - passStart).count();
    if (m_windowMicroseconds < kWindowMicroseconds)
        return false;
    m_speed = static_cast<double>(m_windowBytes) / (static_cast<double>(m_windowMicroseconds) / 1e6) / 1024.0 *
              kInflation;
    m_windowBytes = 0;
    m_windowMicroseconds = 0;
    return true;
}

} // namespace downloader
