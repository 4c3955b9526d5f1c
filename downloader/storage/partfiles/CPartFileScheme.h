#pragma once

#include "downloader/storage/IPartFileScheme.h"

namespace downloader
{

// The part-file scheme: found part files are resumed or split anew
// (SplitIntoParts), and merged on the process-wide merge service
// (CMergeFileManager).
class CPartFileScheme : public IPartFileScheme
{
public:
    // A file-system error on the way gives kWriteFailed.
    bool Prepare(const std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                 StorageResult& result, int64_t taskNumber, const std::wstring& destination, HeaderMap& headers,
                 const ConfigPtr& config, int64_t size, bool resumable, int32_t partCount) override;

    // Waits for the merge. A stopped or paused merge (kStopped, kQuit)
    // leaves no output behind; the other failures are logged ("Some file
    // part is missing" kPartFileMissing, "File Locked" kFileLocked, "File not
    // Found" kFileNotFound, "Failed to write file" kWriteFailed, "Failed to
    // read file" kReadFailed, else "Failed to merge file") and keep the part
    // files. kFileLocked "File Locked" also when a merged part cannot be
    // deleted.
    int32_t Combine(CFileManager& fileManager, std::wstring& outputPath,
                    const std::vector<std::shared_ptr<CFilePart>>& parts, int32_t keepExisting) override;
};

} // namespace downloader
