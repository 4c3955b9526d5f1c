#pragma once

#include "common/CResult.h"
#include "platform/CMappedFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace downloader
{

class CFileSegmentInfo;
class CFilePart;

// The storage layout of one download. In the segment scheme it owns the header
// file beside the data file (data path + "_header"), mapped read-write:
//
//   offset 0     uint32  format version, 1
//   offset 4     int64   task number (unaligned)
//   offset 12    1024 UTF-16LE units: the data file's path, zero-terminated
//   offset 2060  int32   segment count N
//   offset 2064  N records of int64 {start, end (exclusive), current (-1 = nothing written)}
//   then one zero byte outside the mapped area.
//
// All integers little-endian. The segment records of GetSegments point into
// the mapping, so progress reaches the file without an explicit save.
//
// Not locked. Configured, opened or created and closed by the task's thread;
// while it is open, the writer and the workers use the records through their
// CFileSegmentInfo objects. Close only after they are done: records that
// outlive the mapping keep their last values but no longer reach the file.
class CFileSegmentHeader
{
public:
    static constexpr uint32_t kVersion = 1;
    // UTF-16 units of the path field, terminator included.
    static constexpr std::size_t kPathUnits = 1024;
    static constexpr std::size_t kRecordsOffset = 2064;
    static constexpr std::size_t kRecordSize = 24;
    // The smallest piece a split ever makes: a new request costs more than
    // a smaller one saves.
    static constexpr int64_t kMinSplitBytes = 256 << 10;
    // Free records a new layout gets for splits: none where a download
    // cannot split (one connection, no ranges, unknown or small size).
    // connections: the most workers the download may have, whatever its
    // segment count.
    static int32_t FreeRecordsFor(bool resumable, int32_t connections, int64_t fileSize);
    // Where to split [from, end) so that the owner, keeping ownerShare of it
    // (0..1, its part of the two workers' speed), and the worker taking the
    // rest end together; on a 4 KiB boundary. -1 when the rest would be
    // smaller than minPiece or kMinSplitBytes.
    static int64_t SplitPoint(int64_t from, int64_t end, double ownerShare, int64_t minPiece);

    // Use CreateSegmentHeader, which also sets the self reference.
    CFileSegmentHeader(const std::wstring& path, int64_t taskNumber);
    CFileSegmentHeader(const CFileSegmentHeader&) = delete;
    CFileSegmentHeader& operator=(const CFileSegmentHeader&) = delete;
    virtual ~CFileSegmentHeader();

    // UTF-8 path of the header file.
    virtual void SetHeaderPath(const std::string& value) { m_headerPath = value; }
    virtual std::string GetHeaderPath() const { return m_headerPath; }
    // -1 until set, created or opened.
    virtual void SetSegmentCount(int32_t value) { m_segmentCount = value; }
    virtual int32_t GetSegmentCount() const { return m_segmentCount; }
    virtual void SetTaskNumber(int64_t value) { m_taskNumber = value; }
    virtual int64_t GetTaskNumber() const { return m_taskNumber; }
    // Open and Create refuse to run (kHeaderInvalid) unless it is 1.
    virtual void SetVersion(int32_t value) { m_version = value; }
    virtual int32_t GetVersion() const { return m_version; }
    virtual void SetText(const std::wstring& value) { m_text = value; }
    virtual std::wstring GetText() const { return m_text; }
    // Bytes of the whole target; -1 = unknown. Not kept in the header file.
    virtual void SetFileSize(int64_t value) { m_fileSize = value; }
    virtual int64_t GetFileSize() const { return m_fileSize; }
    // Whether the server honours byte ranges. Not kept in the header file.
    virtual void SetResumable(bool value) { m_resumable = value; }
    virtual bool IsResumable() const { return m_resumable; }
    virtual void SetUsesPartFiles(bool value) { m_usesPartFiles = value; }
    virtual bool UsesPartFiles() const { return m_usesPartFiles; }

    // Maps the existing header file and builds one record per segment found
    // there; the count, task number and path are replaced by the file's (a
    // relative path, as older builds wrote, names the data file beside the
    // header file). The
    // file is checked before any record is used: 0 success; kHeaderInvalid version not
    // 1, or a damaged file (shorter than its count promises, count below 1,
    // foreign format version, path without terminator, a record with start
    // after end or current outside [start, end]); kFileLocked the file is missing or
    // cannot be mapped. After a failure the header is closed.
    virtual int Open(bool resumable, int64_t taskNumber, int32_t segmentCount, int64_t fileSize);
    // Creates (truncating) and maps a header file with segmentCount records
    // that split fileSize evenly, the last one taking the remainder: 0
    // success; kHeaderInvalid version not 1, a count below 1, a path longer than 1023
    // UTF-16 units or a size that cannot be laid out (below -1, or -1 with
    // more than one segment); kStorageNotCreated the file cannot be written or mapped.
    // A size of -1 gives the single open-ended record {0, -1, -1}.
    // freeRecords more records follow, free for splits: {0, 0, 0}.
    virtual int Create(bool resumable, int64_t taskNumber, int32_t segmentCount, int64_t fileSize,
                       int32_t freeRecords = 0);
    // Unmaps the header file if it is mapped; returns 0.
    virtual int Close();
    virtual bool CanResume() const { return m_resumable; }
    virtual bool IsPartFileScheme() const { return m_usesPartFiles; }
    virtual bool IsOpen() const { return m_mapping.IsOpen(); }
    // Sets the header path and tells whether anything exists there.
    virtual bool HeaderFileExists();
    // 0 "File Completed" when every segment's current equals its end, else
    // kNotComplete "Download not complete".
    virtual common::CResult Validate() const;
    // Part-file scheme: one part-backed record per part, numbered in list
    // order; no header file is involved. The segment count becomes the number
    // of parts, so that the task starts one worker per part. Returns 0.
    virtual int SetSegments(const std::vector<std::shared_ptr<CFilePart>>& parts);
    virtual std::vector<std::shared_ptr<CFilePart>> GetParts() const { return m_parts; }
    // Records [start, end) in a free record and returns it; null when none
    // is free. The record passes only through states that are valid and
    // claim no byte as written, so that a crash at any point leaves a
    // header that resumes. The caller makes sure one thread at a time takes
    // records.
    std::shared_ptr<CFileSegmentInfo> TakeFreeRecord(int64_t start, int64_t end);
    // The data file's path.
    virtual std::wstring GetPath() const { return m_path; }
    virtual std::vector<std::shared_ptr<CFileSegmentInfo>> GetSegments() const { return m_segments; }
    virtual void SetSelf(const std::shared_ptr<CFileSegmentHeader>& self) { m_self = self; }

    // Whether the data path fits the header's path field.
    bool PathFits() const;

private:
    void SetHeaderPathFromPath();
    // Keeps the arguments of Open and Create (also when they then fail) and
    // names the header file.
    void SetDescription(bool resumable, int64_t taskNumber, int32_t segmentCount, int64_t fileSize);
    void BuildSegments(char* data, int32_t count);
    // Empty when the mapped file is sound, else what is wrong with it.
    std::string CheckMappedFile() const;

    std::wstring m_path;
    std::string m_headerPath;
    int32_t m_segmentCount = -1;
    int32_t m_version = static_cast<int32_t>(kVersion);
    int64_t m_taskNumber = 0;
    bool m_resumable = false;
    int64_t m_fileSize = -1;
    std::wstring m_text;
    bool m_usesPartFiles = false;
    std::vector<std::shared_ptr<CFileSegmentInfo>> m_segments;
    std::vector<std::shared_ptr<CFilePart>> m_parts;
    platform::CMappedFile m_mapping;
    std::weak_ptr<CFileSegmentHeader> m_self;
};

// Creates a layout for the data file at path and sets its self reference.
std::shared_ptr<CFileSegmentHeader> CreateSegmentHeader(const std::wstring& path, int64_t taskNumber);

// A file the bytes of a download are written to, and its length (-1 unknown).
struct DataFile
{
    std::wstring path;
    int64_t length = -1;
};

// The files layout's bytes go to, one writer each: its data file, or one
// file per part in the part-file scheme (in segment order).
std::vector<DataFile> DataFilesOf(const CFileSegmentHeader& layout);

} // namespace downloader
