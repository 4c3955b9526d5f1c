#pragma once

#include "common/CResult.h"
#include "downloader/worker/CInfo.h"
#include "downloader/worker/CProgress.h"
#include "downloader/worker/CState.h"
#include "downloader/worker/WorkerState.h"
#include "downloader/worker/CSpeedControlImpl.h"

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace downloader
{

class CFileWriter;

// One download worker: a thread that takes commands from its queue, fetches
// one segment with retries and reports through its progress object's
// listener. Protocol-independent; the transfer and the protocol steps are
// the subclasses'.
//
// Threads: the task's thread calls Start, DownloadPart, Stop, Restart, Abort
// and destroys the worker; the worker's own thread runs run() and everything
// it calls (Download and the *Impl steps); the speed controller calls the
// ISpeedControl side. Commands cross threads only through the state object.
//
// Shutdown (every protocol worker's destructor calls Shutdown first): flag,
// post Quit, interrupt the connection so that a blocked read returns, join.
// The worker is never destroyed while its thread runs.
class CDownloader : public Poco::Runnable, public CSpeedControlImpl
{
public:
    // A server's refusal of one more connection (HTTP 403, 429, 503, FTP
    // 421): a worker refused on every attempt parks (Forbidden) instead of
    // failing, to take over a connection that frees up.
    static bool IsRefusal(int32_t code);
    // Nice levels a worker thread runs below normal. The writer must win the
    // processor from the workers whose blocks it writes, and an ordinary
    // process cannot raise its writer: ten workers at its own priority leave
    // it a tenth, and the backlog grows until they are made to wait.
    static constexpr int kWorkerNiceSteps = 10;

    CDownloader();
    CDownloader(const CDownloader&) = delete;
    CDownloader& operator=(const CDownloader&) = delete;
    ~CDownloader() override;

    // The thread body; catches everything.
    void run() override;
    // Keeps the writer, starts the thread and returns once it waits for its
    // first command. Call once.
    virtual void Start(std::shared_ptr<CFileWriter> writer);
    // Queues a download of the description's segment (copied). State
    // Connecting at once, without an event: a worker whose thread has not
    // taken the command yet must not read as Stopped. Ignored once the thread
    // has ended.
    virtual void DownloadPart(const CInfo& description);
    // Ends a transfer or a retry pause (state Stopped, kStopped); a blocked read
    // returns at once. Ignored while the worker waits for commands.
    virtual void Stop();
    // Runs the attempt loop again with the current description (after
    // Forbidden).
    virtual void Restart();
    // Moves a Forbidden worker to Failed; ignored in any other state.
    virtual void Abort();
    // Called from this worker's complete event: fetch the description's
    // segment next instead of ending the thread.
    virtual void Continue(const CInfo& description);

    // The attempt loop; worker thread only.
    virtual common::CResult Download();
    // Called once before every attempt's LoginImpl; worker thread only.
    virtual void BeginAttempt() {}
    // Transfer of the segment; worker thread only.
    virtual common::CResult DownloadImpl() = 0;
    // Protocol set-up of one attempt; negative codes are retried.
    virtual common::CResult LoginImpl() = 0;
    // Protocol hook after a transfer that did not fail; result discarded.
    virtual common::CResult FinishImpl() = 0;
    // Checks made before every attempt: kInvalidDescription for a description without URL,
    // file path or a valid start offset.
    virtual common::CResult Validate();
    // url (UTF-8) with "dl_start_time" (UTC, %Y%m%d_%H%M%S) and "thread_id"
    // (segment index + 1, "_", segment count) appended. Empty stays empty.
    virtual std::string StampUrl(const std::string& url);

    bool IsDownloading() const override { return GetStateCode() == Downloading; }

    // The worker state code (WorkerState); any thread.
    int32_t GetStateCode() const { return m_state->GetState(); }
    std::shared_ptr<CState> GetState() const { return m_state; }
    // The progress of the last DownloadPart; empty before. Any thread.
    std::shared_ptr<CProgress> GetProgress() const;
    // KB/s of the last one-second sample, inflated by 10 %; 0 between transfers.
    double GetMeasuredSpeed() const { return m_measuredSpeed.load(std::memory_order_relaxed); }
    // Code of the last transfer (kHttpOk and kHttpPartialContent are not stored); any thread.
    int32_t GetLastResultCode() const { return m_lastResultCode.load(std::memory_order_relaxed); }
    // Whether a transfer was ever begun; never cleared.
    bool IsTransferStarted() const { return m_transferStarted.load(std::memory_order_relaxed); }
    int32_t GetRetryCount() const { return m_retryCount.load(std::memory_order_relaxed); }

protected:
    // Stores state and fires the state-change event. Worker thread.
    void SetState(int32_t state);
    // Stores state without an event.
    void StoreState(int32_t state) { m_state->SetState(state); }
    // The retry pause (the configured interval, or longer while a server's
    // Retry-After lasts): true to make another attempt; false when a command
    // ended it, result then holds the command's outcome. Worker thread.
    bool RetryPeep(common::CResult& result);
    // No attempt begins before pause (capped at kMaxRetryAfter) has passed,
    // also after a restart. Worker thread.
    void DelayNextAttempt(std::chrono::milliseconds pause);
    // Reports a failure: the progress's result takes the items, then the
    // error event with code. A worker that fails for good reports before it
    // enters Failed, so that a listener that ends on the state has the reason.
    void ReportError(const common::CResult& result, int32_t code);
    // Records a failure of the running download once, saying where it
    // happened: result gets code and text followed by the segment and the
    // byte range the attempt fetches ("Connection broken (segment 2 of 4,
    // bytes 1000-1999)"); the log gets one error line with the same, then
    // detail (for the log only, e.g. what the network library said) and the
    // URL without credentials. Worker thread.
    void RecordFailure(common::CResult& result, int32_t code, const std::string& text,
                       const std::string& detail = {}) const;
    // The first byte of the remote file the running attempt fetches: the
    // segment's first, unless a protocol worker resumes further on. Worker
    // thread.
    virtual int64_t AttemptOffset() const;
    // Whether the caller may act as the worker's thread: it is that thread,
    // or the thread is not running. For debug-build assertions.
    bool IsWorkerThread() const;
    // The progress the running Download reports through. Worker thread.
    const std::shared_ptr<CProgress>& ActiveProgress() const
    {
        assert(IsWorkerThread());
        return m_active;
    }
    // The description of the running Download. Worker thread.
    const CInfo& ActiveInfo() const
    {
        assert(IsWorkerThread());
        return m_active->GetInfo();
    }
    // Set by Stop and Shutdown, cleared when an idle worker takes a Stop.
    // Protocol workers test it when they open a connection.
    bool IsStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
    // Makes a blocked read or connection of the worker's thread return now.
    // Any thread; must not wait for the worker's thread.
    virtual void InterruptConnection() {}
    // Ends and joins the thread (see the class comment). Idempotent; the task's thread.
    void Shutdown();

    std::shared_ptr<CFileWriter> m_fileWriter; // set by Start before the thread runs; then worker thread
    std::atomic<double> m_measuredSpeed{0};

private:
    // What follows an attempt.
    enum class AttemptEnd
    {
        Finished, // completed, stopped or told to quit
        Retry,
        Failed,
    };
    // Sorts an attempt by its code: transferred when the login succeeded and
    // the code is the transfer's.
    static AttemptEnd SortAttempt(int32_t code, bool transferred);
    common::CResult RunAttempts();
    // The transfer after a successful login; code: 0 when the worker
    // completed, else the transfer's code.
    common::CResult Transfer(int32_t& code);
    // Waits up to milliseconds for a command; as RetryPeep.
    bool Pause(int64_t milliseconds, common::CResult& result);
    // Milliseconds until the next attempt may begin; 0 when it may now.
    int64_t DelayLeft() const;
    // Retries are exhausted: Forbidden when the server refused at least once,
    // else Failed. last: the last attempt's failure, named in the message.
    common::CResult GiveUp(int32_t refusals, const common::CResult& last);
    // Where the running attempt is: "segment 2 of 4, bytes 1000-1999"
    // (remote bytes, the last one unknown for an open-ended segment); empty
    // without a segment.
    std::string AttemptSite() const;
    // RecordFailure's message as it is, without the site.
    void RecordFailureMessage(common::CResult& result, int32_t code, const std::string& message,
                              const std::string& detail) const;

    std::shared_ptr<CState> m_state;
    mutable std::mutex m_progressLock;
    std::shared_ptr<CProgress> m_progress; // guarded by m_progressLock
    std::shared_ptr<CProgress> m_active;   // worker thread only
    std::atomic<int32_t> m_retryCount{0};
    std::atomic<int32_t> m_lastResultCode{0};
    std::atomic<bool> m_transferStarted{false};
    std::atomic<bool> m_stopRequested{false};
    bool m_threadStarted = false; // task's thread only
    // The last Download ended refused and parked; worker thread only. The
    // state code cannot tell: a Restart may already have moved it on.
    bool m_parked = false;
    // The last Download's complete event gave more work (Continue).
    std::atomic<bool> m_continue{false};
    // No attempt before this; worker thread only.
    std::chrono::steady_clock::time_point m_notBefore{};
    Poco::Thread m_thread;
};

} // namespace downloader
