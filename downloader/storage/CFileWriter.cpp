#include "downloader/storage/CFileWriter.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/IFileWriterListener.h"
#include "platform/CThreadPriority.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

namespace downloader
{

int32_t CFileWriter::ComputeBatchThreshold(int64_t fileSize)
{
    const int64_t threshold = (std::max<int64_t>(fileSize, 0) / CWriteRequest::kBufferSize) / 100;
    return static_cast<int32_t>(std::clamp<int64_t>(threshold, 1, kMaxBatchThreshold));
}

int CFileWriter::GetBackpressureWaitMs(int32_t queuedCount)
{
    if (queuedCount < kSlowQueued)
        return 0;
    if (queuedCount < kSlowerQueued)
        return queuedCount / 500;
    if (queuedCount < kSlowestQueued)
        return queuedCount / 50;
    return queuedCount / 10;
}

CFileWriter::CFileWriter(const std::wstring& path, int64_t fileSize) : CFileWriter(path, fileSize, Options())
{
}

CFileWriter::CFileWriter(const std::wstring& path, int64_t fileSize, Options options)
    : m_path(common::ToUtf8(path)), m_batchThreshold(ComputeBatchThreshold(fileSize)),
      m_idleFlushMs(options.idleFlushMs),
      m_now(options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); }),
      m_file(std::make_unique<CFile>(path, std::move(options.makeQueue)))
{
    Poco::Logger& logger = Poco::Logger::root();
    if (logger.debug())
        logger.debug("Write request buffer size: " + std::to_string(m_batchThreshold));
    if (m_file->Open() == common::kFileLocked)
    {
        logger.error("File is locked: " + m_path);
        throw Poco::Exception("File is locked", common::kFileLocked);
    }
    m_file->SetListener(this);
    m_active.reserve(kMaxBatchThreshold);
    m_flushing.reserve(kMaxBatchThreshold);
    m_thread.start(*this);
}

CFileWriter::~CFileWriter()
{
    bool running;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        running = !m_ended;
    }
    if (running)
        Stop(true);
    m_thread.join();
}

int32_t CFileWriter::AddRequest(WriteRequestPtr request)
{
    if (!request)
        return GetQueuedCount();
    std::unique_lock<std::mutex> lock(m_queueLock);
    if (request->GetDiscard() != 0)
        return m_queuedCount.load(std::memory_order_relaxed);
    if (!m_ended)
    {
        const int waitMs = GetBackpressureWaitMs(m_queuedCount.load(std::memory_order_relaxed));
        if (waitMs > 0)
        {
            m_wake.Set();
            const uint64_t flushes = m_flushCount;
            // A time-out is not an error: the request is accepted either way.
            m_space.wait_for(lock, std::chrono::milliseconds(waitMs),
                             [&] { return m_flushCount != flushes || m_ended; });
        }
    }
    const int32_t count = m_queuedCount.load(std::memory_order_relaxed) + 1;
    m_queuedCount.store(count, std::memory_order_relaxed);
    bool wake = false;
    if (!m_ended) // nothing would ever write it after the thread has ended
    {
        m_active.push_back(std::move(request));
        // The thread acts on a wake-up only with a full batch (or a command),
        // so smaller backlogs need no system call.
        wake = static_cast<int32_t>(m_active.size()) >= m_batchThreshold;
    }
    lock.unlock();
    if (wake)
        m_wake.Set();
    return count;
}

void CFileWriter::Finish(Poco::Event* done)
{
    m_doneEvent.store(done);
    {
        std::lock_guard<std::mutex> guard(m_commandLock);
        m_commands.push_back(kFinishCommand);
    }
    m_wake.Set();
    SetDoneIfEnded();
}

void CFileWriter::Abort(Poco::Event* done)
{
    m_doneEvent.store(done);
    Stop(true);
    SetDoneIfEnded();
}

void CFileWriter::SetDoneIfEnded()
{
    // Whoever takes the event sets it, exactly once: the waiter destroys it as
    // soon as it is set, so a second set (here and on the ending thread) would
    // touch a dead event.
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (!m_listenerTold)
        return; // the thread will set it
    if (Poco::Event* done = m_doneEvent.exchange(nullptr))
        done->set();
}

void CFileWriter::Stop(bool cancel)
{
    if (cancel)
        m_cancel.store(true);
    m_stop.store(true);
    {
        std::lock_guard<std::mutex> guard(m_commandLock);
        m_commands.push_front(kAbortCommand);
    }
    m_wake.Set();
}

CFileWriter::Step CFileWriter::Decide()
{
    std::lock_guard<std::mutex> commandGuard(m_commandLock);
    std::lock_guard<std::mutex> queueGuard(m_queueLock);
    if (!m_commands.empty() && m_commands.front() == kAbortCommand)
        return Step::Leave;
    if (m_active.empty() && !m_commands.empty() && m_commands.back() == kFinishCommand)
        return Step::Leave;
    if (!m_active.empty() && !m_commands.empty() && m_commands.front() == kFinishCommand)
        return Step::FlushAndStop;
    if (static_cast<int32_t>(m_active.size()) >= m_batchThreshold)
        return Step::Flush;
    return Step::Wait;
}

