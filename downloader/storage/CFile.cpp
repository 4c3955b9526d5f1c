#include "downloader/storage/CFile.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "platform/CPositionedWriteQueue.h"
#include "platform/CUringWriteQueue.h"
#include "platform/FileOperations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace downloader
{
namespace
{

std::string SystemReason(int error)
{
    return std::strerror(error);
}

std::unique_ptr<platform::IAsyncWriteQueue> DefaultQueue()
{
    if (auto uring = platform::CUringWriteQueue::Create())
        return uring;
    return std::make_unique<platform::CPositionedWriteQueue>();
}

} // namespace

CFile::CFile(std::wstring path, QueueFactory makeQueue) : m_path(std::move(path)), m_makeQueue(std::move(makeQueue))
{
}

CFile::~CFile()
{
    Close(false);
}

int32_t CFile::Open()
{
    const std::string path = common::ToUtf8(m_path);
    struct stat info{};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return common::kFileNotFound;

    m_queue = m_makeQueue ? m_makeQueue() : DefaultQueue();
    if (!m_queue)
        m_queue = std::make_unique<platform::CPositionedWriteQueue>();

    // Created: the file may have vanished since the check. A writer killed a
    // moment ago may still hold the lock: the kernel lets go of the files of
    // its io_uring writes only after the process has been reaped.
    int fd = -1;
    int error = platform::OpenLocked(path, true, fd);
    for (auto waited = std::chrono::milliseconds::zero(); error == EWOULDBLOCK && waited < kLockWait;
         waited += kLockRetry)
    {
        std::this_thread::sleep_for(kLockRetry);
        error = platform::OpenLocked(path, true, fd);
    }
    if (error == EWOULDBLOCK)
        return common::kFileLocked;
    if (error != 0)
    {
        m_openError = SystemReason(error);
        return 0;
    }
    m_fd = fd;
    return 0;
}

int32_t CFile::Write(int64_t offset, const char* buffer, int32_t count, Poco::Any holder)
{
    if (m_fd < 0 || !m_queue)
    {
        m_lastError = m_openError.empty() ? "the file is not open" : m_openError;
        return common::kWriteFailed;
    }
    if (count < 0 || offset < 0 || buffer == nullptr)
    {
        m_lastError = "invalid offset or size";
        return common::kWriteFailed;
    }
    if (count == 0)
        return 0; // nothing to write, nothing to count
    Pending* run = m_pending.empty() || m_pending.back().started ? nullptr : &m_pending.back();
    if (run != nullptr &&
        (offset != run->offset + run->size || run->parts.size() >= platform::IAsyncWriteQueue::kMaxParts))
    {
        StartRun();
        run = nullptr;
    }
    if (run == nullptr)
    {
        WaitForRoom();
        if (m_spare.empty())
        {
            m_pending.emplace_back();
        }
        else
        {
            m_pending.push_back(std::move(m_spare.back()));
            m_spare.pop_back();
        }
        run = &m_pending.back();
        run->tag = m_nextTag++;
        run->offset = offset;
        run->size = 0;
        run->started = false;
        run->done = false;
        run->written = 0;
        run->error = 0;
        run->parts.reserve(platform::IAsyncWriteQueue::kMaxParts);
    }
    run->parts.push_back({const_cast<char*>(buffer), static_cast<size_t>(count)});
    run->blocks.push_back({std::move(holder), count});
    run->size += count;
    m_bytesInFlight += count;
    m_blocksInFlight.store(m_blocksInFlight.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return 0;
}

void CFile::StartRun()
{
    if (m_pending.empty() || m_pending.back().started)
        return;
    Pending& run = m_pending.back();
    run.started = true;
    const int32_t rc = m_queue->Submit(m_fd, run.parts.data(), static_cast<uint32_t>(run.parts.size()), run.offset,
                                       run.tag);
    if (rc < 0)
    {
        // Told in order, with the writes before it.
        run.done = true;
        run.error = -rc;
    }
}

void CFile::Commit()
{
    if (!m_queue)
        return;
    StartRun();
    m_queue->Commit();
}

void CFile::WaitForRoom()
{
    while (!m_pending.empty() &&
           (m_pending.size() >= kMaxWritesInFlight || m_bytesInFlight >= kMaxBytesInFlight))
    {
        const size_t before = m_pending.size();
        StartRun();
        m_queue->WaitAndReap(&CFile::OnCompletion, this);
        DeliverInOrder();
        if (m_pending.size() == before && !m_pending.front().done)
            break; // nothing outstanding will complete
    }
}

void CFile::ProcessCompletions(bool notified)
{
    if (!m_queue)
        return;
    if (notified)
        m_queue->ClearNotify();
    m_queue->Reap(&CFile::OnCompletion, this);
    DeliverInOrder();
}

int CFile::GetNotifyFd() const
{
    return m_queue ? m_queue->GetNotifyFd() : -1;
}

void CFile::OnCompletion(void* context, uint64_t tag, int32_t written, int32_t error)
{
    auto* self = static_cast<CFile*>(context);
    if (self->m_pending.empty() || tag < self->m_pending.front().tag)
        return;
    const uint64_t index = tag - self->m_pending.front().tag;
    if (index >= self->m_pending.size())
        return;
    Pending& pending = self->m_pending[index];
    pending.done = true;
    pending.written = written;
    pending.error = error;
}

void CFile::DeliverInOrder()
{
    while (!m_pending.empty() && m_pending.front().done)
    {
        Pending pending = std::move(m_pending.front());
        m_pending.pop_front();
        m_bytesInFlight -= pending.size;
        m_blocksInFlight.store(m_blocksInFlight.load(std::memory_order_relaxed) -
                                   static_cast<int32_t>(pending.blocks.size()),
                               std::memory_order_relaxed);
        // The blocks wholly written count; the first one that is not carries
        // the reason, and the rest of the run fails with it.
        int64_t left = pending.written;
        for (Block& block : pending.blocks)
        {
            if (m_listener == nullptr)
                break;
            if (left >= block.size)
            {
                left -= block.size;
                m_listener->OnWriteComplete(block.holder);
            }
            else if (pending.error != 0)
            {
                m_listener->OnWriteFailed(block.holder, pending.error, SystemReason(pending.error));
            }
            else
            {
                const int64_t part = std::max<int64_t>(left, 0);
                left = 0;
                m_listener->OnWriteFailed(block.holder, EIO,
                                          "short write (" + std::to_string(part) + " of " +
                                              std::to_string(block.size) + " bytes)");
            }
        }
        pending.parts.clear();
        pending.blocks.clear(); // releases the requests
        m_spare.push_back(std::move(pending));
    }
}

bool CFile::Close(bool cancel)
{
    if (m_queue)
    {
        if (cancel && !m_pending.empty() && !m_pending.back().started)
        {
            Pending& run = m_pending.back(); // never started: nothing to cancel
            run.started = true;
            run.done = true;
            run.error = ECANCELED;
        }
        StartRun();
        m_queue->Commit();
        if (cancel && !m_pending.empty())
            m_queue->CancelAll(m_fd);
        while (!m_pending.empty())
        {
            const size_t before = m_pending.size();
            m_queue->WaitAndReap(&CFile::OnCompletion, this);
            DeliverInOrder();
            if (m_pending.size() == before && !m_pending.front().done)
            {
                // WaitAndReap returned without progress: the queue has
                // nothing outstanding for us, so nothing more will come.
                m_pending.clear();
                m_bytesInFlight = 0;
                m_blocksInFlight.store(0, std::memory_order_relaxed);
            }
        }
    }
    if (m_fd < 0)
        return false;
    const bool closed = ::close(m_fd) == 0; // also releases the lock
    m_fd = -1;
    return closed;
}

} // namespace downloader
