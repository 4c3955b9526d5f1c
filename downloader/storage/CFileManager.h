#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/HeaderMap.h"

#include <cstdint>
#include <memory>
#include <string>

namespace downloader
{

class CConnectionInterrupt;
class CServerFile;
class CFileSegmentHeader;

// What the probe of a remote file found: code, and the size (-1 unknown,
// -2 after a failed probe).
struct ServerFileResult
{
    int32_t code = 0;
    int64_t size = 0;
};

// The task's passive holder of what storage preparation learns and builds.
// Filled by storage preparation on the task's thread, then only read.
class CFileManager
{
public:
    virtual ~CFileManager() = default;

    // Probes url through the server-file factory, following a redirect into
    // another scheme. url and headers are in/out; the probed server file stays
    // in serverFile so the caller can read its name.
    ServerFileResult QueryServerFile(std::wstring& url, HeaderMap& headers, bool& resumable);

    ConfigPtr config;
    // Handed to every server file it probes; not owned, may be null.
    CConnectionInterrupt* interrupt = nullptr;
    std::shared_ptr<CServerFile> serverFile;
    std::shared_ptr<CFileSegmentHeader> layout;
    int64_t taskNumber = 0;
    int32_t partCount = 0;
};

} // namespace downloader
