#include "downloader/task/CDownloadTask.h"

#include "common/Logging.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CPendingAnswer.h"
#include "downloader/serverfile/CServerFile.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/serverfile/ServerFileProbe.h"
#include "downloader/storage/CFileManager.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/storage/CSourcesFile.h"
#include "downloader/storage/CStorageLock.h"
#include "downloader/storage/FileCombining.h"
#include "downloader/storage/StoragePreparation.h"
#include "downloader/storage/partfiles/CPartFileScheme.h"
#include "downloader/worker/CDownloader.h"
#include "downloader/worker/CDownloaderFactory.h"
#include "downloader/worker/CInfo.h"
#include "downloader/worker/CProgress.h"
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

#include <unistd.h>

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
    // A download with mirrors keeps storage, where its sources are recorded.
    m_fileManager->acceptWholeFile = [this](const std::string& bytes)
    { return m_config->GetMirrorUrls().empty() && ExpectedDigest().Matches(bytes); };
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
    // Decided as the storage decided its layout. Untaken, the answer closes
    // its connection when this returns.
    const bool alone = m_fileManager->serverFile && m_fileManager->serverFile->StartsAlone();
    std::shared_ptr<CPendingAnswer> pending =
        m_fileManager->serverFile ? m_fileManager->serverFile->TakePendingAnswer() : nullptr;
    if (code != 0 || m_combined)
        return code;
    AssignWork(segments);
    if ((code = CreateWriters()) != 0)
        return code;
    if ((code = CreateWorkers()) != 0)
        return code;
    ApplySpeedLimit();
    return StartWorkers(std::move(pending), alone);
}

namespace
{

// Failures of this machine or run, not of the server probed: another source
// would fail the same way.
bool IsLocalFailure(int32_t code)
{
    switch (code)
    {
    case common::kDestinationMissing:
    case common::kFileLocked:
    case common::kSplitFailed:
    case common::kHeaderInvalid:
    case common::kStorageNotCreated:
    case common::kInterrupted:
    case common::kPartFileMissing:
    case common::kReadFailed:
    case common::kWriteFailed:
    case common::kWriterNotStopped:
    case common::kInvalidDescription:
    case common::kStopped:
    case common::kInternalError:
        return true;
    default:
        return false;
    }
}

std::wstring ProbeFailure(int32_t code, const std::shared_ptr<CServerFile>& file)
{
    if (file && !file->GetErrorMessage().empty())
        return file->GetErrorMessage();
    return common::ToWide(common::ResultCodeText(code));
}

CSourceSet::Source MakeSource(const std::wstring& url, const HeaderMap& headers, const CRemoteValidators& validators)
{
    CSourceSet::Source source;
    source.url = url;
    source.headers = headers;
    source.validators = validators;
    return source;
}

void WarnSourceLeft(const std::wstring& url, const std::wstring& reason)
{
    LogWarning("Source left: " + WithoutCredentials(common::ToUtf8(url)) + ": " + common::ToUtf8(reason));
}

} // namespace

struct CDownloadTask::MirrorProbe
{
    std::wstring given;
    std::wstring url; // in: as given; out: after redirects
    HeaderMap headers;
    CConnectionInterrupt interrupt;
    ProbedServerFile probed;
    std::atomic<bool> done{false};
    std::thread thread;
};

CDownloadTask::MirrorProbes CDownloadTask::StartMirrorProbes(const std::vector<std::wstring>& urls)
{
    MirrorProbes probes;
    for (const std::wstring& url : urls)
    {
        auto probe = std::make_unique<MirrorProbe>();
        probe->given = url;
        probe->url = url;
        probe->headers = m_config->GetRequestHeaders();
        MirrorProbe* raw = probe.get();
        const ConfigPtr config = m_config;
        probes.push_back(std::move(probe));
        try
        {
            raw->thread = std::thread([raw, config] {
                try
                {
                    raw->probed = ProbeServerFile(raw->url, raw->headers, config, &raw->interrupt, true);
                }
                catch (...)
                {
                    raw->probed = ProbedServerFile{{common::kProbeFailed, -2}, false, nullptr};
                }
                raw->done.store(true);
            });
        }
        catch (const std::system_error&)
        {
            raw->probed = ProbedServerFile{{common::kInternalError, -2}, false, nullptr};
            raw->done.store(true);
        }
    }
    return probes;
}

