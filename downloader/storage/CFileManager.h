#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/HeaderMap.h"
#include "downloader/serverfile/ServerFileProbe.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace downloader
{

class CConnectionInterrupt;
class CServerFile;
class CFileSegmentHeader;
class IPartFileScheme;

// The task's passive holder of what storage preparation learns and builds.
// Filled by storage preparation on the task's thread, then only read.
class CFileManager
{
public:
    virtual ~CFileManager() = default;

    // ProbeServerFile with this task's config and interrupt; the probed server
    // file stays in serverFile so the caller can read its name.
    ServerFileResult QueryServerFile(std::wstring& url, HeaderMap& headers, bool& resumable);

    ConfigPtr config;
    // Handed to every server file it probes; not owned, may be null.
    CConnectionInterrupt* interrupt = nullptr;
    std::shared_ptr<CServerFile> serverFile;
    std::shared_ptr<CFileSegmentHeader> layout;
    int64_t taskNumber = 0;
    int32_t partCount = 0;
    // Set by the owner that can take up an earlier version's part files;
    // empty: the segment scheme only.
    std::shared_ptr<IPartFileScheme> partFiles;
    // Set by an owner that can write a file the probe's answer brought whole
    // without segment storage; says whether those bytes may be (their
    // digest). Empty: such a file gets storage like any other.
    std::function<bool(const std::string& bytes)> acceptWholeFile;
};

} // namespace downloader
