#pragma once

#include "downloader/worker/CSpeedBudget.h"
#include "downloader/worker/ISpeedControl.h"

#include <Poco/Event.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace downloader
{

// A worker's end of the speed limit: reserves each read's bytes in its
// budgets, and pauses on the worker's wake event until they are covered.
// Three budgets apply, the strictest winning: the writer's cap (the worker's
// own, while the writer's backlog is large), the task's (while enabled) and
// the one shared by the tasks of a run. The controller's calls come from the
// task's thread; TakeAllowance, SettleAllowance, CancelAllowance,
// PauseForBudget and SetWriterCap from the worker's thread only.
// docs/speed-control.md has the whole picture.
class CSpeedControlImpl : public ISpeedControl
{
public:
    using Clock = CSpeedBudget::Clock;

    // The longest pause: a worker then looks again at its commands and the
    // writer's backlog.
    static constexpr Clock::duration kLongestPause = std::chrono::milliseconds(100);

    CSpeedControlImpl() = default;
    CSpeedControlImpl(const CSpeedControlImpl&) = delete;
    CSpeedControlImpl& operator=(const CSpeedControlImpl&) = delete;

    void SetSpeedLimit(double limit) override { m_share.store(limit, std::memory_order_relaxed); }
    void EnableSpeedLimit(bool enabled) override { m_enabled.store(enabled, std::memory_order_relaxed); }
    bool IsSpeedLimitEnabled() const override { return m_enabled.load(std::memory_order_relaxed); }
    void DrawFrom(std::shared_ptr<CSpeedBudget> task, std::shared_ptr<CSpeedBudget> shared) override;

    // The share the controller last gave, KB/s.
    double GetSpeedLimit() const { return m_share.load(std::memory_order_relaxed); }
    // The writer's cap in KB/s, 0 while there is none. Worker thread.
    void SetWriterCap(double limit) { m_writerCap.SetLimit(limit, Clock::now()); }
    double GetWriterCap() const { return m_writerCap.GetLimit(); }

    // Bytes the next read may take, at most want (> 0). 0 while the budgets
    // have yet to cover the reservation, wait then being the pause to make
    // first; the reservation is kept for the next call. A reservation read
    // is closed by SettleAllowance before the next call.
    int64_t TakeAllowance(int64_t want, Clock::time_point now, Clock::duration& wait);
    // The read of the reservation received used bytes (0 when it failed).
    void SettleAllowance(int64_t used);
    // Gives a reservation not read back (the transfer ends).
    void CancelAllowance() { SettleAllowance(0); }
    // Whether a budget with a limit decided the last reservation.
    bool LastAllowancePaced() const { return m_paced; }
    // Waits up to wait (at most kLongestPause) on the wake event; true when
    // the wake-up ended it.
    bool PauseForBudget(Clock::duration wait);

    // Ends the current and every later pause at once; never reset.
    void WakeUp() { m_wakeUp.set(); }

private:
    std::atomic<double> m_share{0};
    std::atomic<bool> m_enabled{false};
    CSpeedBudget m_writerCap;
    mutable std::mutex m_budgetLock;
    std::shared_ptr<CSpeedBudget> m_taskBudget;   // guarded by m_budgetLock
    std::shared_ptr<CSpeedBudget> m_sharedBudget; // guarded by m_budgetLock
    // The reservation not yet settled; worker thread only.
    std::array<std::shared_ptr<CSpeedBudget>, 2> m_reserving;
    bool m_reservingWriterCap = false;
    double m_reservedCap = 0; // the writer's cap when the reservation was made
    int64_t m_reserved = 0;
    Clock::time_point m_readyAt{};
    bool m_paced = false;
    Poco::Event m_wakeUp{Poco::Event::EVENT_MANUALRESET};
};

} // namespace downloader
