#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace downloader
{

class CFileManager;
class CFileSegmentInfo;
class CFilePart;

// Turns a finished download into its output file. Segment scheme: renames the
// data file to outputPath and deletes the header and validators files. keepExisting non-zero
// keeps a file already at outputPath and gives the download a numbered name;
// 0 replaces it (or, when it is a folder or cannot be deleted, also uses a
// numbered name).
// On success outputPath holds the name used. Returns 0; kFileNotFound "File not
// Found" when the data file is missing or segments is empty; kWriteFailed when the
// rename failed (three times in a row because the name was taken meanwhile, or
// for another reason). Part-file segments are merged instead (MergeParts).
// On failure the stored download stays on disk for a later start.
// Called on the thread that completes the task, after the writers finished and
// while it holds the storage lock, so the files renamed or merged are its own.
int32_t CombineFile(std::wstring& outputPath, const std::vector<std::shared_ptr<CFileSegmentInfo>>& segments,
                    CFileManager& fileManager, int32_t keepExisting);

// The part-file branch: merges parts (in segment order) into outputPath on
// the process-wide merge service and waits for it. On success outputPath
// holds the name the merge used and the part files are deleted (kFileLocked "File
// Locked" when one cannot be). A stopped or paused merge (kStopped, kQuit)
// leaves no output behind; the other failures are logged ("Some file part is
// missing" kPartFileMissing, "File Locked" kFileLocked, "File not Found" kFileNotFound, "Failed to
// write file" kWriteFailed, "Failed to read file" kReadFailed, else "Failed to merge
// file") and keep the part files. Blocks the calling thread.
int32_t MergeParts(CFileManager& fileManager, std::wstring& outputPath,
                   const std::vector<std::shared_ptr<CFilePart>>& parts, int32_t keepExisting);

// path itself when nothing is there, else the first free name of
// directory + base + " (" + n + ")" + extension, n = 1, 2, ...; base and
// extension split at the file name's last "." ("a.tar.gz" becomes
// "a.tar (1).gz"; a name without one has no extension: "report (1)").
std::wstring MakeUniqueOutputPath(const std::wstring& path);

} // namespace downloader
