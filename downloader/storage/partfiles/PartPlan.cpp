#include "downloader/storage/partfiles/PartPlan.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFileManager.h"
#include "downloader/storage/CFilePart.h"
#include "downloader/storage/PartHeader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace downloader
{

// count - 1 of size / count and, with a remainder, the last one longer.
std::vector<std::pair<int64_t, int64_t>> DivideIntoParts(int64_t size, int64_t count)
{
    const int64_t chunk = size / count;
    const int64_t rest = size % count;
    if (rest != 0)
        --count;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t i = 0; i < count; ++i)
        ranges.emplace_back(i * chunk, chunk);
    if (rest != 0)
        ranges.emplace_back(count * chunk, chunk + rest);
    return ranges;
}

std::wstring PartFileName(const std::wstring& outputPath, int64_t index, int64_t taskNumber)
{
    return outputPath + L".kxpart" + std::to_wstring(index) + L"_" + std::to_wstring(taskNumber);
}

bool DeletePartFile(const CFilePart& part)
{
    const std::filesystem::path path(common::ToUtf8(part.GetPath()));
    if (!std::filesystem::exists(path))
        return false;
    return std::filesystem::remove(path);
}

bool CutPartFileToLength(const CFilePart& part)
{
    if (part.GetLength() < 0)
        return true;
    const std::string path = common::ToUtf8(part.GetPath());
    const auto wanted = static_cast<uintmax_t>(part.GetHeaderLength() + part.GetLength());
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error)
        return false;
    if (size <= wanted)
        return true;
    std::filesystem::resize_file(path, wanted, error);
    return !error;
}

int32_t WritePartHeader(const CFilePart& part)
{
    const std::string path = common::ToUtf8(part.GetPath());
    std::string content;
    {
        std::ifstream in(path, std::ios::binary);
        if (in)
            content.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << FormatPartHeader(part.GetTotalSize(), part.GetOffset(), part.GetLength(), part.GetTaskNumber())
        << content;
    out.close();
    return out ? 0 : common::kWriteFailed;
}

PartFileResult PlanParts(CFileManager& fileManager, int64_t totalSize, int64_t taskNumber)
{
    PartFileResult result;
    const int32_t count = fileManager.config.isNull() ? 0 : fileManager.config->GetPartCount();
    if (count < 1)
        return result;
    for (const auto& [offset, length] : DivideIntoParts(totalSize, count))
    {
        auto part = std::make_shared<CFilePart>(taskNumber, std::wstring());
        part->SetTotalSize(totalSize);
        part->SetOffset(offset);
        part->SetLength(length);
        result.parts.push_back(std::move(part));
    }
    return result;
}

} // namespace downloader
