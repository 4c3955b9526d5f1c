#include "downloader/worker/CGeneralDownloader.h"

#include "common/ResultCode.h"

#include "downloader/serverfile/HttpFraming.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/worker/CSpeedSample.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/Socket.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace downloader
{

namespace
{

using Clock = CSpeedSample::Clock;

constexpr int32_t kBlock = CWriteRequest::kBufferSize;
constexpr int64_t kScatterBytes = int64_t{CGeneralDownloader::kMaxBlocksPerRead} * kBlock;
// The least a read asks for after one that found the socket empty.
constexpr int64_t kLeastWant = 1024;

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

// One attempt's transfer, from the opened stream to the last byte handed to
// the writer. Lives for one DownloadImpl on the worker's thread.
struct CGeneralDownloader::Transfer
{
    std::shared_ptr<CProgress> progress;
    std::shared_ptr<CFileSegmentInfo> segment;
    int64_t start = 0;   // the segment's first byte in its file
    int64_t length = -1; // -1: unknown, read to the stream's end
    int64_t skip = 0;    // bytes of the segment this attempt does not fetch again
    int32_t threshold = kBlock;
    std::istream* stream = nullptr;
    IByteSource* direct = nullptr; // the stream's buffer, when it hands out what has arrived
    int64_t position = 0;          // bytes of the segment handed over (or staged)
    // The most the next read asks for; see ReadUntilDone.
    int64_t wantCap = kScatterBytes;
    CSpeedSample sample;
    // The first estimate goes to the task at once: a transfer that started
    // the file alone, whose speed decides how many connections the rest gets.
    bool reportEstimate = false;
    WriteRequestPtr request; // fills until threshold, then goes to the writer
    int32_t fill = 0;
    // Requests a scattered read fills after request, in order; whatever a
    // read put there moves to request at once, so they hold no data between
    // reads.
    std::vector<WriteRequestPtr> ahead;
    Poco::Net::SocketBufVec parts; // reused by every scattered read
};

// Settles a read's reservation however the read ends, exceptions included:
// bytes reserved and not read belong to the budget's other readers.
struct CGeneralDownloader::AllowanceSettler
{
    CGeneralDownloader& worker;
    const std::streamsize& used;
    ~AllowanceSettler() { worker.SettleAllowance(used > 0 ? used : 0); }
};

// Ends the stream of a transfer however DownloadImpl leaves, after the
// server's confirmation has been read from it.
struct CGeneralDownloader::StreamCloser
{
    CGeneralDownloader& worker;
    ~StreamCloser()
    {
        try
        {
            worker.CloseStream();
        }
        catch (...)
        {
        }
        worker.m_measuredSpeed.store(0, std::memory_order_relaxed);
        worker.CancelAllowance();
    }
};

common::CResult CGeneralDownloader::DownloadImpl()
{
    assert(IsWorkerThread());
    common::CResult result(L"DownloadImpl");
    Transfer transfer;
    if (!PlaceTransfer(transfer, result))
        return result;
    if (!OpenTransferStream(transfer, result))
        return result;
    const StreamCloser closer{*this};
    if (ReceiveData(transfer, result))
        CompleteTransfer(transfer, result);
    return result;
}

bool CGeneralDownloader::PlaceTransfer(Transfer& transfer, common::CResult& result)
{
    transfer.progress = ActiveProgress();
    transfer.segment = ActiveInfo().GetSegment();
    if (!transfer.segment || !m_fileWriter)
    {
        RecordFailure(result, common::kWriteFailed, "Failed to write file: no segment or no file writer");
        return false;
    }
    const std::shared_ptr<CFileSegmentInfo>& segment = transfer.segment;
    transfer.start = segment->GetStart();
    const int64_t end = segment->GetEnd();
    transfer.length = end >= transfer.start ? end - transfer.start : -1;
    transfer.threshold = CoalescingThreshold(transfer.length, m_attemptWritten);
    transfer.skip = AttemptSkip();
    transfer.reportEstimate = ActiveInfo().GetReportsFirstEstimate();
    if (m_attemptWritten > 0)
        segment->SetCurrent(transfer.start + transfer.skip);
    return true;
}

bool CGeneralDownloader::OpenTransferStream(Transfer& transfer, common::CResult& result)
{
    result.Append(OpenStream(transfer.stream, AttemptOffset()));
    if (result.GetCode() < 0)
        return false;
    if (transfer.stream == nullptr)
    {
        RecordFailure(result, common::kConnectionFailed, "Connection broken");
        return false;
    }
    transfer.direct = dynamic_cast<IByteSource*>(transfer.stream->rdbuf());
    transfer.position = transfer.skip;
    transfer.progress->SetDownloaded(transfer.position);
    return true;
}

bool CGeneralDownloader::ReceiveData(Transfer& transfer, common::CResult& result)
{
    try
    {
        const bool whole = ReadUntilDone(transfer, result);
        // Bytes received are never dropped: at the end, at a stop and at a
        // broken connection they go to the writer like the rest.
        SubmitStaged(transfer);
        return whole;
    }
    catch (const std::runtime_error& e)
    {
        // The pool's "Out of resource".
        RecordFailure(result, common::kWriteFailed, std::string("Failed to write file: ") + e.what());
    }
    catch (const MalformedResponseException& e)
    {
        RecordFailure(result, common::kMalformedResponse, WithoutCredentials(e.displayText()));
    }
    catch (const Poco::Exception& e)
    {
        RecordFailure(result, common::kUnexpectedError,
                      "Error Code: " + std::to_string(e.code()) +
                          " Error Message: " + WithoutCredentials(e.displayText()));
    }
    return false;
}

bool CGeneralDownloader::ReadUntilDone(Transfer& transfer, common::CResult& result)
{
    // One read per pass.
    for (;;)
    {
        if (transfer.segment->IsComplete())
            return false;
        if (transfer.segment->GetProposedEnd() >= 0)
        {
            // Another worker takes over from there.
            const int64_t taken = transfer.segment->TakeProposedEnd(transfer.start + transfer.position);
            if (taken >= 0)
                transfer.length = taken - transfer.start;
        }
        if (transfer.length >= 0 && transfer.position >= transfer.length)
            return true; // nothing (left) to fetch
        if (!transfer.request)
        {
            transfer.request = TakeRequest();
            transfer.fill = 0;
        }
        const Clock::time_point passStart = Clock::now();
        if (TakeCommand(GetState()->TryPop(0), result))
            return false;
        // A cap holds only while the backlog does: a paused worker hands
        // nothing to the writer, so it would not learn that the cap is gone.
        if (IsThrottledByWriter())
            AdjustForWriteQueue(m_fileWriter->GetQueuedCount());
        Clock::duration wait{};
        const int64_t allowed = TakeAllowance(ReadWant(transfer), passStart, wait);
        if (allowed == 0)
        {
            PauseForBudget(wait);
            Measure(transfer, 0, passStart);
            continue;
        }

        std::string failure;
        std::streamsize count = 0;
        {
            const AllowanceSettler settler{*this, count};
            count = ReadIntoRequest(transfer, allowed, failure);
        }
        // A read that got less than it was allowed found the socket empty:
        // the next asks for little more, so that it holds no more of a shared
        // budget than it can use while it waits for the server.
        if (!LastAllowancePaced())
            transfer.wantCap = kScatterBytes;
        else if (count < allowed)
            transfer.wantCap = std::max<int64_t>(2 * count, kLeastWant);
        else
            transfer.wantCap = std::min<int64_t>(2 * transfer.wantCap, kScatterBytes);
        if (count <= 0)
            return StreamEnded(transfer, failure, result);
        Measure(transfer, count, passStart);
        if (StageBytes(transfer, count))
            return true;
    }
}

void CGeneralDownloader::Measure(Transfer& transfer, int64_t bytes, Clock::time_point passStart)
{
    if (!transfer.sample.Add(bytes, passStart, Clock::now()))
    {
        // A split decided before the first window would take this worker for
        // unmeasured and cut off a piece it would finish sooner than a new
        // request could start.
        if (transfer.sample.Speed() > 0)
            return;
        const double estimate = transfer.sample.Estimate();
        m_measuredSpeed.store(estimate, std::memory_order_relaxed);
        if (estimate > 0 && std::exchange(transfer.reportEstimate, false))
            if (const std::shared_ptr<CProgress> progress = GetProgress())
                progress->FireSpeedEvent(this);
        return;
    }
    m_measuredSpeed.store(transfer.sample.Speed(), std::memory_order_relaxed);
    if (const std::shared_ptr<CProgress> progress = GetProgress())
        progress->FireSpeedEvent(this);
}

int64_t CGeneralDownloader::ReadWant(const Transfer& transfer) const
{
    // Streams that hand out what has arrived take the scattered read; others
    // read into the current request.
    int64_t want = transfer.direct != nullptr ? kScatterBytes - transfer.fill : kBlock - transfer.fill;
    want = std::min(want, transfer.wantCap);
    if (transfer.length >= 0)
        want = std::min<int64_t>(want, transfer.length - transfer.position);
    return std::max<int64_t>(want, 1);
}

std::streamsize CGeneralDownloader::ReadIntoRequest(Transfer& transfer, int64_t want, std::string& failure)
{
    try
    {
        if (want > kBlock - transfer.fill)
            return transfer.direct->ReadSomeScattered(ScatterParts(transfer, want));
        return ReadSome(*transfer.stream, transfer.direct, transfer.request->buffer + transfer.fill, want);
    }
    catch (const Poco::Exception& e)
    {
        if (!IsConnectionFailure(e))
            throw;
        failure = WithoutCredentials(e.displayText());
    }
    return 0;
}

bool CGeneralDownloader::StreamEnded(const Transfer& transfer, const std::string& failure,
                                     common::CResult& result)
{
    // A Stop closes the connection to end a blocked read.
    if (TakeCommand(GetState()->TryPop(0), result))
        return false;
    if (!failure.empty())
    {
        RecordFailure(result, common::kConnectionFailed, "Connection broken", failure);
        return false;
    }
    if (transfer.length >= 0)
    {
        RecordEarlyEnd(result, transfer.position);
        return false;
    }
    return true; // the end of a stream of unknown length
}

void CGeneralDownloader::RecordEarlyEnd(common::CResult& result, int64_t)
{
    RecordFailure(result, common::kConnectionFailed, "Connection broken");
}

WriteRequestPtr CGeneralDownloader::TakeRequest() const
{
    const bool writing = m_fileWriter && m_fileWriter->GetWritingCount() > 0;
    // Woken once a whole read's worth is back: ScatterParts takes that many.
    return CWriteRequest::Pool().Acquire(writing ? kRequestReuseWait : std::chrono::microseconds::zero(),
                                         kMaxBlocksPerRead);
}

Poco::Net::SocketBufVec& CGeneralDownloader::ScatterParts(Transfer& transfer, int64_t want) const
{
    Poco::Net::SocketBufVec& parts = transfer.parts;
    parts.clear();
    parts.push_back(Poco::Net::Socket::makeBuffer(transfer.request->buffer + transfer.fill, kBlock - transfer.fill));
    int64_t left = want - (kBlock - transfer.fill);
    for (size_t i = 0; left > 0; ++i)
    {
        if (i == transfer.ahead.size())
            transfer.ahead.push_back(TakeRequest());
        const int64_t size = std::min<int64_t>(left, kBlock);
        parts.push_back(Poco::Net::Socket::makeBuffer(transfer.ahead[i]->buffer, static_cast<size_t>(size)));
        left -= size;
    }
    return parts;
}

bool CGeneralDownloader::StageBytes(Transfer& transfer, std::streamsize count)
{
    bool segmentDone = false;
    for (;;)
    {
        const int32_t take = static_cast<int32_t>(std::min<std::streamsize>(count, kBlock - transfer.fill));
        transfer.fill += take;
        transfer.position += take;
        count -= take;
        segmentDone = transfer.length >= 0 && transfer.position >= transfer.length;
        if (transfer.fill >= transfer.threshold || transfer.fill == kBlock || segmentDone)
            SubmitStaged(transfer);
        if (count <= 0)
            break;
        // The read went on into the next request (the current one was full).
        transfer.request = std::move(transfer.ahead.front());
        transfer.ahead.erase(transfer.ahead.begin());
        transfer.fill = 0;
    }
    transfer.progress->SetDownloaded(transfer.position);
    return segmentDone;
}

void CGeneralDownloader::SubmitStaged(Transfer& transfer)
{
    if (!transfer.request || transfer.fill == 0)
        return;
    const int32_t queued = SubmitWrite(std::move(transfer.request), transfer.segment, transfer.fill,
                                       transfer.start + transfer.position - transfer.fill);
    transfer.request.reset();
    transfer.fill = 0;
    AdjustForWriteQueue(queued);
}

bool CGeneralDownloader::TakeCommand(const CState::RequestPtr& command, common::CResult& result)
{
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
}

void CGeneralDownloader::CompleteTransfer(const Transfer& transfer, common::CResult& result)
{
    common::CResult confirmed = ConfirmEnd(transfer.length < 0);
    if (confirmed.GetCode() < 0)
    {
        result.Append(confirmed);
        return;
    }
    StoreState(Completed);
    transfer.progress->SetDownloaded(transfer.length >= 0 ? transfer.length : transfer.position);
    result.Add(0, L"File Completed");
}

void CGeneralDownloader::BeginAttempt()
{
    assert(IsWorkerThread());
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
    return CDownloader::AttemptOffset() + AttemptSkip();
}

bool CGeneralDownloader::EndsBeforeConnecting(const CFileSegmentInfo& segment, common::CResult& result)
{
    common::CResult check = segment.Validate();
    const int32_t code = check.GetCode();
    if (code > 0)
        return false;
    result.Append(check);
    if (code == 0)
        StoreState(Completed);
    return true;
}

int32_t CGeneralDownloader::SubmitWrite(WriteRequestPtr request, const std::shared_ptr<CFileSegmentInfo>& segment,
                                        int32_t size, int64_t offset)
{
    assert(IsWorkerThread());
    request->SetTarget(segment);
    request->SetSize(size);
    request->SetDiscard(0);
    request->SetOffset(offset);
    return m_fileWriter->AddRequest(std::move(request));
}

bool CGeneralDownloader::AdjustForWriteQueue(int32_t queued)
{
    assert(IsWorkerThread());
    double cap = 0;
    if (queued >= CFileWriter::kSlowQueued)
        cap = queued < CFileWriter::kSlowerQueued ? 8.0 : (queued < CFileWriter::kSlowestQueued ? 2.0 : 0.1);
    // Called after every block: the bucket is touched only when the cap changes.
    if (cap != GetWriterCap())
        SetWriterCap(cap);
    m_throttledByWriter.store(cap > 0, std::memory_order_relaxed);
    return cap > 0;
}

} // namespace downloader
