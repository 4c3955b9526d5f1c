#pragma once

#include <cstdint>
#include <span>

namespace downloader
{

// A worker's state code; the numbers are what is stored and passed in events.
enum WorkerState : int32_t
{
    Stopped = 0,     // idle: not started yet, or stopped on request
    Downloading = 1, // connected, data is being transferred
    Completed = 2,   // the worker's part is fully transferred
    Connecting = 3,  // an attempt is being prepared
    Forbidden = 4,   // refused by the server; the thread waits for a restart or an abort
    Failed = 5,      // ended with an error, or aborted
};

// One overall state for a set of workers: Downloading if any worker downloads;
// otherwise the first of Connecting, Failed, Stopped, Forbidden, Completed that
// occurs; Stopped for no workers. So Completed results only when all are.
// A worker without a state object counts as Stopped.
int32_t ReduceWorkerStates(std::span<const int32_t> states);

} // namespace downloader
