#include "platform/CPositionedWriteQueue.h"

#include <cerrno>

#include <unistd.h>

namespace platform
{

int32_t CPositionedWriteQueue::Submit(int fd, const void* data, uint32_t size, int64_t offset, uint64_t tag)
{
    if (fd < 0)
        return -EBADF;
    // A short write is continued: the next call either finishes the block or
    // reports why it cannot (a full disk, a file size limit).
    const char* bytes = static_cast<const char*>(data);
    uint32_t written = 0;
    int32_t result = 0;
    while (written < size)
    {
        const ssize_t n = ::pwrite(fd, bytes + written, size - written, offset + written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            result = n < 0 ? -errno : -EIO;
            break;
        }
        written += static_cast<uint32_t>(n);
    }
    m_ready.push_back({tag, written == size ? static_cast<int32_t>(written) : result});
    return 0;
}

void CPositionedWriteQueue::Reap(CompletionHandler handler, void* context)
{
    // Taken out first: the handler may submit again.
    std::vector<Completion> ready;
    ready.swap(m_ready);
    for (const Completion& completion : ready)
        handler(context, completion.tag, completion.result);
    if (m_ready.empty())
    {
        ready.clear();
        m_ready.swap(ready); // keep the capacity
    }
}

} // namespace platform
