#include "platform/CPositionedWriteQueue.h"

#include <cerrno>
#include <cstdint>

#include <unistd.h>

namespace platform
{

int32_t CPositionedWriteQueue::Submit(int fd, const iovec* parts, uint32_t count, int64_t offset, uint64_t tag)
{
    if (fd < 0)
        return -EBADF;
    if (parts == nullptr || count == 0 || count > kMaxParts)
        return -EINVAL;
    iovec left[kMaxParts];
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        left[i] = parts[i];
        total += parts[i].iov_len;
    }
    if (total > INT32_MAX)
        return -EINVAL;
    // A short write is continued: the next call either finishes the write or
    // reports why it cannot (a full disk, a file size limit).
    iovec* next = left;
    uint32_t remaining = count;
    size_t written = 0;
    int32_t error = 0; // errno
    while (written < total)
    {
        const ssize_t n = ::pwritev(fd, next, static_cast<int>(remaining), offset + static_cast<int64_t>(written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(n);
        size_t step = static_cast<size_t>(n);
        while (remaining > 0 && step >= next->iov_len)
        {
            step -= next->iov_len;
            ++next;
            --remaining;
        }
        if (remaining > 0)
        {
            next->iov_base = static_cast<char*>(next->iov_base) + step;
            next->iov_len -= step;
        }
    }
    m_ready.push_back({tag, static_cast<int32_t>(written), error});
    return 0;
}

void CPositionedWriteQueue::Reap(CompletionHandler handler, void* context)
{
    // Taken out first: the handler may submit again.
    std::vector<Completion> ready;
    ready.swap(m_ready);
    for (const Completion& completion : ready)
        handler(context, completion.tag, completion.written, completion.error);
    if (m_ready.empty())
    {
        ready.clear();
        m_ready.swap(ready); // keep the capacity
    }
}

} // namespace platform
