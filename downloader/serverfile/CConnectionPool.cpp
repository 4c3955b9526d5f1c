#include "downloader/serverfile/CConnectionPool.h"

#include "downloader/config/CProxyServer.h"
#include "downloader/serverfile/HttpSession.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace downloader
{

namespace
{

void CloseQuietly(Poco::Net::StreamSocket& socket)
{
    try
    {
        socket.close();
    }
    catch (const Poco::Exception&)
    {
    }
}

// Fields joined with a separator that none of them can hold unescaped.
void Append(std::string& key, const std::string& field)
{
    for (const char c : field)
    {
        if (c == '\n' || c == '\\')
            key += '\\';
        key += c;
    }
    key += '\n';
}

} // namespace

CConnectionPool::Lease::Lease(Lease&& other) noexcept
    : m_pool(std::exchange(other.m_pool, nullptr)), m_origin(std::move(other.m_origin)),
      m_kept(std::move(other.m_kept)), m_hasKept(std::exchange(other.m_hasKept, false))
{
}

CConnectionPool::Lease& CConnectionPool::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other)
    {
        Release();
        m_pool = std::exchange(other.m_pool, nullptr);
        m_origin = std::move(other.m_origin);
        m_kept = std::move(other.m_kept);
        m_hasKept = std::exchange(other.m_hasKept, false);
    }
    return *this;
}

Poco::Net::StreamSocket CConnectionPool::Lease::TakeConnection()
{
    if (!std::exchange(m_hasKept, false))
        return Poco::Net::StreamSocket();
    return std::exchange(m_kept, Poco::Net::StreamSocket());
}

void CConnectionPool::Lease::Return(Poco::Net::StreamSocket& socket, std::size_t buffered)
{
    CConnectionPool* pool = std::exchange(m_pool, nullptr);
    if (!pool)
        return;
    if (IsReusableConnection(socket, buffered))
    {
        pool->Put(m_origin, socket);
        return;
    }
    CloseQuietly(socket);
    socket = Poco::Net::StreamSocket();
    pool->Free(m_origin);
}

void CConnectionPool::Lease::Release()
{
    if (std::exchange(m_hasKept, false))
        CloseQuietly(m_kept);
    if (CConnectionPool* pool = std::exchange(m_pool, nullptr))
        pool->Free(m_origin);
}

CConnectionPool::~CConnectionPool()
{
    for (auto& [origin, entry] : m_origins)
        for (Idle& idle : entry.idle)
            CloseQuietly(idle.socket);
}

CConnectionPool& CConnectionPool::Instance()
{
    static CConnectionPool* pool = new CConnectionPool;
    return *pool;
}

std::string CConnectionPool::OriginKey(const Poco::URI& uri, const CProxyServer& proxy,
                                       const std::string& authorization, const std::string& caFile)
{
    std::string key;
    Append(key, Poco::toLower(uri.getScheme()));
    Append(key, Poco::toLower(uri.getHost()));
    Append(key, std::to_string(uri.getPort()));
    Append(key, proxy.IsSet() ? proxy.Host() + ":" + std::to_string(proxy.Port()) : std::string());
    Append(key, proxy.IsSet() ? proxy.User() : std::string());
    Append(key, proxy.IsSet() ? proxy.Password() : std::string());
    Append(key, authorization);
    Append(key, uri.getScheme() == "https" ? caFile : std::string());
    return key;
}

CConnectionPool::Lease CConnectionPool::Acquire(const std::string& origin, int32_t cap,
                                                const std::function<bool()>& stopped)
{
    cap = std::max<int32_t>(cap, 1);
    std::vector<Poco::Net::StreamSocket> stale;
    Lease lease;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;)
        {
            Origin& entry = m_origins[origin];
            const auto now = std::chrono::steady_clock::now();
            while (!entry.idle.empty() && now - entry.idle.front().since >= kIdleLifetime)
            {
                stale.push_back(entry.idle.front().socket);
                entry.idle.pop_front();
            }
            if (!entry.idle.empty())
            {
                lease.m_kept = entry.idle.back().socket;
                lease.m_hasKept = true;
                entry.idle.pop_back();
            }
            else if (entry.leased >= cap)
            {
                if (stopped && stopped())
                    break;
                m_freed.wait_for(guard, kStopPoll);
                continue;
            }
            ++entry.leased;
            lease.m_pool = this;
            lease.m_origin = origin;
            break;
        }
    }
    for (Poco::Net::StreamSocket& socket : stale)
        CloseQuietly(socket);
    // Closed by the server while idle, or holding bytes nobody asked for:
    // the slot stays, for a new connection.
    if (lease.m_hasKept && !IsReusableConnection(lease.m_kept, 0))
    {
        lease.m_hasKept = false;
        CloseQuietly(lease.m_kept);
        lease.m_kept = Poco::Net::StreamSocket();
    }
    return lease;
}

int32_t CConnectionPool::Prepare(const std::string& origin, int32_t cap, int32_t count,
                                 const std::function<Poco::Net::StreamSocket()>& connect)
{
    int32_t slots = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Origin& entry = m_origins[origin];
        const int32_t open = entry.leased + static_cast<int32_t>(entry.idle.size());
        if (open > 1)
            return 0;
        slots = std::max(0, std::min(count, std::max<int32_t>(cap, 1) - open));
        entry.leased += slots;
    }
    int32_t started = 0;
    for (int32_t i = 0; i < slots; ++i)
    {
        Poco::Net::StreamSocket socket;
        try
        {
            socket = connect();
        }
        catch (...)
        {
            socket = Poco::Net::StreamSocket();
        }
        if (socket.impl()->initialized())
        {
            Put(origin, socket);
            ++started;
        }
        else
            Free(origin);
    }
    return started;
}

int32_t CConnectionPool::IdleCount(const std::string& origin) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_origins.find(origin);
    return found == m_origins.end() ? 0 : static_cast<int32_t>(found->second.idle.size());
}

int32_t CConnectionPool::OpenCount(const std::string& origin) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_origins.find(origin);
    return found == m_origins.end() ? 0
                                    : found->second.leased + static_cast<int32_t>(found->second.idle.size());
}

void CConnectionPool::Put(const std::string& origin, Poco::Net::StreamSocket& socket)
{
    Poco::Net::StreamSocket empty;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Origin& entry = m_origins[origin];
        --entry.leased;
        entry.idle.push_back({socket, std::chrono::steady_clock::now()});
        socket = empty;
    }
    m_freed.notify_all();
}

void CConnectionPool::Free(const std::string& origin)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_origins[origin].leased;
    }
    m_freed.notify_all();
}

} // namespace downloader
