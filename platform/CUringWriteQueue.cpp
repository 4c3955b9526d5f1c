#include "platform/CUringWriteQueue.h"

#include <cerrno>

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform
{
namespace
{

// Tag of our own cancel requests; their completions are not handed out.
constexpr uint64_t kCancelTag = ~uint64_t{0};

} // namespace

std::unique_ptr<CUringWriteQueue> CUringWriteQueue::Create(unsigned entries)
{
    std::unique_ptr<CUringWriteQueue> queue(new CUringWriteQueue);
    if (io_uring_queue_init(entries, &queue->m_ring, 0) < 0)
        return nullptr;
    queue->m_ringReady = true;
    queue->m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (queue->m_eventFd < 0 || io_uring_register_eventfd(&queue->m_ring, queue->m_eventFd) < 0)
        return nullptr; // the destructor releases what was set up
    return queue;
}

CUringWriteQueue::~CUringWriteQueue()
{
    // Buffers of outstanding writes belong to the owner, who must reap first;
    // tearing down the ring waits for the kernel to let go of them anyway.
    if (m_ringReady)
        io_uring_queue_exit(&m_ring);
    if (m_eventFd >= 0)
        ::close(m_eventFd);
}

io_uring_sqe* CUringWriteQueue::NextEntry()
{
    io_uring_sqe* entry = io_uring_get_sqe(&m_ring);
    if (entry == nullptr)
    {
        io_uring_submit(&m_ring);
        entry = io_uring_get_sqe(&m_ring);
    }
    return entry;
}

int32_t CUringWriteQueue::Submit(int fd, const void* data, uint32_t size, int64_t offset, uint64_t tag)
{
    if (fd < 0)
        return -EBADF;
    io_uring_sqe* entry = NextEntry();
    if (entry == nullptr)
        return -EBUSY;
    io_uring_prep_write(entry, fd, data, size, static_cast<uint64_t>(offset));
    io_uring_sqe_set_data64(entry, tag);
    int rc;
    do
    {
        rc = io_uring_submit(&m_ring);
    } while (rc == -EINTR);
    if (rc < 0)
        return rc;
    ++m_outstanding;
    return 0;
}

void CUringWriteQueue::Reap(CompletionHandler handler, void* context)
{
    uint64_t signalled;
    while (::read(m_eventFd, &signalled, sizeof signalled) > 0)
    {
    }
    io_uring_cqe* completion = nullptr;
    while (io_uring_peek_cqe(&m_ring, &completion) == 0 && completion != nullptr)
    {
        const uint64_t tag = io_uring_cqe_get_data64(completion);
        const int32_t result = completion->res;
        io_uring_cqe_seen(&m_ring, completion);
        if (tag == kCancelTag)
            continue;
        --m_outstanding;
        handler(context, tag, result);
    }
}

void CUringWriteQueue::WaitAndReap(CompletionHandler handler, void* context)
{
    const uint32_t before = m_outstanding;
    while (m_outstanding > 0 && m_outstanding == before)
    {
        io_uring_cqe* completion = nullptr;
        const int rc = io_uring_wait_cqe(&m_ring, &completion);
        if (rc < 0 && rc != -EINTR)
            return;
        Reap(handler, context);
    }
}

void CUringWriteQueue::CancelAll(int fd)
{
    if (m_outstanding == 0)
        return;
    io_uring_sqe* entry = NextEntry();
    if (entry == nullptr)
        return;
    io_uring_prep_cancel_fd(entry, fd, IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data64(entry, kCancelTag);
    io_uring_submit(&m_ring);
}

} // namespace platform