void CDownloadTask::FinishMirrorProbes(MirrorProbes& probes)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(1000, m_config->GetNetworkTimeout()));
    auto pending = [&probes] {
        return std::any_of(probes.begin(), probes.end(), [](const auto& probe) { return !probe->done.load(); });
    };
    while (pending() && !m_startInterrupt.IsInterrupted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& probe : probes)
        if (!probe->done.load())
            probe->interrupt.Interrupt();
    for (auto& probe : probes)
        if (probe->thread.joinable())
            probe->thread.join();
}

void CDownloadTask::CollectSources(MirrorProbes& probes, int32_t reference, const std::wstring& referenceFailure)
{
    m_sources.Clear();
    m_reference = reference;
    CSourceSet::Source primary = reference == 0 ? MakeSource(m_sourceUrl, m_headers, m_validators)
                                                : MakeSource(m_url, m_config->GetRequestHeaders(), {});
    primary.given = m_url;
    m_sources.Add(primary);
    if (reference != 0)
        m_sources.Drop(0, referenceFailure);
    for (std::size_t i = 0; i < probes.size(); ++i)
    {
        if (static_cast<int32_t>(i) + 1 != reference)
        {
            AddProbedSource(*probes[i]);
            continue;
        }
        CSourceSet::Source source = MakeSource(m_sourceUrl, m_headers, m_validators);
        source.given = probes[i]->given;
        m_sources.Add(source);
    }
}

void CDownloadTask::AddProbedSource(const MirrorProbe& probe)
{
    // Ranges of one size are what lets workers of several sources share a file.
    const bool shared = m_layout && !m_layout->UsesPartFiles() && m_layout->IsResumable() && m_fileSize > 0;
    const ProbedServerFile& probed = probe.probed;
    std::wstring reason;
    if (!probe.done.load() || probed.result.code == common::kInterrupted)
        reason = L"no answer within the time-out";
    else if (probed.result.code != 0)
        reason = ProbeFailure(probed.result.code, probed.serverFile);
    else if (!shared)
        reason = L"the download cannot be split over several sources";
    else if (probed.result.size != m_fileSize)
        reason = common::ToWide("its size " + std::to_string(probed.result.size) + " bytes differs from " +
                                std::to_string(m_fileSize));
    else if (!probed.resumable)
        reason = L"it does not take byte ranges";
    CSourceSet::Source source = MakeSource(probe.url, probe.headers,
                                           probed.serverFile ? probed.serverFile->GetValidators() : CRemoteValidators());
    source.given = probe.given;
    const int32_t added = m_sources.Add(source);
    if (!reason.empty())
    {
        m_sources.Drop(added, reason);
        WarnSourceLeft(probe.given, reason);
    }
}

