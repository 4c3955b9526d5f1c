#pragma once

#include <mutex>
#include <vector>

namespace downloader
{

// Cuts a probe short from another thread. Interrupt shuts down every
// connection watched at that moment, so that a blocked read or write returns,
// and any connection watched later at once; it stays interrupted until Reset.
//
// Threads: the probing thread watches; Interrupt and IsInterrupted from any
// thread. m_lock is innermost: nothing but shutdown is called under it.
class CConnectionInterrupt
{
public:
    // Watches one connection for as long as it lives. Holds a duplicate of
    // the descriptor, so a shutdown can never reach a number the system has
    // meanwhile given to another file.
    class Watch
    {
    public:
        Watch() = default;
        // owner may be null (nothing watched); fd is not taken over.
        Watch(CConnectionInterrupt* owner, int fd);
        ~Watch();
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        void Release();
        CConnectionInterrupt* m_owner = nullptr;
        int m_fd = -1;
    };

    CConnectionInterrupt() = default;
    CConnectionInterrupt(const CConnectionInterrupt&) = delete;
    CConnectionInterrupt& operator=(const CConnectionInterrupt&) = delete;

    void Interrupt();
    bool IsInterrupted() const;
    // Before a new probe; the caller makes sure none is running.
    void Reset();

private:
    mutable std::mutex m_lock;
    std::vector<int> m_fds;     // guarded by m_lock; the watches' duplicates
    bool m_interrupted = false; // guarded by m_lock
};

} // namespace downloader
