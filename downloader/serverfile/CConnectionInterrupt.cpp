#include "downloader/serverfile/CConnectionInterrupt.h"

#include <algorithm>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace downloader
{

CConnectionInterrupt::Watch::Watch(CConnectionInterrupt* owner, int fd)
{
    if (owner == nullptr || fd < 0)
        return;
    m_fd = ::dup(fd);
    if (m_fd < 0)
        return;
    m_owner = owner;
    std::lock_guard<std::mutex> guard(owner->m_lock);
    owner->m_fds.push_back(m_fd);
    if (owner->m_interrupted)
        ::shutdown(m_fd, SHUT_RDWR);
}

CConnectionInterrupt::Watch::~Watch()
{
    Release();
}

CConnectionInterrupt::Watch::Watch(Watch&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_fd(std::exchange(other.m_fd, -1))
{
}

CConnectionInterrupt::Watch& CConnectionInterrupt::Watch::operator=(Watch&& other) noexcept
{
    if (this != &other)
    {
        Release();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void CConnectionInterrupt::Watch::Release()
{
    if (m_owner == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(m_owner->m_lock);
        auto& fds = m_owner->m_fds;
        fds.erase(std::remove(fds.begin(), fds.end(), m_fd), fds.end());
    }
    // Closed only once Interrupt can no longer see it.
    ::close(m_fd);
    m_owner = nullptr;
    m_fd = -1;
}

void CConnectionInterrupt::Interrupt()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_interrupted = true;
    for (int fd : m_fds)
        ::shutdown(fd, SHUT_RDWR);
}

bool CConnectionInterrupt::IsInterrupted() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_interrupted;
}

void CConnectionInterrupt::Reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_interrupted = false;
}

} // namespace downloader
