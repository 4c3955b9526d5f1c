#pragma once

namespace downloader
{

// A worker as seen by the speed controller. Speeds in KB/s (1024 bytes).
class ISpeedControl
{
public:
    virtual ~ISpeedControl() = default;

    // This worker's share of the total limit. Called on the task's thread.
    virtual void SetSpeedLimit(double limit) = 0;
    virtual void EnableSpeedLimit(bool enabled) = 0;
    // Whether the worker is transferring data now (state Downloading).
    virtual bool IsDownloading() const = 0;
    virtual bool IsSpeedLimitEnabled() const = 0;
};

} // namespace downloader
