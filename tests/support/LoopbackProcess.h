#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

// Helpers for fixtures that run a real server program on 127.0.0.1.
namespace testsupport
{

// A port that was free on 127.0.0.1 a moment ago; another process may take it
// before the server binds it, so a fixture retries its start.
uint16_t FreeLoopbackPort();

// Whether something accepts a connection on 127.0.0.1:port within 200 ms.
bool AcceptsOnLoopback(uint16_t port);

// Waits up to timeout for the child pid to end; true when it has ended (and
// is reaped) or is no child of this process.
bool ReapChild(pid_t pid, std::chrono::milliseconds timeout);

// Runs start, which picks free ports; when it throws std::runtime_error (a
// port was taken before the server bound it), runs stop and tries again, up
// to three times, then throws the last error.
void StartRetryingTakenPorts(const std::function<void()>& start, const std::function<void()>& stop);

} // namespace testsupport
