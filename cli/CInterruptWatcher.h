#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace downloader
{
class CDownloadTask;
}

namespace cli
{

// Turns the first SIGINT or SIGTERM into Stop() of every task whose Start is
// running, on a thread of its own: Start holds the task until its probe ends,
// and only Stop from another thread cuts it short. A second signal ends the
// process at once (exit status 128 + signal). After Start a download's thread
// looks at Interrupted() and stops its task itself.
//
// One watcher per process. Shutdown: Finish (flag, wake, join) before the
// tasks go; the destructor calls it.
class CInterruptWatcher
{
public:
    // Installs the signal handlers (and ignores SIGPIPE and SIGXFSZ, so that
    // a write past a file-size limit fails instead of killing the process).
    CInterruptWatcher();
    ~CInterruptWatcher();
    CInterruptWatcher(const CInterruptWatcher&) = delete;
    CInterruptWatcher& operator=(const CInterruptWatcher&) = delete;

    // Any thread; async-signal-safe.
    static bool Interrupted();

    // Bracket a Start of task, on the thread that calls Start. StartBegins is
    // false (do not start) when a signal came first. task stays alive until
    // StartEnded has returned.
    bool StartBegins(downloader::CDownloadTask& task);
    void StartEnded(downloader::CDownloadTask& task);
    // The watcher no longer touches any task afterwards.
    void Finish();

private:
    void Run();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<downloader::CDownloadTask*> m_starting; // guarded by m_lock
    bool m_finished = false;                          // guarded by m_lock
    std::thread m_thread;
};

} // namespace cli
