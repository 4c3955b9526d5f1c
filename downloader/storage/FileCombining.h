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
// for another reason). Part-file segments are merged instead, by fileManager.partFiles
// (kPartFileMissing "Some file part is missing" without one).
// On failure the stored download stays on disk for a later start.
// Called on the thread that completes the task, after the writers finished and
// while it holds the storage lock, so the files renamed or merged are its own.
int32_t CombineFile(std::wstring& outputPath, const std::vector<std::shared_ptr<CFileSegmentInfo>>& segments,
                    CFileManager& fileManager, int32_t keepExisting);

// Renames the finished file at dataPath to outputPath by the same rules
// (keepExisting, numbered names, three tries); outputPath then holds the
// name used. 0, kFileNotFound or kWriteFailed; dataPath stays on failure.
int32_t MoveIntoPlace(std::wstring& outputPath, const std::string& dataPath, int32_t keepExisting);

// The same for the file that platform::WriteUnnamedFile made, open as fd.
int32_t LinkIntoPlace(std::wstring& outputPath, int fd, int32_t keepExisting);

// path itself when nothing is there, else the first free name of
// directory + base + " (" + n + ")" + extension, n = 1, 2, ...; base and
// extension split at the file name's last "." ("a.tar.gz" becomes
// "a.tar (1).gz"; a name without one has no extension: "report (1)").
std::wstring MakeUniqueOutputPath(const std::wstring& path);

} // namespace downloader
