#include "downloader/task/CDownloadTask.h"

#include "common/Logging.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CServerFile.h"
#include "downloader/storage/CFileManager.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/storage/CStorageLock.h"
#include "downloader/storage/FileCombining.h"
#include "downloader/storage/StoragePreparation.h"
#include "downloader/storage/partfiles/CPartFileScheme.h"
#include "downloader/worker/CDownloader.h"
#include "downloader/worker/CDownloaderFactory.h"
#include "downloader/worker/CInfo.h"
#include "downloader/worker/CSpeedController.h"
#include "downloader/worker/WorkerState.h"
#include "platform/FileOperations.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace downloader
{

using common::LogDebug;
using common::LogError;
using common::LogWarning;

CDownloadTask::CDownloadTask(const std::wstring& url, const std::wstring& destination, int64_t taskNumber,
                             bool flag, int32_t reserved)
    : m_url(url), m_destination(destination), m_flag(flag), m_taskNumber(taskNumber), m_reserved(reserved),
      m_fileManager(std::make_unique<CFileManager>()), m_speedController(std::make_shared<CSpeedController>())
{
    m_speedController->SetSpeedLimit(CSpeedController::kDefaultSpeedLimit);
    m_speedController->SetEnabled(false);
    m_fileManager->interrupt = &m_startInterrupt;
    m_fileManager->partFiles = std::make_shared<CPartFileScheme>();
    m_fileManager->acceptWholeFile = [this](const std::string& bytes)
    { return ExpectedDigest().Matches(bytes); };
}

CDownloadTask::~CDownloadTask()
{
    // Flag, wake, join: the workers end (and their threads are joined) before
    // anything they might call back into goes.
    JoinRestart(true);
    StopWorkers(false);
    JoinWriters();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_layout)
        m_layout->Close();
    m_storageLock.reset();
}

void CDownloadTask::JoinWriters()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_completion.DropWriters();
}

void CDownloadTask::SetSharedSpeedBudget(std::shared_ptr<CSpeedBudget> budget)
{
    m_speedController->SetSharedBudget(std::move(budget));
}

void CDownloadTask::SetConfig(const ConfigPtr& config)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_config = config;
    // The probe may drop some of them for the final URL (Cookie, Authorization).
    m_headers = config ? config->GetRequestHeaders() : HeaderMap();
}

int32_t CDownloadTask::Start()
{
    try
    {
        JoinRestart(true);
        {
            std::lock_guard<std::mutex> restartGuard(m_restartLock);
            m_restartCancelled = false;
        }
        StopWorkers(false);
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_startInterrupt.Reset();
        m_restarts = 0;
        m_restarting = false;
        ForgetRun();
        m_storageLock.reset();
        m_sourceUrl.clear();
        return StartLocked();
    }
    catch (const Poco::Exception& e)
    {
        LogError("Failed to start the download: " + e.displayText());
        return e.code() < 0 ? e.code() : common::kInternalError;
    }
    catch (const std::exception& e)
    {
        LogError(std::string("Failed to start the download: ") + e.what());
        return common::kInternalError;
    }
    catch (...)
    {
        LogError("Failed to start the download");
        return common::kInternalError;
    }
}

int32_t CDownloadTask::StartLocked()
{
    if (!m_config)
    {
        LogError("Failed to start the download: no settings");
        return common::kInternalError;
    }
    Segments segments;
    int32_t code = PrepareRunStorage(segments);
    if (code != 0 || m_combined)
        return code;
    AssignWork(segments);
    if ((code = CreateWriters()) != 0)
        return code;
    if ((code = CreateWorkers()) != 0)
        return code;
    ApplySpeedLimit();
    return StartWorkers();
}

