#pragma once

#include "downloader/storage/partfiles/CMergeFileQueue.h"
#include "downloader/storage/partfiles/CMergeRequest.h"

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform
{
class CMappedView;
}

namespace downloader
{

// One merge thread: takes requests from the queue (small lane first) and
// concatenates the data of their part files into the output through mapped
// views of at most 1 MiB, never through a buffer.
//
// The thread starts in the constructor and runs until Stop, or until the
// queue is stopped. Shutdown order (CMergeFileManager): Stop every merger,
// StopAll on the queue (which wakes the idle ones), then destroy the mergers,
// which joins their threads. Destroying a merger whose queue was never
// stopped would wait for ever on an idle thread.
//
// m_lock guards m_current; m_stop is read by the copy before every chunk.
class CFileMerger : public Poco::Runnable
{
public:
    static constexpr int64_t kViewSize = 1048576;

    struct Options
    {
        // Attempts to open all part files before giving up with kReadFailed.
        int openAttempts = 6;
        // Pause between attempts, ms; cut short by Stop.
        long retryPauseMs = 1000;
        // Told after each failed attempt (1-based), on the merging thread.
        std::function<void(int attempt)> onOpenFailure;
    };

    CFileMerger(std::shared_ptr<CMergeFileQueue> queue, Options options);
    ~CFileMerger() override;
    CFileMerger(const CFileMerger&) = delete;
    CFileMerger& operator=(const CFileMerger&) = delete;

    void run() override;
    // Any thread: ends the loop after the current chunk and stops the current
    // request.
    virtual void Stop();
    // Any thread: stops the current request when it belongs to taskNumber.
    virtual bool Cancel(int64_t taskNumber);
    // Merges request's parts into its output. 0; kStopped when stopped or cancelled;
    // kPartFileMissing a part file missing or holding fewer bytes than its length;
    // kFileNotFound the parts are not the part count or do not tile the target;
    // kWriteFailed the output cannot be created, sized or mapped; kReadFailed a part file
    // stays locked (the writer's lock) or cannot be mapped. A part file longer
    // than its header says is cut to that length first. After any code but 0
    // the output file this merge created is deleted again.
    virtual int32_t Merge(const MergeRequestPtr& request);
    // Chooses the final path (a numbered name when keep existing is set, or a
    // file that is there cannot be deleted) and creates it empty under the
    // process-wide output-name lock. 0 or kWriteFailed.
    virtual int32_t PrepareOutput(const MergeRequestPtr& request);

private:
    struct Source;
    int32_t Copy(const MergeRequestPtr& request, const std::string& outputPath,
                 const std::vector<std::string>& partPaths);
    bool ShouldStop(const MergeRequestPtr& request) const;

    const Options m_options;
    std::shared_ptr<CMergeFileQueue> m_queue;
    std::atomic<bool> m_stop{false};
    Poco::Event m_stopEvent{false};
    mutable std::mutex m_lock;
    MergeRequestPtr m_current; // guarded by m_lock
    Poco::Thread m_thread;
};

// Creates (replacing) the file at path with size bytes reserved, so that a
// full disk shows here and not as a fault while writing through a view. Logs
// "FastCreateFile Create File return code: " on failure.
bool FastCreateFile(const std::wstring& path, int64_t size);

// Maps [offset, offset + length) of fd into view and returns the byte at
// offset, or null after logging "MapData Create File Mapping error return
// code: ". errorNumber receives the system's error number.
char* MapData(int fd, int64_t offset, int64_t length, platform::CMappedView& view, int& errorNumber);

} // namespace downloader