void CDownloadTask::KeepSources(bool resumed)
{
    if (!m_layout || m_layout->UsesPartFiles())
        return;
    const std::wstring dataPath = m_layout->GetPath();
    std::vector<CSourcesFile::Source> stored;
    if (resumed && CSourcesFile::Read(dataPath, stored) == CSourcesFile::ReadResult::Read)
    {
        auto given = [this](const std::wstring& url) {
            for (std::size_t i = 0; i < m_sources.Size(); ++i)
                if (m_sources.At(static_cast<int32_t>(i)).given == url)
                    return static_cast<int32_t>(i);
            return -1;
        };
        // The earlier run's sources that this one was not given.
        std::vector<std::wstring> more;
        for (const CSourcesFile::Source& source : stored)
            if (given(source.url) < 0 && std::find(more.begin(), more.end(), source.url) == more.end())
                more.push_back(source.url);
        if (!more.empty())
        {
            MirrorProbes probes = StartMirrorProbes(more);
            FinishMirrorProbes(probes);
            for (const auto& probe : probes)
                AddProbedSource(*probe);
        }
        // A source whose file changed since it gave bytes is not asked again;
        // the reference's own change is the validators file's to judge.
        for (const CSourcesFile::Source& source : stored)
        {
            const int32_t index = given(source.url);
            std::string why;
            if (index < 0 || index == m_reference || source.validators.IsEmpty() ||
                !m_sources.At(index).dropped.empty() ||
                !source.validators.Differs(m_sources.At(index).validators, why))
                continue;
            const std::wstring reason = L"its file changed since the stored bytes came (" + common::ToWide(why) + L")";
            m_sources.Drop(index, reason);
            WarnSourceLeft(source.url, reason);
        }
    }
    if (m_sources.Size() < 2 && stored.empty() && m_config->GetPieces().empty())
        return; // one source: nothing to keep beyond the validators file
    std::vector<CSourcesFile::Source> keep;
    for (const CSourceSet::Source& source : m_sources.All())
    {
        CSourcesFile::Source kept{source.given, source.validators};
        // A source left now keeps the version it had, if it had one.
        if (!source.dropped.empty())
            for (const CSourcesFile::Source& old : stored)
                if (old.url == source.given)
                    kept.validators = old.validators;
        keep.push_back(kept);
    }
    if (const int error = CSourcesFile::Write(dataPath, keep, m_config->GetPieces()); error != 0)
        LogWarning("The sources file could not be written: " + std::string(std::strerror(error)));
}

