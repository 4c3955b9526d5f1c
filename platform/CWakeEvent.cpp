#include "platform/CWakeEvent.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform
{

CWakeEvent::CWakeEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

CWakeEvent::~CWakeEvent()
{
    ::close(m_fd);
}

static_assert(std::atomic<bool>::is_always_lock_free, "Set is called from signal handlers");

void CWakeEvent::Set()
{
    if (m_set.exchange(true, std::memory_order_acq_rel))
        return;
    const uint64_t one = 1;
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR)
    {
    }
}

CWakeEvent::WaitResult CWakeEvent::Wait(int timeoutMs, int otherFd)
{
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {otherFd, POLLIN, 0}};
    const nfds_t count = otherFd >= 0 ? 2 : 1;
    int rc;
    do
    {
        rc = ::poll(fds, count, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return WaitResult::TimedOut;
    if (fds[0].revents & POLLIN)
    {
        // Drain before clearing the flag: a Set that lands in between finds
        // the flag still up and writes nothing, and its work is seen by the
        // caller, which acts after this returns (the exchange pairs with that
        // Set's). Clearing first would let a Set's write be drained while the
        // flag stays up, and every later Set would be lost.
        // One read resets the counter, however many Sets wrote to it.
        uint64_t value;
        while (::read(m_fd, &value, sizeof value) < 0 && errno == EINTR)
        {
        }
        m_set.exchange(false, std::memory_order_acq_rel);
        return WaitResult::Signalled;
    }
    return WaitResult::OtherReady;
}

} // namespace platform