void CFileWriter::run()
{
    platform::CThreadPriority::RaiseCurrentThread();
    try
    {
        while (!m_stop.load())
        {
            const auto begin = m_now();
            const auto woken = m_wake.Wait(m_idleFlushMs, m_file->GetNotifyFd());
            if (woken == platform::CWakeEvent::WaitResult::OtherReady)
            {
                m_file->ProcessCompletions(true);
                continue;
            }
            if (woken == platform::CWakeEvent::WaitResult::TimedOut ||
                m_now() - begin >= std::chrono::milliseconds(m_idleFlushMs))
                Flush();
            // The wake-up was consumed: a command it carried is seen only here,
            // however late it came.
            if (woken != platform::CWakeEvent::WaitResult::Signalled)
                continue;
            const Step step = Decide();
            if (step == Step::Leave)
                break;
            if (step == Step::FlushAndStop)
                m_stop.store(true);
            if (step != Step::Wait)
                Flush();
        }
    }
    catch (const std::exception& error)
    {
        RecordFailure(error.what());
    }
    catch (...)
    {
        RecordFailure("unexpected error");
    }

    try
    {
        m_file->Close(m_cancel.load());
    }
    catch (...)
    {
        RecordFailure("unexpected error while closing");
    }

    std::vector<WriteRequestPtr> dropped;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_ended = true;
        dropped.swap(m_active);
    }
    m_space.notify_all();
    dropped.clear(); // back to the pool, outside the lock

    // The listener first: once done is set, the task may destroy itself, and
    // this thread must no longer call into it.
    if (IFileWriterListener* listener = m_listener.load())
    {
        try
        {
            listener->OnWriterStopped();
        }
        catch (...)
        {
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_listenerTold = true;
    }
    if (Poco::Event* done = m_doneEvent.exchange(nullptr))
        done->set();
}

void CFileWriter::Flush()
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_active.empty())
            return;
        m_active.swap(m_flushing);
        m_queuedCount.store(0, std::memory_order_relaxed);
        ++m_flushCount;
    }
    m_space.notify_all();

    std::stable_sort(m_flushing.begin(), m_flushing.end(),
                     [](const WriteRequestPtr& a, const WriteRequestPtr& b) { return a->GetOffset() < b->GetOffset(); });
    // Of one segment's requests at the same offset the newest wins: after a
    // retry it carries the current attempt's data and may be longer. Two
    // segments over the same bytes (a split's overlap) each keep theirs: the
    // bytes are the same, and each segment counts only its own writes.
    const auto superseded = [this](size_t i) {
        for (size_t later = i + 1;
             later < m_flushing.size() && m_flushing[later]->GetOffset() == m_flushing[i]->GetOffset(); ++later)
            if (m_flushing[later]->GetTarget() == m_flushing[i]->GetTarget())
                return true;
        return false;
    };
    for (size_t i = 0; i < m_flushing.size(); ++i)
    {
        if (superseded(i))
            continue;
        if (m_cancel.load())
            break;
        const WriteRequestPtr& request = m_flushing[i];
        if (m_file->Write(request->GetOffset(), request->buffer, request->GetSize(), Poco::Any(request)) != 0)
            RecordFailure(m_file->GetLastError());
    }
    m_flushing.clear();
    // One system call for the whole flush. After an abort what was collected
    // is not started: closing the file drops it.
    if (!m_cancel.load())
        m_file->Commit();
    m_file->ProcessCompletions();
}

void CFileWriter::OnWriteComplete(const Poco::Any& holder)
{
    const WriteRequestPtr* request = Poco::AnyCast<WriteRequestPtr>(&holder);
    if (request == nullptr || !*request)
        return;
    if (auto target = (*request)->GetTarget())
        target->Advance((*request)->GetOffset(), (*request)->GetSize());
}

void CFileWriter::OnWriteFailed(const Poco::Any&, int error, const std::string& reason)
{
    if (error != ECANCELED) // cancelled by an abort: not a failure of the file
        RecordFailure(reason);
}

void CFileWriter::RecordFailure(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> guard(m_resultLock);
        if (!m_failure.empty())
            return;
        m_failure = reason.empty() ? "unknown reason" : reason;
    }
    Poco::Logger::root().error("Failed to write file: " + reason + " (" + m_path + ")");
}

common::CResult CFileWriter::GetResult() const
{
    common::CResult result(L"CFileWriter");
    std::lock_guard<std::mutex> guard(m_resultLock);
    if (!m_failure.empty())
        result.Add(common::kWriteFailed, L"Failed to write file: " + common::ToWide(m_failure));
    return result;
}

} // namespace downloader
