#include "downloader/worker/CState.h"

#include <chrono>

namespace downloader
{

CState::RequestPtr CState::TakeFront()
{
    if (m_queue.empty())
        return {};
    RequestPtr request = std::move(m_queue.front());
    m_queue.pop_front();
    m_queuedCount.store(m_queue.size(), std::memory_order_release);
    return request;
}

CState::RequestPtr CState::Pop()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_ready = true;
    m_readyCondition.notify_all();
    m_queuedCondition.wait(lock, [this] { return !m_queue.empty(); });
    return TakeFront();
}

void CState::WaitUntilReady()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_readyCondition.wait(lock, [this] { return m_ready; });
    m_ready = false;
}

CState::RequestPtr CState::TryPop(int timeoutMs)
{
    if (timeoutMs <= 0 && m_queuedCount.load(std::memory_order_acquire) == 0)
        return {};
    std::unique_lock<std::mutex> lock(m_lock);
    if (timeoutMs > 0)
    {
        m_queuedCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return !m_queue.empty(); });
    }
    return TakeFront();
}

void CState::Post(RequestPtr request)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.push_back(std::move(request));
        m_queuedCount.store(m_queue.size(), std::memory_order_release);
    }
    m_queuedCondition.notify_one();
}

void CState::PostStart(const CInfo& description)
{
    Post(std::make_shared<CChangeStateRequest>(CChangeStateRequest::Start,
                                               std::make_shared<CInfo>(description)));
}

void CState::PostStop()
{
    Post(std::make_shared<CChangeStateRequest>(CChangeStateRequest::Stop));
}

void CState::PostAbort()
{
    Post(std::make_shared<CChangeStateRequest>(CChangeStateRequest::Abort));
}

bool CState::PostQuit(int timeoutMs)
{
    auto done = std::make_shared<Poco::Event>(Poco::Event::EVENT_MANUALRESET);
    {
        auto request = std::make_shared<CChangeStateRequest>(CChangeStateRequest::Quit);
        request->SetDoneEvent(done);
        std::lock_guard<std::mutex> guard(m_lock);
        // Checked under the lock so that a Close racing with us either sees
        // this request (and drops it) or makes us return here.
        if (m_closed)
        {
            request->SetDoneEvent(nullptr);
            return true;
        }
        m_queue.push_back(std::move(request));
        m_queuedCount.store(m_queue.size(), std::memory_order_release);
    }
    m_queuedCondition.notify_one();
    return done->tryWait(timeoutMs > 0 ? timeoutMs + 1 : 0);
}

void CState::Close()
{
    std::deque<RequestPtr> dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
        dropped.swap(m_queue);
        m_queuedCount.store(0, std::memory_order_release);
    }
    // Destroyed outside the lock: a Quit request's destructor wakes its sender.
}

} // namespace downloader