int32_t CDownloadTask::PrepareRunStorage(Segments& segments)
{
    m_fileManager->config = m_config;
    m_fileManager->taskNumber = m_taskNumber;
    StorageResult storage;
    std::wstring outputPath;
    PrepareStorage(outputPath, m_url, *m_fileManager, storage, m_taskNumber, m_destination, m_headers, m_config);
    if (m_startInterrupt.IsInterrupted())
    {
        LogDebug("Start interrupted");
        return common::kInterrupted;
    }
    if (storage.code < 0)
        return storage.code;
    m_storageLock = std::move(storage.lock);
    m_validators = storage.validators;
    m_digest = ExpectedDigest();
    // The probe followed redirects; the workers ask the final URL directly.
    m_sourceUrl = m_url;
    if (m_fileManager->serverFile && !m_fileManager->serverFile->GetUrl().empty())
        m_sourceUrl = m_fileManager->serverFile->GetUrl();
    if (!storage.wholeFilePath.empty())
    {
        m_resumedSize.store(0);
        m_outputPath = outputPath;
        return PlaceWholeFile(storage.wholeFilePath, m_fileManager->serverFile->GetWholeFile());
    }

    m_layout = storage.layout;
    segments = m_layout ? m_layout->GetSegments() : Segments();
    if (segments.empty())
    {
        LogError("Can not split / find part file");
        return common::kPartFileMissing;
    }
    // What an earlier run left, before this run writes a byte.
    int64_t resumed = 0;
    if (storage.code == common::kStorageKept)
        for (const auto& segment : segments)
            resumed += segment->GetDownloadedSize();
    m_resumedSize.store(resumed);
    if (storage.code == 0 && m_fileManager->serverFile)
        StoreWholeFile(m_fileManager->serverFile->GetWholeFile(), segments);
    if (m_fileSize == 0)
        m_fileSize = m_layout->GetFileSize();
    m_outputPath = outputPath;

    return 0;
}

void CDownloadTask::StoreWholeFile(const std::string& bytes, const Segments& segments)
{
    if (bytes.empty() || m_layout->UsesPartFiles() || m_layout->GetFileSize() != static_cast<int64_t>(bytes.size()))
        return;
    {
        std::fstream data(common::ToUtf8(m_layout->GetPath()), std::ios::in | std::ios::out | std::ios::binary);
        data.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        data.flush();
        if (!data)
            return; // the workers fetch them again
    }
    const auto stored = static_cast<int64_t>(bytes.size());
    for (const auto& segment : segments)
        if (!segment->IsFree() && segment->GetStart() < stored)
            segment->SetCurrent(std::min(segment->GetEnd(), stored));
    LogDebug("The probe's answer brought the whole file, " + std::to_string(stored) + " bytes");
}

CAnnouncedDigest CDownloadTask::ExpectedDigest() const
{
    if (!m_config->GetExpectedDigest().empty())
        return CAnnouncedDigest::FromHeaders(m_config->GetExpectedDigest(), "");
    return m_fileManager->serverFile ? m_fileManager->serverFile->GetAnnouncedDigest() : CAnnouncedDigest();
}

int32_t CDownloadTask::PlaceWholeFile(const std::wstring& dataPath, const std::string& bytes)
{
    const std::string path = common::ToUtf8(dataPath);
    // Renamed into place, it must not be found empty after a power loss.
    const int written = platform::WriteWholeFile(path, bytes, true);
    int32_t code = 0;
    if (written != 0)
    {
        LogError("Failed to write " + path + ": " + std::strerror(written));
        code = common::kWriteFailed;
    }
    else
        code = MoveIntoPlace(m_outputPath, path, m_config->GetKeepExistingFile());
    if (code != 0)
    {
        std::error_code error;
        std::filesystem::remove(path, error);
        m_storageLock.reset();
        return code;
    }
    m_storageLock.reset();
    m_fileSize = static_cast<int64_t>(bytes.size());
    m_combined = true;
    m_ended = true;
    m_lastOverallState = Completed;
    LogDebug("The probe's answer brought the whole file, " + std::to_string(bytes.size()) +
             " bytes, placed as " + common::ToUtf8(m_outputPath));
    NotifyState(-1, Completed);
    NotifyComplete(-1);
    return 0;
}

void CDownloadTask::AssignWork(const Segments& segments)
{
    m_assigned = m_scheduler.AssignInitial(segments, m_layout->UsesPartFiles(), m_config->GetPartCount());
    m_expectedWorkers = static_cast<int32_t>(m_assigned.size());
}

int32_t CDownloadTask::CreateWriters()
{
    std::vector<std::shared_ptr<CFileWriter>> writers;
    try
    {
        for (const DataFile& file : DataFilesOf(*m_layout))
            writers.push_back(CreateWriter(file.path, file.length));
    }
    catch (const Poco::Exception& e)
    {
        return e.code() < 0 ? e.code() : common::kInternalError;
    }
    for (const auto& writer : writers)
    {
        writer->SetListener(this);
        m_completion.AddWriter(writer);
    }
    return 0;
}

