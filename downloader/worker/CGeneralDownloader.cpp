#include "downloader/worker/CGeneralDownloader.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace downloader
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int32_t kBlock = CWriteRequest::kBufferSize;

void LogError(const std::string& text)
{
    try
    {
        Poco::Logger::root().error(text);
    }
    catch (...)
    {
    }
}

// Bytes a request collects before it goes to the writer: whole blocks while
// much is left, smaller ones near the end so progress shows.
int32_t CoalescingThreshold(int64_t length, int64_t written)
{
    if (length < 0)
        return kBlock;
    const int64_t remaining = length - written;
    if (remaining > kBlock)
        return kBlock;
    if (remaining <= 4096)
        return 512;
    return 1024;
}

// Failures of the connection itself (reset, time-out, TLS, the peer gone):
// the transfer can be tried again.
bool IsConnectionFailure(const Poco::Exception& e)
{
    return dynamic_cast<const Poco::Net::NetException*>(&e) != nullptr ||
           dynamic_cast<const Poco::TimeoutException*>(&e) != nullptr ||
           dynamic_cast<const Poco::IOException*>(&e) != nullptr;
}

} // namespace

std::streamsize CGeneralDownloader::ReadSome(std::istream& stream, IByteSource* direct, char* buffer,
                                             std::streamsize count)
{
    if (direct != nullptr)
        return direct->ReadSome(buffer, count);
    std::streambuf* source = stream.rdbuf();
    if (source == nullptr)
        return 0;
    std::streamsize available = source->in_avail();
    if (available == 0)
    {
        // Nothing buffered: wait for the next arrival (one read of the device).
        if (std::char_traits<char>::eq_int_type(source->sgetc(), std::char_traits<char>::eof()))
            return 0;
        available = source->in_avail();
    }
    if (available <= 0)
        return 0;
    return source->sgetn(buffer, std::min(count, available));
}

common::CResult CGeneralDownloader::DownloadImpl()
{
    common::CResult result(L"DownloadImpl");
    const std::shared_ptr<CProgress> progress = ActiveProgress();
    std::shared_ptr<CFileSegmentInfo> segment = ActiveInfo().GetSegment();
    std::shared_ptr<CFileWriter> writer = m_fileWriter;
    if (!segment || !writer)
    {
        result.Add(common::kWriteFailed, L"Failed to write file: no segment or no file writer");
        LogError("Failed to write file: no segment or no file writer");
        return result;
    }

    // 1. Preparation.
    const int64_t start = segment->GetStart();
    const int64_t end = segment->GetEnd();
    const int64_t length = end >= start ? end - start : -1; // -1: unknown, read to the stream's end
    const int64_t written = m_attemptWritten;
    const int32_t threshold = CoalescingThreshold(length, written);
    const int64_t skip = AttemptSkip();
    if (written > 0)
        segment->SetCurrent(start + skip);

    std::istream* stream = nullptr;
    result.Append(OpenStream(stream, AttemptOffset()));
    if (result.GetCode() < 0)
        return result;
    if (stream == nullptr)
    {
        result.Add(common::kConnectionFailed, L"Connection broken");
        LogError("Connection broken");
        return result;
    }

    struct CloseOnExit
    {
        CGeneralDownloader& worker;
        ~CloseOnExit()
        {
            try
            {
                worker.CloseStream();
            }
            catch (...)
            {
            }
            worker.m_measuredSpeed.store(0, std::memory_order_relaxed);
        }
    } closeOnExit{*this};

    IByteSource* direct = dynamic_cast<IByteSource*>(stream->rdbuf());
    int64_t position = skip; // bytes of the segment handed over (or staged)
    progress->SetDownloaded(position);
    // Without a limit the first second need not crawl at the minimum size.
    int64_t readSize = IsLimitInForce() ? GetMinReadSize() : GetMaxReadSize();
    int64_t windowBytes = 0;
    int64_t windowMicros = 0;
    double measured = 0;
    WriteRequestPtr request; // fills until threshold, then goes to the writer
    int32_t fill = 0;
    bool completed = false;

    // Hands the filled part of the current request to the writer.
    auto submit = [&] {
        if (!request || fill == 0)
            return;
        const bool wasThrottled = IsThrottledByWriter();
        const int32_t queued = SubmitWrite(std::move(request), segment, fill, start + position - fill);
        request.reset();
        fill = 0;
        if (AdjustForWriteQueue(queued) != wasThrottled)
            readSize = ComputeReadSize(readSize, measured);
    };
    // A pending command ends the transfer; true when one did.
    auto takeCommand = [&](CState::RequestPtr command) {
        if (!command)
            return false;
        switch (command->GetKind())
        {
        case CChangeStateRequest::Quit:
            StoreState(Stopped);
            result.Add(common::kQuit, L"");
            return true;
        case CChangeStateRequest::Stop:
        case CChangeStateRequest::Abort:
            result.Add(common::kStopped, L"File Stop");
            StoreState(Stopped);
            return true;
        default:
            return false; // a Start during a transfer is dropped
        }
    };

    try
    {
        try
        {
            // 2. One read per pass.
            for (;;)
            {
                if (segment->IsComplete())
                    break;
                if (length >= 0 && position >= length)
                {
                    completed = true; // nothing (left) to fetch
                    break;
                }
                if (!request)
                {
                    request = CWriteRequest::Acquire();
                    fill = 0;
                }
                const Clock::time_point passStart = Clock::now();
                if (takeCommand(GetState()->TryPop(0)))
                    break;
                if (Throttle())
                    continue;

                std::streamsize want = std::min<int64_t>(readSize, kBlock - fill);
                if (length >= 0)
                    want = std::min<int64_t>(want, length - position);
                std::streamsize count = 0;
                std::string failure;
                try
                {
                    count = ReadSome(*stream, direct, request->buffer + fill, want);
                }
                catch (const Poco::Exception& e)
                {
                    if (!IsConnectionFailure(e))
                        throw;
                    failure = WithoutCredentials(e.displayText());
                }
                if (count <= 0)
                {
                    // A Stop closes the connection to end a blocked read.
                    if (takeCommand(GetState()->TryPop(0)))
                        break;
                    if (length >= 0 || !failure.empty())
                    {
                        result.Add(common::kConnectionFailed, L"Connection broken");
                        LogError("Connection broken");
                        if (!failure.empty())
                            Poco::Logger::root().debug("Connection broken: " + failure);
                        break;
                    }
                    completed = true; // the end of a stream of unknown length
                    break;
                }

                windowBytes += count;
                windowMicros +=
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - passStart).count();
                if (windowMicros >= 1000000)
                {
                    measured = static_cast<double>(windowBytes) / (static_cast<double>(windowMicros) / 1e6) /
                               1024.0 * 1.1;
                    m_measuredSpeed.store(measured, std::memory_order_relaxed);
                    windowBytes = 0;
                    windowMicros = 0;
                    readSize = ComputeReadSize(readSize, measured);
                }

                fill += static_cast<int32_t>(count);
                position += count;
                progress->SetDownloaded(position);
                const bool segmentDone = length >= 0 && position >= length;
                if (fill >= threshold || fill == kBlock || segmentDone)
                    submit();
                if (segmentDone)
                {
                    completed = true;
                    break;
                }
            }
            // Bytes received are never dropped: at the end, at a stop and at a
            // broken connection they go to the writer like the rest.
            submit();
        }
        catch (const std::runtime_error& e)
        {
            // The pool's "Out of resource".
            const std::string text = std::string("Failed to write file: ") + e.what();
            result.Add(common::kWriteFailed, common::ToWide(text));
            LogError(text);
            completed = false;
        }
    }
    catch (const Poco::Exception& e)
    {
        const std::string text = "Error Code: " + std::to_string(e.code()) +
                                 " Error Message: " + WithoutCredentials(e.displayText());
        result.Add(common::kUnexpectedError, common::ToWide(text));
        LogError(text);
        return result;
    }

    // 3. After the loop.
    if (completed)
    {
        common::CResult confirmed = ConfirmEnd(length < 0);
        if (confirmed.GetCode() < 0)
        {
            result.Append(confirmed);
            return result;
        }
    }
    if (completed)
    {
        StoreState(Completed);
        progress->SetDownloaded(length >= 0 ? length : position);
        result.Add(0, L"File Completed");
    }
    return result;
}

