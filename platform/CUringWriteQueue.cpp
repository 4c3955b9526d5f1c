#include "platform/CUringWriteQueue.h"

#include <cerrno>
#include <climits>

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform
{
namespace
{

// Tag of our own cancel requests; their completions are not handed out.
constexpr uint64_t kCancelTag = ~uint64_t{0};

// Submissions the kernel keeps refusing for want of resources are given up
// after this many tries.
constexpr int kBusyRetries = 100;

} // namespace

std::unique_ptr<CUringWriteQueue> CUringWriteQueue::Create(unsigned entries)
{
    std::unique_ptr<CUringWriteQueue> queue(new CUringWriteQueue);
    // Completions are collected by the thread that submits, when it waits or
    // submits next: it need not be interrupted for them.
    io_uring_params params{};
    params.flags = IORING_SETUP_COOP_TASKRUN;
    if (io_uring_queue_init_params(entries, &queue->m_ring, &params) < 0)
    {
        params = io_uring_params{};
        if (io_uring_queue_init_params(entries, &queue->m_ring, &params) < 0)
            return nullptr;
    }
    queue->m_ringReady = true;
    queue->m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (queue->m_eventFd < 0 || io_uring_register_eventfd(&queue->m_ring, queue->m_eventFd) < 0)
        return nullptr; // the destructor releases what was set up
    queue->m_writes.reserve(entries);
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
        Commit();
        if (m_broken == 0)
            entry = io_uring_get_sqe(&m_ring);
    }
    return entry;
}

bool CUringWriteQueue::Prepare(uint64_t tag, Write& write)
{
    io_uring_sqe* entry = NextEntry();
    if (entry == nullptr)
        return false;
    const iovec* from = write.parts;
    uint32_t count = write.count;
    if (write.written > 0)
    {
        // Skip what was written; the first part left may be cut.
        uint32_t first = 0;
        int64_t skip = write.written;
        while (first < write.count && skip >= static_cast<int64_t>(write.parts[first].iov_len))
            skip -= static_cast<int64_t>(write.parts[first++].iov_len);
        count = write.count - first;
        for (uint32_t i = 0; i < count; ++i)
            write.rest[i] = write.parts[first + i];
        write.rest[0].iov_base = static_cast<char*>(write.rest[0].iov_base) + skip;
        write.rest[0].iov_len -= static_cast<size_t>(skip);
        from = write.rest;
    }
    io_uring_prep_writev(entry, write.fd, from, count, static_cast<uint64_t>(write.offset + write.written));
    io_uring_sqe_set_data64(entry, tag);
    m_unsubmitted.push_back(tag);
    return true;
}

int32_t CUringWriteQueue::Submit(int fd, const iovec* parts, uint32_t count, int64_t offset, uint64_t tag)
{
    if (fd < 0)
        return -EBADF;
    if (parts == nullptr || count == 0 || count > kMaxParts || tag == kCancelTag || m_writes.count(tag) != 0)
        return -EINVAL;
    if (m_broken != 0)
        return -m_broken;
    int64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
        total += static_cast<int64_t>(parts[i].iov_len);
    if (total > INT32_MAX)
        return -EINVAL;
    Write& write = m_writes[tag];
    write.fd = fd;
    write.parts = parts;
    write.count = count;
    write.offset = offset;
    write.total = total;
    write.written = 0;
    if (!Prepare(tag, write))
    {
        m_writes.erase(tag);
        return m_broken != 0 ? -m_broken : -EBUSY;
    }
    return 0;
}

void CUringWriteQueue::Commit()
{
    int busy = 0;
    while (m_broken == 0 && io_uring_sq_ready(&m_ring) > 0)
    {
        const int rc = io_uring_submit(&m_ring);
        if (rc > 0)
        {
            for (int i = 0; i < rc && !m_unsubmitted.empty(); ++i)
                m_unsubmitted.pop_front();
            continue;
        }
        if (rc == -EINTR)
            continue;
        if ((rc == 0 || rc == -EAGAIN || rc == -EBUSY || rc == -ENOMEM) && ++busy < kBusyRetries)
        {
            // Short of resources: let a write in flight finish first.
            io_uring_cqe* completion = nullptr;
            if (m_writes.size() > m_unsubmitted.size())
                io_uring_wait_cqe(&m_ring, &completion);
            continue;
        }
        // The entries still in the ring are never submitted: their writes fail.
        m_broken = rc < 0 ? -rc : EBUSY;
        for (uint64_t tag : m_unsubmitted)
        {
            auto found = m_writes.find(tag);
            if (found == m_writes.end())
                continue;
            m_ready.push_back({tag, static_cast<int32_t>(found->second.written), m_broken});
            m_writes.erase(found);
        }
        m_unsubmitted.clear();
    }
}

size_t CUringWriteQueue::Deliver(CompletionHandler handler, void* context)
{
    size_t delivered = 0;
    if (!m_ready.empty())
    {
        // Taken out first: the handler may submit again.
        std::vector<Completion> ready;
        ready.swap(m_ready);
        for (const Completion& completion : ready)
            handler(context, completion.tag, completion.written, completion.error);
        delivered += ready.size();
    }
    bool continued = false;
    io_uring_cqe* completion = nullptr;
    while (io_uring_peek_cqe(&m_ring, &completion) == 0 && completion != nullptr)
    {
        const uint64_t tag = io_uring_cqe_get_data64(completion);
        const int32_t result = completion->res;
        io_uring_cqe_seen(&m_ring, completion);
        auto found = m_writes.find(tag);
        if (tag == kCancelTag || found == m_writes.end())
            continue;
        Write& write = found->second;
        int32_t error = 0;
        if (result < 0)
        {
            error = -result;
        }
        else
        {
            write.written += result;
            // A write that made progress is continued, as a write loop would.
            if (result > 0 && write.written < write.total && !m_cancelled && Prepare(tag, write))
            {
                continued = true;
                continue;
            }
            if (write.written < write.total && result > 0)
                error = m_broken != 0 ? m_broken : (m_cancelled ? ECANCELED : EBUSY);
        }
        const int32_t written = static_cast<int32_t>(write.written);
        m_writes.erase(found);
        handler(context, tag, written, error);
        ++delivered;
    }
    if (continued)
        Commit();
    return delivered;
}

void CUringWriteQueue::Reap(CompletionHandler handler, void* context)
{
    Deliver(handler, context);
}

void CUringWriteQueue::WaitAndReap(CompletionHandler handler, void* context)
{
    Commit();
    while (Deliver(handler, context) == 0 && m_writes.size() > m_unsubmitted.size())
    {
        io_uring_cqe* completion = nullptr;
        const int rc = io_uring_wait_cqe(&m_ring, &completion);
        if (rc < 0 && rc != -EINTR)
            return;
    }
}

void CUringWriteQueue::CancelAll(int fd)
{
    m_cancelled = true;
    if (m_writes.empty() || m_broken != 0)
        return;
    io_uring_sqe* entry = NextEntry();
    if (entry == nullptr)
        return;
    io_uring_prep_cancel_fd(entry, fd, IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data64(entry, kCancelTag);
    m_unsubmitted.push_back(kCancelTag);
    Commit();
}

void CUringWriteQueue::ClearNotify()
{
    // One read resets the counter, however many completions signalled it.
    uint64_t signalled;
    while (::read(m_eventFd, &signalled, sizeof signalled) < 0 && errno == EINTR)
    {
    }
}

} // namespace platform
