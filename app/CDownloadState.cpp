#include "app/CDownloadState.h"

namespace pelorin
{

CDownloadState::CDownloadState() : m_progress(Poco::Event::EVENT_AUTORESET), m_cancel(Poco::Event::EVENT_AUTORESET) {}

void CDownloadState::Cancel()
{
    Poco::Mutex::ScopedLock guard(m_lock);
    m_cancelled = true;
    m_progress.set();
    m_cancel.set();
}

void CDownloadState::Reset(int32_t count)
{
    Poco::Mutex::ScopedLock guard(m_lock);
    m_expected = count;
    m_progress.reset();
    m_done = 0;
}

void CDownloadState::TaskDone()
{
    Poco::Mutex::ScopedLock guard(m_lock);
    ++m_done;
    m_progress.set();
}

bool CDownloadState::IsAllDone() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    return m_done >= m_expected;
}

int32_t CDownloadState::WaitForProgress()
{
    m_progress.wait();
    Poco::Mutex::ScopedLock guard(m_lock);
    if (m_cancelled)
    {
        m_condition.signal();
        return 2;
    }
    return m_done < m_expected ? 1 : 0;
}

int32_t CDownloadState::WaitStep(int32_t timeoutMs)
{
    const bool signalled = m_cancel.tryWait(timeoutMs);
    Poco::Mutex::ScopedLock guard(m_lock);
    m_timeouts = signalled ? 0 : m_timeouts + 1;
    if (m_cancelled)
    {
        m_condition.signal();
        return 2;
    }
    return 3;
}

int32_t CDownloadState::GetTimeoutCount() const
{
    Poco::Mutex::ScopedLock guard(m_lock);
    return m_timeouts;
}

void CDownloadState::ResetTimeoutCount()
{
    Poco::Mutex::ScopedLock guard(m_lock);
    m_timeouts = 0;
}

} // namespace pelorin