void CGeneralDownloader::BeginAttempt()
{
    const std::shared_ptr<CFileSegmentInfo> segment = ActiveInfo().GetSegment();
    m_attemptWritten = segment ? segment->GetDownloadedSize() : 0;
}

int64_t CGeneralDownloader::AttemptSkip() const
{
    // Back off over the last bytes written: the tail of an interrupted
    // attempt may not have reached the disk intact.
    return CanOpenAtOffset() && m_attemptWritten > kRestartAmount ? m_attemptWritten - kRestartAmount : 0;
}

int64_t CGeneralDownloader::AttemptOffset() const
{
    const std::shared_ptr<CFileSegmentInfo> segment = ActiveInfo().GetSegment();
    if (!segment)
        return 0;
    const int64_t base = segment->IsPartBacked() ? segment->GetRequestOffset() : segment->GetStart();
    return base + AttemptSkip();
}

int32_t CGeneralDownloader::SubmitWrite(WriteRequestPtr request, const std::shared_ptr<CFileSegmentInfo>& segment,
                                        int32_t size, int64_t offset)
{
    request->SetTarget(segment);
    request->SetSize(size);
    request->SetDiscard(0);
    request->SetOffset(offset);
    return m_fileWriter->AddRequest(std::move(request));
}

bool CGeneralDownloader::AdjustForWriteQueue(int32_t queued)
{
    if (queued >= CFileWriter::kSlowQueued)
    {
        const double cap =
            queued < CFileWriter::kSlowerQueued ? 8.0 : (queued < CFileWriter::kSlowestQueued ? 2.0 : 0.1);
        CSpeedControlImpl::SetSpeedLimit(cap);
        CSpeedControlImpl::EnableSpeedLimit(true);
        m_throttledByWriter.store(true, std::memory_order_relaxed);
        return true;
    }
    // Only lifting the cap needs the saved setting; otherwise the values in
    // force are the controller's already.
    if (m_throttledByWriter.load(std::memory_order_relaxed))
    {
        std::lock_guard<std::mutex> guard(m_speedLock);
        CSpeedControlImpl::SetSpeedLimit(m_savedSpeedLimit);
        CSpeedControlImpl::EnableSpeedLimit(m_savedLimitEnabled);
        m_throttledByWriter.store(false, std::memory_order_relaxed);
    }
    return false;
}

void CGeneralDownloader::SetSpeedLimit(double limit)
{
    std::lock_guard<std::mutex> guard(m_speedLock);
    CSpeedControlImpl::SetSpeedLimit(limit);
    m_savedSpeedLimit = limit;
}

void CGeneralDownloader::EnableSpeedLimit(bool enabled)
{
    std::lock_guard<std::mutex> guard(m_speedLock);
    CSpeedControlImpl::EnableSpeedLimit(enabled);
    m_savedLimitEnabled = enabled;
}

bool CGeneralDownloader::IsSpeedLimitEnabled() const
{
    std::lock_guard<std::mutex> guard(m_speedLock);
    return m_savedLimitEnabled;
}

} // namespace downloader
