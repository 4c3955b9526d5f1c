#include "downloader/storage/PartFileSplitting.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFilePart.h"
#include "downloader/storage/PartFileDiscovery.h"
#include "downloader/storage/PartHeader.h"
#include "downloader/storage/StoragePreparation.h"
#include "downloader/storage/CFileManager.h"

#include <Poco/Logger.h>

#include <filesystem>
#include <system_error>

namespace downloader
{

namespace
{

void DeleteAll(const PartList& parts)
{
    for (const auto& part : parts)
    {
        std::error_code error;
        std::filesystem::remove(common::ToUtf8(part->GetPath()), error);
    }
}

// Offsets and lengths of count parts of size: count - 1 of size / count and,
// with a remainder, the last one longer. count >= 1.
std::vector<std::pair<int64_t, int64_t>> Divide(int64_t size, int64_t count)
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

} // namespace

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

PartFileResult SplitIntoParts(std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                              const std::wstring& destination, HeaderMap& headers, const ConfigPtr& config,
                              int64_t taskNumber)
{
    PartFileResult result;
    const OutputTarget target =
        ResolveOutput(outputPath, url, fileManager, taskNumber, destination, headers, config, false);
    if (target.code != 0)
    {
        result.code = target.code;
        return result;
    }
    const int64_t size = target.size;
    const bool resumable = target.resumable;

    PartList found = FindPartFiles(fileManager, outputPath);
    if (!found.empty() && !resumable)
    {
        DeleteAll(found);
        found.clear();
    }
    if (!found.empty() && found.front()->GetTotalSize() == size)
    {
        bool usable = true;
        for (const auto& part : found)
        {
            part->SetResumable(resumable);
            usable = CutPartFileToLength(*part) && usable;
        }
        if (usable)
        {
            fileManager.partCount = static_cast<int32_t>(found.size());
            result.parts = std::move(found);
            return result;
        }
    }
    DeleteAll(found);

    const int32_t count = config->GetPartCount();
    if (count < 1)
    {
        Poco::Logger::root().error("Failed to split file");
        result.code = common::kSplitFailed;
        return result;
    }
    std::vector<std::pair<int64_t, int64_t>> ranges;
    if (size < count || !resumable)
        ranges.emplace_back(0, size);
    else
        ranges = Divide(size, count);

    PartList parts;
    for (std::size_t i = 0; i < ranges.size(); ++i)
    {
        auto part = std::make_shared<CFilePart>(-1, PartFileName(outputPath, static_cast<int64_t>(i), taskNumber));
        part->SetResumable(resumable);
        part->SetTotalSize(size);
        part->SetTaskNumber(taskNumber);
        part->SetOffset(ranges[i].first);
        part->SetLength(ranges[i].second);
        // A file under this name that was not a usable part (a damaged
        // header) must not end up behind the new header as if it were data.
        std::error_code error;
        std::filesystem::remove(common::ToUtf8(part->GetPath()), error);
        if (WritePartHeader(*part) != 0)
        {
            Poco::Logger::root().error("Failed to write file " + common::ToUtf8(part->GetPath()));
            DeleteAll(parts);
            result.code = common::kWriteFailed;
            return result;
        }
        parts.push_back(std::move(part));
    }
    fileManager.partCount = static_cast<int32_t>(parts.size());
    result.parts = std::move(parts);
    return result;
}

PartFileResult PlanParts(CFileManager& fileManager, int64_t totalSize, int64_t taskNumber)
{
    PartFileResult result;
    const int32_t count = fileManager.config.isNull() ? 0 : fileManager.config->GetPartCount();
    if (count < 1)
        return result;
    for (const auto& [offset, length] : Divide(totalSize, count))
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
