#include "cli/CInterruptWatcher.h"

#include "downloader/task/CDownloadTask.h"
#include "platform/CWakeEvent.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>

namespace cli
{

namespace
{

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");
std::atomic<int> g_signals{0};
// Never destroyed: a handler may run at any moment.
std::atomic<platform::CWakeEvent*> g_signalWake{nullptr};

// Async-signal-safe only: counts, wakes the watcher (an eventfd write), and on
// the second signal ends the process at once.
extern "C" void OnInterrupt(int signal)
{
    const int savedErrno = errno;
    if (g_signals.fetch_add(1) > 0)
        ::_exit(128 + signal);
    if (platform::CWakeEvent* wake = g_signalWake.load())
        wake->Set();
    errno = savedErrno;
}

} // namespace

CInterruptWatcher::CInterruptWatcher()
{
    if (g_signalWake.load() == nullptr)
        g_signalWake.store(new platform::CWakeEvent);
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    m_thread = std::thread([this] { Run(); });
}

CInterruptWatcher::~CInterruptWatcher()
{
    Finish();
}

bool CInterruptWatcher::Interrupted()
{
    return g_signals.load() > 0;
}

bool CInterruptWatcher::StartBegins(downloader::CDownloadTask& task)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (Interrupted())
        return false;
    m_starting.insert(&task);
    return true;
}

void CInterruptWatcher::StartEnded(downloader::CDownloadTask& task)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_starting.erase(&task);
    }
    m_changed.notify_all();
}

void CInterruptWatcher::Finish()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_finished = true;
    }
    m_changed.notify_all();
    g_signalWake.load()->Set();
    if (m_thread.joinable())
        m_thread.join();
}

void CInterruptWatcher::Run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_finished && !Interrupted())
    {
        lock.unlock();
        g_signalWake.load()->Wait(100, -1);
        lock.lock();
    }
    // A Stop that lands before Start has begun in earnest would be lost:
    // repeat it until every running Start has returned. Under m_lock, so
    // that StartEnded (and with it the task's end) waits for a Stop.
    while (!m_finished)
    {
        for (downloader::CDownloadTask* task : m_starting)
            task->Stop();
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

} // namespace cli
