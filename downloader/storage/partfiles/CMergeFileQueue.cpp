#include "downloader/storage/partfiles/CMergeFileQueue.h"

#include "downloader/storage/CFilePart.h"

#include <algorithm>
#include <vector>

namespace downloader
{

CMergeFileQueue::CMergeFileQueue(int64_t sizeThreshold) : m_sizeThreshold(sizeThreshold)
{
}

bool CMergeFileQueue::Take(MergeRequestPtr& out, int laneChoice)
{
    if (laneChoice != kSmallLane && laneChoice != kLargeLane && laneChoice != kSmallThenLarge)
        return false;
    const bool small = laneChoice != kLargeLane;
    const bool large = laneChoice != kSmallLane;
    std::unique_lock lock(m_lock);
    for (;;)
    {
        if (m_stopped)
            return false;
        std::deque<MergeRequestPtr>* lane = nullptr;
        if (small && !m_smallLane.empty())
            lane = &m_smallLane;
        else if (large && !m_largeLane.empty())
            lane = &m_largeLane;
        if (lane != nullptr)
        {
            out = std::move(lane->back());
            lane->pop_back();
            return true;
        }
        m_wake.wait(lock);
    }
}

void CMergeFileQueue::Add(const MergeRequestPtr& request)
{
    if (!request)
        return;
    const auto parts = request->GetParts();
    const int64_t totalSize = parts.empty() || !parts.front() ? 0 : parts.front()->GetTotalSize();
    {
        std::lock_guard lock(m_lock);
        if (!m_stopped)
        {
            (totalSize < m_sizeThreshold ? m_smallLane : m_largeLane).push_front(request);
            // Every taker may be waiting for the other lane; wake them all.
            m_wake.notify_all();
            return;
        }
    }
    request->Stop();
}

void CMergeFileQueue::StopAll()
{
    std::vector<MergeRequestPtr> stopped;
    {
        std::lock_guard lock(m_lock);
        stopped.assign(m_largeLane.begin(), m_largeLane.end());
        stopped.insert(stopped.end(), m_smallLane.begin(), m_smallLane.end());
        m_largeLane.clear();
        m_smallLane.clear();
        m_stopped = true;
    }
    m_wake.notify_all();
    for (const auto& request : stopped)
        request->Stop();
}

bool CMergeFileQueue::Cancel(int64_t taskNumber)
{
    MergeRequestPtr found;
    {
        std::lock_guard lock(m_lock);
        for (auto* lane : {&m_largeLane, &m_smallLane})
        {
            const auto at = std::find_if(lane->begin(), lane->end(), [&](const MergeRequestPtr& request) {
                return request->GetTaskNumber() == taskNumber;
            });
            if (at != lane->end())
            {
                found = *at;
                lane->erase(at);
                break;
            }
        }
    }
    if (!found)
        return false;
    found->Stop();
    return true;
}

std::deque<MergeRequestPtr> CMergeFileQueue::GetLargeLane() const
{
    std::lock_guard lock(m_lock);
    return m_largeLane;
}

std::deque<MergeRequestPtr> CMergeFileQueue::GetSmallLane() const
{
    std::lock_guard lock(m_lock);
    return m_smallLane;
}

bool CMergeFileQueue::IsStopped() const
{
    std::lock_guard lock(m_lock);
    return m_stopped;
}

} // namespace downloader
