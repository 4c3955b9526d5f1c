#include "downloader/storage/StoragePreparation.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/config/ServerGivenName.h"
#include "downloader/serverfile/CServerFile.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CSourcesFile.h"
#include "downloader/storage/CValidatorsFile.h"
#include "downloader/storage/IPartFileScheme.h"
#include "downloader/storage/CFileManager.h"
#include "platform/FileOperations.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace downloader
{

namespace
{

bool Exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The last segment of the URL's path, still percent-encoded.
std::string NameFromUrl(const std::string& url)
{
    std::string rest = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos)
    {
        const std::size_t pathStart = rest.find('/', scheme + 3);
        rest = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    }
    return rest.substr(rest.rfind('/') + 1);
}

// Percent-decodes and cuts at "?" unless the name is to be used as given. A
// name that is not valid percent-encoding, or that would decode to a zero
// byte, stays undecoded.
std::string DecodeName(const std::string& name, bool useAsGiven)
{
    if (useAsGiven)
        return name;
    std::string decoded;
    try
    {
        Poco::URI::decode(name, decoded);
    }
    catch (const Poco::SyntaxException&)
    {
        decoded = name;
    }
    if (decoded.find('\0') != std::string::npos)
        decoded = name;
    return decoded.substr(0, decoded.find('?'));
}

// One spelling for every spelling of the destination folder: absolute, no "."
// or "..", symbolic links resolved as far as the folder exists, ending in
// "/". Storage paths are recorded in the header file and compared on the next
// run, so "out/x", "./out/x" and the absolute path must give the same ones.
// Empty stays empty; on a file-system error the spelling is kept.
std::wstring NormalizedFolder(const std::wstring& destination)
{
    if (destination.empty())
        return destination;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(common::ToUtf8(destination), error);
    if (error)
        return destination;
    std::string normalized = std::filesystem::weakly_canonical(absolute, error).string();
    if (error)
        return destination;
    if (normalized.empty() || normalized.back() != '/')
        normalized += '/';
    return common::ToWide(normalized);
}

// Why the probe failed, in words: the server file's message, else the code's.
std::string ProbeFailureText(const CFileManager& fileManager, int32_t code)
{
    const std::wstring message =
        fileManager.serverFile ? fileManager.serverFile->GetErrorMessage() : std::wstring();
    return message.empty() ? common::ResultCodeText(code) : common::ToUtf8(message);
}

// The longest name the destination's file system takes; 255 when it does not say.
std::size_t NameLimit(const std::string& destination)
{
    const long limit = ::pathconf(destination.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// The destination as NormalizedFolder gives it, with the longest file name it
// takes; false when it is no folder. A list asks the same for each of its
// files, so the answer is kept for as long as the name leads to the same
// folder. (destination is a copy: normalized may be the same string.)
bool ResolveFolder(std::wstring destination, std::wstring& normalized, std::size_t& nameLimit)
{
    struct Resolved
    {
        std::wstring normalized;
        std::size_t nameLimit = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };
    static std::mutex lock;
    static std::map<std::wstring, Resolved> known;

    struct stat folder = {};
    const std::string text = common::ToUtf8(destination);
    if (text.empty() || ::stat(text.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    Resolved& entry = known[destination];
    if (entry.normalized.empty() || entry.device != folder.st_dev || entry.inode != folder.st_ino)
    {
        const std::wstring resolved = NormalizedFolder(destination);
        entry = {resolved, NameLimit(common::ToUtf8(resolved)), folder.st_dev, folder.st_ino};
    }
    normalized = entry.normalized;
    nameLimit = entry.nameLimit;
    return true;
}

// The most any file of the download adds to the output's name: the header
// file's suffix, or a part file's with the highest index.
std::size_t LongestSuffix(int64_t taskNumber, int32_t partCount)
{
    const std::string task = std::to_string(taskNumber);
    const std::size_t header = (".kxsegment_" + task + "_header").size();
    const std::size_t part = (".kxpart" + std::to_string(std::max(partCount - 1, 0)) + "_" + task).size();
    const std::size_t lock = (".kxlock_" + task).size();
    return std::max({header, part, lock});
}

// Cuts the name to at most limit bytes: the base is shortened and a short
// extension kept. The cut splits a UTF-8 character only when the name's
// first one is longer than limit or the name is not UTF-8.
std::string FitName(const std::string& name, std::size_t limit)
{
    if (name.size() <= limit)
        return name;
    constexpr std::size_t kLongestKeptExtension = 16; // with the dot
    const std::size_t dot = name.rfind('.');
    std::string extension;
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension &&
        name.size() - dot < limit)
        extension = name.substr(dot);
    const auto continues = [&name](std::size_t at) { return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80; };
    std::size_t cut = std::min(limit - extension.size(), name.size() - extension.size());
    while (cut > 0 && continues(cut))
        --cut;
    if (cut > 0)
        return name.substr(0, cut) + extension;
    // The extension alone would be a hidden file, or the name empty: cut the
    // whole name instead, mid-character only when no boundary is in reach.
    cut = limit;
    while (cut > 0 && continues(cut))
        --cut;
    return name.substr(0, cut > 0 ? cut : limit);
}

// The earlier storage describes this very download: same task and data path,
// segments that tile [0, size) and a data file of that length.
bool MatchesDownload(const CFileSegmentHeader& layout, int64_t taskNumber, const std::wstring& dataPath,
                     int64_t size)
{
    if (layout.GetTaskNumber() != taskNumber || layout.GetPath() != dataPath || size < 0)
        return false;
    // Split segments are recorded out of file order, and a split cut short
    // by a crash leaves two records over the same bytes; what matters is
    // that the records cover every byte of the file and none beyond.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const auto& segment : layout.GetSegments())
    {
        const int64_t start = segment->GetStart();
        const int64_t end = segment->GetEnd();
        if (end > size)
            return false;
        if (end > start)
            ranges.emplace_back(start, end);
        else if (size > 0 && !segment->IsFree())
            return false; // an empty segment that never completes
    }
    std::sort(ranges.begin(), ranges.end());
    int64_t covered = 0;
    for (const auto& [start, end] : ranges)
    {
        if (start > covered)
            return false;
        covered = std::max(covered, end);
    }
    if (covered != size)
        return false;
    std::error_code error;
    const auto dataSize = std::filesystem::file_size(common::ToUtf8(dataPath), error);
    return !error && dataSize == static_cast<uintmax_t>(size);
}

// Whether the storage an earlier run left is taken up, and if not, why (empty
// when it simply does not describe this download).
struct ResumeDecision
{
    bool resume = false;
    std::string why;
};

// Reads the earlier header file (Open) and judges it against the probe.
ResumeDecision DecideResume(CFileSegmentHeader& layout, const std::wstring& dataPath, int64_t taskNumber,
                            int32_t partCount, const OutputTarget& target)
{
    if (!Exists(common::ToUtf8(dataPath)) ||
        layout.Open(target.resumable, taskNumber, partCount, target.size) != 0 ||
        !MatchesDownload(layout, taskNumber, dataPath, target.size))
        return {};
    // Without ranges a single connection starts over; it can only use a
    // layout of one segment.
    if (!target.resumable && layout.GetSegmentCount() != 1)
        return {};
    CRemoteValidators stored;
    std::string why;
    switch (CValidatorsFile::Read(dataPath, stored))
    {
    case CValidatorsFile::ReadResult::Missing:
        return {true, {}};
    case CValidatorsFile::ReadResult::Unreadable:
        return {false, "its validators file cannot be read"};
    case CValidatorsFile::ReadResult::Read:
        if (stored.Differs(target.validators, why))
            return {false, "the remote file changed (" + why + ")"};
        return {true, {}};
    }
    return {};
}

// Takes up the earlier storage: kStorageKept, or kStorageNotCreated when the
// validators file cannot be written.
int32_t KeepStorage(CFileSegmentHeader& layout, const std::wstring& dataPath, const OutputTarget& target,
                    CRemoteValidators& validators)
{
    if (!target.validators.IsEmpty())
    {
        // Storage of an older build: the bytes still to come must match
        // this version at least.
        const int written = CValidatorsFile::Write(dataPath, target.validators);
        if (written != 0)
        {
            Poco::Logger::root().error("Failed to write " + CValidatorsFile::PathFor(dataPath) + ": " +
                                       std::strerror(written));
            return common::kStorageNotCreated;
        }
    }
    validators = target.validators;
    if (!target.resumable)
        for (const auto& segment : layout.GetSegments())
            segment->SetCurrent(-1);
    return common::kStorageKept;
}

// New segment storage: the header file, the preallocated data file and the
// probe's validators; free records for as many connections as the settings
// allow, however few segments it starts with. 0, or the failure code with
// the files removed again.
int32_t CreateStorage(CFileSegmentHeader& layout, const std::wstring& dataPath, const OutputTarget& target,
                      int64_t taskNumber, int32_t partCount, int32_t connections)
{
    Poco::Logger& logger = Poco::Logger::root();
    const bool resumable = target.resumable;
    const int64_t size = target.size;
    if (partCount <= 0)
    {
        logger.error("Failed to split file");
        return common::kSplitFailed;
    }
    const int created = layout.Create(resumable, taskNumber, partCount, size,
                                      CFileSegmentHeader::FreeRecordsFor(resumable, connections, size));
    if (created != 0)
    {
        const int createError = errno;
        logger.error("Failed to create the segment header file " + layout.GetHeaderPath() + ": " +
                     std::strerror(createError));
        RemoveSegmentFiles(layout);
        return created;
    }
    const int preallocated = platform::CreatePreallocatedFile(common::ToUtf8(dataPath), size);
    if (preallocated != 0)
    {
        logger.error("Failed to preallocate " + common::ToUtf8(dataPath) + ": " + std::to_string(preallocated) +
                     " " + std::strerror(preallocated));
        RemoveSegmentFiles(layout);
        return common::kStorageNotCreated;
    }
    // Before the first byte of data, so that no stored byte is of unknown version.
    if (!target.validators.IsEmpty())
    {
        const int written = CValidatorsFile::Write(dataPath, target.validators);
        if (written != 0)
        {
            logger.error("Failed to write " + CValidatorsFile::PathFor(dataPath) + ": " + std::strerror(written));
            RemoveSegmentFiles(layout);
            return common::kStorageNotCreated;
        }
    }
    return 0;
}

// The probe's answer brought all size bytes, and the owner takes them as they are.
bool TakesWholeFile(const CFileManager& fileManager, int64_t size)
{
    if (!fileManager.acceptWholeFile || !fileManager.serverFile || size < 0)
        return false;
    const std::string& bytes = fileManager.serverFile->GetWholeFile();
    // An empty file's answer has no bytes to tell it from no answer.
    return size > 0 && static_cast<int64_t>(bytes.size()) == size && fileManager.acceptWholeFile(bytes);
}

} // namespace

std::string DeriveOutputName(const std::string& name, const std::string& url, bool useAsGiven, std::size_t limit)
{
    std::string fileName = SanitizeServerGivenName(DecodeName(name, useAsGiven));
    if (fileName.empty())
        fileName = SanitizeServerGivenName(DecodeName(NameFromUrl(url), useAsGiven));
    if (fileName.empty())
        fileName = "UnknownFileName.html";
    return FitName(fileName, limit);
}

bool RemoveSegmentFiles(CFileSegmentHeader& layout)
{
    layout.Close();
    bool removed = false;
    for (const std::string& path : {common::ToUtf8(layout.GetPath()), layout.GetHeaderPath()})
    {
        if (path.empty())
            continue;
        std::error_code error;
        removed = std::filesystem::remove(path, error) || removed;
    }
    if (!layout.GetPath().empty())
    {
        removed = CValidatorsFile::Remove(layout.GetPath()) || removed;
        removed = CSourcesFile::Remove(layout.GetPath()) || removed;
    }
    return removed;
}

OutputTarget ResolveOutput(std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                           int64_t taskNumber, std::wstring destination, HeaderMap& headers, const ConfigPtr& config,
                           bool logProbeFailure)
{
    Poco::Logger& logger = Poco::Logger::root();
    if (config.isNull())
        throw Poco::NullPointerException("PrepareStorage without configuration");
    fileManager.taskNumber = taskNumber;
    fileManager.config = config;
    OutputTarget target;

    std::wstring name = config->GetFileName();
    int64_t size = config->GetFileSize();
    bool resumable = false;
    std::wstring finalUrl = url;
    if (!name.empty() && (size > 0 || size == -2))
    {
        if (size == -2)
            size = -1;
    }
    else
    {
        const ServerFileResult probed = fileManager.QueryServerFile(finalUrl, headers, resumable);
        if (probed.code < 0)
        {
            // The last error logged is the one a person reads: the cause.
            if (logProbeFailure)
                logger.error(ProbeFailureText(fileManager, probed.code));
            target.code = probed.code;
            return target;
        }
        size = probed.size;
        if (fileManager.serverFile)
            target.validators = fileManager.serverFile->GetValidators();
        if (name.empty() && fileManager.serverFile)
            name = fileManager.serverFile->GetFileName();
    }

    const bool useAsGiven = config->GetUseConfiguredFileName();
    std::size_t limit = 0;
    if (!ResolveFolder(destination, destination, limit))
    {
        logger.error("Destination directory does not exist: " +
                     common::ToUtf8(NormalizedFolder(destination)));
        target.code = common::kDestinationMissing;
        return target;
    }
    const std::size_t suffix = LongestSuffix(taskNumber, config->GetPartCount());
    const std::string fileName = DeriveOutputName(common::ToUtf8(name), common::ToUtf8(finalUrl), useAsGiven,
                                                  limit > suffix ? limit - suffix : 1);
    if (destination.back() != L'/')
        destination += L'/';
    outputPath = destination + common::ToWide(fileName);
    target.size = size;
    target.resumable = resumable;
    return target;
}

void PrepareStorage(std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                    StorageResult& result, int64_t taskNumber, std::wstring destination, HeaderMap& headers,
                    const ConfigPtr& config)
{
    Poco::Logger& logger = Poco::Logger::root();
    result = StorageResult{};
    const OutputTarget target =
        ResolveOutput(outputPath, url, fileManager, taskNumber, destination, headers, config, true);
    if (target.code != 0)
    {
        result.code = target.code;
        return;
    }
    // The folder as ResolveOutput normalised it, without resolving it again.
    destination = outputPath.substr(0, outputPath.rfind(L'/') + 1);
    const std::wstring taskText = std::to_wstring(taskNumber);
    const std::wstring dataPath = outputPath + L".kxsegment_" + taskText;
    // A file whole in the probe's answer, of which nothing is stored, needs no
    // storage to claim: the task writes it without a name and names it last.
    auto layout = CreateSegmentHeader(dataPath, taskNumber);
    const bool noPartFiles = !fileManager.partFiles || config->GetFolderWithoutPartFiles() == destination;
    if (noPartFiles && !layout->HeaderFileExists() && TakesWholeFile(fileManager, target.size))
    {
        result.wholeFilePath = dataPath;
        return;
    }
    result.code = CStorageLock::Acquire(outputPath, taskNumber, result.lock);
    if (result.code != 0)
        return;
    // A failed preparation claims nothing; the lock goes after the files it removed.
    struct ReleaseOnFailure
    {
        StorageResult& result;
        ~ReleaseOnFailure()
        {
            if (result.code < 0)
                result.lock.reset();
        }
    } releaseOnFailure{result};

    const int64_t size = target.size;
    const bool resumable = target.resumable;

    int32_t partCount = config->GetPartCount();
    if (!resumable || size == -1)
        partCount = 1;

    if (fileManager.partFiles && fileManager.partFiles->Prepare(outputPath, url, fileManager, result, taskNumber,
                                                                destination, headers, config, size, resumable,
                                                                partCount))
        return;

    // A small file is one request; a slow one grows its connections later.
    const int64_t minSplit = config->GetMinSplitSize();
    if (minSplit > 0 && size >= 0 && partCount > 1)
        partCount = static_cast<int32_t>(std::clamp<int64_t>(size / minSplit, 1, partCount));
    // Every segment gets at least one byte; an empty file gets one empty segment.
    if (partCount > 0 && size >= 0 && partCount > std::max<int64_t>(size, 1))
        partCount = static_cast<int32_t>(std::max<int64_t>(size, 1));
    fileManager.partCount = partCount;

    fileManager.layout = layout;
    result.layout = layout;
    if (!layout->PathFits())
    {
        logger.error("Path too long for the segment header file: " + common::ToUtf8(dataPath));
        result.code = common::kHeaderInvalid;
        return;
    }

    const bool stored = layout->HeaderFileExists();
    if (!stored && TakesWholeFile(fileManager, size))
    {
        result.layout.reset();
        fileManager.layout.reset();
        result.wholeFilePath = dataPath;
        return;
    }
    if (stored)
    {
        const ResumeDecision decision = DecideResume(*layout, dataPath, taskNumber, partCount, target);
        if (decision.resume)
        {
            result.code = KeepStorage(*layout, dataPath, target, result.validators);
            return;
        }
        if (!decision.why.empty())
            logger.warning("Starting " + common::ToUtf8(outputPath) + " over, not resuming: " + decision.why);
        // A fresh layout: what Open read (path, count, task) must not decide
        // which files are deleted.
        layout->Close();
        layout = CreateSegmentHeader(dataPath, taskNumber);
        layout->HeaderFileExists();
        RemoveSegmentFiles(*layout);
        fileManager.layout = layout;
        result.layout = layout;
    }

    // The probe's open answer from a far server starts the file alone; the
    // task spreads the rest over as many connections as pay once its speed
    // shows.
    const bool firstStream = fileManager.serverFile && fileManager.serverFile->StartsAlone();
    result.code = CreateStorage(*layout, dataPath, target, taskNumber, firstStream ? 1 : partCount,
                                config->GetPartCount());
    if (result.code == 0)
        result.validators = target.validators;
}

} // namespace downloader
