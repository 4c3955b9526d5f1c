#pragma once

#include "app/PackageFailure.h"

#include <vector>

namespace pelorin
{

// Told once when every package download has ended, on an engine worker thread
// (or on the thread that called CPackageDownloader::Start when nothing
// started), while the download task's lock is held: store and hand over to
// the own thread; do not call back into the downloader or the task.
class IPackageDownloadListener
{
public:
    virtual ~IPackageDownloadListener() = default;
    virtual void OnPackageDownloaded(std::vector<PackageFailure> failures) = 0;
};

} // namespace pelorin
