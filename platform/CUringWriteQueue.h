#pragma once

#include "platform/IAsyncWriteQueue.h"

#include <liburing.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace platform
{

// Asynchronous gathering writes through io_uring. Completions are signalled
// on an eventfd (GetNotifyFd) so that the owner can wait for them together
// with other events.
class CUringWriteQueue : public IAsyncWriteQueue
{
public:
    // Empty when io_uring is not available (old kernel, seccomp, limits).
    static std::unique_ptr<CUringWriteQueue> Create(unsigned entries = 128);
    ~CUringWriteQueue() override;
    CUringWriteQueue(const CUringWriteQueue&) = delete;
    CUringWriteQueue& operator=(const CUringWriteQueue&) = delete;

    int32_t Submit(int fd, const iovec* parts, uint32_t count, int64_t offset, uint64_t tag) override;
    void Commit() override;
    void Reap(CompletionHandler handler, void* context) override;
    void WaitAndReap(CompletionHandler handler, void* context) override;
    void CancelAll(int fd) override;
    int GetNotifyFd() const override { return m_eventFd; }
    void ClearNotify() override;

private:
    struct Write
    {
        int fd;
        const iovec* parts;
        uint32_t count;
        int64_t offset;
        int64_t total;
        int64_t written;
        iovec rest[kMaxParts]; // what a short write left, while it is continued
    };
    struct Completion
    {
        uint64_t tag;
        int32_t written;
        int32_t error;
    };

    CUringWriteQueue() = default;
    io_uring_sqe* NextEntry();
    // Queues what is left of write (all of it at first).
    bool Prepare(uint64_t tag, Write& write);
    // Hands out completions; returns how many.
    size_t Deliver(CompletionHandler handler, void* context);

    io_uring m_ring{};
    bool m_ringReady = false;
    int m_eventFd = -1;
    int32_t m_broken = 0; // errno once the ring refused to start writes; then nothing more is submitted
    bool m_cancelled = false; // CancelAll was called: short writes are no longer continued
    std::unordered_map<uint64_t, Write> m_writes; // outstanding, by tag
    std::deque<uint64_t> m_unsubmitted; // tags of the entries the kernel has not taken yet, in ring order
    std::vector<Completion> m_ready; // completions made here, not by the kernel
};

} // namespace platform
