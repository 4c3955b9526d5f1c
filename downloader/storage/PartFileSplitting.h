#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/HeaderMap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace downloader
{

class CFileManager;
class CFilePart;

using PartList = std::vector<std::shared_ptr<CFilePart>>;

// What splitting hands back to storage preparation.
struct PartFileResult
{
    // 0 success, else the failure code.
    int32_t code = 0;
    // The parts in the order built or found; empty on failure.
    PartList parts;
};

// The name of part index's file: output path + ".kxpart" + index + "_" + task number.
std::wstring PartFileName(const std::wstring& outputPath, int64_t index, int64_t taskNumber);

// Resumes the part files of the output or splits it anew. Resolves the output
// again (as PrepareStorage does, without the probe's log line), finds the
// part files (FindPartFiles) and resumes them unchanged when the server
// honours ranges and their total size is the current size; a part file longer
// than its header says is first cut to the header's length. Otherwise the
// found files are deleted and PartCount parts are created, each a file holding
// only its header; a size below the count, or no range support, gives one
// part. The part count of fileManager becomes the number of parts.
// Codes: the probe's negative code; kDestinationMissing; kSplitFailed: PartCount
// below 1 ("Failed to split file"); kWriteFailed a part file cannot be written.
// Runs on the task's starting thread. File-system errors while renaming
// found parts propagate as exceptions.
PartFileResult SplitIntoParts(std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                              const std::wstring& destination, HeaderMap& headers, const ConfigPtr& config,
                              int64_t taskNumber);

// The parts PartCount makes of totalSize, in memory only (no path, no file):
// count - 1 parts of totalSize / count, the last one taking the remainder
// (when there is one). Sizes below the count give empty parts before one that
// holds everything. PartCount below 1 gives an empty list (code 0).
PartFileResult PlanParts(CFileManager& fileManager, int64_t totalSize, int64_t taskNumber);

// Deletes the part's file if it exists; true when a file was deleted. Throws
// std::filesystem::filesystem_error when it exists but cannot be deleted.
bool DeletePartFile(const CFilePart& part);

// Cuts a part file that holds more than its header and length say (a crash
// after a write past the end, or a foreign file). Parts of unknown length are
// left alone. Returns false when the file could not be cut.
bool CutPartFileToLength(const CFilePart& part);

} // namespace downloader