int32_t CDownloadTask::PrepareRunStorage(Segments& segments)
{
    m_fileManager->config = m_config;
    m_fileManager->taskNumber = m_taskNumber;
    StorageResult storage;
    std::wstring outputPath;
    MirrorProbes mirrors = StartMirrorProbes(m_config->GetMirrorUrls());
    PrepareStorage(outputPath, m_url, *m_fileManager, storage, m_taskNumber, m_destination, m_headers, m_config);
    FinishMirrorProbes(mirrors);
    if (m_startInterrupt.IsInterrupted())
    {
        LogDebug("Start interrupted");
        return common::kInterrupted;
    }
    // The URL failed: the first mirror in list order that answered sizes the storage.
    int32_t reference = 0;
    std::wstring referenceFailure;
    if (storage.code < 0 && !IsLocalFailure(storage.code))
        for (std::size_t i = 0; i < mirrors.size(); ++i)
        {
            if (mirrors[i]->probed.result.code != 0)
                continue;
            referenceFailure = ProbeFailure(storage.code, m_fileManager->serverFile);
            WarnSourceLeft(m_url, referenceFailure);
            reference = static_cast<int32_t>(i) + 1;
            m_headers = m_config->GetRequestHeaders();
            storage = StorageResult();
            outputPath.clear();
            PrepareStorage(outputPath, mirrors[i]->url, *m_fileManager, storage, m_taskNumber, m_destination,
                           m_headers, m_config);
            break;
        }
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
    m_sourceUrl = reference == 0 ? m_url : mirrors[static_cast<std::size_t>(reference) - 1]->url;
    if (m_fileManager->serverFile && !m_fileManager->serverFile->GetUrl().empty())
        m_sourceUrl = m_fileManager->serverFile->GetUrl();
    if (!storage.wholeFilePath.empty())
    {
        // Only a download without mirrors takes this path (acceptWholeFile).
        m_resumedSize.store(0);
        m_outputPath = outputPath;
        CollectSources(mirrors, reference, referenceFailure);
        const std::string& bytes = m_fileManager->serverFile->GetWholeFile();
        m_sources.Credit(m_reference, static_cast<int64_t>(bytes.size()));
        return PlaceWholeFile(storage.wholeFilePath, bytes);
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
    const int64_t fromProbe =
        storage.code == 0 && m_fileManager->serverFile ? StoreWholeFile(m_fileManager->serverFile->GetWholeFile(), segments) : 0;
    if (m_fileSize == 0)
        m_fileSize = m_layout->GetFileSize();
    m_outputPath = outputPath;

    CollectSources(mirrors, reference, referenceFailure);
    m_sources.Credit(m_reference, fromProbe);
    KeepSources(storage.code == common::kStorageKept);
    return 0;
}

int64_t CDownloadTask::StoreWholeFile(const std::string& bytes, const Segments& segments)
{
    if (bytes.empty() || m_layout->UsesPartFiles() || m_layout->GetFileSize() != static_cast<int64_t>(bytes.size()))
        return 0;
    {
        std::fstream data(common::ToUtf8(m_layout->GetPath()), std::ios::in | std::ios::out | std::ios::binary);
        data.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        data.flush();
        if (!data)
            return 0; // the workers fetch them again
    }
    const auto stored = static_cast<int64_t>(bytes.size());
    for (const auto& segment : segments)
        if (!segment->IsFree() && segment->GetStart() < stored)
            segment->SetCurrent(std::min(segment->GetEnd(), stored));
    LogDebug("The probe's answer brought the whole file, " + std::to_string(stored) + " bytes");
    return stored;
}

CAnnouncedDigest CDownloadTask::ExpectedDigest() const
{
    if (!m_config->GetExpectedDigest().empty())
        return CAnnouncedDigest::FromHeaders(m_config->GetExpectedDigest(), "");
    return m_fileManager->serverFile ? m_fileManager->serverFile->GetAnnouncedDigest() : CAnnouncedDigest();
}

int32_t CDownloadTask::PlaceWholeFile(const std::wstring& dataPath, const std::string& bytes)
{
    int32_t code = 0;
    int unnamed = -1;
    const std::string folder = common::ToUtf8(m_outputPath.substr(0, m_outputPath.rfind(L'/') + 1));
    if (platform::WriteUnnamedFile(folder, bytes, unnamed) == 0)
    {
        // Nobody else can see it until it has its name, whole.
        code = LinkIntoPlace(m_outputPath, unnamed, m_config->GetKeepExistingFile());
        ::close(unnamed);
    }
    else
        code = PlaceNamedWholeFile(dataPath, bytes);
    m_storageLock.reset();
    if (code != 0)
        return code;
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

int32_t CDownloadTask::PlaceNamedWholeFile(const std::wstring& dataPath, const std::string& bytes)
{
    if (!m_storageLock)
    {
        const int32_t locked = CStorageLock::Acquire(m_outputPath, m_taskNumber, m_storageLock);
        if (locked != 0)
            return locked;
    }
    const std::string path = common::ToUtf8(dataPath);
    const int written = platform::WriteWholeFile(path, bytes);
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
    }
    return code;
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
        if (!AddWorker(m_sources.LeastUsed()))
        {
            LogError("Unsupported protocol");
            return common::kUnsupportedProtocol;
        }
    return 0;
}

CDownloadTask::WorkerPtr CDownloadTask::CreateWorker(int32_t source)
{
    if (source < 0 || static_cast<std::size_t>(source) >= m_sources.Size())
        return nullptr;
    WorkerPtr worker = CDownloaderFactory::GetInstance()->CreateDownloader(m_sources.At(source).url);
    if (!worker)
        return nullptr;
    m_speedController->AddWorker(worker);
    return worker;
}

CDownloadTask::WorkerPtr CDownloadTask::AddWorker(int32_t source)
{
    WorkerPtr worker = CreateWorker(source);
    if (!worker)
        return nullptr;
    m_workers.push_back(worker);
    m_workerSources.push_back(source);
    m_credits.emplace_back();
    m_sources.Attach(source);
    m_recorded[worker.get()] = worker->GetStateCode();
    return worker;
}

void CDownloadTask::TrackCredit(int32_t index, int64_t base)
{
    m_credits[static_cast<std::size_t>(index)] = {m_workers[static_cast<std::size_t>(index)]->GetProgress(), base};
}

void CDownloadTask::CreditWorker(int32_t index)
{
    auto& [progress, base] = m_credits[static_cast<std::size_t>(index)];
    if (progress)
        m_sources.Credit(m_workerSources[static_cast<std::size_t>(index)], progress->GetDownloaded() - base);
    progress.reset();
}

std::vector<CDownloadTask::SourceReport> CDownloadTask::GetSources() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::vector<SourceReport> reports;
    for (const CSourceSet::Source& source : m_sources.All())
        reports.push_back({source.url, source.bytes, source.dropped});
    // What the workers fetched that is not credited yet.
    for (std::size_t i = 0; i < m_credits.size() && i < m_workerSources.size(); ++i)
        if (const auto& [progress, base] = m_credits[i]; progress)
            reports[static_cast<std::size_t>(m_workerSources[i])].bytes +=
                std::max<int64_t>(0, progress->GetDownloaded() - base);
    return reports;
}

