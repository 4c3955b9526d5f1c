#include "downloader/storage/FileCombining.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CSourcesFile.h"
#include "downloader/storage/CValidatorsFile.h"
#include "downloader/storage/IPartFileScheme.h"
#include "downloader/storage/CFileManager.h"
#include "platform/FileOperations.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace downloader
{

namespace
{

// A dangling link counts as taken: the rename would fail on it.
bool Exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found &&
           !error;
}

bool Exists(const std::wstring& path)
{
    return Exists(common::ToUtf8(path));
}

// A folder is never replaced, not even an empty one.
bool IsDirectory(const std::wstring& path)
{
    std::error_code error;
    return std::filesystem::symlink_status(common::ToUtf8(path), error).type() ==
           std::filesystem::file_type::directory;
}

constexpr int kAttempts = 3;

} // namespace

std::wstring MakeUniqueOutputPath(const std::wstring& path)
{
    if (!Exists(path))
        return path;
    const std::size_t slash = path.rfind(L'/');
    const std::size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    const std::wstring directory = path.substr(0, nameStart);
    const std::wstring name = path.substr(nameStart);
    const std::size_t dot = name.rfind(L'.');
    const std::wstring base = dot == std::wstring::npos ? name : name.substr(0, dot);
    const std::wstring extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
    for (uint64_t n = 1;; ++n)
    {
        std::wstring candidate = directory + base + L" (" + std::to_wstring(n) + L")" + extension;
        if (!Exists(candidate))
            return candidate;
    }
}

int32_t CombineFile(std::wstring& outputPath, const std::vector<std::shared_ptr<CFileSegmentInfo>>& segments,
                    CFileManager& fileManager, int32_t keepExisting)
{
    Poco::Logger& logger = Poco::Logger::root();
    if (segments.empty() || !segments.front())
    {
        logger.error("File not Found");
        return common::kFileNotFound;
    }
    const auto& first = segments.front();
    if (first->IsPartBacked())
    {
        std::vector<std::shared_ptr<CFilePart>> parts;
        for (const auto& segment : segments)
            parts.push_back(segment ? segment->GetFilePart() : nullptr);
        if (!fileManager.partFiles)
        {
            logger.error("Some file part is missing");
            return common::kPartFileMissing;
        }
        return fileManager.partFiles->Combine(fileManager, outputPath, parts, keepExisting);
    }

    std::string dataPath;
    std::string headerPath;
    try
    {
        dataPath = common::ToUtf8(first->GetFilePath());
        headerPath = first->GetHeaderPath();
    }
    catch (const Poco::NullPointerException&)
    {
        logger.error("File not Found");
        return common::kFileNotFound;
    }

    const int32_t placed = MoveIntoPlace(outputPath, dataPath, keepExisting);
    if (placed != 0)
        return placed;
    try
    {
        Poco::File header(headerPath);
        if (header.exists())
            header.remove();
    }
    catch (const Poco::Exception& exception)
    {
        logger.error(std::string(exception.className()) + " " + exception.displayText());
    }
    CValidatorsFile::Remove(common::ToWide(dataPath));
    CSourcesFile::Remove(common::ToWide(dataPath));
    return 0;
}

namespace
{

constexpr int kGone = -1;

// The rules of MoveIntoPlace, with place(target) putting the file at target:
// 0, EEXIST to try again, kGone when the file is not there, or an errno value.
template <typename Place>
int32_t PlaceWithoutReplacing(std::wstring& outputPath, int32_t keepExisting, const Place& place)
{
    Poco::Logger& logger = Poco::Logger::root();
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        bool replaced = false;
        if (keepExisting == 0 && Exists(outputPath) && !IsDirectory(outputPath))
        {
            std::error_code error;
            replaced = std::filesystem::remove(common::ToUtf8(outputPath), error) && !error;
        }
        if (!replaced)
            outputPath = MakeUniqueOutputPath(outputPath);

        const int error = place(common::ToUtf8(outputPath));
        if (error == EEXIST)
            continue;
        if (error == kGone)
        {
            logger.error("File not Found");
            return common::kFileNotFound;
        }
        if (error != 0)
        {
            logger.error("Failed to write file " + std::to_string(error) + " " + std::strerror(error));
            return common::kWriteFailed;
        }
        return 0;
    }
    logger.error("Failed to write file");
    return common::kWriteFailed;
}

} // namespace

int32_t MoveIntoPlace(std::wstring& outputPath, const std::string& dataPath, int32_t keepExisting)
{
    return PlaceWithoutReplacing(
        outputPath, keepExisting,
        [&dataPath](const std::string& target)
        { return Exists(dataPath) ? platform::RenameWithoutReplacing(dataPath, target) : kGone; });
}

int32_t LinkIntoPlace(std::wstring& outputPath, int fd, int32_t keepExisting)
{
    return PlaceWithoutReplacing(outputPath, keepExisting,
                                 [fd](const std::string& target)
                                 { return platform::LinkUnnamedFile(fd, target); });
}

} // namespace downloader
