#pragma once

#include "downloader/storage/IFileListener.h"
#include "platform/IAsyncWriteQueue.h"

#include <Poco/Any.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace downloader
{

// One data file written asynchronously at explicit offsets. Open takes an
// exclusive advisory lock (flock) so that a second writer, in this process or
// another, is refused. Everything but construction and GetBlocksInFlight runs
// on the writer thread.
class CFile
{
public:
    using QueueFactory = std::function<std::unique_ptr<platform::IAsyncWriteQueue>()>;

    // Writes (each a run of adjacent blocks) started and not yet handed on.
    static constexpr size_t kMaxWritesInFlight = 64;
    // Bytes started and not yet handed on: what the writer holds beyond its
    // queue. Room for three full batches, so that a flush need not wait for
    // the one before it while the file keeps up; on a slower disk the writer
    // waits here, its queue grows, and the queued count paces the workers.
    static constexpr int64_t kMaxBytesInFlight = int64_t{16} << 20;
    // How long Open waits for a lock held by another writer, in steps.
    static constexpr std::chrono::milliseconds kLockWait{1000};
    static constexpr std::chrono::milliseconds kLockRetry{10};

    // makeQueue empty: io_uring, else positioned writes when io_uring is unavailable.
    explicit CFile(std::wstring path, QueueFactory makeQueue = {});
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    // Waits for outstanding writes, then closes.
    virtual ~CFile();

    // 0; kFileNotFound when no file exists at the path (it is never created here);
    // kFileLocked when another writer holds the file for longer than kLockWait. Any other failure also gives
    // 0: every write then fails with kWriteFailed and the reason of the failed open.
    int32_t Open();
    // Writes count bytes of buffer at offset. holder keeps the bytes alive and
    // goes to the listener when the write completes. A block that continues
    // the previous one joins its write (one vectored write for a run); the
    // write starts when the run ends, at the latest at the next Commit. 0, or
    // kWriteFailed when the write cannot be made (holder is dropped; see
    // GetLastError). A failure to start a run is told to the listener.
    int32_t Write(int64_t offset, const char* buffer, int32_t count, Poco::Any holder);
    // Starts the writes collected by Write.
    void Commit();
    // Delivers the completions that are ready; never blocks. notified: the
    // notify descriptor was found readable.
    void ProcessCompletions(bool notified = false);
    // Readable while completions are waiting (-1: none to wait for).
    int GetNotifyFd() const;
    // cancel: ask the system to drop outstanding writes. Either way it waits
    // until none is outstanding (the kernel may still be reading their
    // buffers), then closes. Returns whether a handle was closed.
    bool Close(bool cancel);

    void SetListener(IFileListener* listener) { m_listener = listener; }
    const std::wstring& GetPath() const { return m_path; }
    // Why the last Write could not be started.
    const std::string& GetLastError() const { return m_lastError; }
    bool IsOpen() const { return m_fd >= 0; }
    // Blocks taken by Write and not yet handed on. Any thread.
    int32_t GetBlocksInFlight() const { return m_blocksInFlight.load(std::memory_order_relaxed); }

private:
    struct Block
    {
        Poco::Any holder;
        int32_t size;
    };
    // One write: a run of adjacent blocks.
    struct Pending
    {
        uint64_t tag = 0;
        int64_t offset = 0;
        int64_t size = 0;
        std::vector<iovec> parts; // stays put while the write is outstanding
        std::vector<Block> blocks;
        bool started = false; // handed to the queue
        bool done = false;
        int32_t written = 0;
        int32_t error = 0; // errno
    };

    static void OnCompletion(void* context, uint64_t tag, int32_t written, int32_t error);
    // Hands the open run to the queue.
    void StartRun();
    // Waits while the writes in flight are at their bounds.
    void WaitForRoom();
    void DeliverInOrder();

    std::wstring m_path;
    QueueFactory m_makeQueue;
    std::unique_ptr<platform::IAsyncWriteQueue> m_queue;
    int m_fd = -1;
    std::string m_openError;
    std::string m_lastError;
    IFileListener* m_listener = nullptr;
    // Writes in issue order; a completion is handed on only once all earlier
    // ones have been, so that progress never sees a gap that is a reordering.
    // The last one is still open (collecting blocks) while not started.
    std::deque<Pending> m_pending;
    std::vector<Pending> m_spare; // finished entries kept for their capacity
    int64_t m_bytesInFlight = 0;  // sizes of m_pending
    std::atomic<int32_t> m_blocksInFlight{0}; // blocks of m_pending; written here only
    uint64_t m_nextTag = 0;
};

} // namespace downloader
