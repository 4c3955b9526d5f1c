#pragma once

#include "downloader/worker/CInfo.h"
#include "downloader/worker/CChangeStateRequest.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace downloader
{

// A worker's state code and its command queue. Any thread posts; only the
// worker's own thread calls Pop, TryPop and Close.
class CState
{
public:
    using RequestPtr = std::shared_ptr<CChangeStateRequest>;

    static constexpr int kQuitTimeoutMs = 10000;

    CState() = default;
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;
    virtual ~CState() = default;

    // The worker state code (WorkerState). Written by the worker's thread (and
    // by a restart), read by anyone; readers may see a slightly stale value.
    void SetState(int32_t state) { m_state.store(state, std::memory_order_release); }
    int32_t GetState() const { return m_state.load(std::memory_order_acquire); }

    // Marks the consumer ready, then waits without limit for a request.
    virtual RequestPtr Pop();
    // Waits without limit until the consumer has entered Pop once since the
    // last call (one Pop, one wake-up).
    virtual void WaitUntilReady();
    // Waits at most timeoutMs for a request; 0 or a negative time-out returns
    // at once. Empty when nothing was queued. Neither sleeps nor allocates
    // when the queue is empty and the time-out is not positive.
    virtual RequestPtr TryPop(int timeoutMs);

    // description is copied; the request carries the copy.
    void PostStart(const CInfo& description);
    void PostStop();
    void PostAbort();
    // Queues a Quit and waits up to timeoutMs until the worker has consumed it.
    // true at once after Close; false if the worker did not take it in time.
    bool PostQuit(int timeoutMs = kQuitTimeoutMs);
    // Ends the queue: later PostQuit calls return true at once, and requests
    // still queued are dropped, which releases a waiting PostQuit sender.
    void Close();

private:
    void Post(RequestPtr request);
    RequestPtr TakeFront(); // requires m_lock

    std::atomic<int32_t> m_state{0};

    std::mutex m_lock;
    std::condition_variable m_queuedCondition; // signalled when a request is queued
    std::condition_variable m_readyCondition;  // signalled when the consumer enters Pop
    std::deque<RequestPtr> m_queue;            // guarded by m_lock
    bool m_ready = false;                      // guarded by m_lock; auto-reset by WaitUntilReady
    bool m_closed = false;                     // guarded by m_lock
    // Mirror of m_queue.size(), written under m_lock; lets an empty poll skip the lock.
    std::atomic<size_t> m_queuedCount{0};
};

} // namespace downloader
