#include "downloader/storage/partfiles/CPartFileScheme.h"

#include "common/ResultCode.h"
#include "downloader/storage/CFileManager.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/StoragePreparation.h"
#include "downloader/storage/partfiles/CMergeFileManager.h"
#include "downloader/storage/partfiles/CMergeRequest.h"
#include "downloader/storage/partfiles/PartFileDiscovery.h"
#include "downloader/storage/partfiles/PartFileSplitting.h"
#include "common/TextConversion.h"

#include <Poco/Logger.h>

#include <filesystem>
#include <system_error>

namespace downloader
{

bool CPartFileScheme::Prepare(const std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                              StorageResult& result, int64_t taskNumber, const std::wstring& destination,
                              HeaderMap& headers, const ConfigPtr& config, int64_t size, bool resumable,
                              int32_t partCount)
{
    try
    {
        // A listing for the whole run found none in the folder: none to look for.
        if (config->GetFolderWithoutPartFiles() == destination || FindPartFiles(fileManager, outputPath).empty())
            return false;
        auto layout = CreateSegmentHeader(outputPath, taskNumber);
        layout->SetFileSize(size);
        layout->SetSegmentCount(partCount);
        layout->SetTaskNumber(taskNumber);
        layout->SetResumable(resumable);
        layout->SetUsesPartFiles(true);
        fileManager.layout = layout;
        result.layout = layout;

        std::wstring splitOutput = outputPath;
        const PartFileResult split =
            SplitIntoParts(splitOutput, url, fileManager, destination, headers, config, taskNumber);
        if (split.code != 0)
        {
            result.code = split.code;
            return true;
        }
        layout->SetSegments(split.parts);
        result.code = 0;
    }
    catch (const std::exception& exception)
    {
        // Renaming or creating part files failed (std::filesystem or the
        // framework's file errors).
        Poco::Logger::root().error(std::string("Failed to prepare part files: ") + exception.what());
        result.code = common::kWriteFailed;
    }
    return true;
}

int32_t CPartFileScheme::Combine(CFileManager& fileManager, std::wstring& outputPath,
                                 const std::vector<std::shared_ptr<CFilePart>>& parts, int32_t keepExisting)
{
    Poco::Logger& logger = Poco::Logger::root();
    auto request = std::make_shared<CMergeRequest>(fileManager.taskNumber, parts, outputPath, keepExisting,
                                                   fileManager.partCount);
    CMergeFileManager::GetInstance()->Submit(request);
    const int32_t code = request->Wait();
    switch (code)
    {
    case common::kStopped:
    case common::kQuit:
        if (request->IsOutputCreated())
        {
            std::error_code error;
            std::filesystem::remove(common::ToUtf8(request->GetFinalPath()), error);
        }
        return code;
    case common::kPartFileMissing:
        logger.error("Some file part is missing");
        return code;
    case common::kFileLocked:
        logger.error("File Locked");
        return code;
    case common::kFileNotFound:
        logger.error("File not Found");
        return code;
    case common::kWriteFailed:
        logger.error("Failed to write file");
        return code;
    case common::kReadFailed:
        logger.error("Failed to read file");
        return code;
    default:
        break;
    }
    if (code < 0)
    {
        logger.error("Failed to merge file");
        return code;
    }
    outputPath = request->GetFinalPath();
    for (const auto& part : parts)
    {
        try
        {
            if (part)
                DeletePartFile(*part);
        }
        catch (const std::exception&)
        {
            logger.error("File Locked");
            return common::kFileLocked;
        }
    }
    return code;
}

} // namespace downloader
