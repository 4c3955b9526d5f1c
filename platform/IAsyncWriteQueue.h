#pragma once

#include <cstdint>

namespace platform
{

// Positioned writes whose completions are collected later, on the same thread.
// Not thread-safe: one owner thread submits and reaps.
class IAsyncWriteQueue
{
public:
    // result: bytes written, or -errno.
    using CompletionHandler = void (*)(void* context, uint64_t tag, int32_t result);

    virtual ~IAsyncWriteQueue() = default;

    // Starts writing size bytes of data at offset of fd; data must stay valid
    // until the completion with tag is reaped. 0, or -errno when the write
    // could not be started (then no completion follows).
    virtual int32_t Submit(int fd, const void* data, uint32_t size, int64_t offset, uint64_t tag) = 0;
    // Delivers the completions that are ready; never blocks.
    virtual void Reap(CompletionHandler handler, void* context) = 0;
    // Blocks until at least one outstanding write has completed, then delivers
    // what is ready. Returns at once when nothing is outstanding.
    virtual void WaitAndReap(CompletionHandler handler, void* context) = 0;
    // Asks to cancel the outstanding writes on fd; best effort: a write the
    // system has already started still completes.
    virtual void CancelAll(int fd) = 0;
    // Readable while completions are waiting to be reaped; -1 when completions
    // are ready as soon as Submit returns.
    virtual int GetNotifyFd() const = 0;
};

} // namespace platform
