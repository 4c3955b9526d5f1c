#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/HeaderMap.h"
#include "downloader/config/CRemoteValidators.h"
#include "downloader/storage/CStorageLock.h"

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
    // 0 new storage set up; kStorageKept existing segment storage kept; negative =
    // failure, the task does not start.
    int32_t code = 0;
    // The storage layout; after a failure a layout the caller ignores (or empty).
    std::shared_ptr<CFileSegmentHeader> layout;
    // Held after success: this run's claim on the storage, to keep until the
    // storage is combined or left for a later run. Empty after a failure.
    std::unique_ptr<CStorageLock> lock;
    // The version of the remote file the storage holds (the probe's
    // validators; empty for the part-file scheme and without a probe).
    CRemoteValidators validators;
    // Set when the probe's answer held the whole file, no earlier storage of
    // it exists and CFileManager::acceptWholeFile took the bytes: no storage
    // was created, and the caller places the file. No lock is held unless
    // part files had to be looked for; where the file cannot be written
    // without a name first, the caller takes the lock and writes it here
    // before renaming it into place. Empty otherwise.
    std::wstring wholeFilePath;
};

// Decides the output file's name, checks the destination and sets up the
// storage of one download. The destination folder is first made absolute and
// normalised (symbolic links resolved), so that every spelling of one folder
// gives the same output path and finds the same storage. When part files of the output are found (an
// earlier version's part-file scheme), they are checked, resumed or split
// anew (SplitIntoParts) and the layout gets one part-backed segment per part
// (UsesPartFiles); a file-system error on the way gives kWriteFailed. Otherwise the
// segment scheme: the data file output + ".kxsegment_" + task number, of full
// length, and its header file beside it.
//
// Name and size come from the configured FileName and FileSize when the name
// is set and the size is positive or -2 (unknown); otherwise from probing url
// through fileManager.QueryServerFile (headers may be replaced by the final
// request's). The name is percent-decoded and cut at "?" unless
// UseConfiguredFileName is set (a name that is not valid percent-encoding
// stays undecoded) and loses its leading dots (no hidden files); a name left
// empty falls back to the last segment of the URL's path. Then \ / : * ? " <
// > | are written as %XX, control characters and a leading "-" as "_", and
// the name is shortened (extension kept, at a UTF-8 character's boundary) so
// that every storage file's name fits the file system's limit.
//
// An earlier header file of the same output is taken up (kStorageKept) only when it
// can be read, belongs to this task number and data path, its segments cover
// exactly the probed size and the data file has that length; without range
// support only a single segment is kept, restarting from its beginning. It is
// not taken up either when its validators file (CValidatorsFile) names
// another version of the remote file than the probe found, or cannot be read
// (logged with the reason); storage without one (an older build's) is judged
// by the size alone. Any other earlier storage is removed and new storage
// created. The probe's validators are written to the validators file of the
// storage kept or created before any data goes into it.
//
// Before any storage file is read or changed, the storage lock of the output
// and task number is taken (CStorageLock); while another run holds it the
// result is kFileLocked and nothing is touched.
//
// Codes: any negative probe code (logged: the probe's error message, e.g.
// "HTTP 404 Not Found", else the code's words);
// kDestinationMissing ("Destination directory does not exist"); kFileLocked
// another run holds the storage ("File is locked"); kSplitFailed: part
// count below 1 ("Failed to split file"); kHeaderInvalid the data path does not fit
// the header file (1023 UTF-16 units); kStorageNotCreated the header file cannot be
// created or the data file not preallocated (a full disk included), the
// segment files are then removed.
//
// Runs on the task's starting thread before workers exist. config must not be
// empty (Poco::NullPointerException).
void PrepareStorage(std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                    StorageResult& result, int64_t taskNumber, std::wstring destination, HeaderMap& headers,
                    const ConfigPtr& config);

// The name, size and range support of one download: steps shared by
// PrepareStorage and SplitIntoParts.
struct OutputTarget
{
    // 0, a negative probe code, or kDestinationMissing.
    int32_t code = 0;
    // Bytes of the target; -1 unknown.
    int64_t size = -1;
    // What the probe found to identify the remote file's version; empty
    // without a probe.
    CRemoteValidators validators;
    // The server honours byte ranges.
    bool resumable = false;
};

// Stores taskNumber and config on fileManager, takes the configured name and
// size or probes url, decodes and sanitises the name, checks the destination
// and sets outputPath (only on success). logProbeFailure: log why the probe
// failed (as PrepareStorage does). config must not be empty.
OutputTarget ResolveOutput(std::wstring& outputPath, const std::wstring& url, CFileManager& fileManager,
                           int64_t taskNumber, std::wstring destination, HeaderMap& headers, const ConfigPtr& config,
                           bool logProbeFailure);

// The output's file name from a name given by the server or the user (name)
// and the final URL, as ResolveOutput derives it: decoded unless useAsGiven,
// without leading dots, falling back to the URL's last path segment and then
// "UnknownFileName.html", sanitised, and shortened to at most limit bytes
// (limit >= 1).
std::string DeriveOutputName(const std::string& name, const std::string& url, bool useAsGiven, std::size_t limit);

// Closes the layout, then deletes its data file, header file and validators
// file where they exist. Errors are swallowed; returns whether anything was deleted.
bool RemoveSegmentFiles(CFileSegmentHeader& layout);

} // namespace downloader
