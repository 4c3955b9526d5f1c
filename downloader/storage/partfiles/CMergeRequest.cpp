#include "downloader/storage/partfiles/CMergeRequest.h"

#include "common/ResultCode.h"

namespace downloader
{

CMergeRequest::CMergeRequest(int64_t taskNumber, PartList parts, const std::wstring& outputPath,
                             int32_t keepExisting, int32_t partCount)
    : m_parts(std::move(parts)), m_keepExisting(keepExisting), m_outputPath(outputPath), m_finalPath(outputPath),
      m_taskNumber(taskNumber), m_partCount(partCount)
{
}

bool CMergeRequest::Finish(int32_t code, bool cancel)
{
    {
        std::lock_guard lock(m_lock);
        if (m_finished)
            return false;
        m_finished = true;
        m_result = code;
        m_cancelled = m_cancelled || cancel;
    }
    m_done.set();
    return true;
}

void CMergeRequest::Complete(int32_t code)
{
    Finish(code, false);
}

void CMergeRequest::Pause()
{
    Finish(common::kQuit, true);
}

void CMergeRequest::Stop()
{
    Finish(common::kStopped, true);
}

int32_t CMergeRequest::Wait()
{
    m_done.wait();
    return GetResult();
}

bool CMergeRequest::IsCancelled() const
{
    std::lock_guard lock(m_lock);
    return m_cancelled;
}

CMergeRequest::PartList CMergeRequest::GetParts() const
{
    std::lock_guard lock(m_lock);
    return m_parts;
}

void CMergeRequest::SetParts(PartList parts)
{
    std::lock_guard lock(m_lock);
    m_parts = std::move(parts);
}

void CMergeRequest::SetKeepExisting(int32_t value)
{
    std::lock_guard lock(m_lock);
    m_keepExisting = value;
}

int32_t CMergeRequest::GetKeepExisting() const
{
    std::lock_guard lock(m_lock);
    return m_keepExisting;
}

void CMergeRequest::SetOutputPath(const std::wstring& value)
{
    std::lock_guard lock(m_lock);
    m_outputPath = value;
}

std::wstring CMergeRequest::GetOutputPath() const
{
    std::lock_guard lock(m_lock);
    return m_outputPath;
}

void CMergeRequest::SetFinalPath(const std::wstring& value)
{
    std::lock_guard lock(m_lock);
    m_finalPath = value;
}

std::wstring CMergeRequest::GetFinalPath() const
{
    std::lock_guard lock(m_lock);
    return m_finalPath;
}

void CMergeRequest::SetOutputCreated(bool value)
{
    std::lock_guard lock(m_lock);
    m_outputCreated = value;
}

bool CMergeRequest::IsOutputCreated() const
{
    std::lock_guard lock(m_lock);
    return m_outputCreated;
}

int32_t CMergeRequest::GetResult() const
{
    std::lock_guard lock(m_lock);
    return m_result;
}

void CMergeRequest::SetTaskNumber(int64_t value)
{
    std::lock_guard lock(m_lock);
    m_taskNumber = value;
}

int64_t CMergeRequest::GetTaskNumber() const
{
    std::lock_guard lock(m_lock);
    return m_taskNumber;
}

void CMergeRequest::SetPartCount(int32_t value)
{
    std::lock_guard lock(m_lock);
    m_partCount = value;
}

int32_t CMergeRequest::GetPartCount() const
{
    std::lock_guard lock(m_lock);
    return m_partCount;
}

} // namespace downloader
