#include "downloader/worker/CSpeedSample.h"

namespace downloader
{

void CSpeedSample::CloseWindow()
{
    m_speed = static_cast<double>(m_windowBytes) / (static_cast<double>(m_windowMicroseconds) / 1e6) /
              1024.0 * kInflation;
    m_windowBytes = 0;
    m_windowMicroseconds = 0;
}

} // namespace downloader
