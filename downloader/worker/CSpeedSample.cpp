#include "downloader/worker/CSpeedSample.h"

namespace downloader
{

void CSpeedSample::CloseWindow()
{
    m_speed =
        static_cast<double>(m_windowBytes) / std::chrono::duration<double>(m_windowTime).count() / 1024.0;
    m_windowBytes = 0;
    m_windowTime = Clock::duration{0};
}

} // namespace downloader
