#include "downloader/worker/CDownloader.h"

#include "common/Logging.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/worker/WorkerState.h"
#include "downloader/worker/RetryAfter.h"
#include "platform/CThreadPriority.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cassert>

namespace downloader
{

using common::LogError;

namespace
{

std::string Describe(const std::exception& e)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
        return WithoutCredentials(poco->displayText());
    return WithoutCredentials(e.what());
}

} // namespace

CDownloader::CDownloader() : m_state(std::make_shared<CState>())
{
}

bool CDownloader::IsRefusal(int32_t code)
{
    return code == common::kHttpForbidden || code == common::kHttpTooManyRequests ||
           code == common::kHttpServiceUnavailable || code == common::kFtpServiceNotAvailable;
}

void CDownloader::DelayNextAttempt(std::chrono::milliseconds pause)
{
    assert(IsWorkerThread());
    const auto until = std::chrono::steady_clock::now() + std::min(pause, kMaxRetryAfter);
    m_notBefore = std::max(m_notBefore, until);
}

int64_t CDownloader::DelayLeft() const
{
    const auto left = m_notBefore - std::chrono::steady_clock::now();
    return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

CDownloader::~CDownloader()
{
    // Protocol workers have shut down already; this covers a worker whose
    // thread body never needed its subclass.
    Shutdown();
}

void CDownloader::Shutdown()
{
    if (!m_threadStarted)
        return;
    m_stopRequested.store(true, std::memory_order_release);
    // Queue the Quit first, so that a read cut short below finds it waiting.
    m_state->PostQuit(0);
    InterruptConnection();
    m_thread.join();
    m_threadStarted = false;
}

void CDownloader::run()
{
    platform::CThreadPriority::LowerCurrentThread(kWorkerNiceSteps);
    try
    {
        for (;;)
        {
            CState::RequestPtr request = m_state->Pop();
            if (!request)
                continue;
            const CChangeStateRequest::Kind kind = request->GetKind();
            if (kind == CChangeStateRequest::Quit)
                break;
            if (kind == CChangeStateRequest::Stop)
            {
                // Nothing runs that the Stop could end.
                m_stopRequested.store(false, std::memory_order_release);
                continue;
            }
            if (kind == CChangeStateRequest::Abort)
            {
                SetState(Failed);
                continue;
            }
            request.reset();
            m_active = GetProgress();
            if (!m_active)
                continue;
            Download();
            // A parked worker waits for its Restart (whose Start may already
            // be queued) or an Abort; a continued one has its Start queued.
            if (!m_parked && !m_continue.exchange(false))
                break;
        }
    }
    catch (const std::exception& e)
    {
        LogError("Worker thread ended by an exception: " + Describe(e));
    }
    catch (...)
    {
        LogError("Worker thread ended by an exception");
    }
    m_state->Close();
    m_fileWriter.reset();
}

void CDownloader::Start(std::shared_ptr<CFileWriter> writer)
{
    if (m_threadStarted)
        return;
    m_fileWriter = std::move(writer);
    m_thread.start(*this);
    m_threadStarted = true;
    m_state->WaitUntilReady();
}

void CDownloader::DownloadPart(const CInfo& description)
{
    if (!m_threadStarted || !m_thread.isRunning())
        return;
    StoreState(Connecting);
    auto progress = std::make_shared<CProgress>(description);
    if (std::shared_ptr<CFileSegmentInfo> segment = description.GetSegment())
        progress->SetDownloaded(segment->GetDownloadedSize());
    {
        std::lock_guard<std::mutex> guard(m_progressLock);
        m_progress = progress;
    }
    m_state->PostStart(description);
}

void CDownloader::Stop()
{
    m_stopRequested.store(true, std::memory_order_release);
    m_state->PostStop();
    WakeUp();
    InterruptConnection();
}

void CDownloader::Restart()
{
    std::shared_ptr<CProgress> progress = GetProgress();
    if (!progress)
        return;
    DownloadPart(progress->GetInfo());
}

void CDownloader::Continue(const CInfo& description)
{
    m_continue.store(true);
    DownloadPart(description);
}

void CDownloader::Abort()
{
    if (GetStateCode() == Forbidden)
        m_state->PostAbort();
}

std::shared_ptr<CProgress> CDownloader::GetProgress() const
{
    std::lock_guard<std::mutex> guard(m_progressLock);
    return m_progress;
}

void CDownloader::SetState(int32_t state)
{
    assert(IsWorkerThread());
    m_state->SetState(state);
    if (m_active)
        m_active->FireStateChangeEvent(this, state);
}

void CDownloader::ReportError(const common::CResult& result, int32_t code)
{
    if (!m_active)
        return;
    m_active->GetResult()->Assign(result);
    m_active->FireErrorEvent(this, code);
}

void CDownloader::RecordFailure(common::CResult& result, int32_t code, const std::string& text,
                                const std::string& detail) const
{
    assert(IsWorkerThread());
    const std::string site = AttemptSite();
    RecordFailureMessage(result, code, site.empty() ? text : text + " (" + site + ")", detail);
}

void CDownloader::RecordFailureMessage(common::CResult& result, int32_t code, const std::string& message,
                                       const std::string& detail) const
{
    result.Add(code, common::ToWide(message));
    std::string line = message;
    if (!detail.empty())
        line += ": " + detail;
    const std::string url =
        m_active ? WithoutCredentials(common::ToUtf8(ActiveInfo().GetUrl())) : std::string();
    if (!url.empty())
        line += ". URL: " + url;
    LogError(line);
}

std::string CDownloader::AttemptSite() const
{
    const std::shared_ptr<CFileSegmentInfo> segment = m_active ? ActiveInfo().GetSegment() : nullptr;
    if (!segment)
        return {};
    std::string site = "segment " + std::to_string(segment->GetIndex() + 1);
    // Both need the layout (a protocol worker's offset may ask whether it
    // can resume); without it the index alone must do.
    int64_t first = 0;
    try
    {
        site += " of " + std::to_string(segment->GetSegmentCount());
        first = AttemptOffset();
    }
    catch (const Poco::Exception&)
    {
        return site;
    }
    const int64_t start = segment->GetStart();
    const int64_t end = segment->GetEnd();
    if (end < start) // open-ended
        return site + ", bytes " + std::to_string(first) + "-";
    const int64_t last = (segment->IsPartBacked() ? segment->GetRequestOffset() : start) + (end - start) - 1;
    if (last < first)
        return site + ", no bytes";
    return site + ", bytes " + std::to_string(first) + "-" + std::to_string(last);
}

int64_t CDownloader::AttemptOffset() const
{
    const std::shared_ptr<CFileSegmentInfo> segment = m_active ? ActiveInfo().GetSegment() : nullptr;
    if (!segment)
        return 0;
    return segment->IsPartBacked() ? segment->GetRequestOffset() : segment->GetStart();
}

bool CDownloader::IsWorkerThread() const
{
    // Not running: nothing runs concurrently (a worker never started, or
    // one whose thread has ended).
    return Poco::Thread::current() == &m_thread || !m_thread.isRunning();
}

common::CResult CDownloader::Download()
{
    assert(IsWorkerThread());
    m_parked = false;
    std::string reason;
    try
    {
        return RunAttempts();
    }
    catch (const std::exception& e)
    {
        reason = Describe(e);
    }
    catch (...)
    {
        reason = "unknown exception";
    }
    // Whatever escaped, the task must learn that this worker has ended.
    common::CResult result(L"Download");
    RecordFailure(result, common::kUnexpectedError, "Unexpected error: " + reason);
    ReportError(result, common::kUnexpectedError);
    SetState(Failed);
    return result;
}

CDownloader::AttemptEnd CDownloader::SortAttempt(int32_t code, bool transferred)
{
    if (code >= 0)
        return AttemptEnd::Finished;
    // Any failed login may succeed on another connection; of a transfer only
    // a lost connection, an error answer or a refusal.
    if (!transferred || code == common::kConnectionFailed || common::IsHttpStatusCode(code) || IsRefusal(code))
        return AttemptEnd::Retry;
    return AttemptEnd::Failed;
}

common::CResult CDownloader::Transfer(int32_t& code)
{
    common::CResult transfer;
    if (GetStateCode() != Completed)
    {
        m_transferStarted.store(true, std::memory_order_relaxed);
        SetState(Downloading);
        try
        {
            transfer.Append(DownloadImpl());
        }
        catch (const Poco::Exception& e)
        {
            RecordFailure(transfer, common::kConnectionFailed, "Failed to connect server", Describe(e));
        }
    }
    code = GetStateCode() == Completed ? 0 : transfer.GetCode();
    return transfer;
}

common::CResult CDownloader::RunAttempts()
{
    m_retryCount.store(0, std::memory_order_relaxed);
    int32_t refusals = 0;
    const ConfigPtr config = ActiveInfo().GetConfig();
    int32_t maxRetries = config ? std::max(0, config->GetMaxRetries()) : 0;
    if (ActiveInfo().GetRetryLimit() >= 0)
        maxRetries = std::min(maxRetries, ActiveInfo().GetRetryLimit());

    // A restarted worker still owes the server the pause it asked for.
    if (DelayLeft() > 0)
    {
        common::CResult ended;
        if (!Pause(DelayLeft(), ended))
            return ended;
    }

    for (;;)
    {
        common::CResult validation = Validate();
        if (validation.GetCode() < 0)
        {
            ReportError(validation, validation.GetCode());
            SetState(Failed);
            return validation;
        }

        SetState(Connecting);
        // Unnamed: the items keep the context of the step that made them.
        common::CResult attempt;
        try
        {
            BeginAttempt();
            attempt.Append(LoginImpl());
        }
        catch (const Poco::Exception& e)
        {
            RecordFailure(attempt, common::kLoginStepFailed, "Login Implement fail", Describe(e));
            ReportError(attempt, common::kLoginStepFailed);
            SetState(Failed);
            return attempt;
        }

        int32_t code = attempt.GetCode();
        const bool transferred = code >= 0;
        if (transferred)
            attempt = Transfer(code);
        // A 200 or 206 that does not fit the range leaves the last code as it
        // was; of a failed login only a refusal is kept.
        if (transferred ? code != common::kHttpOk && code != common::kHttpPartialContent : IsRefusal(code))
            m_lastResultCode.store(code, std::memory_order_relaxed);

        switch (SortAttempt(code, transferred))
        {
        case AttemptEnd::Failed:
            ReportError(attempt, code);
            SetState(Failed);
            return attempt;
        case AttemptEnd::Retry:
            if (IsRefusal(code))
                ++refusals;
            ReportError(attempt, code);
            break;
        case AttemptEnd::Finished:
            m_retryCount.store(0, std::memory_order_relaxed);
            FinishImpl();
            switch (code)
            {
            case 0:
                SetState(Completed);
                m_active->FireCompleteEvent(this);
                return attempt;
            case common::kStopped:
                SetState(Stopped);
                return attempt;
            case common::kQuit:
                return attempt;
            default:
                return common::CResult();
            }
        }

        // At most 1 + MaxRetries attempts.
        if (m_retryCount.load(std::memory_order_relaxed) >= maxRetries)
            return GiveUp(refusals, attempt);
        if (!RetryPeep(attempt))
            return attempt;
        m_retryCount.fetch_add(1, std::memory_order_relaxed);
    }
}

common::CResult CDownloader::GiveUp(int32_t refusals, const common::CResult& last)
{
    common::CResult result(L"Download");
    // The last attempt's reason is what a person needs to read; recorded
    // here, it says where already.
    const std::string lastMessage = last.GetCode() < 0 ? common::ToUtf8(last.GetMessage()) : std::string();
    if (lastMessage.empty())
        RecordFailure(result, common::kExcessiveRetries, "Excessive number of retries");
    else
        RecordFailureMessage(result, common::kExcessiveRetries,
                             "Excessive number of retries; the last attempt: " + lastMessage, {});
    if (refusals > 0)
    {
        m_parked = true;
        SetState(Forbidden);
        m_active->GetResult()->Assign(result);
        m_active->FireForbiddenEvent(this);
    }
    else
    {
        ReportError(result, common::kExcessiveRetries);
        SetState(Failed);
    }
    return result;
}

bool CDownloader::RetryPeep(common::CResult& result)
{
    assert(IsWorkerThread());
    const ConfigPtr config = ActiveInfo().GetConfig();
    const int32_t interval = config ? config->GetRetryInterval() : 0;
    return Pause(std::max<int64_t>(interval, DelayLeft()), result);
}

bool CDownloader::Pause(int64_t milliseconds, common::CResult& result)
{
    CState::RequestPtr request = m_state->TryPop(static_cast<int>(milliseconds));
    if (!request)
        return true;
    switch (request->GetKind())
    {
    case CChangeStateRequest::Stop:
        result = common::CResult(L"RetryPeep");
        result.Add(common::kStopped, L"File Stop");
        SetState(Stopped);
        return false;
    case CChangeStateRequest::Quit:
        SetState(Stopped);
        result = common::CResult(L"RetryPeep");
        result.Add(common::kQuit, L"");
        return false;
    case CChangeStateRequest::Abort:
        result = common::CResult(L"RetryPeep");
        result.Add(common::kStopped, L"File Abort");
        SetState(Failed);
        return false;
    case CChangeStateRequest::Start:
    default:
        return true;
    }
}

common::CResult CDownloader::Validate()
{
    common::CResult result(L"Validate");
    auto fail = [this, &result](const char* text) {
        RecordFailure(result, common::kInvalidDescription, text);
        return result;
    };
    const CInfo& info = ActiveInfo();
    if (info.GetUrl().empty())
        return fail("Failed to get download Url from INFO");
    if (!info.GetConfig())
        return fail("Failed to get settings from INFO");
    std::shared_ptr<CFileSegmentInfo> segment = info.GetSegment();
    std::wstring path;
    try
    {
        if (segment)
            path = segment->GetFilePath();
    }
    catch (const Poco::Exception&)
    {
        // The layout is gone: there is no file to write to.
    }
    if (path.empty())
        return fail("Failed to get Part File Name from FilePart");
    const int64_t startOffset = segment->IsPartBacked() ? segment->GetRequestOffset() : segment->GetStart();
    if (startOffset < 0)
        return fail("Failed to get Start Offset from FilePart");
    return result;
}

std::string CDownloader::StampUrl(const std::string& url)
{
    if (url.empty())
        return url;
    std::string thread = "0_0";
    if (m_active)
        if (std::shared_ptr<CFileSegmentInfo> segment = ActiveInfo().GetSegment())
            thread = std::to_string(segment->GetIndex() + 1) + "_" + std::to_string(segment->GetSegmentCount());
    const std::string time = Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y%m%d_%H%M%S");
    std::string stamped = url;
    stamped += url.find('?') == std::string::npos ? "?dl_start_time=" : "&dl_start_time=";
    stamped += time;
    stamped += "&thread_id=";
    stamped += thread;
    return stamped;
}

} // namespace downloader
