#pragma once

#include <cstdint>
#include <memory>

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
};

} // namespace pelorin