int32_t CDownloadTask::CreateWorkers()
{
    for (int32_t i = 0; i < m_expectedWorkers; ++i)
        if (!AddWorker())
        {
            LogError("Unsupported protocol");
            return common::kUnsupportedProtocol;
        }
    return 0;
}

CDownloadTask::WorkerPtr CDownloadTask::AddWorker()
{
    WorkerPtr worker = CDownloaderFactory::GetInstance()->CreateDownloader(m_sourceUrl);
    if (!worker)
        return nullptr;
    m_workers.push_back(worker);
    m_recorded[worker.get()] = worker->GetStateCode();
    m_speedController->AddWorker(worker);
    return worker;
}

void CDownloadTask::ApplySpeedLimit()
{
    m_speedController->SetEnabled(m_config->GetSpeedLimitEnabled());
    m_speedController->SetSpeedLimit(m_config->GetSpeedLimit());
    m_speedController->Redistribute();
}

int32_t CDownloadTask::StartWorkers()
{
    // Their events wait for m_lock until Start returns.
    try
    {
        for (int32_t i = 0; i < m_expectedWorkers; ++i)
        {
            const auto& segment = m_assigned[i];
            LogDebug("Downloaded file size: " + std::to_string(segment->GetDownloadedSize()) +
                     " Current offset: " + std::to_string(segment->GetCurrent()));
            // One writer per data file: per part in the part-file scheme.
            const auto& writers = m_completion.GetWriters();
            m_workers[i]->Start(writers.size() == 1 ? writers.front() : writers[i]);
            m_workers[i]->DownloadPart(Describe(segment));
            // Connecting from here on: read as Stopped until its first event,
            // a worker not yet under way would let the first one to finish
            // close the writer on the others.
            m_recorded[m_workers[i].get()] = m_workers[i]->GetStateCode();
        }
    }
    catch (...)
    {
        return common::kInternalError;
    }
    return 0;
}

void CDownloadTask::Stop()
{
    // Before m_lock, which a running Start holds until its probe ends.
    m_startInterrupt.Interrupt();
    // A restart in flight may hold m_lock for its probe, and would start
    // workers again after StopWorkers.
    const bool restarted = JoinRestart(true);
    StopWorkers(true);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Only now that no worker runs may the writers go and the layout close.
    // A cancelled restart may have left no writer, yet the listener must
    // learn that the task stopped.
    if (!m_ended && (!m_completion.GetWriters().empty() || restarted))
    {
        if (std::shared_ptr<common::CResult> failure = CloseWriters(false))
            FailTask(failure);
        else if (m_lastOverallState != Stopped)
        {
            m_lastOverallState = Stopped;
            NotifyState(-1, Stopped);
        }
    }
    // A writer that missed its bound may still write: the storage stays ours.
    if (!m_completion.GetCloseFailure())
        m_storageLock.reset();
}

void CDownloadTask::ForgetRun()
{
    m_completion.Forget();
    if (m_layout)
        m_layout->Close();
    m_layout.reset();
    m_lastOverallState = 0;
    m_expectedWorkers = 0;
    m_assigned.clear();
    m_scheduler.Reset();
    m_combined = false;
    m_ended = false;
    m_freeSlots = 0;
}

bool CDownloadTask::JoinRestart(bool cancel)
{
    std::thread restart;
    {
        std::lock_guard<std::mutex> guard(m_restartLock);
        if (cancel)
        {
            m_restartCancelled = true;
            m_startInterrupt.Interrupt();
        }
        restart.swap(m_restartThread);
    }
    if (!restart.joinable())
        return false;
    restart.join();
    return true;
}

