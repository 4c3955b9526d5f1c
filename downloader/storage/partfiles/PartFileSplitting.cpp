#include "downloader/storage/partfiles/PartFileSplitting.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFilePart.h"
#include "downloader/storage/partfiles/PartFileDiscovery.h"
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

} // namespace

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
        ranges = DivideIntoParts(size, count);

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

} // namespace downloader
