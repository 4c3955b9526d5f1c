#pragma once

#include "common/CResult.h"
#include "downloader/storage/CFile.h"
#include "downloader/storage/CWriteRequest.h"
#include "downloader/storage/IFileListener.h"
#include "platform/CWakeEvent.h"

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace downloader
{

class IFileWriterListener;

// The one thread that writes a file. Workers hand it blocks (AddRequest, any
// thread); it collects them, writes a batch at a time in ascending offset
// order, and as each write completes (in issue order) advances the block's
// segment. Producers are slowed down while the backlog is large.
//
// Use: construct, SetListener, AddRequest..., then exactly one of Finish or
// Abort, wait for its done event, destroy. The destructor aborts a writer
// still running and joins its thread.
//
// Locks: m_commandLock before m_queueLock; neither is held across I/O.
class CFileWriter : public Poco::Runnable, public IFileListener
{
public:
    static constexpr int32_t kMaxBatchThreshold = 640;
    static constexpr int kIdleFlushMs = 10000;
    // Backlogs (queued requests) from which producers are slowed down, more
    // at each: AddRequest waits longer, and a worker caps its own speed lower
    // (CGeneralDownloader::AdjustForWriteQueue).
    static constexpr int32_t kSlowQueued = 7680;
    static constexpr int32_t kSlowerQueued = 10240;
    static constexpr int32_t kSlowestQueued = 12800;

    struct Options
    {
        // How writes reach the disk; empty for io_uring with the positioned
        // write fallback.
        CFile::QueueFactory makeQueue;
        // Milliseconds without a wake-up after which a partial batch is
        // written anyway.
        int idleFlushMs = kIdleFlushMs;
        // Monotonic time; empty for std::chrono::steady_clock. Lets tests
        // make a wake-up arrive after the idle time.
        std::function<std::chrono::steady_clock::time_point()> now;
    };

    // fileSize: bytes that will be written to this file. The file must exist.
    // Throws Poco::Exception("File is locked", kFileLocked) when another writer holds it.
    CFileWriter(const std::wstring& path, int64_t fileSize);
    CFileWriter(const std::wstring& path, int64_t fileSize, Options options);
    ~CFileWriter() override;
    CFileWriter(const CFileWriter&) = delete;
    CFileWriter& operator=(const CFileWriter&) = delete;

    void run() override;

    // Queues request; a later request at the same offset for the same
    // segment replaces a queued one. Returns the number of requests accepted
    // since the last flush (the backlog the workers pace themselves by). A
    // request with the discard flag is refused and the count is returned
    // unchanged. May wait (up to count / 10 ms) while the backlog is large.
    int32_t AddRequest(WriteRequestPtr request);
    // Writes what is queued, waits for every write, then ends the thread and
    // sets done (may be null).
    void Finish(Poco::Event* done);
    // Stops before the next write, drops what is queued, ends the thread and
    // sets done (may be null).
    void Abort(Poco::Event* done);
    // Must be set before Finish or Abort; told when the thread ends.
    void SetListener(IFileWriterListener* listener) { m_listener.store(listener); }
    int32_t GetQueuedCount() const { return m_queuedCount.load(std::memory_order_relaxed); }
    // Requests handed to the file and not yet written. While there are any,
    // requests keep coming back to the pool. Any thread.
    int32_t GetWritingCount() const { return m_file->GetBlocksInFlight(); }
    int32_t GetBatchThreshold() const { return m_batchThreshold; }
    // Empty while every write succeeded; else the first failure, kWriteFailed
    // "Failed to write file: " and the reason. Any thread.
    common::CResult GetResult() const;

    // Requests per batch for a file of fileSize bytes: 1% of its blocks, 1 to 640.
    static int32_t ComputeBatchThreshold(int64_t fileSize);
    // How long AddRequest waits for a flush at a backlog of queuedCount; 0 for no wait.
    static int GetBackpressureWaitMs(int32_t queuedCount);

    // Writer thread only (called by the file).
    void OnWriteComplete(const Poco::Any& holder) override;
    void OnWriteFailed(const Poco::Any& holder, int error, const std::string& reason) override;

private:
    friend struct CFileWriterTestAccess;

    enum class Step
    {
        Wait,
        Flush,
        FlushAndStop,
        Leave,
    };
    static constexpr int kAbortCommand = 1;
    static constexpr int kFinishCommand = 2;

    Step Decide();
    void Flush();
    void RecordFailure(const std::string& reason);
    void Stop(bool cancel);
    void SetDoneIfEnded();

    const std::string m_path; // UTF-8, for the log
    const int32_t m_batchThreshold;
    const int m_idleFlushMs;
    const std::function<std::chrono::steady_clock::time_point()> m_now;
    std::unique_ptr<CFile> m_file; // writer thread only, once started (but GetBlocksInFlight)
    platform::CWakeEvent m_wake;
    std::atomic<IFileWriterListener*> m_listener{nullptr};
    std::atomic<Poco::Event*> m_doneEvent{nullptr};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cancel{false};

    std::mutex m_commandLock;
    std::deque<int> m_commands; // guarded by m_commandLock

    std::mutex m_queueLock;
    std::condition_variable m_space;      // producers wait here for a flush
    std::vector<WriteRequestPtr> m_active; // guarded by m_queueLock; in arrival order
    std::atomic<int32_t> m_queuedCount{0}; // written under m_queueLock
    uint64_t m_flushCount = 0;             // guarded by m_queueLock
    bool m_ended = false;                  // guarded by m_queueLock: the thread has ended
    bool m_listenerTold = false;           // guarded by m_queueLock: nothing left but the done event

    std::vector<WriteRequestPtr> m_flushing; // writer thread only

    mutable std::mutex m_resultLock;
    std::string m_failure; // guarded by m_resultLock; first failure's reason

    Poco::Thread m_thread;
};

} // namespace downloader
