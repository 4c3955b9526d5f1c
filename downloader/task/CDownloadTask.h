#pragma once

#include "common/CResult.h"
#include "downloader/config/CConfig.h"
#include "downloader/worker/CInfo.h"
#include "downloader/config/CRemoteValidators.h"
#include "downloader/config/HeaderMap.h"
#include "downloader/serverfile/CAnnouncedDigest.h"
#include "downloader/serverfile/CConnectionInterrupt.h"
#include "downloader/storage/IFileWriterListener.h"
#include "downloader/task/CSegmentScheduler.h"
#include "downloader/task/CSourceSet.h"
#include "downloader/task/CTaskCompletion.h"
#include "downloader/task/IDownloadTaskListener.h"
#include "downloader/worker/IDownloadListener.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace downloader
{

class CDownloader;
class CFileManager;
class CFileSegmentHeader;
class CFileSegmentInfo;
class CFileWriter;
class CProgress;
class CSpeedBudget;
class CSpeedController;
class CStorageLock;

// One download from a URL into a destination folder: prepares the storage,
// runs one worker per segment through one file writer, restarts workers the
// server refused when a connection frees up, and when every worker has
// completed finishes the writer, checks that every byte is on disk and gives
// the data file its output name. An interrupted download keeps its storage;
// the next Start of the same task number resumes it. From storage preparation
// until combining is done, or the task fails, stops or goes, the task holds
// the storage lock of its output (CStorageLock), so that no other run reads,
// replaces or renames its files meanwhile.
//
// Threads and locks: m_lock (recursive) serialises Start, Stop, the queries
// and every event; it is held while the listener is called and while the
// writers acknowledge Finish or Abort (the writer thread never takes it), for
// at most writerAckTimeoutMs each: a writer that misses it fails the task
// (kWriterNotStopped) rather than leave a Stop waiting for m_lock for ever.
// Worker events arrive on the workers' threads. Stop and the destructor call
// the workers outside m_lock and destroy them, which joins their threads, so
// a worker delivering an event meanwhile waits for m_lock and then finds
// itself unregistered. Stop and the destructor must not be called from a
// listener call (it runs on a worker's thread).
//
// A changed remote file: every worker asks for the version the storage holds
// (its validators). When one reports kRemoteFileChanged the task starts over
// from scratch once per Start: the event handler (under m_lock, on a worker's
// thread) only marks the restart and hands it to the restart thread, which
// stops the workers outside m_lock as Stop does, then under m_lock aborts the
// writers, deletes the storage files and runs the start steps again (a new
// probe included). Meanwhile the workers' events change nothing. A second
// change fails the task with kRemoteFileChanged. Stop, Start and the
// destructor cancel and join the restart thread before anything else.
//
// A digest the probe's answer announced (or the settings' expected one) is
// checked on the finished data file before it gets its output name; a
// mismatch fails the task with kDigestMismatch and leaves the data file under
// its storage name.
//
// Several sources (the URL and the settings' mirrors): every source is probed
// at the start in parallel, the mirrors with the small probe and for at most
// the network time-out. The URL is the reference, or when its probe fails the
// first mirror in list order that answered; a source of another size, or
// without byte ranges, is left with a warning. Workers go to the live source
// with the fewest of them, each with that source's URL, headers and
// validators, and with one retry while another source is live. A worker that
// fails for good (or whose source's file changed, other than the
// reference's) drops its source, and a new worker fetches its segment from
// another; the task fails only when no source is left. The failed worker is
// kept (m_retired) until the workers are stopped, as it cannot be destroyed on
// its own thread.
//
// Outcome for the listener: OnTaskComplete after the output file exists; or
// OnTaskError and then OnTaskStateChange with 5 (Failed) when a part failed
// for good, the writer failed, the download is not complete or combining
// failed; or OnTaskStateChange with 0 after Stop. Nothing further about the
// overall state is reported once the task has completed or failed.
class CDownloadTask : public IDownloadListener, public IFileWriterListener
{
public:
    // Milliseconds a file writer has to acknowledge Finish or Abort; one that
    // misses them fails the task with kWriterNotStopped.
    static constexpr int kWriterAckTimeoutMs = 60000;

    // destination: the output's folder; the output path starts with its
    // absolute, normalised form (symbolic links resolved). flag goes into every worker description; reserved
    // is unused.
    CDownloadTask(const std::wstring& url, const std::wstring& destination, int64_t taskNumber, bool flag,
                  int32_t reserved = 0);
    CDownloadTask(const CDownloadTask&) = delete;
    CDownloadTask& operator=(const CDownloadTask&) = delete;
    ~CDownloadTask() override;

    // Before Start; the settings' request headers go with every request.
    void SetConfig(const ConfigPtr& config);
    // A speed budget the task's workers draw from together with other tasks'
    // (null for none), whatever the task's own limit. Before Start.
    void SetSharedSpeedBudget(std::shared_ptr<CSpeedBudget> budget);
    // 0 when the workers run; else a negative code, logged (never throws):
    // a code of storage preparation (kFileLocked: another run holds the
    // storage), kPartFileMissing (no segment), kUnsupportedProtocol (no worker
    // for the scheme), the writer's code (kFileLocked), kInterrupted,
    // kInternalError for anything else. A second Start
    // discards the workers of the first.
    int32_t Start();
    // Ends every worker (Stopped); the storage stays for a later Start.
    // Returns after the workers' threads have ended. May be called while
    // Start runs on another thread: the probe's connection is shut down,
    // Start returns kInterrupted (or 0 if it was past the probe) and Stop
    // then ends what it started. A Stop that returned before Start began
    // does not affect it.
    void Stop();

    // Bytes downloaded so far (resumed bytes included); the file size once
    // every worker has completed.
    int64_t GetDownloadedSize() const;
    // Bytes the storage held from earlier runs when this one began; 0 before
    // Start has prepared the storage.
    int64_t GetResumedSize() const { return m_resumedSize.load(); }
    // Workers transferring data now (state Downloading): the connections in use.
    int32_t GetConnectionCount() const;
    std::wstring GetOutputPath() const;
    // The URL the workers fetch from: the constructor's URL after the probe's
    // redirects; empty before a successful Start. Tells the caller which
    // scheme (and so which transport security) the data came over.
    std::wstring GetSourceUrl() const;
    // -1 while the size is unknown, 0 before Start.
    virtual int64_t GetFileSize() const;
    bool IsCombined() const;
    // Whether the storage resumes where it stopped on the next Start: the
    // server takes byte ranges. false before the storage is prepared.
    bool IsResumable() const;

    // One source of the download and what it gave.
    struct SourceReport
    {
        std::wstring url;     // as asked (after the probe's redirects), credentials included
        int64_t bytes = 0;    // what its workers fetched in this run
        std::wstring dropped; // why it was left; empty for a source that was never left
    };
    // The sources in list order (the URL first); empty before Start has
    // probed them.
    std::vector<SourceReport> GetSources() const;

    // IDownloadListener: workers' threads.
    void OnComplete(CDownloader* worker) override;
    void OnError(CDownloader* worker, std::shared_ptr<common::CResult> result) override;
    void OnStateChange(CDownloader* worker, int32_t state) override;
    void OnForbidden(CDownloader* worker, std::shared_ptr<common::CResult> result) override;
    // Below PartCount workers, a split of the slowest work worth a new
    // request (CSegmentScheduler::Next) goes to a new worker.
    void OnSpeedMeasured(CDownloader* worker) override;

    // IFileWriterListener.
    void ReleaseObject(IReleasable* object) override;
    void OnWriterStopped() override {}

    // Receives the task's events; not owned, set before Start.
    IDownloadTaskListener* listener = nullptr;

protected:
    // The writer of one file; a seam for tests that need a failing disk. A
    // subclass's destructor must call Stop first, so that no worker calls
    // into a half-destroyed object.
    virtual std::shared_ptr<CFileWriter> CreateWriter(const std::wstring& path, int64_t size);
    // Aborts and joins every writer. A writer that missed its bound calls its
    // listener, this task, whenever it ends: a subclass whose writers may do
    // so calls this after Stop in its destructor.
    void JoinWriters();

    // How long the task waits for each writer to acknowledge Finish or Abort;
    // guarded by m_lock.
    long writerAckTimeoutMs = kWriterAckTimeoutMs;

private:
    using WorkerPtr = std::shared_ptr<CDownloader>;

    using Segments = std::vector<std::shared_ptr<CFileSegmentInfo>>;

    // Start's work under m_lock, also the restart's: the steps below in order.
    int32_t StartLocked();
    // Probes the server and prepares the storage: takes the storage lock, the
    // layout and its segments, the validators, the announced digest, the
    // output path and the URL the workers ask (the probe's final one). 0, or
    // kInterrupted, storage preparation's code, kNoSegments.
    int32_t PrepareRunStorage(Segments& segments);
    // New storage: a whole (small) file that the probe's answer brought
    // goes into the data file, and every segment counts as written, so that
    // it needs no request more. Returns the bytes stored; 0 when they cannot
    // be written: the workers fetch them.
    int64_t StoreWholeFile(const std::string& bytes, const Segments& segments);
    // The digest the finished file must have: the settings', else the one
    // the probe's answer announced; empty when none.
    CAnnouncedDigest ExpectedDigest() const;
    // No storage: the file the probe's answer brought whole is written
    // without a name and linked into place, and the task ends complete. 0, or
    // kWriteFailed / the placing's code (nothing left behind).
    int32_t PlaceWholeFile(const std::wstring& dataPath, const std::string& bytes);
    // PlaceWholeFile where a file cannot be made without a name: written at
    // dataPath under the storage lock, then renamed into place.
    int32_t PlaceNamedWholeFile(const std::wstring& dataPath, const std::string& bytes);
    // The work of each worker to create (m_assigned), from m_scheduler.
    void AssignWork(const Segments& segments);
    // One writer for the data file, or one per part file. 0, or the writer's
    // code (-1 when that is not negative); then there is no writer.
    int32_t CreateWriters();
    // One worker per assigned work for m_sourceUrl, each registered with the
    // speed controller. 0, or kUnsupportedProtocol.
    int32_t CreateWorkers();
    // A worker for the source, registered (m_workers, m_workerSources,
    // m_recorded, the speed controller); null when the scheme has none.
    WorkerPtr AddWorker(int32_t source);
    // A worker for the source, registered with the speed controller only;
    // null when the scheme has none.
    WorkerPtr CreateWorker(int32_t source);
    // The settings' mirrors, each probed on a thread of its own.
    struct MirrorProbe;
    using MirrorProbes = std::vector<std::unique_ptr<MirrorProbe>>;
    MirrorProbes StartMirrorProbes(const std::vector<std::wstring>& urls);
    // Waits for the mirrors' probes until the network time-out has passed
    // since they began (or Stop came), then cuts the rest short and joins
    // them. Never throws.
    void FinishMirrorProbes(MirrorProbes& probes);
    // m_sources from the reference's probe (index reference: 0 the URL, i
    // the mirror i - 1) and the mirrors'; a source that differs is left with
    // a warning. referenceFailure: why the URL was left, when it was.
    void CollectSources(MirrorProbes& probes, int32_t reference, const std::wstring& referenceFailure);
    // Adds a mirror's source after its probe, left with a warning when it
    // differs from the reference.
    void AddProbedSource(const MirrorProbe& probe);
    // The sources file beside the storage: on a resume, the earlier run's
    // sources this one lacks are probed and added, and a source whose file
    // changed since is left; then the file is written with this run's
    // sources, their versions and the settings' piece hashes (a single
    // source without piece hashes writes none).
    void KeepSources(bool resumed);
    // Worker index failed for good: drops its source and gives its segment
    // to a new worker on another live source. false when the failure is not
    // the source's or no source is left.
    bool HandOver(int32_t index);
    // Gives worker index the work: the worker itself when its source is live
    // (Continue), else a new worker on a live source in its place. false
    // when no source is left.
    bool GiveWork(int32_t index, const std::shared_ptr<CFileSegmentInfo>& work);
    // Replaces worker index (failed or done) by a new one on source that
    // fetches work; the old one goes to m_retired.
    bool ReplaceWorker(int32_t index, int32_t source, const std::shared_ptr<CFileSegmentInfo>& work);
    // Notes where worker index's progress starts, after it got work.
    void TrackCredit(int32_t index, int64_t base);
    // Credits worker index's source with what it fetched since TrackCredit.
    void CreditWorker(int32_t index);
    // The settings' speed limit, shared among the workers.
    void ApplySpeedLimit();
    // Hands each worker its writer and its assigned segment; their events
    // wait for m_lock until Start returns. 0, or -1 when one could not be
    // started.
    // pending (may be null): the probe's open answer, given to the worker
    // that starts the file from the source that answered. alone: the file
    // starts on it alone (CServerFile::StartsAlone), and its one worker's
    // first estimate spreads the rest.
    int32_t StartWorkers(std::shared_ptr<CPendingAnswer> pending, bool alone);
    // Called under m_lock from a worker's event: true when the event belongs
    // to a restart (wanted or under way) and is to change nothing else.
    bool HandleRemoteChange(CDownloader* worker);
    // The restart thread's body.
    void RunRestart();
    // cancel: make a restart that has not yet started over give up (and cut
    // its probe short). Then waits for the restart thread. Never under m_lock.
    // Returns whether there was one.
    bool JoinRestart(bool cancel);
    // Moves the workers out of the registry and the speed controller (under
    // m_lock), then stops them and lets them go outside it. interruptStart:
    // interrupt a Start holding m_lock while waiting for it.
    void StopWorkers(bool interruptStart);
    int32_t FindIndex(const CDownloader* worker) const;
    int32_t LiveOverallState() const;
    int32_t RecordedOverallState() const;
    // m_completion's CloseWriters for this run; an Abort all writers
    // acknowledged also lets the storage lock go.
    std::shared_ptr<common::CResult> CloseWriters(bool finish);
    // Drops the writers (joining any still running), then closes and drops
    // the layout, and clears the run's state; under m_lock, no worker left.
    void ForgetRun();
    // The layout's segments in the segment scheme; none for part files,
    // which never split or take over.
    Segments SchedulableSegments() const;
    // Work for a worker (under m_lock): m_scheduler's choice, applied (a
    // split takes a free record and proposes the owner's new end); else null.
    std::shared_ptr<CFileSegmentInfo> NextWork();
    // The worker that started the file alone on the probe's answer, until
    // its first estimate spreads the rest; worker -1 when none.
    struct FirstStream
    {
        int32_t worker = -1;
        double headDelay = -1;
        // Set when the worker reads on in the probe's answer: its bytes
        // have been arriving since, while the storage was prepared too.
        std::optional<std::chrono::steady_clock::time_point> headTime;
    };
    // From the first estimate of worker index, which fetches the file alone
    // on the probe's answer: the rest goes to as many further workers as
    // pay (CSegmentScheduler::SpreadPoints); first says what a request
    // cost the probe.
    void SpreadFirstStream(int32_t index, const FirstStream& first);
    // A further worker, on the least used source, fetching work.
    void AddWorkerOn(const std::shared_ptr<CFileSegmentInfo>& work);
    // From worker index's complete event: gives it NextWork; false when none.
    bool TakeOver(int32_t index);
    CInfo Describe(const std::shared_ptr<CFileSegmentInfo>& segment, int32_t source);
    // Every worker completed: m_completion ends the run (combining), this
    // applies the outcome to the storage lock and tells the listener.
    void CompleteTask(int32_t index);
    void FailTask(const std::shared_ptr<common::CResult>& result);
    bool RestartForbidden();

    void NotifyComplete(int32_t index);
    void NotifyError(int32_t index, const std::shared_ptr<common::CResult>& result);
    void NotifyState(int32_t index, int32_t state);

    mutable std::recursive_mutex m_lock;
    // Not guarded by m_lock: Stop interrupts the probe of a Start holding it.
    CConnectionInterrupt m_startInterrupt;

    // All guarded by m_lock.
    std::vector<WorkerPtr> m_workers;                 // creation order = part index
    // The segment each worker fetches now, by worker index.
    std::vector<std::shared_ptr<CFileSegmentInfo>> m_assigned;
    // Remembers the segments given to a worker in this run: done, or being
    // fetched or written (a worker completes before the writer has them).
    CSegmentScheduler m_scheduler;
    std::map<const CDownloader*, int32_t> m_recorded; // state last reported by each worker
    CSourceSet m_sources;
    int32_t m_reference = 0;              // the source that sized the storage
    std::vector<int32_t> m_workerSources; // the source of each worker, by worker index
    // Each worker's progress and its downloaded count when it got its work.
    std::vector<std::pair<std::shared_ptr<CProgress>, int64_t>> m_credits;
    // Workers replaced while their thread still ran; stopped with the others.
    std::vector<WorkerPtr> m_retired;
    ConfigPtr m_config;
    std::wstring m_outputPath;
    std::wstring m_sourceUrl;
    const std::wstring m_url;
    const std::wstring m_destination;
    HeaderMap m_headers;
    int64_t m_fileSize = 0;
    std::atomic<int64_t> m_resumedSize{0};
    const bool m_flag;
    const int64_t m_taskNumber;
    const int32_t m_reserved;
    std::unique_ptr<CFileManager> m_fileManager;
    int32_t m_lastOverallState = 0;
    int32_t m_expectedWorkers = 0;
    FirstStream m_firstStream;
    bool m_combined = false;
    bool m_ended = false; // completed or failed for good; reported once
    int32_t m_freeSlots = 0;
    std::shared_ptr<CSpeedController> m_speedController;
    std::shared_ptr<CFileSegmentHeader> m_layout;
    // The run's writers, their closing and the run's end with them.
    CTaskCompletion m_completion;
    // Let go only once no writer writes and combining is over or will not come.
    std::unique_ptr<CStorageLock> m_storageLock;
    CRemoteValidators m_validators; // the storage's version of the remote file
    CAnnouncedDigest m_digest;      // announced by the probe's final answer
    int32_t m_restarts = 0;         // started over in this Start
    bool m_restarting = false;      // from the change event until the restart starts over

    // Lock order: m_lock, then m_restartLock (nothing is called under it but
    // the start interrupt).
    std::mutex m_restartLock;
    std::thread m_restartThread;    // guarded by m_restartLock; joined outside it
    bool m_restartCancelled = false; // guarded by m_restartLock
};

} // namespace downloader
