#pragma once

#include "downloader/storage/partfiles/CMergeRequest.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace downloader
{

// The merge requests waiting for a merge thread, in two first-in, first-out
// lanes: targets below the size threshold in the small lane, the others in
// the large lane, so that a small merge never waits behind a large one.
//
// Any thread may add, cancel and stop; merge threads take. m_lock guards both
// lanes and m_stopped; idle takers wait on m_wake.
class CMergeFileQueue
{
public:
    // Lane choices of Take.
    static constexpr int kSmallLane = 1;
    static constexpr int kLargeLane = 2;
    static constexpr int kSmallThenLarge = 3;

    // sizeThreshold: bytes; a target below it goes to the small lane.
    explicit CMergeFileQueue(int64_t sizeThreshold);
    virtual ~CMergeFileQueue() = default;
    CMergeFileQueue(const CMergeFileQueue&) = delete;
    CMergeFileQueue& operator=(const CMergeFileQueue&) = delete;

    // Waits until a request is there in the chosen lanes, removes the oldest
    // into out and returns true; returns false once the queue is stopped, or
    // at once for an unknown lane choice.
    virtual bool Take(MergeRequestPtr& out, int laneChoice);
    // Queues request by its target's total size (taken from its first part;
    // a request without parts counts as small) and wakes a taker.
    virtual void Add(const MergeRequestPtr& request);
    // Stops every queued request (kStopped), then marks the queue stopped and
    // wakes every taker. Requests added later are stopped at once.
    virtual void StopAll();
    // Stops and removes the first queued request of taskNumber; false when
    // none is queued.
    virtual bool Cancel(int64_t taskNumber);
    // Copies, oldest last.
    virtual std::deque<MergeRequestPtr> GetLargeLane() const;
    virtual std::deque<MergeRequestPtr> GetSmallLane() const;
    virtual bool IsStopped() const;
    virtual int64_t GetSizeThreshold() const { return m_sizeThreshold; }

private:
    const int64_t m_sizeThreshold;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    // New requests enter at the front and leave from the back.
    std::deque<MergeRequestPtr> m_largeLane; // guarded by m_lock
    std::deque<MergeRequestPtr> m_smallLane; // guarded by m_lock
    bool m_stopped = false;                  // guarded by m_lock
};

} // namespace downloader
