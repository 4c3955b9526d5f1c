#pragma once

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>

namespace common
{

template <class T> class TPool;

// Base of a pooled class T (T derives from TPoolable<T>). The reference count
// lives in the object, so handing out a handle allocates nothing; the last
// handle to go returns the object to the pool it came from.
template <class T> class TPoolable
{
public:
    // The pool that handed this object out; null while no pool controls it.
    TPool<T>* GetPool() const { return m_pool; }

protected:
    TPoolable() = default;
    TPoolable(const TPoolable&) = delete;
    TPoolable& operator=(const TPoolable&) = delete;
    virtual ~TPoolable() = default;

private:
    friend class TPool<T>;

    friend void intrusive_ptr_add_ref(TPoolable* object)
    {
        object->m_references.fetch_add(1, std::memory_order_relaxed);
    }

    friend void intrusive_ptr_release(TPoolable* object)
    {
        if (object->m_references.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        if (object->m_pool != nullptr)
            object->m_pool->Release(static_cast<T*>(object));
        else
            delete object;
    }

    std::atomic<int32_t> m_references{0};
    TPool<T>* m_pool = nullptr;
};

// A shared handle to a pooled object; atomic count, no allocation.
template <class T> using TPooledPtr = boost::intrusive_ptr<T>;

} // namespace common
