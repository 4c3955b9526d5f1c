#include "downloader/storage/CFileSegmentInfo.h"

#include "downloader/storage/CFilePart.h"
#include "downloader/storage/CFileSegmentHeader.h"

#include <Poco/Exception.h>

#include "common/TextConversion.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <cstdint>
#include <limits>

namespace downloader
{

namespace
{

constexpr int kStart = 0;
constexpr int kEnd = 1;
constexpr int kCurrent = 2;

std::shared_ptr<CFileSegmentHeader> Require(const std::shared_ptr<CFileSegmentHeader>& layout)
{
    if (!layout)
        throw Poco::NullPointerException("segment record without layout");
    return layout;
}

} // namespace

CFileSegmentInfo::CFileSegmentInfo(const std::weak_ptr<CFileSegmentHeader>& layout, int32_t index,
                                   int64_t* record)
    : m_record(record), m_index(index), m_layout(layout)
{
    if (record == nullptr)
        throw Poco::NullPointerException("segment record");
    if (reinterpret_cast<std::uintptr_t>(record) % std::atomic_ref<int64_t>::required_alignment != 0)
        throw Poco::InvalidArgumentException("segment record is not 8-byte aligned");
}

CFileSegmentInfo::CFileSegmentInfo(const std::weak_ptr<CFileSegmentHeader>& layout, int32_t index)
    : m_record(m_ownRecord), m_index(index), m_layout(layout)
{
}

int64_t CFileSegmentInfo::GetStart() const
{
    return std::atomic_ref<int64_t>(m_record[kStart]).load(std::memory_order_relaxed);
}

int64_t CFileSegmentInfo::GetEnd() const
{
    return std::atomic_ref<int64_t>(m_record[kEnd]).load(std::memory_order_relaxed);
}

int64_t CFileSegmentInfo::GetCurrent() const
{
    return std::atomic_ref<int64_t>(m_record[kCurrent]).load();
}

bool CFileSegmentInfo::SetCurrent(int64_t value)
{
    const int64_t start = GetStart();
    const int64_t end = GetEnd();
    if (value != -1 && (value < start || (end != -1 && value > end)))
        return false;
    std::atomic_ref<int64_t>(m_record[kCurrent]).store(value);
    return true;
}

bool CFileSegmentInfo::Advance(int64_t offset, int64_t count)
{
    if (count <= 0 || offset > std::numeric_limits<int64_t>::max() - count)
        return false;
    const int64_t start = GetStart();
    const int64_t end = GetEnd();
    int64_t writeEnd = offset + count;
    if (end != -1 && writeEnd > end)
        writeEnd = end;
    std::atomic_ref<int64_t> current(m_record[kCurrent]);
    int64_t seen = current.load();
    for (;;)
    {
        const int64_t written = seen == -1 ? start : seen;
        if (offset > written || writeEnd <= written)
            return false;
        if (current.compare_exchange_weak(seen, writeEnd))
            return true;
    }
}

int64_t CFileSegmentInfo::GetDownloadedSize() const
{
    const int64_t current = GetCurrent();
    return current == -1 ? 0 : current - GetStart();
}

bool CFileSegmentInfo::IsFree() const
{
    const int64_t start = GetStart();
    return GetEnd() == start && GetCurrent() == start;
}

void CFileSegmentInfo::ProposeEnd(int64_t end)
{
    m_proposedEnd.store(end, std::memory_order_relaxed);
}

int64_t CFileSegmentInfo::TakeProposedEnd(int64_t position)
{
    const int64_t proposed = m_proposedEnd.exchange(-1, std::memory_order_relaxed);
    const int64_t end = GetEnd();
    if (proposed < 0 || end == -1)
        return -1;
    // Nothing fetched may lie past the end: the writer would count it.
    const int64_t cut = std::max({proposed, position, GetStart()});
    if (cut >= end)
        return -1;
    std::atomic_ref<int64_t>(m_record[kEnd]).store(cut);
    return cut;
}

bool CFileSegmentInfo::IsComplete() const
{
    const auto layout = LockLayout();
    if (!layout || !layout->IsOpen())
        return false;
    const int64_t current = GetCurrent();
    return current != -1 && current == GetEnd();
}

std::shared_ptr<CFileSegmentHeader> CFileSegmentInfo::LockLayout() const
{
    return m_layout.lock();
}

std::wstring CFileSegmentInfo::GetFilePath() const
{
    if (m_partBacked && m_part)
        return m_part->GetPath();
    return Require(LockLayout())->GetPath();
}

int32_t CFileSegmentInfo::GetSegmentCount() const
{
    return Require(LockLayout())->GetSegmentCount();
}

bool CFileSegmentInfo::CanResume() const
{
    return Require(LockLayout())->CanResume();
}

std::string CFileSegmentInfo::GetHeaderPath() const
{
    return Require(LockLayout())->GetHeaderPath();
}

common::CResult CFileSegmentInfo::Validate() const
{
    return Require(LockLayout())->Validate();
}

void CFileSegmentInfo::AttachPart(const std::shared_ptr<CFilePart>& part)
{
    if (!part)
        throw Poco::NullPointerException("AttachPart without part");
    m_partBacked = true;
    m_part = part;
    const int64_t start = part->GetHeaderLength();
    const int64_t end = part->GetLength() < 0 ? -1 : start + part->GetLength();
    std::error_code error;
    const auto fileSize = std::filesystem::file_size(common::ToUtf8(part->GetPath()), error);
    int64_t current = error ? start : static_cast<int64_t>(fileSize);
    current = std::max(current, start);
    if (end != -1)
        current = std::min(current, end);
    m_record[kStart] = start;
    m_record[kEnd] = end;
    std::atomic_ref<int64_t>(m_record[kCurrent]).store(current);
    m_requestOffset = part->GetOffset();
    m_totalSize = part->GetTotalSize();
    m_dataOffset = start;
}

void CFileSegmentInfo::Detach()
{
    if (m_record == m_ownRecord)
        return;
    for (int i = 0; i < 3; ++i)
        m_ownRecord[i] = std::atomic_ref<int64_t>(m_record[i]).load();
    m_record = m_ownRecord;
}

} // namespace downloader
