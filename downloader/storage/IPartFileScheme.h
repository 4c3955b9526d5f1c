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
struct StorageResult;

// The storage scheme of an earlier version: one file per part, each behind a
// text header, merged into the output at the end. It lives above core
// storage; the owner of a download hands it to preparation and combining
// through CFileManager::partFiles, and without one only the segment scheme
// exists.
class IPartFileScheme
{
public:
    virtual ~IPartFileScheme() = default;

    // Takes up the part files of outputPath when there are any: checks,
    // resumes or splits them anew and fills result (code, layout with one
    // part-backed segment per part). Returns false, with nothing changed,
    // when there are none. The arguments are those of PrepareStorage, with
    // the resolved size, range support and part count.
    virtual bool Prepare(const std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                         StorageResult& result, int64_t taskNumber, const std::wstring& destination,
                         HeaderMap& headers, const ConfigPtr& config, int64_t size, bool resumable,
                         int32_t partCount) = 0;

    // Merges parts (in segment order) into outputPath and deletes them; on
    // success outputPath holds the name used. Blocks the calling thread.
    virtual int32_t Combine(CFileManager& fileManager, std::wstring& outputPath,
                            const std::vector<std::shared_ptr<CFilePart>>& parts, int32_t keepExisting) = 0;
};

} // namespace downloader