bool CDownloadTask::HandleRemoteChange(CDownloader* worker)
{
    if (m_restarting)
        return true;
    if (worker->GetLastResultCode() != common::kRemoteFileChanged)
        return false;
    if (FindIndex(worker) < 0)
        return true; // a worker of the storage already discarded
    if (m_ended)
        return false;
    if (m_restarts > 0)
    {
        LogError("The remote file changed again after the download started over: " + common::ToUtf8(m_url));
        auto result = std::make_shared<common::CResult>(L"CDownloadTask");
        result->Add(common::kRemoteFileChanged,
                    L"The remote file changed again while it was downloaded from scratch; "
                    L"giving up (try again later)");
        FailTask(result);
        return true;
    }
    ++m_restarts;
    m_restarting = true;
    LogWarning("The remote file changed during the download; starting over from scratch: " +
               common::ToUtf8(m_outputPath));
    std::lock_guard<std::mutex> guard(m_restartLock);
    // Cancelled: a Stop is on its way. Joinable: cannot be, Start joins first.
    if (m_restartCancelled || m_restartThread.joinable())
        return true;
    m_restartThread = std::thread([this] { RunRestart(); });
    return true;
}

void CDownloadTask::RunRestart()
{
    // No exception may leave a thread; whatever fails, fails the task.
    std::shared_ptr<common::CResult> failure;
    try
    {
        StopWorkers(false);
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        {
            std::lock_guard<std::mutex> restartGuard(m_restartLock);
            if (m_restartCancelled)
            {
                m_restarting = false;
                return; // Stop (or Start) takes over; the storage stays for the next probe to judge
            }
            m_startInterrupt.Reset();
        }
        m_restarting = false;
        // The storage stays locked until its files are gone.
        std::unique_ptr<CStorageLock> storageLock = std::move(m_storageLock);
        if ((failure = CloseWriters(false)))
        {
            m_storageLock = std::move(storageLock); // the writer may still write
            FailTask(failure);
            return;
        }
        if (m_layout)
            RemoveSegmentFiles(*m_layout);
        storageLock.reset();
        ForgetRun();
        m_fileSize = 0;
        const int32_t code = StartLocked();
        if (code == 0 || code == common::kInterrupted)
            return; // an interrupted one: Stop reports it
        failure = std::make_shared<common::CResult>(L"CDownloadTask::RunRestart");
        failure->Add(code, L"Starting over after the remote file changed failed");
    }
    catch (const std::exception& e)
    {
        failure = std::make_shared<common::CResult>(L"CDownloadTask::RunRestart");
        failure->Add(
            common::kInternalError,
            common::ToWide(std::string("Starting over after the remote file changed failed: ") + e.what()));
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    LogError(common::ToUtf8(failure->GetMessage()));
    if (!m_ended)
        FailTask(failure);
}

void CDownloadTask::StopWorkers(bool interruptStart)
{
    std::vector<WorkerPtr> workers;
    {
        std::unique_lock<std::recursive_mutex> guard(m_lock, std::defer_lock);
        if (!interruptStart)
            guard.lock();
        // A Start that took m_lock just after the interrupt has cleared it:
        // repeat it until that Start lets go. (Polled: a timed lock is
        // invisible to the thread sanitizer.)
        while (!guard.owns_lock() && !guard.try_lock())
        {
            m_startInterrupt.Interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        workers.swap(m_workers);
        m_recorded.clear();
        m_speedController->Clear();
    }
    for (const auto& worker : workers)
        worker->Stop();
    // The last references: each destructor posts Quit and joins its thread.
    workers.clear();
}

int64_t CDownloadTask::GetDownloadedSize() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_combined || (!m_workers.empty() && LiveOverallState() == Completed))
        return m_fileSize;
    int64_t total = 0;
    for (const auto& worker : m_workers)
        if (std::shared_ptr<CProgress> progress = worker->GetProgress())
            total += progress->GetDownloaded();
    // Segments nobody fetches now: done by a worker that went on, or not
    // started yet.
    for (const auto& segment : SchedulableSegments())
        if (std::find(m_assigned.begin(), m_assigned.end(), segment) == m_assigned.end())
            total += segment->GetDownloadedSize();
    // Two workers over the same bytes (a split the owner declined) count twice.
    return m_fileSize > 0 ? std::min(total, m_fileSize) : total;
}

int32_t CDownloadTask::GetConnectionCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return static_cast<int32_t>(std::count_if(m_workers.begin(), m_workers.end(), [](const WorkerPtr& worker) {
        return worker->GetStateCode() == Downloading;
    }));
}

std::wstring CDownloadTask::GetOutputPath() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_outputPath;
}

