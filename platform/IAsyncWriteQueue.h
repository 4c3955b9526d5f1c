#pragma once

#include <cstdint>

#include <sys/uio.h>

namespace platform
{

// Positioned, gathering writes whose completions are collected later, on the
// same thread. Not thread-safe: one owner thread submits and reaps.
class IAsyncWriteQueue
{
public:
    // written: bytes written from the start of the write; error: errno of
    // what stopped it short, or 0 (all written, or stopped without a reason).
    using CompletionHandler = void (*)(void* context, uint64_t tag, int32_t written, int32_t error);

    // Most buffers one write gathers.
    static constexpr uint32_t kMaxParts = 64;

    virtual ~IAsyncWriteQueue() = default;

    // Queues one write of the count buffers of parts (1 to kMaxParts), back to
    // back from offset of fd. It starts at the latest at the next Commit. parts
    // and the buffers must stay valid until the completion with tag is reaped.
    // A short write is continued until all is written or the system refuses
    // more. 0, or -errno when the write cannot be queued (then no completion
    // follows).
    virtual int32_t Submit(int fd, const iovec* parts, uint32_t count, int64_t offset, uint64_t tag) = 0;
    // Starts every write queued since the last Commit. A write that cannot be
    // started completes with the error.
    virtual void Commit() = 0;
    // Delivers the completions that are ready; never blocks.
    virtual void Reap(CompletionHandler handler, void* context) = 0;
    // Commits, blocks until at least one outstanding write has completed,
    // then delivers what is ready. Returns at once when nothing is outstanding.
    virtual void WaitAndReap(CompletionHandler handler, void* context) = 0;
    // Asks to cancel the outstanding writes on fd; best effort: a write the
    // system has already started still completes.
    virtual void CancelAll(int fd) = 0;
    // Readable while a completion may be waiting to be reaped; -1 when
    // completions are ready as soon as Commit returns.
    virtual int GetNotifyFd() const = 0;
    // Makes the notify descriptor unreadable until the next completion. Call
    // it when the descriptor was found readable, then Reap.
    virtual void ClearNotify() = 0;
};

} // namespace platform
