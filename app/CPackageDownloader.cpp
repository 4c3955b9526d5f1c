#include "app/CPackageDownloader.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/config/CConfig.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/task/CDownloadTask.h"
#include "downloader/worker/WorkerState.h"
#include "platform/CProgramVersion.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace pelorin
{

namespace
{

downloader::ConfigPtr PackageConfig(const CInstallerSettings& settings)
{
    downloader::ConfigPtr config(new downloader::CConfig());
    config->SetNetworkTimeout(30000);
    config->SetBufferSize(8192);
    config->SetReservedValueA(30000);
    config->SetMaxRetries(5);
    config->SetRetryInterval(1000);
    config->SetPartCount(10);
    config->SetKeepExistingFile(0);
    config->SetStampUrl(true);
    config->SetTlsCaFile(settings.tlsCaFile);
    return config;
}

} // namespace

CPackageDownloader::CPackageDownloader(const std::wstring& destination, const CInstallerSettings& settings)
    : m_destination(destination), m_settings(settings)
{
}

CPackageDownloader::~CPackageDownloader()
{
    std::map<int64_t, TaskPtr> tasks;
    {
        std::lock_guard<std::recursive_mutex> guard(m_eventLock);
        m_closing = true;
        for (const auto& [number, task] : m_taskNumbers)
            if (std::find(m_activeTasks.begin(), m_activeTasks.end(), task) != m_activeTasks.end())
                tasks.emplace(number, task);
    }
    std::set<downloader::CDownloadTask*> completed;
    for (const auto& task : GetCompletedTasks())
        completed.insert(task.get());
    // Outside m_eventLock: Stop joins worker threads that may be waiting for it.
    for (const auto& [number, task] : tasks)
    {
        task->Stop();
        if (completed.count(task.get()) != 0)
            continue; // combined: its storage files are gone already
        const std::wstring output = task->GetOutputPath();
        if (output.empty())
            continue;
        const std::wstring storage = output + L".kxsegment_" + std::to_wstring(number);
        DeleteFileQuietly(storage);
        DeleteFileQuietly(storage + L"_header");
        DeleteFileQuietly(storage + L"_validators");
        DeleteFileQuietly(storage + L"_sources");
    }
}

std::wstring CPackageDownloader::StampVersion(const std::wstring& url, const std::string& version)
{
    if (url.empty())
        return url;
    return url + (url.find(L'?') == std::wstring::npos ? L"?" : L"&") + L"web_ver=" + common::ToWide(version);
}

bool CPackageDownloader::Start()
{
    const std::vector<std::wstring> urls{m_settings.packageUrl};
    m_state.Reset(static_cast<int32_t>(urls.size()));
    bool started = false;
    for (std::size_t i = 0; i < urls.size(); ++i)
    {
        const int64_t taskNumber = static_cast<int64_t>(i);
        const std::wstring url = StampVersion(urls[i], platform::CProgramVersion::Text());
        auto task = std::make_shared<downloader::CDownloadTask>(url, m_destination, taskNumber, false, 0);
        downloader::ConfigPtr config = PackageConfig(m_settings);
        std::vector<std::wstring> mirrors;
        for (const std::wstring& mirror : m_settings.packageMirrors)
            mirrors.push_back(StampVersion(mirror, platform::CProgramVersion::Text()));
        config->SetMirrorUrls(mirrors);
        task->SetConfig(config);
        task->listener = this;
        {
            // Listed before it starts: its events may come before Start returns.
            std::lock_guard<std::recursive_mutex> guard(m_eventLock);
            m_activeTasks.push_back(task);
            m_taskNumbers[taskNumber] = task;
            m_shownUrls[taskNumber] = downloader::WithoutCredentials(common::ToUtf8(url));
        }
        if (m_takeLastError)
            m_takeLastError(); // an older error is not this start's
        const int32_t code = task->Start();
        if (code >= 0)
        {
            started = true;
            continue;
        }
        const std::string cause = m_takeLastError ? m_takeLastError() : std::string();
        std::lock_guard<std::recursive_mutex> guard(m_eventLock);
        m_activeTasks.erase(std::find(m_activeTasks.begin(), m_activeTasks.end(), task));
        AddFailure(code, taskNumber, cause);
        m_endedTasks.insert(taskNumber);
        m_state.TaskDone();
    }
    std::lock_guard<std::recursive_mutex> guard(m_eventLock);
    if (!started || m_state.IsAllDone())
        NotifyIfAllDone();
    return started;
}

double CPackageDownloader::GetProgressPercent() const
{
    // m_activeTasks changes only on this (the owner's) thread.
    if (m_activeTasks.empty())
        return 0.0;
    double sum = 0.0;
    for (const auto& task : m_activeTasks)
    {
        const int64_t size = task->GetFileSize();
        if (size <= 0)
        {
            sum += 100.0;
            continue;
        }
        const double percent = static_cast<double>(task->GetDownloadedSize()) / static_cast<double>(size) * 100.0;
        sum += std::clamp(percent, 0.0, 100.0);
    }
    return sum / static_cast<double>(m_activeTasks.size());
}

std::vector<CPackageDownloader::TaskPtr> CPackageDownloader::GetCompletedTasks() const
{
    std::lock_guard<std::recursive_mutex> guard(m_completionLock);
    return m_completed;
}

void CPackageDownloader::OnTaskComplete(int64_t taskNumber)
{
    if (m_closing)
        return;
    std::lock_guard<std::recursive_mutex> eventGuard(m_eventLock);
    TaskPtr task = FindRunning(taskNumber);
    if (!task)
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(m_completionLock);
        m_completed.push_back(task);
    }
    EndTask(taskNumber);
}

