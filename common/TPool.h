#pragma once

#include "common/TPoolable.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace common
{

// A pool of reusable T. Objects leave and return at the front of the free
// list, so the most recently returned object is handed out next. A returned
// object keeps its state: whoever acquires it sets every field it relies on.
// Thread-safe; the factory runs under the pool's lock.
template <class T> class TPool
{
public:
    using Factory = std::function<T*()>;

    static constexpr int64_t kInitialCount = 1024;
    static constexpr int64_t kMaximumCount = std::numeric_limits<int32_t>::max();

    explicit TPool(int64_t initialCount = kInitialCount, int64_t maximumCount = kMaximumCount,
                   Factory factory = [] { return new T(); })
        : m_maximumCount(maximumCount), m_factory(std::move(factory))
    {
        for (int64_t i = 0; i < initialCount && m_createdCount < m_maximumCount; ++i)
        {
            m_free.push_back(m_factory());
            ++m_createdCount;
        }
    }

    TPool(const TPool&) = delete;
    TPool& operator=(const TPool&) = delete;

    // Objects still handed out are not destroyed; they must be released first.
    ~TPool()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (T* object : m_free)
            delete object;
        m_free.clear();
    }

    // The process-wide pool of T, filled on first use.
    static TPool& Instance()
    {
        static TPool pool;
        return pool;
    }

    // Throws std::runtime_error("Out of resource") once the maximum has been created.
    TPooledPtr<T> Acquire() { return Acquire(std::chrono::microseconds::zero()); }

    // Acquire, preferring reuse: when no object is free, first waits up to
    // wait for objects to be returned, and creates one only if none came.
    // The wait ends once enough objects are free, so that one wake-up serves
    // a caller that takes several in a row.
    TPooledPtr<T> Acquire(std::chrono::microseconds wait, size_t enough = 1)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_free.empty() && wait > std::chrono::microseconds::zero())
        {
            ++m_waiting;
            m_wakeAt = std::max<size_t>(enough, 1);
            m_returned.wait_for(lock, wait, [this] { return m_free.size() >= m_wakeAt; });
            --m_waiting;
        }
        T* object = nullptr;
        if (!m_free.empty())
        {
            object = m_free.front();
            m_free.pop_front();
        }
        else
        {
            if (m_createdCount >= m_maximumCount)
                throw std::runtime_error("Out of resource");
            object = m_factory();
            ++m_createdCount;
        }
        object->m_pool = this;
        return TPooledPtr<T>(object);
    }

    void Release(T* object)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_free.push_front(object);
        if (m_waiting > 0 && m_free.size() >= m_wakeAt)
            m_returned.notify_one();
    }

    int64_t GetCreatedCount() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_createdCount;
    }

    int64_t GetFreeCount() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<int64_t>(m_free.size());
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_returned; // an object came back while someone waited
    std::deque<T*> m_free;   // guarded by m_lock
    int m_waiting = 0;       // guarded by m_lock
    size_t m_wakeAt = 1;     // guarded by m_lock; what the latest waiter asked for
    int64_t m_createdCount = 0; // guarded by m_lock
    const int64_t m_maximumCount;
    const Factory m_factory;
};

} // namespace common
