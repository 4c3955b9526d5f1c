#include "downloader/storage/CFileSegmentHeader.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFileSegmentInfo.h"

#include <Poco/UTFString.h>
#include <Poco/UnicodeConverter.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace downloader
{

static_assert(std::endian::native == std::endian::little,
              "the header file is little-endian and its records are used in place");

namespace
{

constexpr std::size_t kVersionOffset = 0;
constexpr std::size_t kTaskNumberOffset = 4;
constexpr std::size_t kPathOffset = 12;
constexpr std::size_t kCountOffset = 2060;

template <typename T> T ReadAt(const char* data, std::size_t offset)
{
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

template <typename T> void WriteAt(char* data, std::size_t offset, T value)
{
    std::memcpy(data + offset, &value, sizeof value);
}

Poco::UTF16String ToUtf16(const std::wstring& text)
{
    Poco::UTF16String units;
    Poco::UnicodeConverter::convert(common::ToUtf8(text), units);
    return units;
}

} // namespace

CFileSegmentHeader::CFileSegmentHeader(const std::wstring& path, int64_t taskNumber)
    : m_path(path), m_taskNumber(taskNumber)
{
}

CFileSegmentHeader::~CFileSegmentHeader()
{
    Close();
}

bool CFileSegmentHeader::PathFits() const
{
    return ToUtf16(m_path).size() < kPathUnits;
}

void CFileSegmentHeader::SetHeaderPathFromPath()
{
    m_headerPath = common::ToUtf8(m_path) + "_header";
}

void CFileSegmentHeader::SetDescription(bool resumable, int64_t taskNumber, int32_t segmentCount, int64_t fileSize)
{
    m_resumable = resumable;
    m_taskNumber = taskNumber;
    m_segmentCount = segmentCount;
    m_fileSize = fileSize;
    SetHeaderPathFromPath();
}

bool CFileSegmentHeader::HeaderFileExists()
{
    SetHeaderPathFromPath();
    std::error_code error;
    return std::filesystem::exists(m_headerPath, error);
}

int CFileSegmentHeader::Create(bool resumable, int64_t taskNumber, int32_t segmentCount, int64_t fileSize,
                               int32_t freeRecords)
{
    SetDescription(resumable, taskNumber, segmentCount + std::max(freeRecords, 0), fileSize);
    if (m_version != static_cast<int32_t>(kVersion))
        return common::kHeaderInvalid;
    const Poco::UTF16String pathUnits = ToUtf16(m_path);
    if (segmentCount < 1 || pathUnits.size() >= kPathUnits || fileSize < -1 ||
        (fileSize == -1 && m_segmentCount != 1) || freeRecords > 4096)
        return common::kHeaderInvalid;

    Close();
    const std::size_t size = kRecordsOffset + kRecordSize * static_cast<std::size_t>(m_segmentCount);
    {
        std::ofstream file(m_headerPath, std::ios::binary | std::ios::trunc);
        file.seekp(static_cast<std::streamoff>(size));
        file.put('\0');
        file.close();
        if (!file)
            return common::kStorageNotCreated;
    }
    if (!m_mapping.Open(m_headerPath, size))
        return common::kStorageNotCreated;

    char* data = m_mapping.Data();
    WriteAt<uint32_t>(data, kVersionOffset, kVersion);
    WriteAt<int64_t>(data, kTaskNumberOffset, taskNumber);
    std::memset(data + kPathOffset, 0, kPathUnits * 2);
    std::memcpy(data + kPathOffset, pathUnits.data(), pathUnits.size() * 2);
    WriteAt<int32_t>(data, kCountOffset, m_segmentCount);

    const int64_t chunk = fileSize / segmentCount;
    const int64_t rest = fileSize % segmentCount;
    for (int32_t i = 0; i < segmentCount; ++i)
    {
        const std::size_t record = kRecordsOffset + kRecordSize * static_cast<std::size_t>(i);
        const int64_t start = i * chunk;
        const int64_t end = start + chunk + (i == segmentCount - 1 ? rest : 0);
        WriteAt<int64_t>(data, record, start);
        WriteAt<int64_t>(data, record + 8, end);
        WriteAt<int64_t>(data, record + 16, -1);
    }
    for (int32_t i = segmentCount; i < m_segmentCount; ++i)
    {
        const std::size_t record = kRecordsOffset + kRecordSize * static_cast<std::size_t>(i);
        WriteAt<int64_t>(data, record, 0);
        WriteAt<int64_t>(data, record + 8, 0);
        WriteAt<int64_t>(data, record + 16, 0);
    }
    BuildSegments(data, m_segmentCount);
    return 0;
}

int32_t CFileSegmentHeader::FreeRecordsFor(bool resumable, int32_t connections, int64_t fileSize)
{
    if (!resumable || connections < 2 || fileSize < 4 * kMinSplitBytes)
        return 0;
    return static_cast<int32_t>(std::min<int64_t>(4 * static_cast<int64_t>(connections), fileSize / kMinSplitBytes));
}

int64_t CFileSegmentHeader::SplitPoint(int64_t from, int64_t end, double ownerShare, int64_t minPiece)
{
    minPiece = std::max(minPiece, kMinSplitBytes);
    if (from < 0 || end - from < minPiece || !(ownerShare >= 0 && ownerShare <= 1))
        return -1;
    const int64_t kept = static_cast<int64_t>(static_cast<double>(end - from) * ownerShare);
    const int64_t at = (from + kept + 4095) & ~int64_t{4095};
    return at < end && end - at >= minPiece ? at : -1;
}

std::shared_ptr<CFileSegmentInfo> CFileSegmentHeader::TakeFreeRecord(int64_t start, int64_t end)
{
    if (!m_mapping.IsOpen() || start < 0 || end <= start)
        return nullptr;
    for (std::size_t i = 0; i < m_segments.size(); ++i)
    {
        if (!m_segments[i]->IsFree() || m_segments[i]->GetStart() > start)
            continue;
        // {s, s, s} with s <= start, then {s, end, s}: covers [s, end) with
        // nothing written (a resume fetches it again, harmless); then
        // {s, end, -1}, then {start, end, -1}. Each state is a valid record.
        auto* record = reinterpret_cast<int64_t*>(m_mapping.Data() + kRecordsOffset + kRecordSize * i);
        std::atomic_ref<int64_t>(record[1]).store(end);
        std::atomic_ref<int64_t>(record[2]).store(-1);
        std::atomic_ref<int64_t>(record[0]).store(start);
        return m_segments[i];
    }
    return nullptr;
}

int CFileSegmentHeader::Open(bool resumable, int64_t taskNumber, int32_t segmentCount, int64_t fileSize)
{
    SetDescription(resumable, taskNumber, segmentCount, fileSize);
    if (m_version != static_cast<int32_t>(kVersion))
        return common::kHeaderInvalid;

    Close();
    if (!m_mapping.Open(m_headerPath))
        return common::kFileLocked;
    if (!CheckMappedFile().empty())
    {
        m_mapping.Close();
        return common::kHeaderInvalid;
    }

    const char* data = m_mapping.Data();
    m_version = static_cast<int32_t>(ReadAt<uint32_t>(data, kVersionOffset));
    m_taskNumber = ReadAt<int64_t>(data, kTaskNumberOffset);
    Poco::UTF16String pathUnits(kPathUnits, 0);
    std::memcpy(pathUnits.data(), data + kPathOffset, kPathUnits * 2);
    pathUnits.resize(pathUnits.find(Poco::UTF16Char(0)));
    std::string path;
    Poco::UnicodeConverter::convert(pathUnits, path);
    // Older builds recorded the path as typed, perhaps relative to another
    // working folder; the data file is always the header file's neighbour.
    if (!std::filesystem::path(path).is_absolute())
        path = (std::filesystem::path(m_headerPath).parent_path() / std::filesystem::path(path).filename())
                   .string();
    m_path = common::ToWide(path);
    m_segmentCount = ReadAt<int32_t>(data, kCountOffset);
    BuildSegments(m_mapping.Data(), m_segmentCount);
    return 0;
}

std::string CFileSegmentHeader::CheckMappedFile() const
{
    const char* data = m_mapping.Data();
    const std::size_t size = m_mapping.Size();
    if (size < kRecordsOffset)
        return "shorter than the fixed fields";
    if (ReadAt<uint32_t>(data, kVersionOffset) != kVersion)
        return "unknown format version";
    const int32_t count = ReadAt<int32_t>(data, kCountOffset);
    if (count < 1)
        return "segment count below 1";
    if (static_cast<std::size_t>(count) > (size - kRecordsOffset) / kRecordSize)
        return "shorter than its segment count promises";

    bool terminated = false;
    for (std::size_t unit = 0; unit < kPathUnits && !terminated; ++unit)
        terminated = ReadAt<uint16_t>(data, kPathOffset + 2 * unit) == 0;
    if (!terminated)
        return "path without terminator";
    if (ReadAt<uint16_t>(data, kPathOffset) == 0)
        return "empty path";

    for (int32_t i = 0; i < count; ++i)
    {
        const std::size_t record = kRecordsOffset + kRecordSize * static_cast<std::size_t>(i);
        const int64_t start = ReadAt<int64_t>(data, record);
        const int64_t end = ReadAt<int64_t>(data, record + 8);
        const int64_t current = ReadAt<int64_t>(data, record + 16);
        // A single segment of unknown size is open-ended: {0, -1, current}.
        const bool openEnded = count == 1 && start == 0 && end == -1;
        if (start < 0 || (!openEnded && start > end))
            return "segment starts after its end";
        if (current != -1 && (current < start || (!openEnded && current > end)))
            return "segment position outside its range";
    }
    return {};
}

void CFileSegmentHeader::BuildSegments(char* data, int32_t count)
{
    m_segments.clear();
    m_segments.reserve(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i)
    {
        auto* record =
            reinterpret_cast<int64_t*>(data + kRecordsOffset + kRecordSize * static_cast<std::size_t>(i));
        m_segments.push_back(std::make_shared<CFileSegmentInfo>(m_self, i, record));
    }
}

int CFileSegmentHeader::SetSegments(const std::vector<std::shared_ptr<CFilePart>>& parts)
{
    Close();
    m_parts = parts;
    m_segments.clear();
    m_segments.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        auto segment = std::make_shared<CFileSegmentInfo>(m_self, static_cast<int32_t>(i));
        segment->AttachPart(parts[i]);
        m_segments.push_back(std::move(segment));
    }
    m_segmentCount = static_cast<int32_t>(parts.size());
    return 0;
}

int CFileSegmentHeader::Close()
{
    if (m_mapping.IsOpen())
    {
        for (const auto& segment : m_segments)
            segment->Detach();
        m_mapping.Close();
    }
    return 0;
}

common::CResult CFileSegmentHeader::Validate() const
{
    common::CResult result;
    for (const auto& segment : m_segments)
    {
        const int64_t current = segment->GetCurrent();
        if (current == -1 || current != segment->GetEnd())
        {
            result.Add(common::kNotComplete, L"Download not complete");
            return result;
        }
    }
    result.Add(0, L"File Completed");
    return result;
}

std::shared_ptr<CFileSegmentHeader> CreateSegmentHeader(const std::wstring& path, int64_t taskNumber)
{
    auto header = std::make_shared<CFileSegmentHeader>(path, taskNumber);
    header->SetSelf(header);
    return header;
}

std::vector<DataFile> DataFilesOf(const CFileSegmentHeader& layout)
{
    if (!layout.UsesPartFiles())
        return {{layout.GetPath(), layout.GetFileSize()}};
    std::vector<DataFile> files;
    for (const auto& segment : layout.GetSegments())
        files.push_back({segment->GetFilePath(), segment->GetEnd() < 0 ? -1 : segment->GetEnd() - segment->GetStart()});
    return files;
}

} // namespace downloader
