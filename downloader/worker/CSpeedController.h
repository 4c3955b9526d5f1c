#pragma once

#include "downloader/worker/CSpeedBudget.h"
#include "downloader/worker/ISpeedControl.h"

#include <memory>
#include <mutex>
#include <vector>

namespace downloader
{

// The task's total speed limit: one budget that every worker of the task
// draws from while the limit is enabled, so that a slow worker's unused share
// goes to the others. Called on the task's thread. Calls into the workers are
// made under m_lock (lock order: controller, then each worker's own lock,
// then a budget's).
class CSpeedController
{
public:
    static constexpr double kDefaultSpeedLimit = 400.0;

    CSpeedController();

    // Enables the worker as the controller is, hands it the budgets,
    // registers it, then redistributes.
    void AddWorker(std::shared_ptr<ISpeedControl> worker);
    // Stores the flag and passes it to every registered worker.
    void SetEnabled(bool enabled);
    // Total limit in KB/s; takes effect at the next Redistribute.
    void SetSpeedLimit(double limit);
    // A budget shared with other tasks (null for none), drawn from whether or
    // not this task's limit is enabled; given to workers registered later.
    void SetSharedBudget(std::shared_ptr<CSpeedBudget> shared);
    // Puts the total limit in force on the budget and tells every registered
    // worker its even share (limit / number downloading, for reports); the
    // shares are left as they are while no worker downloads.
    void Redistribute();
    // Forgets all workers.
    void Clear();

    double GetSpeedLimit() const;
    bool IsSpeedLimitEnabled() const;

private:
    mutable std::mutex m_lock;
    double m_speedLimit = kDefaultSpeedLimit;              // guarded by m_lock
    bool m_enabled = false;                                // guarded by m_lock
    std::vector<std::shared_ptr<ISpeedControl>> m_workers; // guarded by m_lock
    const std::shared_ptr<CSpeedBudget> m_budget;
    std::shared_ptr<CSpeedBudget> m_sharedBudget; // guarded by m_lock

    void RedistributeLocked();
};

} // namespace downloader
