#pragma once

#include "downloader/worker/ISpeedControl.h"

#include <memory>
#include <mutex>
#include <vector>

namespace downloader
{

// The task's total speed limit, shared evenly among the workers that are
// downloading. Called on the task's thread. Calls into the workers are made
// under m_lock (lock order: controller, then each worker's own lock).
class CSpeedController
{
public:
    static constexpr double kDefaultSpeedLimit = 400.0;

    // Enables the worker as the controller is, registers it, then redistributes.
    void AddWorker(std::shared_ptr<ISpeedControl> worker);
    // Stores the flag and passes it to every registered worker.
    void SetEnabled(bool enabled);
    // Total limit in KB/s; takes effect at the next Redistribute.
    void SetSpeedLimit(double limit);
    // Gives every registered worker limit / (number downloading); changes
    // nothing while no worker downloads.
    void Redistribute();
    // Forgets all workers.
    void Clear();

    double GetSpeedLimit() const;
    bool IsSpeedLimitEnabled() const;

private:
    mutable std::mutex m_lock;
    double m_speedLimit = kDefaultSpeedLimit;            // guarded by m_lock
    bool m_enabled = false;                               // guarded by m_lock
    std::vector<std::shared_ptr<ISpeedControl>> m_workers; // guarded by m_lock

    void RedistributeLocked();
};

} // namespace downloader