void CPackageDownloader::OnTaskError(int64_t taskNumber, std::shared_ptr<common::CResult> result)
{
    // The task's failure for good (a failed combine among them); the overall
    // state 5 follows, but the failure must count even without it.
    if (m_closing)
        return;
    std::lock_guard<std::recursive_mutex> eventGuard(m_eventLock);
    EndFailedTask(taskNumber, result ? downloader::WithoutCredentials(common::ToUtf8(result->GetMessage())) : "");
}

void CPackageDownloader::OnTaskStateChange(int64_t taskNumber, int32_t state)
{
    if (m_closing || (state != downloader::Stopped && state != downloader::Failed))
        return;
    std::lock_guard<std::recursive_mutex> eventGuard(m_eventLock);
    EndFailedTask(taskNumber, state == downloader::Stopped ? "stopped" : "");
}

void CPackageDownloader::EndFailedTask(int64_t taskNumber, const std::string& cause)
{
    TaskPtr task = FindRunning(taskNumber);
    if (!task)
        return;
    // The name is the server's choice: a file of that name that the task did
    // not make (the program's own log, say) is not ours to delete.
    const std::wstring output = task->GetOutputPath();
    if (!output.empty() && task->IsCombined())
        DeleteFileQuietly(output);
    // Whatever ended it, an ended task counts as out of retries.
    AddFailure(common::kExcessiveRetries, taskNumber, cause);
    EndTask(taskNumber);
}

CPackageDownloader::TaskPtr CPackageDownloader::FindRunning(int64_t taskNumber) const
{
    if (m_closing || m_endedTasks.count(taskNumber) != 0)
        return nullptr;
    const auto found = m_taskNumbers.find(taskNumber);
    if (found == m_taskNumbers.end())
        return nullptr;
    const bool active = std::find(m_activeTasks.begin(), m_activeTasks.end(), found->second) != m_activeTasks.end();
    return active ? found->second : nullptr;
}

bool CPackageDownloader::EndTask(int64_t taskNumber)
{
    if (!m_endedTasks.insert(taskNumber).second)
        return false;
    m_state.TaskDone();
    NotifyIfAllDone();
    return true;
}

void CPackageDownloader::NotifyIfAllDone()
{
    if (m_notified || !m_state.IsAllDone())
        return;
    m_notified = true;
    if (m_listener)
        m_listener->OnPackageDownloaded(CopyFailures());
}

void CPackageDownloader::AddFailure(int32_t code, int64_t taskNumber, const std::string& cause)
{
    const auto task = m_taskNumbers.find(taskNumber);
    const auto url = m_shownUrls.find(taskNumber);
    std::lock_guard<std::recursive_mutex> guard(m_failureLock);
    m_failures.push_back(PackageFailure{code, task == m_taskNumbers.end() ? nullptr : task->second,
                                        url == m_shownUrls.end() ? std::string() : url->second, cause});
}

std::vector<PackageFailure> CPackageDownloader::CopyFailures() const
{
    std::lock_guard<std::recursive_mutex> guard(m_failureLock);
    return m_failures;
}

void CPackageDownloader::DeleteFileQuietly(const std::wstring& path)
{
    std::error_code error;
    // A file that is not there needs no deleting.
    if (!std::filesystem::remove(common::ToUtf8(path), error) && error && error != std::errc::no_such_file_or_directory)
        Poco::Logger::root().error("Fail to delete " + common::ToUtf8(path) + ": " + error.message());
}

} // namespace pelorin
