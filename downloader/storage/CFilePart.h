#pragma once

#include <cstdint>
#include <string>

namespace downloader
{

// One part file of the part-file scheme: where its bytes lie in the target
// and where they are stored. Written by the storage code before the workers
// start, read-only afterwards.
class CFilePart
{
public:
    // Length of the text header in front of a part's data.
    static constexpr int64_t kHeaderLength = 77;

    // readHeader: read the numbers from the file's header at once
    // (ReadHeader); check IsHeaderValid afterwards.
    CFilePart(int64_t taskNumber, const std::wstring& path, bool readHeader = false);
    virtual ~CFilePart() = default;

    virtual void SetTotalSize(int64_t value) { m_totalSize = value; }
    virtual int64_t GetTotalSize() const { return m_totalSize; }
    virtual void SetTaskNumber(int64_t value) { m_taskNumber = value; }
    virtual int64_t GetTaskNumber() const { return m_taskNumber; }
    // Position of the part in the target file.
    virtual void SetOffset(int64_t value) { m_offset = value; }
    virtual int64_t GetOffset() const { return m_offset; }
    // Bytes of the part, header excluded.
    virtual void SetLength(int64_t value) { m_length = value; }
    virtual int64_t GetLength() const { return m_length; }
    virtual void SetPath(const std::wstring& value) { m_path = value; }
    virtual std::wstring GetPath() const { return m_path; }
    virtual void SetResumable(bool value) { m_resumable = value; }
    virtual bool GetResumable() const { return m_resumable; }
    virtual int64_t GetHeaderLength() const { return m_headerLength; }
    // True once all four numbers were read from the file's header.
    virtual bool IsHeaderValid() const { return m_headerValid; }
    // Fills total size, offset, length and task number from the header of
    // the file at the path, which must name this part's task number. 0, or
    // kReadFailed "Failed to read file" when there is no such header (the header
    // is then marked invalid).
    virtual int32_t ReadHeader();
    // Orders parts by their position in the target.
    virtual bool LessThan(const CFilePart& other) const { return m_offset < other.m_offset; }

protected:
    void SetHeaderValid(bool value) { m_headerValid = value; }

private:
    int64_t m_headerLength = kHeaderLength;
    int64_t m_totalSize = 0;
    int64_t m_taskNumber = 0;
    int64_t m_offset = 0;
    int64_t m_length = 0;
    std::wstring m_path;
    bool m_headerValid = false;
    bool m_resumable = false;
};

} // namespace downloader
