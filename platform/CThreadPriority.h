#pragma once

namespace platform
{

class CThreadPriority
{
public:
    // Gives the calling thread the highest scheduling priority an ordinary
    // thread may take here: the lowest nice value permitted, and a short time
    // slice, so that it runs soon after it wakes. Failure leaves the priority
    // as it was; returns whether anything changed.
    static bool RaiseCurrentThread();
    // Moves the calling thread steps nice levels down (to 19 at most), which
    // any thread may do: threads that should yield to another one whose
    // priority could not be raised. Returns whether it changed.
    static bool LowerCurrentThread(int steps);
};

} // namespace platform
