#include "platform/CThreadPriority.h"

#include <algorithm>
#include <cerrno>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform
{

bool CThreadPriority::RaiseCurrentThread()
{
    // On Linux a nice value belongs to the thread; RLIMIT_NICE (20 - rlim)
    // says how low an unprivileged thread may go. Real-time policies are not
    // used: a writer spinning on a slow disk must not starve the system.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    int target = -20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        target = std::max(target, 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40)));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0 || target >= current)
        return false; // never lower it
    return ::setpriority(PRIO_PROCESS, tid, target) == 0;
}

bool CThreadPriority::LowerCurrentThread(int steps)
{
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0 || steps <= 0)
        return false;
    const int target = std::min(current + steps, 19);
    return target != current && ::setpriority(PRIO_PROCESS, tid, target) == 0;
}

} // namespace platform
