#include "downloader/storage/CFile.h"

#include "common/TextConversion.h"
#include "platform/CPositionedWriteQueue.h"
#include "platform/CUringWriteQueue.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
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
        return -1004;

    m_queue = m_makeQueue ? m_makeQueue() : DefaultQueue();
    if (!m_queue)
        m_queue = std::make_unique<platform::CPositionedWriteQueue>();

    // O_CREAT: the file may have vanished since the check.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        m_openError = SystemReason(errno);
        return 0;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return -1007;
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
        return -1003;
    }
    if (count < 0 || offset < 0)
    {
        m_lastError = "invalid offset or size";
        return -1003;
    }
    ProcessCompletions();
    while (m_pending.size() >= kMaxWritesInFlight)
    {
        m_queue->WaitAndReap(&CFile::OnCompletion, this);
        DeliverInOrder();
    }
    const uint64_t tag = m_nextTag++;
    m_pending.push_back({tag, std::move(holder), count, false, 0});
    const int32_t rc = m_queue->Submit(m_fd, buffer, static_cast<uint32_t>(count), offset, tag);
    if (rc < 0)
    {
        m_pending.pop_back();
        --m_nextTag;
        m_lastError = SystemReason(-rc);
        return -1003;
    }
    return 0;
}

void CFile::ProcessCompletions()
{
    if (!m_queue)
        return;
    m_queue->Reap(&CFile::OnCompletion, this);
    DeliverInOrder();
}

int CFile::GetNotifyFd() const
{
    return m_queue ? m_queue->GetNotifyFd() : -1;
}

void CFile::OnCompletion(void* context, uint64_t tag, int32_t result)
{
    auto* self = static_cast<CFile*>(context);
    if (self->m_pending.empty() || tag < self->m_pending.front().tag)
        return;
    const uint64_t index = tag - self->m_pending.front().tag;
    if (index >= self->m_pending.size())
        return;
    Pending& pending = self->m_pending[index];
    pending.done = true;
    pending.result = result;
}

void CFile::DeliverInOrder()
{
    while (!m_pending.empty() && m_pending.front().done)
    {
        Pending pending = std::move(m_pending.front());
        m_pending.pop_front();
        if (m_listener == nullptr)
            continue;
        if (pending.result == pending.size)
        {
            m_listener->OnWriteComplete(pending.holder);
        }
        else if (pending.result < 0)
        {
            m_listener->OnWriteFailed(pending.holder, -pending.result, SystemReason(-pending.result));
        }
        else
        {
            m_listener->OnWriteFailed(pending.holder, EIO,
                                      "short write (" + std::to_string(pending.result) + " of " +
                                          std::to_string(pending.size) + " bytes)");
        }
    }
}

bool CFile::Close(bool cancel)
{
    if (m_queue)
    {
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
