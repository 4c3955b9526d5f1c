#pragma once

#include "common/CResult.h"

#include <cstdint>
#include <memory>

namespace downloader
{

class CDownloader;

// Receives a worker's events; implemented by the download task. Every call is
// made on the worker's own thread. Implementations may throw: the firing side
// catches and logs.
class IDownloadListener
{
public:
    virtual ~IDownloadListener() = default;

    // The worker's part is complete.
    virtual void OnComplete(CDownloader* worker) = 0;
    // The worker ended in Failed (or reports a failed attempt before a retry).
    virtual void OnError(CDownloader* worker, std::shared_ptr<common::CResult> result) = 0;
    // The worker's state code changed; the new code is already stored.
    virtual void OnStateChange(CDownloader* worker, int32_t state) = 0;
    // The worker ended in Forbidden.
    virtual void OnForbidden(CDownloader* worker, std::shared_ptr<common::CResult> result) = 0;
    // The worker measured its speed anew (about once a second while it
    // transfers): a slow download may take on more connections.
    virtual void OnSpeedMeasured(CDownloader* /*worker*/) {}
};

} // namespace downloader
