#include "downloader/config/CFilePart.h"

namespace downloader
{

CFilePart::CFilePart(int64_t taskNumber, const std::wstring& path) : m_taskNumber(taskNumber), m_path(path)
{
}

} // namespace downloader
