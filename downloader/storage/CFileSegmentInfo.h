#pragma once

#include "common/CResult.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace downloader
{

class CFileSegmentHeader;
class CFilePart;

// One segment of a download: the stretch [start, end) of its file that one
// worker fetches and one writer fills, and current, the offset up to which the
// segment's bytes are written (-1 = nothing written yet).
//
// The three numbers live in a 24-byte record {start, end, current} of native
// 64-bit integers, 8-byte aligned: in the segment scheme inside the mapped
// header file, so that every change is at once on-disk progress; otherwise in
// the record's own storage.
//
// Threads: the writer thread moves current (Advance); worker threads read all
// three and reset current before a transfer (SetCurrent). current is read and
// written atomically, so a reset and an advance never lose each other's update.
// start does not change while workers run; end moves down only when the
// segment is split, and then only on the owning worker's thread
// (TakeProposedEnd), at a point it has not fetched yet, so that no write
// ever lands past the new end.
class CFileSegmentInfo
{
public:
    // Segment scheme: record points at {start, end, current}, 8-byte aligned,
    // and must stay valid until Detach or the record's end. layout may be
    // empty (a record without a header file); then the forwarders throw and
    // IsComplete answers false.
    CFileSegmentInfo(const std::weak_ptr<CFileSegmentHeader>& layout, int32_t index, int64_t* record);
    // Part-file scheme: the numbers are the record's own, {0, 0, -1} until
    // AttachPart.
    CFileSegmentInfo(const std::weak_ptr<CFileSegmentHeader>& layout, int32_t index);
    CFileSegmentInfo(const CFileSegmentInfo&) = delete;
    CFileSegmentInfo& operator=(const CFileSegmentInfo&) = delete;
    virtual ~CFileSegmentInfo() = default;

    virtual void SetPartBacked(bool value) { m_partBacked = value; }
    virtual bool IsPartBacked() const { return m_partBacked; }
    // Where the data begins in the segment's file: 0 for the segment data
    // file, the part header's length for a part file.
    virtual void SetDataOffset(int64_t value) { m_dataOffset = value; }
    virtual int64_t GetDataOffset() const { return m_dataOffset; }
    virtual void SetIndex(int32_t value) { m_index = value; }
    virtual int32_t GetIndex() const { return m_index; }

    // Offsets in the segment's file, bytes. end is exclusive; -1 means the size
    // is unknown (a single open-ended segment).
    int64_t GetStart() const;
    int64_t GetEnd() const;
    // Offset up to which the bytes are written; -1 = nothing written.
    int64_t GetCurrent() const;
    // The worker's reset before a transfer: -1 or a value in [start, end]
    // (at least start when end is -1). Another value is refused (false).
    bool SetCurrent(int64_t value);

    // Called by the writer when count bytes were written at offset (file
    // coordinates). Extends the written prefix only: a write that starts at or
    // before current (start while current is -1) and ends after it moves
    // current to its end, never past the segment's end. A write behind current,
    // one beyond it (a gap), an empty or negative one changes nothing. Returns
    // whether current moved.
    bool Advance(int64_t offset, int64_t count);

    // Bytes written from the start: 0 while current is -1.
    int64_t GetDownloadedSize() const;

    // Splitting. A zero-length record that is complete holds no work: the
    // layout keeps such records free for splits.
    bool IsFree() const;
    // Asks the owning worker to stop at end (within the segment), because
    // another worker takes over from there. Any thread.
    void ProposeEnd(int64_t end);
    // The proposal, -1 when none; one relaxed load, for the transfer loop.
    int64_t GetProposedEnd() const { return m_proposedEnd.load(std::memory_order_relaxed); }
    // The owning worker's answer, on its thread. position: the next offset
    // it would fetch. end becomes the proposed end or, when the owner has
    // fetched past it, position (the other worker then fetches some bytes
    // this one has too: the same bytes, so nothing is wrong); returns the new
    // end. -1, nothing changed, when there is no proposal or nothing to cut.
    int64_t TakeProposedEnd(int64_t position);
    // True while the layout's header file is mapped and every byte of the
    // segment is written. A part-file segment and one whose layout is gone
    // answer false.
    bool IsComplete() const;

    // The owning layout, or empty when it is gone.
    std::shared_ptr<CFileSegmentHeader> LockLayout() const;
    // The part's path if part-backed, else the layout's data file path.
    std::wstring GetFilePath() const;
    // Forwarders to the layout; throw Poco::NullPointerException when it is gone.
    int32_t GetSegmentCount() const;
    bool CanResume() const;
    std::string GetHeaderPath() const;
    common::CResult Validate() const;

    // The part behind the segment; empty in the segment scheme.
    std::shared_ptr<CFilePart> GetFilePart() const { return m_part; }
    // Part-file scheme: size of the whole target; else 0.
    int64_t GetTotalSize() const { return m_totalSize; }
    // Part-file scheme: the part's offset in the target, the base of range
    // requests; else 0.
    int64_t GetRequestOffset() const { return m_requestOffset; }

    // Part-file scheme: binds the record to part, whose file holds the header
    // and then the data already fetched: start = header length, end = start +
    // the part's length (-1 when the length is unknown: open-ended), current =
    // the file's size, kept within [start, end]. Call before workers and
    // writers see the record.
    void AttachPart(const std::shared_ptr<CFilePart>& part);

    // Moves the numbers out of the mapped record into the record's own
    // storage. The layout calls it before it unmaps its header file, so that
    // a record that outlives the mapping never touches unmapped memory. No
    // other thread may use the record meanwhile.
    void Detach();

private:
    int64_t* m_record;
    std::atomic<int64_t> m_proposedEnd{-1};
    alignas(8) int64_t m_ownRecord[3] = {0, 0, -1};
    int32_t m_index;
    bool m_partBacked = false;
    std::shared_ptr<CFilePart> m_part;
    int64_t m_totalSize = 0;
    int64_t m_requestOffset = 0;
    int64_t m_dataOffset = 0;
    std::weak_ptr<CFileSegmentHeader> m_layout;
};

} // namespace downloader
