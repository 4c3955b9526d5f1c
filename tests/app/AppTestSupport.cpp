#include "tests/app/AppTestSupport.h"

#include "common/TextConversion.h"
#include "downloader/task/CDownloadTask.h"
#include "downloader/task/IDownloadTaskListener.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <condition_variable>
#include <thread>

namespace apptest
{

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string PackageScript(const std::filesystem::path& argumentsFile, const std::string& extra)
{
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argumentsFile.string() + "'\n" + extra + "\nexit 0\n";
}

std::string Sha256(const std::string& data)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

namespace
{

class TaskWaiter : public downloader::IDownloadTaskListener
{
public:
    void OnTaskComplete(int64_t) override { End(true); }
    void OnTaskError(int64_t, std::shared_ptr<common::CResult>) override { End(false); }
    void OnTaskStateChange(int64_t, int32_t state) override
    {
        if (state == 0 || state == 5)
            End(false);
    }
    void OnPartComplete(int64_t, int32_t) override {}
    void OnPartError(int64_t, int32_t, std::shared_ptr<common::CResult>) override {}
    void OnPartStateChange(int64_t, int32_t, int32_t) override {}

    bool Wait()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_ended; });
        return m_ended && m_completed;
    }

private:
    void End(bool completed)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_ended)
            return;
        m_ended = true;
        m_completed = completed;
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ended = false;     // guarded by m_lock
    bool m_completed = false; // guarded by m_lock
};

} // namespace

std::shared_ptr<downloader::CDownloadTask> Download(const testsupport::ScriptedHttpServer& server,
                                                    const std::string& path, const std::filesystem::path& folder)
{
    // The waiter outlives the task: late events of its workers still reach it.
    auto waiter = std::make_shared<TaskWaiter>();
    std::shared_ptr<downloader::CDownloadTask> task(
        new downloader::CDownloadTask(common::ToWide(server.Url(path)), common::ToWide(folder.string() + "/"), 0,
                                      false, 0),
        [waiter](downloader::CDownloadTask* doomed) { delete doomed; });
    downloader::ConfigPtr config(new downloader::CConfig());
    config->SetKeepExistingFile(0);
    task->SetConfig(config);
    task->listener = waiter.get();
    const bool completed = task->Start() == 0 && waiter->Wait();
    return completed ? task : nullptr;
}

} // namespace apptest