std::wstring CDownloadTask::GetSourceUrl() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_sourceUrl;
}

int64_t CDownloadTask::GetFileSize() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_fileSize;
}

bool CDownloadTask::IsCombined() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_combined;
}

bool CDownloadTask::IsResumable() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_layout && m_layout->IsResumable();
}

std::shared_ptr<CFileWriter> CDownloadTask::CreateWriter(const std::wstring& path, int64_t size)
{
    return std::make_shared<CFileWriter>(path, size);
}

int32_t CDownloadTask::FindIndex(const CDownloader* worker) const
{
    for (std::size_t i = 0; i < m_workers.size(); ++i)
        if (m_workers[i].get() == worker)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t CDownloadTask::LiveOverallState() const
{
    std::vector<int32_t> states;
    states.reserve(m_workers.size());
    for (const auto& worker : m_workers)
        states.push_back(worker->GetStateCode());
    return ReduceWorkerStates(states);
}

int32_t CDownloadTask::RecordedOverallState() const
{
    std::vector<int32_t> states;
    states.reserve(m_workers.size());
    for (const auto& worker : m_workers)
    {
        const auto found = m_recorded.find(worker.get());
        states.push_back(found == m_recorded.end() ? Stopped : found->second);
    }
    return ReduceWorkerStates(states);
}

std::shared_ptr<common::CResult> CDownloadTask::CloseWriters(bool finish)
{
    const bool closedBefore = m_completion.AreWritersClosed();
    std::shared_ptr<common::CResult> failure =
        m_completion.CloseWriters(finish, m_layout.get(), writerAckTimeoutMs, m_outputPath);
    // Finishing leads to combining, which still needs the storage to itself;
    // a writer that missed its bound may still write to it.
    if (!closedBefore && !finish && !failure)
        m_storageLock.reset();
    return failure;
}

void CDownloadTask::OnComplete(CDownloader* worker)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (HandleRemoteChange(worker))
        return;
    LogDebug("Receive OnComplete event expect download number:" + std::to_string(m_expectedWorkers) +
             " size: " + std::to_string(m_workers.size()));
    const int32_t index = FindIndex(worker);
    if (static_cast<int32_t>(m_workers.size()) != m_expectedWorkers || index < 0)
        return;
    // A refused worker waiting for a connection gets this one first.
    const bool parked = std::any_of(m_workers.begin(), m_workers.end(),
                                    [](const WorkerPtr& other) { return other->GetStateCode() == Forbidden; });
    if (!m_ended && !m_combined && !parked && TakeOver(index))
    {
        NotifyComplete(index);
        m_speedController->Redistribute();
        return;
    }
    const int32_t overall = LiveOverallState();
    LogDebug("Receive OnComplete event overall state: " + std::to_string(overall));

    if (overall != Completed || m_combined || m_ended)
    {
        NotifyComplete(index);
        // The connection this worker used may go to a refused one.
        if (!RestartForbidden() && worker->IsTransferStarted())
            ++m_freeSlots;
        m_speedController->Redistribute();
        return;
    }
    CompleteTask(index);
}

CInfo CDownloadTask::Describe(const std::shared_ptr<CFileSegmentInfo>& segment)
{
    CInfo description;
    description.SetConfig(m_config);
    description.SetUrl(m_sourceUrl);
    description.SetSegment(segment);
    description.listener = this;
    description.SetFlag(m_flag);
    description.SetHeaders(m_headers);
    description.SetValidators(m_validators);
    return description;
}

CDownloadTask::Segments CDownloadTask::SchedulableSegments() const
{
    return m_layout && !m_layout->UsesPartFiles() ? m_layout->GetSegments() : Segments();
}

