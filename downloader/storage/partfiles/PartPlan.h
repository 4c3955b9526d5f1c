#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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

// The parts PartCount makes of totalSize, in memory only (no path, no file):
// count - 1 parts of totalSize / count, the last one taking the remainder
// (when there is one). Sizes below the count give empty parts before one that
// holds everything. PartCount below 1 gives an empty list (code 0).
PartFileResult PlanParts(CFileManager& fileManager, int64_t totalSize, int64_t taskNumber);

// Offsets and lengths of count parts of size, as PlanParts divides. count >= 1.
std::vector<std::pair<int64_t, int64_t>> DivideIntoParts(int64_t size, int64_t count);

// Puts the header of part (FormatPartHeader) in front of whatever its file
// holds, creating the file when it is missing. Callers use it on new, empty
// files. 0, or kWriteFailed when the file cannot be read or written.
int32_t WritePartHeader(const CFilePart& part);

// Deletes the part's file if it exists; true when a file was deleted. Throws
// std::filesystem::filesystem_error when it exists but cannot be deleted.
bool DeletePartFile(const CFilePart& part);

// Cuts a part file that holds more than its header and length say (a crash
// after a write past the end, or a foreign file). Parts of unknown length are
// left alone. Returns false when the file could not be cut.
bool CutPartFileToLength(const CFilePart& part);

} // namespace downloader
