#pragma once

#include "common/CResult.h"

#include <cstdint>
#include <memory>

namespace downloader
{

// Receives a download task's events; implemented by the application. Called
// on whichever thread delivered the worker event, while the task holds its
// lock. partIndex is the worker's position in the task's worker list; state
// codes are those of WorkerState (overall state for the task events).
class IDownloadTaskListener
{
public:
    virtual ~IDownloadTaskListener() = default;

    virtual void OnTaskComplete(int64_t taskNumber) = 0;
    virtual void OnTaskError(int64_t taskNumber, std::shared_ptr<common::CResult> result) = 0;
    virtual void OnTaskStateChange(int64_t taskNumber, int32_t state) = 0;
    virtual void OnPartComplete(int64_t taskNumber, int32_t partIndex) = 0;
    virtual void OnPartError(int64_t taskNumber, int32_t partIndex, std::shared_ptr<common::CResult> result) = 0;
    virtual void OnPartStateChange(int64_t taskNumber, int32_t partIndex, int32_t state) = 0;
};

} // namespace downloader
