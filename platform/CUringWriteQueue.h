#pragma once

#include "platform/IAsyncWriteQueue.h"

#include <liburing.h>

#include <cstdint>
#include <memory>

namespace platform
{

// Asynchronous positioned writes through io_uring. Completions are signalled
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

    int32_t Submit(int fd, const void* data, uint32_t size, int64_t offset, uint64_t tag) override;
    void Reap(CompletionHandler handler, void* context) override;
    void WaitAndReap(CompletionHandler handler, void* context) override;
    void CancelAll(int fd) override;
    int GetNotifyFd() const override { return m_eventFd; }

private:
    CUringWriteQueue() = default;
    io_uring_sqe* NextEntry();

    io_uring m_ring{};
    bool m_ringReady = false;
    int m_eventFd = -1;
    uint32_t m_outstanding = 0; // writes submitted and not yet reaped
};

} // namespace platform
