#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/HeaderMap.h"
#include "downloader/storage/partfiles/PartPlan.h"

#include <cstdint>
#include <string>

namespace downloader
{

class CFileManager;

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

} // namespace downloader
