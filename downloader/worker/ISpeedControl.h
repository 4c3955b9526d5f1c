#pragma once

#include <memory>

namespace downloader
{

class CSpeedBudget;

// A worker as seen by the speed controller. Speeds in KB/s (1024 bytes).
// Called on the task's thread.
class ISpeedControl
{
public:
    virtual ~ISpeedControl() = default;

    // This worker's even share of the task's limit, for reports; the pace
    // comes from the budget it draws from.
    virtual void SetSpeedLimit(double limit) = 0;
    // Whether the worker's reads draw from the task's budget.
    virtual void EnableSpeedLimit(bool enabled) = 0;
    // Whether the worker is transferring data now (state Downloading).
    virtual bool IsDownloading() const = 0;
    virtual bool IsSpeedLimitEnabled() const = 0;
    // The budgets the worker's reads draw from: the task's (while enabled)
    // and one shared by several tasks (always; null for none).
    virtual void DrawFrom(std::shared_ptr<CSpeedBudget> task, std::shared_ptr<CSpeedBudget> shared) = 0;
};

} // namespace downloader
