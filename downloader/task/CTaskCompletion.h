#pragma once

#include "common/CResult.h"

#include <Poco/Event.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace downloader
{

class CAnnouncedDigest;
class CFileManager;
class CFileSegmentHeader;
class CFileSegmentInfo;
class CFileWriter;

// The writers of one run and how the run ends with them: each writer is
// closed once (Finish or Abort, waited for within a bound); a finished run is
// checked on disk (the writers' results, every segment written), its
// open-ended segment cut where its transfer ended, its announced digest
// verified and its data file given the output name (CombineFile).
//
// Not locked: the task calls it under its m_lock, and the writers never take
// that lock. A writer that missed its bound may still set its done event
// later, so the events go only after the writers (Forget, the destructor).
class CTaskCompletion
{
public:
    // One worker's transfer: its segment (null: none yet) and the bytes it
    // fetched of it.
    struct Transfer
    {
        std::shared_ptr<CFileSegmentInfo> segment;
        int64_t downloaded = 0;
    };

    // What a finished run needs; the references are the caller's and need
    // only last for the call.
    struct Run
    {
        std::shared_ptr<CFileSegmentHeader> layout; // null: nothing is whole
        std::vector<Transfer> transfers;            // by worker index
        const CAnnouncedDigest& digest;
        std::function<bool()> stopped; // cuts the digest check short
        std::wstring outputPath;
        CFileManager& fileManager;
        int32_t keepExisting = 0; // CombineFile's argument
        long ackTimeoutMs = 0;
    };

    struct Outcome
    {
        enum Kind
        {
            Combined, // the output file exists
            Stopped,  // the digest check was cut short
            Failed,
        };
        Kind kind = Failed;
        std::shared_ptr<common::CResult> failure; // Failed
        // A writer missed its bound and may still write: the storage must
        // stay locked. Otherwise the run is over with the storage.
        bool keepStorage = false;
        // The name combining used (a numbered one may replace an existing
        // file's); the run's output path when combining did not run.
        std::wstring outputPath;
    };

    CTaskCompletion() = default;
    CTaskCompletion(const CTaskCompletion&) = delete;
    CTaskCompletion& operator=(const CTaskCompletion&) = delete;
    ~CTaskCompletion();

    // Writers take part in the run in the order added.
    void AddWriter(const std::shared_ptr<CFileWriter>& writer);
    const std::vector<std::shared_ptr<CFileWriter>>& GetWriters() const { return m_writers; }
    // Drops the writers; a writer still running is aborted and joined.
    void DropWriters();
    // A new run: drops the writers, then their done events; nothing closed.
    void Forget();

    // Finish (finish) or Abort every writer once, waiting for each up to
    // ackTimeoutMs; then closes layout (may be null). Null, or the failure
    // (kWriterNotStopped, also for every later call) when a writer did not
    // acknowledge; the layout then stays open, as that writer may still use
    // it. Later calls change nothing and return the same.
    std::shared_ptr<common::CResult> CloseWriters(bool finish, CFileSegmentHeader* layout, long ackTimeoutMs,
                                                  const std::wstring& outputPath);
    bool AreWritersClosed() const { return m_closed; }
    // Null unless a writer missed its bound.
    const std::shared_ptr<common::CResult>& GetCloseFailure() const { return m_closeFailure; }

    // Ends a run whose workers all completed: finishes the writers, checks
    // the storage, trims, verifies the digest and combines, stopping at the
    // first failure. The storage is left as it is on a failure, for the
    // next start to resume, except after a digest mismatch (the data file
    // stays under its storage name).
    Outcome Complete(const Run& run);

private:
    // Why the stored download is not whole; null when it is.
    std::shared_ptr<common::CResult> CheckStorage(const CFileSegmentHeader* layout) const;
    // Cuts the file of a segment of unknown size where its last transfer
    // ended: a retry starts again at byte 0, and an earlier attempt may have
    // written further. Null, or the failure. Writers must be closed.
    static std::shared_ptr<common::CResult> TrimOpenEndedSegments(const std::vector<Transfer>& transfers);

    // Declared before the writers so that they go after them.
    std::vector<std::unique_ptr<Poco::Event>> m_closeEvents;
    std::vector<std::shared_ptr<CFileWriter>> m_writers;
    bool m_closed = false; // Finish or Abort was asked of every writer
    std::shared_ptr<common::CResult> m_closeFailure;
};

} // namespace downloader
