#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace downloader
{
class CDownloadTask;
}

namespace pelorin
{

// One package download that did not succeed: the task's negative start code,
// or common::kExcessiveRetries for a task that ended stopped or failed,
// whatever the cause.
struct PackageFailure
{
    int32_t code = 0;
    std::shared_ptr<downloader::CDownloadTask> task;
    // The URL fetched (version stamp included), without credentials; UTF-8.
    std::string url;
    // What the engine said went wrong (UTF-8); empty when it said nothing.
    std::string cause;
};

} // namespace pelorin
