#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/HeaderMap.h"

#include <cstdint>
#include <memory>
#include <string>

namespace downloader
{

class CFileManager;
class CFileSegmentHeader;

// What storage preparation hands back to the task.
struct StorageResult
{
    // 0 new storage set up; 10615 existing segment storage kept; negative =
    // failure, the task does not start.
    int32_t code = 0;
    // The storage layout; after a failure a layout the caller ignores (or empty).
    std::shared_ptr<CFileSegmentHeader> layout;
};

// Decides the output file's name, checks the destination and sets up the
// segment storage of one download: the data file output + ".kxsegment_" +
// task number, of full length, and its header file beside it.
//
// Name and size come from the configured FileName and FileSize when the name
// is set and the size is positive or -2 (unknown); otherwise from probing url
// through fileManager.QueryServerFile (headers may be replaced by the final
// request's). The name is percent-decoded and cut at "?" unless
// UseConfiguredFileName is set (a name that is not valid percent-encoding
// stays undecoded), and \ / : * ? " < > | are written as %XX. An empty name,
// "." or ".." falls back to the last segment of the URL's path.
//
// An earlier header file of the same output is taken up (10615) only when it
// can be read, belongs to this task number and data path, its segments cover
// exactly the probed size and the data file has that length; without range
// support only a single segment is kept, restarting from its beginning. Any
// other earlier storage is removed and new storage created.
//
// Codes: any negative probe code ("Unable to retrieve correct fileSize");
// -1203 destination missing ("Destination directory does not exist"); -5 part
// count below 1 ("Failed to split file"); -10613 the data path does not fit
// the header file (1023 UTF-16 units); -10614 the header file cannot be
// created or the data file not preallocated (a full disk included), the
// segment files are then removed.
//
// Runs on the task's starting thread before workers exist. config must not be
// empty (Poco::NullPointerException).
void PrepareStorage(std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                    StorageResult& result, int64_t taskNumber, std::wstring destination, HeaderMap& headers,
                    const ConfigPtr& config);

// Closes the layout, then deletes its data file and header file where they
// exist. Errors are swallowed; returns whether anything was deleted.
bool RemoveSegmentFiles(CFileSegmentHeader& layout);

} // namespace downloader