bool CDownloadTask::ReplaceWorker(int32_t index, int32_t source, const std::shared_ptr<CFileSegmentInfo>& work)
{
    WorkerPtr worker = CreateWorker(source);
    if (!worker)
        return false;
    const auto at = static_cast<std::size_t>(index);
    CreditWorker(index);
    m_sources.Detach(m_workerSources[at]);
    m_recorded.erase(m_workers[at].get());
    m_retired.push_back(m_workers[at]);
    m_workers[at] = worker;
    m_workerSources[at] = source;
    m_sources.Attach(source);
    m_assigned[at] = work;
    const int64_t base = work->GetDownloadedSize();
    try
    {
        worker->Start(m_completion.GetWriters().front());
        worker->DownloadPart(Describe(work, source));
    }
    catch (...)
    {
        LogError("Failed to start a worker on another source");
    }
    m_recorded[worker.get()] = worker->GetStateCode();
    TrackCredit(index, base);
    m_speedController->Redistribute();
    return true;
}

bool CDownloadTask::GiveWork(int32_t index, const std::shared_ptr<CFileSegmentInfo>& work)
{
    const auto at = static_cast<std::size_t>(index);
    const int32_t source = m_workerSources[at];
    if (m_sources.At(source).dropped.empty())
    {
        CreditWorker(index);
        m_assigned[at] = work;
        m_recorded[m_workers[at].get()] = Connecting;
        const int64_t base = work->GetDownloadedSize();
        m_workers[at]->Continue(Describe(work, source));
        TrackCredit(index, base);
        return true;
    }
    return ReplaceWorker(index, m_sources.LeastUsed(), work);
}

bool CDownloadTask::HandOver(int32_t index)
{
    const auto at = static_cast<std::size_t>(index);
    if (m_ended || m_combined || m_restarting || at >= m_assigned.size() || m_sources.Size() < 2)
        return false;
    const WorkerPtr& worker = m_workers[at];
    const std::shared_ptr<CProgress> progress = worker->GetProgress();
    const std::shared_ptr<common::CResult> result = progress ? progress->GetResult() : nullptr;
    const int32_t code = result ? result->GetCode() : 0;
    if (IsLocalFailure(code) && worker->GetLastResultCode() != common::kRemoteFileChanged)
        return false;
    const int32_t source = m_workerSources[at];
    std::wstring reason = result ? result->GetMessage() : std::wstring();
    if (worker->GetLastResultCode() == common::kRemoteFileChanged)
        reason = L"its file changed during the download";
    // The last source ran with the few retries of a source among others: it
    // gets its full retries before the download fails.
    const int32_t limit = progress ? progress->GetInfo().GetRetryLimit() : -1;
    const bool last = m_sources.LiveCount() == 1 && m_sources.At(source).dropped.empty();
    if (last && limit >= 0 && limit < m_config->GetMaxRetries() &&
        worker->GetLastResultCode() != common::kRemoteFileChanged)
        return ReplaceWorker(index, source, m_assigned[at]);
    // The last source's failure is the download's, as with a single source.
    if (last)
        return false;
    if (m_sources.Drop(source, reason))
        WarnSourceLeft(m_sources.At(source).url, m_sources.At(source).dropped);
    const int32_t target = m_sources.LeastUsed();
    if (target < 0)
        return false;
    LogDebug("Segment " + std::to_string(m_assigned[at]->GetIndex()) + " goes to " +
             WithoutCredentials(common::ToUtf8(m_sources.At(target).url)));
    if (!ReplaceWorker(index, target, m_assigned[at]))
        return false;
    // Its workers parked for a connection would wait for it in vain.
    for (std::size_t i = 0; i < m_workers.size(); ++i)
        if (m_workerSources[i] == source && m_workers[i]->GetStateCode() == Forbidden)
            ReplaceWorker(static_cast<int32_t>(i), m_sources.LeastUsed(), m_assigned[i]);
    return true;
}

