#include "cli/CTaskOutcome.h"

#include "common/ResultCode.h"
#include "downloader/worker/WorkerState.h"

namespace cli
{

void CTaskOutcome::OnTaskComplete(int64_t)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_completed = true;
    m_ended.set();
}

void CTaskOutcome::OnTaskError(int64_t, std::shared_ptr<common::CResult> result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_taskError = result;
}

void CTaskOutcome::OnTaskStateChange(int64_t, int32_t state)
{
    if (state == downloader::Failed)
        m_ended.set();
}

void CTaskOutcome::OnPartError(int64_t, int32_t, std::shared_ptr<common::CResult> result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_partError = result;
    if (result && result->GetCode() != common::kExcessiveRetries)
        m_cause = result;
}

bool CTaskOutcome::Completed() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_completed;
}

std::shared_ptr<common::CResult> CTaskOutcome::Error() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_taskError ? m_taskError : m_partError;
}

std::shared_ptr<common::CResult> CTaskOutcome::Cause() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cause;
}

} // namespace cli
