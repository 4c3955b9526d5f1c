#include "cli/CDownloadJob.h"

#include "cli/CInterruptWatcher.h"
#include "cli/CLastErrorChannel.h"
#include "cli/CTaskOutcome.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/task/CDownloadTask.h"

#include <Poco/Crypto/DigestEngine.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

namespace cli
{

namespace
{

std::string Sha256OfFile(const std::string& path)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::vector<char> buffer(1 << 20);
    while (in)
    {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            engine.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace

CDownloadJob::CDownloadJob(std::string url, std::string directory, int64_t taskNumber,
                           downloader::ConfigPtr config, std::string sha256,
                           std::shared_ptr<downloader::CSpeedBudget> totalBudget)
    : m_url(std::move(url)), m_shownUrl(downloader::WithoutCredentials(m_url)),
      m_directory(std::move(directory)), m_taskNumber(taskNumber), m_config(std::move(config)),
      m_sha256(std::move(sha256)), m_totalBudget(std::move(totalBudget))
{
}

void CDownloadJob::Refuse(int32_t code, ExitStatus status, std::string message)
{
    m_refused = true;
    m_outcome.code = code;
    m_outcome.status = status;
    m_outcome.message = std::move(message);
}

void CDownloadJob::Run(CInterruptWatcher& watcher, const CLastErrorChannel& errors)
{
    if (m_refused)
        return;
    const auto started = std::chrono::steady_clock::now();
    CTaskOutcome outcome;
    auto task = std::make_unique<downloader::CDownloadTask>(common::ToWide(m_url), common::ToWide(m_directory),
                                                            m_taskNumber, false);
    task->SetConfig(m_config);
    task->SetSharedSpeedBudget(m_totalBudget);
    task->listener = &outcome;
    int32_t code = common::kInterrupted;
    if (watcher.StartBegins(*task))
    {
        code = task->Start();
        watcher.StartEnded(*task);
    }

    bool interrupted = CInterruptWatcher::Interrupted();
    std::shared_ptr<common::CResult> error;
    int64_t resumed = 0;
    if (code == 0 && !interrupted)
    {
        resumed = task->GetDownloadedSize();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_task = task.get();
        }
        while (!outcome.Wait(100))
        {
            if (CInterruptWatcher::Interrupted())
            {
                interrupted = true;
                break;
            }
        }
        if (!interrupted && outcome.Completed())
            m_final = {task->GetDownloadedSize(), task->GetFileSize(), task->GetConnectionCount(), {}};
        else if (!interrupted)
        {
            error = outcome.Error();
            code = error && error->GetCode() != 0 ? error->GetCode() : common::kInternalError;
            // Without retries there was no limit to reach: the attempt's own cause is the failure.
            if (code == common::kExcessiveRetries && m_config->GetMaxRetries() == 0 && outcome.Cause())
            {
                error = outcome.Cause();
                code = error->GetCode();
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_task = nullptr;
    }
    if (interrupted)
    {
        task->Stop();
        // The interrupt came as the download ended: its file is whole and in
        // place, and a report of an interruption would be false.
        if (task->IsCombined())
        {
            interrupted = false;
            code = 0;
            error.reset();
            m_final = {task->GetDownloadedSize(), task->GetFileSize(), task->GetConnectionCount(), {}};
        }
    }
    Outcome& result = m_outcome;
    result.path = common::ToUtf8(task->GetOutputPath());
    result.size = task->GetFileSize();
    result.fetched = std::max<int64_t>(task->GetDownloadedSize() - resumed, 0);
    const bool resumable = task->IsResumable();
    const std::shared_ptr<common::CResult> cause = outcome.Cause();
    // Ends the workers and writers before the result is looked at.
    task.reset();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (interrupted)
    {
        code = common::kStopped;
        result.message = resumable ? "Interrupted; run the same command again to resume"
                                   : "Interrupted; the server does not take byte ranges, so this download "
                                     "cannot resume: the same command starts it over";
    }
    else if (error)
        result.message = common::ToUtf8(error->GetMessage());
    else if (code != 0)
        result.message = errors.LastError(std::this_thread::get_id());
    result.code = code;
    result.status = ExitStatusFor(code);
    // Given up after retries: the kind of failure is the attempts' own.
    if (code == common::kExcessiveRetries && cause)
        result.status = std::max(ExitStatusFor(cause->GetCode()), kExitFailed);
    if (code != 0)
    {
        result.path.clear();
        return;
    }
    std::error_code sizeError;
    const auto onDisk = std::filesystem::file_size(result.path, sizeError);
    if (!sizeError)
        result.size = static_cast<int64_t>(onDisk);
    if (!m_sha256.empty())
    {
        result.sha256 = Sha256OfFile(result.path);
        if (result.sha256 != m_sha256)
        {
            result.status = kExitChecksum;
            result.message = "SHA-256 mismatch: expected " + m_sha256 + ", got " + result.sha256;
        }
    }
}

bool CDownloadJob::Sample(Progress& progress) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_task == nullptr)
        return false;
    progress = {m_task->GetDownloadedSize(), m_task->GetFileSize(), m_task->GetConnectionCount(),
                std::filesystem::path(common::ToUtf8(m_task->GetOutputPath())).filename().string()};
    return true;
}

} // namespace cli