void CDownloadTask::ApplySpeedLimit()
{
    m_speedController->SetEnabled(m_config->GetSpeedLimitEnabled());
    m_speedController->SetSpeedLimit(m_config->GetSpeedLimit());
    m_speedController->Redistribute();
}

int32_t CDownloadTask::StartWorkers(std::shared_ptr<CPendingAnswer> pending, bool alone)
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
            const int64_t base = segment->GetDownloadedSize();
            CInfo description = Describe(segment, m_workerSources[i]);
            const bool readsOn =
                pending && segment->GetStart() == 0 && base == 0 && m_workerSources[i] == m_reference;
            // A far server's file, fresh or resumed, that one worker starts:
            // its first estimate decides how many more it gets.
            if (alone && pending && m_expectedWorkers == 1)
            {
                m_firstStream = {i, pending->GetHeadDelay(), std::nullopt};
                if (readsOn)
                    m_firstStream.headTime = pending->GetHeadTime();
                description.SetReportsFirstEstimate(true);
            }
            if (readsOn)
                description.SetPendingAnswer(std::exchange(pending, nullptr));
            m_workers[i]->DownloadPart(description);
            TrackCredit(i, base);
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
    m_firstStream = {};
    m_assigned.clear();
    m_sources.Clear();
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
    const int32_t index = FindIndex(worker);
    if (index < 0)
        return true; // a worker of the storage already discarded
    if (m_ended)
        return false;
    // Another source's own version: that source is left (HandOver), the storage stays.
    if (m_workerSources[static_cast<std::size_t>(index)] != m_reference)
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
        for (std::size_t i = 0; i < m_workers.size() && i < m_credits.size(); ++i)
            CreditWorker(static_cast<int32_t>(i));
        workers.swap(m_workers);
        workers.insert(workers.end(), m_retired.begin(), m_retired.end());
        m_retired.clear();
        m_workerSources.clear();
        m_credits.clear();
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

CInfo CDownloadTask::Describe(const std::shared_ptr<CFileSegmentInfo>& segment, int32_t source)
{
    const CSourceSet::Source& from = m_sources.At(source);
    CInfo description;
    description.SetConfig(m_config);
    description.SetUrl(from.url);
    description.SetSegment(segment);
    description.listener = this;
    description.SetFlag(m_flag);
    description.SetHeaders(from.headers);
    description.SetValidators(from.validators);
    // A failing source costs one retry pause while another can take its work.
    if (m_sources.LiveCount() > 1)
        description.SetRetryLimit(1);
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
    // A worker of a left source needs a live one to go on; none: it ends.
    const int32_t source = m_workerSources[static_cast<std::size_t>(index)];
    if (!m_sources.At(source).dropped.empty() && m_sources.LeastUsed() < 0)
        return false;
    std::shared_ptr<CFileSegmentInfo> work = NextWork();
    if (!work)
        return false;
    return GiveWork(index, work);
}

