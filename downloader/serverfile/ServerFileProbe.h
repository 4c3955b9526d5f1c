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

// What the probe of a remote file found: code, and the size (-1 unknown,
// -2 after a failed probe).
struct ServerFileResult
{
    int32_t code = 0;
    int64_t size = 0;
};

// One probe's outcome with the server file that answered, kept so the caller
// can read its name, validators and error message (empty for an unsupported
// scheme).
struct ProbedServerFile
{
    ServerFileResult result;
    bool resumable = false;
    std::shared_ptr<CServerFile> serverFile;
};

// The one way into a probe, for storage preparation and the tool alike:
// creates the server file for url's scheme and probes it, following a
// redirect into another scheme (bounded like the redirects of one probe).
// url and headers are in/out: the final URL and the final request's headers.
// interrupt is handed to every server file it probes; not owned, may be null.
// small: each server file makes the small probe (CServerFile::SetSmallProbe).
ProbedServerFile ProbeServerFile(std::wstring& url, HeaderMap& headers, const ConfigPtr& config,
                                 CConnectionInterrupt* interrupt, bool small = false);

} // namespace downloader
