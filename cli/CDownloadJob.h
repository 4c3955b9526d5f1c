#pragma once

#include "cli/ExitStatus.h"
#include "downloader/config/CConfig.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace downloader
{
class CDownloadTask;
class CSpeedBudget;
}

namespace cli
{

class CInterruptWatcher;
class CLastErrorChannel;

// One download of a pelorin-get run: its own task (task number and so
// storage files of its own) from the probe to the checked file. Its sources
// go to the task together (the first is the task's URL, the others its
// mirrors): the engine fetches from all of them at once and leaves one that
// fails, with a warning line. A size known ahead (Metalink) is checked first
// with the small probe of each source; one of another size is left before
// the task starts.
//
// Threads: Run on one thread; Sample and Url from any other; Result after Run
// has returned. m_lock guards m_task and is taken before the task's own lock.
class CDownloadJob
{
public:
    // How the download ended.
    struct Outcome
    {
        int32_t code = 0;         // the engine's result code; kStopped when interrupted
        ExitStatus status = kExitSuccess;
        std::string message;      // why it failed; empty on success
        std::string path;         // the file written; empty on failure
        int64_t size = 0;         // bytes; -1 unknown
        double seconds = 0;
        int64_t fetched = 0;      // bytes this run fetched (resumed ones not counted)
        std::string sha256;       // computed when --sha256 was given
        // Each source, in list order.
        struct Source
        {
            std::string url;     // without credentials
            int64_t bytes = 0;   // what its task fetched; 0 unknown or none
            std::string dropped; // why it was left; empty for one that stayed to the end
        };
        std::vector<Source> sources;
    };
    // What the task reports while its workers run.
    struct Progress
    {
        int64_t downloaded = 0;
        int64_t size = -1; // -1 unknown
        int32_t connections = 0;
        std::string name; // the output's file name; empty until known
    };

    // sources: the primary first, at least one. directory ends with "/".
    // config: the job's own, final; a file name set in it is the output's.
    // sha256: lower-case hex to check, or empty. totalBudget: a speed budget
    // shared with the run's other jobs, or null. expectedSize: the size a
    // source must have, or -1.
    CDownloadJob(std::vector<std::string> sources, std::string directory, int64_t taskNumber,
                 downloader::ConfigPtr config, std::string sha256,
                 std::shared_ptr<downloader::CSpeedBudget> totalBudget = nullptr, int64_t expectedSize = -1);
    CDownloadJob(const CDownloadJob&) = delete;
    CDownloadJob& operator=(const CDownloadJob&) = delete;

    // Before Run: the job fails without starting, with this outcome.
    void Refuse(int32_t code, ExitStatus status, std::string message);
    // Downloads to the end, a failure or an interruption (watcher).
    void Run(CInterruptWatcher& watcher, const CLastErrorChannel& errors);
    // false while the task probes or prepares, and once it has ended.
    bool Sample(Progress& progress) const;
    // After a successful Run: the task's last report, every byte done.
    const Progress& Final() const { return m_final; }
    const Outcome& Result() const { return m_outcome; }
    // The primary source without credentials, for output.
    const std::string& Url() const { return m_shownUrl; }

private:
    // The task of url (and the settings' mirrors) to its end; fills
    // m_outcome but its checks and seconds. Returns whether it was
    // interrupted.
    bool RunSource(const std::string& url, CInterruptWatcher& watcher, const CLastErrorChannel& errors);

    const std::vector<std::string> m_sources;
    const std::string m_shownUrl;
    const std::string m_directory;
    const int64_t m_taskNumber;
    downloader::ConfigPtr m_config; // Run sets its mirrors
    const std::string m_sha256;
    const std::shared_ptr<downloader::CSpeedBudget> m_totalBudget;
    const int64_t m_expectedSize;

    mutable std::mutex m_lock;
    downloader::CDownloadTask* m_task = nullptr; // guarded by m_lock; set while the workers run
    Progress m_final;
    Outcome m_outcome;
    bool m_refused = false;
};

} // namespace cli
