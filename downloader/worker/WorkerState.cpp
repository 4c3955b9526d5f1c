#include "downloader/worker/WorkerState.h"

#include <algorithm>

namespace downloader
{

int32_t ReduceWorkerStates(std::span<const int32_t> states)
{
    if (std::find(states.begin(), states.end(), Downloading) != states.end())
        return Downloading;
    for (int32_t candidate : {Connecting, Failed, Stopped, Forbidden, Completed})
    {
        if (std::find(states.begin(), states.end(), candidate) != states.end())
            return candidate;
    }
    return Stopped;
}

} // namespace downloader
