#include "platform/CThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform
{

namespace
{

// A fair-scheduled thread with a time slice shorter than the running one's
// takes the processor as soon as it wakes (Linux 6.12 and later); with the
// default slice it waits until the running thread's slice is used up, which
// on a busy machine is milliseconds per wake-up. Any thread may ask for it:
// it changes when the thread runs, not its share of the processor.
constexpr uint64_t kShortSliceNs = 100'000;
constexpr uint32_t kPolicyOther = 0;

// The kernel's struct sched_attr, first version; the C library has no
// declaration of its own yet, and the kernel's header clashes with it.
struct SchedulingAttributes
{
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime; // a fair thread's time slice, nanoseconds
    uint64_t deadline;
    uint64_t period;
};

bool ShortenTimeSlice(id_t tid)
{
    SchedulingAttributes attributes{};
    // Kernels without custom slices report no slice (0) and ignore a new one.
    if (::syscall(SYS_sched_getattr, tid, &attributes, sizeof attributes, 0) != 0 ||
        attributes.policy != kPolicyOther || attributes.runtime == 0 || attributes.runtime <= kShortSliceNs)
        return false;
    attributes.size = sizeof attributes;
    attributes.runtime = kShortSliceNs;
    attributes.flags = 0;
    return ::syscall(SYS_sched_setattr, tid, &attributes, 0) == 0;
}

} // namespace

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
    // Never lower it.
    const bool raised = errno == 0 && target < current && ::setpriority(PRIO_PROCESS, tid, target) == 0;
    // Read back by the slice request, which keeps the nice value it finds.
    const bool shortened = ShortenTimeSlice(tid);
    return raised || shortened;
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
