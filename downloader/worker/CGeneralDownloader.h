#pragma once

#include "downloader/storage/CWriteRequest.h"
#include "downloader/worker/CDownloader.h"
#include "downloader/serverfile/IByteSource.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace downloader
{

class CFileSegmentInfo;

// The protocol-independent transfer of one segment: reads the stream that a
// protocol worker opened straight into pooled write requests, hands them to
// the file writer, takes each read's size from the speed budgets (pausing
// when they allow nothing), samples the speed once a second for the task,
// caps its own speed while the writer's backlog is large, and obeys commands
// between reads. A restart fetches the last 1000 bytes already written again.
//
// Where an attempt begins is decided once, in BeginAttempt, from one reading
// of the segment's progress: the writer keeps advancing that progress with
// blocks of the failed attempt, so a second reading could differ from the
// first, and the request and the write offsets would then disagree.
//
// Protocol workers implement LoginImpl (prepare the connection for the
// segment, asking for AttemptOffset()), OpenStream (a stream positioned at the
// given offset of the remote file, whose end means the server ended the data),
// ConfirmEnd (whether the server confirmed that the data is whole) and
// CloseStream (called after every transfer that got a stream).
class CGeneralDownloader : public CDownloader
{
public:
    static constexpr int64_t kRestartAmount = 1000;
    // Blocks one read may fill while no limit is in force: one system call
    // brings up to this many requests' worth.
    static constexpr int32_t kMaxBlocksPerRead = 8;
    // How long a worker that finds the write-request pool empty waits for the
    // writer to return a request before the pool creates one; only while the
    // writer has writes under way, which return requests within that time.
    static constexpr std::chrono::microseconds kRequestReuseWait{5000};

    CGeneralDownloader() = default;

    // The transfer loop; worker thread. Codes: 0 "File Completed"; kStopped
    // "File Stop"; kQuit after Quit; kConnectionFailed "Connection broken" (the stream
    // failed before the segment's end; for an early end see RecordEarlyEnd); kWriteFailed
    // "Failed to write file: " when no write request could be had; kMalformedResponse for
    // a MalformedResponseException; kUnexpectedError for another exception of the
    // network library; the items of OpenStream when it failed.
    common::CResult DownloadImpl() override;
    void BeginAttempt() override;

    // Fills request and hands it to the file writer; returns the writer's
    // queued count. Worker thread.
    virtual int32_t SubmitWrite(WriteRequestPtr request, const std::shared_ptr<CFileSegmentInfo>& segment,
                                int32_t size, int64_t offset);
    // stream: out, valid until CloseStream. offset: byte of the remote file the
    // stream must begin with. Negative code when that is impossible.
    virtual common::CResult OpenStream(std::istream*& stream, int64_t offset) = 0;
    // Called once the transfer has all it asked for. streamEnded: the stream
    // ended (the size was unknown); else the transfer stopped at the segment's
    // end. A negative code when the server did not confirm that the data is
    // whole; it is retried like a broken connection.
    virtual common::CResult ConfirmEnd(bool streamEnded) = 0;
    virtual void CloseStream() = 0;
    // Sets the writer's cap (8.0, 2.0, 0.1 KB/s) while the writer's backlog is
    // at or above CFileWriter::kSlowQueued, kSlowerQueued, kSlowestQueued
    // requests, and lifts it below. The cap is a budget of its own, beside the
    // controller's, so the stricter of the two decides and neither is lost.
    // Returns whether the cap is on. Worker thread.
    virtual bool AdjustForWriteQueue(int32_t queued);
    bool IsThrottledByWriter() const { return m_throttledByWriter.load(std::memory_order_relaxed); }

protected:
    // Whether OpenStream can begin elsewhere than at the segment's first
    // byte. When not, a restart fetches the segment from its beginning.
    virtual bool CanOpenAtOffset() const = 0;
    // The stream ended without an error before the segment's end, after
    // received bytes of it: kConnectionFailed (retried), unless the protocol
    // knows that the server declared that end.
    virtual void RecordEarlyEnd(common::CResult& result, int64_t received);
    // Bytes of the segment, from its start, that this attempt does not fetch
    // again; fixed by BeginAttempt. Depends on CanOpenAtOffset, so protocol
    // workers ask only once that answer is settled.
    int64_t AttemptSkip() const;
    // The segment's first remote byte moved on by AttemptSkip().
    int64_t AttemptOffset() const override;
    // For LoginImpl: true when the attempt ends before connecting because
    // segment's layout is wholly written (state Completed, code 0) or cannot
    // be checked (a negative code); result then holds the check's items.
    bool EndsBeforeConnecting(const CFileSegmentInfo& segment, common::CResult& result);

private:
    struct Transfer;
    struct StreamCloser;
    struct AllowanceSettler;

    // The steps of DownloadImpl, in order; all on the worker's thread.
    // Where the bytes of this attempt go. false (result says why) without a
    // segment or a writer.
    bool PlaceTransfer(Transfer& transfer, common::CResult& result);
    // The protocol worker's stream, positioned at AttemptOffset(). false
    // (result says why) when there is none.
    bool OpenTransferStream(Transfer& transfer, common::CResult& result);
    // Reads and hands every byte received to the writer; true when the data
    // is all there (the server has yet to confirm it). Turns the failures of
    // the writer's pool and of the network library into result items.
    bool ReceiveData(Transfer& transfer, common::CResult& result);
    // The read loop: true when the segment's end or the end of a stream of
    // unknown length was reached.
    bool ReadUntilDone(Transfer& transfer, common::CResult& result);
    // The bytes the next read asks the budgets for.
    int64_t ReadWant(const Transfer& transfer) const;
    // Up to want bytes read into the request being filled (and, for more than
    // it holds, the requests taken ahead); 0 when the stream ended or failed,
    // failure then says how.
    std::streamsize ReadIntoRequest(Transfer& transfer, int64_t want, std::string& failure);
    // Adds a pass that began at passStart and read bytes to the speed sample.
    void Measure(Transfer& transfer, int64_t bytes, std::chrono::steady_clock::time_point passStart);
    // After a read that got nothing: true for the end of a stream of unknown
    // length, false for a command or a broken connection.
    bool StreamEnded(const Transfer& transfer, const std::string& failure, common::CResult& result);
    // The buffers of a read of want bytes: the rest of the current request,
    // then whole requests taken ahead.
    Poco::Net::SocketBufVec& ScatterParts(Transfer& transfer, int64_t want) const;
    // A write request from the pool, reused rather than created while the
    // writer is writing: the pool then stays near its pre-created size when
    // the network outruns the file for a moment.
    WriteRequestPtr TakeRequest() const;
    // Counts count bytes just read; submits the request once it is full
    // enough. true when the segment is complete.
    bool StageBytes(Transfer& transfer, std::streamsize count);
    // Hands the filled part of the current request to the writer.
    void SubmitStaged(Transfer& transfer);
    // A command that ends the transfer: true when command is one.
    bool TakeCommand(const CState::RequestPtr& command, common::CResult& result);
    // The server's confirmation, then state Completed.
    void CompleteTransfer(const Transfer& transfer, common::CResult& result);

    // Up to count bytes from stream, waiting only for the first; 0 at its end.
    static std::streamsize ReadSome(std::istream& stream, IByteSource* direct, char* buffer,
                                    std::streamsize count);

    // Segment bytes written when the attempt began; worker thread only.
    int64_t m_attemptWritten = 0;
    std::atomic<bool> m_throttledByWriter{false};
};

} // namespace downloader
