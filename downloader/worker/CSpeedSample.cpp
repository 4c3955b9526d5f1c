#include "downloader/worker/CSpeedSample.h"

#include <algorithm>

namespace downloader
{

void CSpeedSample::CloseWindow()
{
    // A budget can close a window on one pass; a clock tick is its least time.
    const auto time = std::max(m_windowTime, Clock::duration{1});
    m_speed = static_cast<double>(m_windowBytes) / std::chrono::duration<double>(time).count() / 1024.0 *
              kInflation;
    m_windowBytes = 0;
    m_windowTime = Clock::duration{0};
}

} // namespace downloader
