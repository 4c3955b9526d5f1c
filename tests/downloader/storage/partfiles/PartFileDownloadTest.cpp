#include "tests/downloader/storage/PartFileFixtures.h"

#include "common/TextConversion.h"
#include "downloader/config/CConfig.h"
#include "downloader/task/CDownloadTask.h"
#include "downloader/task/IDownloadTaskListener.h"
#include "downloader/worker/WorkerState.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace
{

using testsupport::ReadFile;
using testsupport::WriteFile;
using namespace std::chrono_literals;
using namespace partfixtures;

// Waits for the task's end: completion or the failed state.
class EndListener : public downloader::IDownloadTaskListener
{
public:
    void OnTaskComplete(int64_t) override { Set(m_completed); }
    void OnTaskError(int64_t, std::shared_ptr<common::CResult> result) override
    {
        std::lock_guard lock(m_lock);
        m_errors.push_back(result->GetCode());
    }
    void OnTaskStateChange(int64_t, int32_t state) override
    {
        if (state == downloader::Failed)
            Set(m_failed);
    }
    void OnPartComplete(int64_t, int32_t) override {}
    void OnPartError(int64_t, int32_t, std::shared_ptr<common::CResult>) override {}
    void OnPartStateChange(int64_t, int32_t, int32_t) override {}

    // true when completed; false when failed or the time-out passed.
    bool WaitForCompletion(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, timeout, [this] { return m_completed || m_failed; });
        return m_completed;
    }
    std::vector<int32_t> Errors()
    {
        std::lock_guard lock(m_lock);
        return m_errors;
    }

private:
    void Set(bool& flag)
    {
        {
            std::lock_guard lock(m_lock);
            flag = true;
        }
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_completed = false;   // guarded by m_lock
    bool m_failed = false;      // guarded by m_lock
    std::vector<int32_t> m_errors; // guarded by m_lock
};

TEST(PartFileDownloadTest, AnInterruptedPartFileDownloadIsResumedAndMerged)
{
    constexpr int64_t kSize = 300000;
    const std::string content = testsupport::RandomBytes(kSize, 11);
    testsupport::TempDir www;
    testsupport::TempDir out;
    // The served copy differs from the target in one byte of the complete
    // part 0: the output shows that part 0 was taken from disk, not fetched.
    std::string served = content;
    served[10] = static_cast<char>(served[10] ^ 1);
    WriteFile(www / "setup.exe", served);

    // As an earlier version left it: part 0 complete and then written past its
    // end, part 1 interrupted after 20000 bytes, part 2 not begun.
    const int64_t third = kSize / 3;
    const auto part = [&](int index, int64_t offset, int64_t length, int64_t written, const std::string& extra) {
        WriteFile(out / ("setup.exe.kxpart" + std::to_string(index) + "_0"),
                 Header(kSize, offset, length, 0) + content.substr(offset, written) + extra);
    };
    part(0, 0, third, third, "junk after the end");
    part(1, third, third, 20000, "");
    part(2, 2 * third, kSize - 2 * third, 0, "");

    testsupport::NginxServer nginx({www.Path(), {}, {}});
    downloader::ConfigPtr config(new downloader::CConfig);
    config->SetPartCount(3);
    config->SetMaxRetries(3);
    config->SetRetryInterval(20);
    config->SetNetworkTimeout(5000);
    EndListener events;
    downloader::CDownloadTask task(common::ToWide(nginx.HttpUrl("/setup.exe")), out.Path().wstring() + L"/", 0,
                                   false);
    task.SetConfig(config);
    task.listener = &events;
    ASSERT_EQ(task.Start(), 0);
    ASSERT_TRUE(events.WaitForCompletion(30s)) << "errors: " << events.Errors().size();

    EXPECT_EQ(task.GetOutputPath(), out.Path().wstring() + L"/setup.exe");
    EXPECT_TRUE(ReadFile(out / "setup.exe") == content) << "content differs";
    EXPECT_EQ(testsupport::FileNames(out.Path()), std::vector<std::string>{"setup.exe"});
}

} // namespace
