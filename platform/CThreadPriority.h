#pragma once

namespace platform
{

class CThreadPriority
{
public:
    // Gives the calling thread the highest scheduling priority an ordinary
    // thread may take here (the lowest nice value permitted). Failure leaves
    // the priority as it was; returns whether it changed.
    static bool RaiseCurrentThread();
};

} // namespace platform
