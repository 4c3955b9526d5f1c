#include "cli/CDownloadJob.h"

#include "cli/CInterruptWatcher.h"
#include "cli/CLastErrorChannel.h"
#include "cli/CTaskOutcome.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/serverfile/ServerFileProbe.h"
#include "downloader/task/CDownloadTask.h"

#include <Poco/Crypto/DigestEngine.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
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

CDownloadJob::CDownloadJob(std::vector<std::string> sources, std::string directory, int64_t taskNumber,
                           downloader::ConfigPtr config, std::string sha256,
                           std::shared_ptr<downloader::CSpeedBudget> totalBudget, int64_t expectedSize)
    : m_sources(std::move(sources)), m_shownUrl(downloader::WithoutCredentials(m_sources.front())),
      m_directory(std::move(directory)), m_taskNumber(taskNumber), m_config(std::move(config)),
      m_sha256(std::move(sha256)), m_totalBudget(std::move(totalBudget)), m_expectedSize(expectedSize)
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
    Outcome& result = m_outcome;
    // A size known ahead: the small probe leaves a source of another size
    // before the download asks it for anything.
    std::vector<std::string> usable;
    std::vector<std::string> left(m_sources.size());
    for (std::size_t i = 0; i < m_sources.size(); ++i)
    {
        if (m_expectedSize >= 0)
        {
            std::wstring probedUrl = common::ToWide(m_sources[i]);
            downloader::HeaderMap headers = m_config->GetRequestHeaders();
            const downloader::ProbedServerFile probed =
                downloader::ProbeServerFile(probedUrl, headers, m_config, nullptr, true);
            if (probed.result.code == 0 && probed.result.size >= 0 && probed.result.size != m_expectedSize)
            {
                left[i] = "its size " + std::to_string(probed.result.size) + " bytes differs from " +
                          std::to_string(m_expectedSize);
                std::cerr << "pelorin-get: Source left: " << downloader::WithoutCredentials(m_sources[i]) << ": "
                          << left[i] << std::endl;
                result.code = common::kRemoteFileChanged;
                result.status = ExitStatusFor(result.code);
                result.message = left[i];
                continue;
            }
        }
        usable.push_back(m_sources[i]);
    }
    if (!usable.empty())
    {
        std::vector<std::wstring> mirrors;
        for (std::size_t i = 1; i < usable.size(); ++i)
            mirrors.push_back(common::ToWide(usable[i]));
        m_config->SetMirrorUrls(mirrors);
        RunSource(usable.front(), watcher, errors);
    }
    // Every source in list order: those the size left, then the task's own reports.
    std::vector<Outcome::Source> reports = std::move(result.sources);
    result.sources.clear();
    std::size_t next = 0;
    for (std::size_t i = 0; i < m_sources.size(); ++i)
    {
        Outcome::Source source{downloader::WithoutCredentials(m_sources[i]), 0, left[i]};
        if (left[i].empty() && next < reports.size())
            source = reports[next++];
        result.sources.push_back(source);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (result.code != 0)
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

bool CDownloadJob::RunSource(const std::string& url, CInterruptWatcher& watcher, const CLastErrorChannel& errors)
{
    Outcome& result = m_outcome;
    result.message.clear();
    result.path.clear();
    result.size = -1;
    result.fetched = 0;
    CTaskOutcome outcome;
    auto task = std::make_unique<downloader::CDownloadTask>(common::ToWide(url), common::ToWide(m_directory),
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
        // Not the downloaded size now: a small file may be whole already.
        resumed = task->GetResumedSize();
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
    result.path = common::ToUtf8(task->GetOutputPath());
    result.size = task->GetFileSize();
    result.fetched = std::max<int64_t>(task->GetDownloadedSize() - resumed, 0);
    const bool resumable = task->IsResumable();
    for (const downloader::CDownloadTask::SourceReport& source : task->GetSources())
        result.sources.push_back({downloader::WithoutCredentials(common::ToUtf8(source.url)), source.bytes,
                                  common::ToUtf8(source.dropped)});
    // A Start that failed before its sources were probed: the URL alone.
    if (result.sources.empty())
        result.sources.push_back({downloader::WithoutCredentials(url), 0, {}});
    const std::shared_ptr<common::CResult> cause = outcome.Cause();
    // Ends the workers and writers before the result is looked at.
    task.reset();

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
    // The settings' digest came from the Metalink document, not the server.
    const std::string announced = "The server announced ";
    if (code == common::kDigestMismatch && !m_config->GetExpectedDigest().empty() &&
        result.message.compare(0, announced.size(), announced) == 0)
        result.message = "The Metalink document gives " + result.message.substr(announced.size());
    result.code = code;
    result.status = ExitStatusFor(code);
    // Given up after retries: the kind of failure is the attempts' own.
    if (code == common::kExcessiveRetries && cause)
        result.status = std::max(ExitStatusFor(cause->GetCode()), kExitFailed);
    return interrupted;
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
