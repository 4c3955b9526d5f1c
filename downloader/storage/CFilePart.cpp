#include "downloader/storage/CFilePart.h"

#include "common/ResultCode.h"
#include "downloader/storage/PartHeader.h"

#include <Poco/Logger.h>

namespace downloader
{

CFilePart::CFilePart(int64_t taskNumber, const std::wstring& path, bool readHeader)
    : m_taskNumber(taskNumber), m_path(path)
{
    if (readHeader)
        ReadHeader();
}

int32_t CFilePart::ReadHeader()
{
    const std::vector<int64_t> numbers = ParsePartHeader(m_path, m_taskNumber);
    if (numbers.size() < 4)
    {
        SetHeaderValid(false);
        Poco::Logger::root().error("Failed to read file");
        return common::kReadFailed;
    }
    SetHeaderValid(true);
    m_totalSize = numbers[0];
    m_offset = numbers[1];
    m_length = numbers[2];
    m_taskNumber = numbers[3];
    return 0;
}

} // namespace downloader