void CDownloadTask::CompleteTask(int32_t index)
{
    m_ended = true;
    for (std::size_t i = 0; i < m_workers.size() && i < m_credits.size(); ++i)
        CreditWorker(static_cast<int32_t>(i));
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
    if (state == Failed && index >= 0 && HandOver(index))
        return;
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
    // A source that refuses before it gave any bytes refuses the download
    // (after that, it only caps its connections): another source takes the
    // work. One left already refuses nothing more.
    const int32_t index = FindIndex(worker);
    if (index >= 0 && m_sources.Size() > 1)
    {
        const int32_t source = m_workerSources[static_cast<std::size_t>(index)];
        bool served = m_sources.At(source).bytes > 0;
        for (std::size_t i = 0; i < m_workers.size() && i < m_credits.size(); ++i)
            if (const auto& [progress, base] = m_credits[i]; m_workerSources[i] == source && progress)
                served = served || progress->GetDownloaded() > base;
        if ((!served || !m_sources.At(source).dropped.empty()) && HandOver(index))
            return;
    }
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
    if (m_sources.LeastUsed() < 0)
        return;
    const int32_t index = FindIndex(worker);
    if (index == m_firstStream.worker)
    {
        SpreadFirstStream(index, std::exchange(m_firstStream, {}));
        return;
    }
    if (const std::shared_ptr<CFileSegmentInfo> work = NextWork())
    {
        LogDebug("A slow download takes a connection more: " + std::to_string(m_workers.size() + 1));
        AddWorkerOn(work);
        m_speedController->Redistribute();
    }
}

void CDownloadTask::SpreadFirstStream(int32_t index, const FirstStream& first)
{
    const auto at = static_cast<std::size_t>(index);
    const std::shared_ptr<CFileSegmentInfo>& owner = m_assigned[at];
    const std::shared_ptr<CProgress> progress = m_workers[at]->GetProgress();
    const int64_t fetched = progress ? progress->GetDownloaded() : 0;
    const int64_t from = owner->GetStart() + fetched;
    const int64_t end = CSegmentScheduler::EndInSight(*owner);
    // Bytes over the time since the head, when the worker read on in the
    // probe's answer: its own estimate would take what piled up meanwhile
    // for speed.
    double speed = m_workers[at]->GetMeasuredSpeed() * 1024;
    if (first.headTime && fetched > 0)
    {
        const double since =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *first.headTime).count();
        if (since > 0)
            speed = static_cast<double>(fetched) / since;
    }
    std::vector<int64_t> starts = CSegmentScheduler::SpreadPoints(
        from, end, speed, first.headDelay, std::max<int64_t>(m_config->GetMinSplitSize(), 0),
        std::max(1, m_config->GetPartCount()) - m_expectedWorkers + 1);
    LogDebug("The first stream goes at " + std::to_string(static_cast<int64_t>(speed)) +
             " B/s, a request takes " + std::to_string(first.headDelay) +
             " s: " + std::to_string(starts.size()) + " connections more");
    // Taken from the top down, so that the pieces cover the rest up to the
    // end even when the free records run out.
    std::vector<std::shared_ptr<CFileSegmentInfo>> pieces;
    int64_t pieceEnd = end;
    for (auto start = starts.rbegin(); start != starts.rend(); ++start)
    {
        std::shared_ptr<CFileSegmentInfo> piece = m_layout->TakeFreeRecord(*start, pieceEnd);
        if (!piece)
            break;
        pieces.push_back(std::move(piece));
        pieceEnd = *start;
    }
    if (pieces.empty())
        return;
    owner->ProposeEnd(pieceEnd);
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
    {
        m_scheduler.HandOut(**piece);
        AddWorkerOn(*piece);
    }
    m_speedController->Redistribute();
}

void CDownloadTask::AddWorkerOn(const std::shared_ptr<CFileSegmentInfo>& work)
{
    const int32_t source = m_sources.LeastUsed();
    WorkerPtr added = source >= 0 ? AddWorker(source) : nullptr;
    if (!added)
        return;
    m_assigned.push_back(work);
    ++m_expectedWorkers;
    const auto& writers = m_completion.GetWriters();
    try
    {
        added->Start(writers.front());
        const int64_t base = work->GetDownloadedSize();
        added->DownloadPart(Describe(work, source));
        TrackCredit(static_cast<int32_t>(m_workers.size()) - 1, base);
        m_recorded[added.get()] = added->GetStateCode();
    }
    catch (...)
    {
        LogError("Failed to start a further worker");
    }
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