std::shared_ptr<CFileSegmentInfo> CDownloadTask::NextWork()
{
    std::vector<CSegmentScheduler::Owner> owners;
    for (std::size_t i = 0; i < m_assigned.size() && i < m_workers.size(); ++i)
        owners.push_back({m_assigned[i], m_workers[i]->GetStateCode(), m_workers[i]->GetMeasuredSpeed()});
    const double limit = m_speedController->IsSpeedLimitEnabled() ? m_speedController->GetSpeedLimit() : 0;
    const CSegmentScheduler::Choice choice = m_scheduler.Next(SchedulableSegments(), owners, limit);
    std::shared_ptr<CFileSegmentInfo> work = choice.segment;
    if (work && choice.splitAt >= 0)
    {
        work = m_layout->TakeFreeRecord(choice.splitAt, choice.splitEnd);
        if (!work)
            return nullptr;
        choice.segment->ProposeEnd(choice.splitAt);
        LogDebug("Split segment " + std::to_string(choice.segment->GetIndex()) + " at " +
                 std::to_string(choice.splitAt) + ": [" + std::to_string(choice.splitAt) + ", " +
                 std::to_string(choice.splitEnd) + ") goes to segment " + std::to_string(work->GetIndex()));
    }
    if (work)
        m_scheduler.HandOut(*work);
    return work;
}

bool CDownloadTask::TakeOver(int32_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_assigned.size())
        return false;
    std::shared_ptr<CFileSegmentInfo> work = NextWork();
    if (!work)
        return false;
    m_assigned[index] = work;
    m_recorded[m_workers[index].get()] = Connecting;
    m_workers[index]->Continue(Describe(work));
    return true;
}

void CDownloadTask::CompleteTask(int32_t index)
{
    m_ended = true;
    std::vector<CTaskCompletion::Transfer> transfers;
    for (const auto& worker : m_workers)
    {
        const std::shared_ptr<CProgress> progress = worker->GetProgress();
        transfers.push_back(
            progress ? CTaskCompletion::Transfer{progress->GetInfo().GetSegment(), progress->GetDownloaded()}
                     : CTaskCompletion::Transfer{});
    }
    // The digest check runs under m_lock, like the rename after it; Stop
    // cuts it short through the start interrupt, set before it waits for
    // m_lock.
    const CTaskCompletion::Outcome outcome = m_completion.Complete({
        .layout = m_layout,
        .transfers = std::move(transfers),
        .digest = m_digest,
        .stopped = [this] { return m_startInterrupt.IsInterrupted(); },
        .outputPath = m_outputPath,
        .fileManager = *m_fileManager,
        .keepExisting = m_config->GetKeepExistingFile(),
        .ackTimeoutMs = writerAckTimeoutMs,
    });
    m_outputPath = outcome.outputPath;
    // On a failure the storage stays as it is, for the next Start to resume.
    if (!outcome.keepStorage)
        m_storageLock.reset();
    if (outcome.kind == CTaskCompletion::Outcome::Combined)
    {
        if (m_fileSize <= 0)
        {
            std::error_code error;
            const auto size = std::filesystem::file_size(common::ToUtf8(m_outputPath), error);
            if (!error)
                m_fileSize = static_cast<int64_t>(size);
        }
        m_combined = true;
        m_lastOverallState = Completed;
        NotifyComplete(-1);
    }
    NotifyComplete(index);
    if (outcome.kind == CTaskCompletion::Outcome::Stopped)
    {
        m_lastOverallState = Stopped;
        NotifyState(-1, Stopped);
    }
    else if (outcome.kind == CTaskCompletion::Outcome::Failed)
        FailTask(outcome.failure);
}

void CDownloadTask::FailTask(const std::shared_ptr<common::CResult>& result)
{
    m_ended = true;
    m_lastOverallState = Failed;
    NotifyError(-1, result);
    NotifyState(-1, Failed);
}

bool CDownloadTask::RestartForbidden()
{
    for (const auto& candidate : m_workers)
        if (candidate->GetStateCode() == Forbidden)
        {
            candidate->Restart();
            return true;
        }
    return false;
}

