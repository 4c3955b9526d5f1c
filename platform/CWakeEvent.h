#pragma once

#include <atomic>

namespace platform
{

// An auto-reset event that its single waiter can wait on together with one
// other file descriptor. Set may be called from any thread.
class CWakeEvent
{
public:
    enum class WaitResult
    {
        Signalled, // Set was called (the event is reset again)
        OtherReady, // the other descriptor became readable
        TimedOut,
    };

    // Throws std::system_error when no eventfd can be created.
    CWakeEvent();
    ~CWakeEvent();
    CWakeEvent(const CWakeEvent&) = delete;
    CWakeEvent& operator=(const CWakeEvent&) = delete;

    // Cheap while the event is already set: no system call. Async-signal-safe.
    void Set();
    // Waits at most timeoutMs; otherFd -1 for none. A signalled event wins
    // over a ready descriptor.
    WaitResult Wait(int timeoutMs, int otherFd);

private:
    int m_fd = -1;
    std::atomic<bool> m_set{false};
};

} // namespace platform
