#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace downloader
{

// Holds a protocol worker's current connection session so that another
// thread can interrupt it. TSession needs Interrupt(), callable from any
// thread while the session is in use.
//
// Threads: only the worker thread calls Install and uses the session (through
// Get, -> and bool) without the lock; Interrupt may be called from any thread
// and never waits for the network.
template <class TSession>
class TSessionSlot
{
public:
    // stopRequested is asked under the lock when a session is installed: a
    // Stop that sets its flag before Install takes the lock is seen there, one
    // that sets it later interrupts the new session through Interrupt.
    explicit TSessionSlot(std::function<bool()> stopRequested) : m_stopRequested(std::move(stopRequested)) {}
    TSessionSlot(const TSessionSlot&) = delete;
    TSessionSlot& operator=(const TSessionSlot&) = delete;

    // Puts next (may be null) in place, interrupted at once when a stop is
    // requested. The previous session is destroyed after the lock is
    // released: closing a connection may block, and Interrupt must not wait
    // for it.
    void Install(std::unique_ptr<TSession> next)
    {
        std::unique_ptr<TSession> previous;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            previous = std::move(m_session);
            m_session = std::move(next);
            if (m_session && m_stopRequested())
                m_session->Interrupt();
        }
    }

    // Interrupts the current session, if any. Any thread.
    void Interrupt()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_session)
            m_session->Interrupt();
    }

    // Worker thread only; valid until the next Install.
    TSession* Get() const { return m_session.get(); }
    TSession* operator->() const { return m_session.get(); }
    explicit operator bool() const { return m_session != nullptr; }

private:
    const std::function<bool()> m_stopRequested;
    std::mutex m_lock; // guards the m_session pointer against Interrupt
    // Replaced only by the worker thread (under m_lock), which also reads it
    // without the lock.
    std::unique_ptr<TSession> m_session;
};

} // namespace downloader