void CDownloadTask::OnStateChange(CDownloader* worker, int32_t state)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (HandleRemoteChange(worker))
        return;
    const int32_t index = FindIndex(worker);
    m_speedController->Redistribute();
    if (index < 0)
    {
        // Stopped and unregistered: Stop itself settles the overall state once
        // every worker has ended.
        if (!m_ended)
            NotifyState(-1, state);
        return;
    }
    m_recorded[worker] = state;

    const int32_t overall = RecordedOverallState();
    if (overall != m_lastOverallState && !m_ended)
    {
        // The recorded states lag behind a restart made under m_lock; the
        // writers close only when no worker can still be running.
        const int32_t live = LiveOverallState();
        const bool settled = live != Downloading && live != Connecting;
        if (overall == Completed && m_scheduler.FirstUnstarted(SchedulableSegments()))
        {
            // The worker's complete event hands it the rest.
        }
        else if (overall == Completed)
        {
            m_lastOverallState = overall;
            LogDebug("Receive State change event to complete");
            NotifyState(-1, Completed);
            CloseWriters(true); // a failure here fails the task in CompleteTask
        }
        else if (overall == Stopped || overall == Failed)
        {
            if (settled)
            {
                m_lastOverallState = overall;
                if (std::shared_ptr<common::CResult> failure = CloseWriters(false))
                    FailTask(failure);
                else
                    NotifyState(-1, overall);
            }
        }
        else
        {
            m_lastOverallState = overall;
            if (!(overall == Connecting && CDownloader::IsRefusal(worker->GetLastResultCode())))
                NotifyState(-1, overall);
        }
    }
    NotifyState(index, state);
}

void CDownloadTask::OnError(CDownloader* worker, std::shared_ptr<common::CResult> result)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (HandleRemoteChange(worker))
        return;
    const int32_t index = FindIndex(worker);
    m_speedController->Redistribute();
    NotifyError(index, result);
}

void CDownloadTask::OnForbidden(CDownloader* worker, std::shared_ptr<common::CResult> result)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (HandleRemoteChange(worker))
        return;
    if (m_freeSlots > 0)
    {
        const bool restarted = RestartForbidden();
        --m_freeSlots;
        if (restarted)
        {
            m_speedController->Redistribute();
            return;
        }
    }
    OnError(worker, result);
    // Parked workers wait for a connection that frees up; with nobody left
    // transferring none will.
    const int32_t overall = LiveOverallState();
    if (overall != Downloading && overall != Connecting)
        for (const auto& candidate : m_workers)
            candidate->Abort();
}

void CDownloadTask::OnSpeedMeasured(CDownloader* worker)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_restarting || m_ended || m_combined || !m_layout || m_layout->UsesPartFiles() || FindIndex(worker) < 0 ||
        static_cast<int32_t>(m_workers.size()) != m_expectedWorkers ||
        m_expectedWorkers >= std::max(1, m_config->GetPartCount()))
        return;
    // Refused workers wait for a connection: the server wants no more.
    for (const auto& other : m_workers)
        if (other->GetStateCode() == Forbidden)
            return;
    const std::shared_ptr<CFileSegmentInfo> work = NextWork();
    if (!work)
        return;
    WorkerPtr added = AddWorker();
    if (!added)
        return;
    LogDebug("A slow download takes a connection more: " + std::to_string(m_workers.size()));
    m_assigned.push_back(work);
    ++m_expectedWorkers;
    const auto& writers = m_completion.GetWriters();
    try
    {
        added->Start(writers.front());
        added->DownloadPart(Describe(work));
        m_recorded[added.get()] = added->GetStateCode();
    }
    catch (...)
    {
        LogError("Failed to start a further worker");
    }
    m_speedController->Redistribute();
}

void CDownloadTask::ReleaseObject(IReleasable* object)
{
    delete object;
}

void CDownloadTask::NotifyComplete(int32_t index)
{
    if (!listener)
        return;
    try
    {
        if (index < 0)
            listener->OnTaskComplete(m_taskNumber);
        else
            listener->OnPartComplete(m_taskNumber, index);
    }
    catch (...)
    {
        LogDebug("Failed to notify completion");
    }
}

void CDownloadTask::NotifyError(int32_t index, const std::shared_ptr<common::CResult>& result)
{
    if (!listener)
        return;
    try
    {
        if (index < 0)
            listener->OnTaskError(m_taskNumber, result);
        else
            listener->OnPartError(m_taskNumber, index, result);
    }
    catch (...)
    {
        LogDebug("Failed to notify an error");
    }
}

void CDownloadTask::NotifyState(int32_t index, int32_t state)
{
    if (!listener)
        return;
    try
    {
        if (index < 0)
            listener->OnTaskStateChange(m_taskNumber, state);
        else
            listener->OnPartStateChange(m_taskNumber, index, state);
    }
    catch (...)
    {
        LogDebug("Failed to notify a state change");
    }
}

} // namespace downloader
