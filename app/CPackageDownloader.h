#pragma once

#include "app/CDownloadState.h"
#include "app/CInstallerSettings.h"
#include "app/IPackageDownloadListener.h"
#include "app/PackageFailure.h"
#include "downloader/task/IDownloadTaskListener.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace downloader
{
class CDownloadTask;
}

namespace pelorin
{

// Fetches the package URLs (one) into a folder, each as one download task
// stamped with the program's version, and tells its listener once every task
// has ended.
//
// Threads and locks. Start, GetProgressPercent, GetCompletedTasks and the
// destructor run on the owner's thread; the task events run on engine worker
// threads while the task holds its own lock. Lock order: task lock, then
// m_eventLock, then m_completionLock or m_failureLock. The destructor sets
// m_closing under m_eventLock but stops the tasks outside it: stopping joins
// worker threads that may be waiting for m_eventLock.
class CPackageDownloader : public downloader::IDownloadTaskListener
{
public:
    using TaskPtr = std::shared_ptr<downloader::CDownloadTask>;

    // destination ends with "/".
    CPackageDownloader(const std::wstring& destination, const CInstallerSettings& settings);
    ~CPackageDownloader() override;
    CPackageDownloader(const CPackageDownloader&) = delete;
    CPackageDownloader& operator=(const CPackageDownloader&) = delete;

    // Before Start; not owned.
    void SetListener(IPackageDownloadListener* listener) { m_listener = listener; }
    // Before Start: returns, and forgets, the last error logged on the
    // calling thread (CThreadErrorChannel::TakeLastError), the cause of a
    // task that fails to start. Without one such failures carry no cause.
    void SetStartErrorSource(std::function<std::string()> takeLastError) { m_takeLastError = std::move(takeLastError); }
    // Starts every download; true when at least one started. When none
    // started, the listener has been told before this returns.
    bool Start();
    // Mean over the started tasks of each one's percentage (0 to 100); a task
    // whose size is not known yet counts 100. 0 when none started.
    double GetProgressPercent() const;
    // The tasks whose download and combine succeeded.
    std::vector<TaskPtr> GetCompletedTasks() const;

    // IDownloadTaskListener: engine worker threads, under the task's lock.
    void OnTaskComplete(int64_t taskNumber) override;
    void OnTaskError(int64_t taskNumber, std::shared_ptr<common::CResult> result) override;
    void OnTaskStateChange(int64_t taskNumber, int32_t state) override;
    void OnPartComplete(int64_t, int32_t) override {}
    void OnPartError(int64_t, int32_t, std::shared_ptr<common::CResult>) override {}
    void OnPartStateChange(int64_t, int32_t, int32_t) override {}

    // "?" or "&", then "web_ver=" and version; an empty url stays empty.
    static std::wstring StampVersion(const std::wstring& url, const std::string& version);

private:
    // Under m_eventLock: the active task of that number unless it has ended;
    // null once closing.
    TaskPtr FindRunning(int64_t taskNumber) const;
    // Under m_eventLock: counts the task as done once (false when it already
    // was) and, when all are done, tells the listener.
    bool EndTask(int64_t taskNumber);
    // Under m_eventLock: a running task that ended stopped or failed.
    void EndFailedTask(int64_t taskNumber, const std::string& cause);
    void NotifyIfAllDone();
    // Under m_eventLock.
    void AddFailure(int32_t code, int64_t taskNumber, const std::string& cause);
    std::vector<PackageFailure> CopyFailures() const;
    static void DeleteFileQuietly(const std::wstring& path);

    const std::wstring m_destination;
    const CInstallerSettings m_settings;
    IPackageDownloadListener* m_listener = nullptr;
    std::function<std::string()> m_takeLastError;

    mutable std::recursive_mutex m_completionLock;
    mutable std::recursive_mutex m_failureLock;
    mutable std::recursive_mutex m_eventLock;
    std::atomic<bool> m_closing{false}; // written under m_eventLock

    CDownloadState m_state;
    std::vector<TaskPtr> m_activeTasks;  // guarded by m_eventLock (read without it on the owner's thread)
    std::map<int64_t, TaskPtr> m_taskNumbers; // guarded by m_eventLock; every task created
    std::map<int64_t, std::string> m_shownUrls; // guarded by m_eventLock; without credentials
    std::set<int64_t> m_endedTasks;      // guarded by m_eventLock
    bool m_notified = false;             // guarded by m_eventLock
    std::vector<PackageFailure> m_failures; // guarded by m_failureLock
    std::vector<TaskPtr> m_completed;       // guarded by m_completionLock
};

} // namespace pelorin
