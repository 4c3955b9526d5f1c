#pragma once

#include <Poco/Timestamp.h>

#include <chrono>
#include <string>

namespace downloader
{

// The longest pause a server's Retry-After may impose on one worker.
inline constexpr std::chrono::milliseconds kMaxRetryAfter{60000};

// The pause a Retry-After value asks for, seen at now: delay-seconds ("120")
// or an HTTP date (any of the three forms of RFC 9110). 0 for a date already
// past and for a value that is neither; at most kMaxRetryAfter.
std::chrono::milliseconds RetryAfterPause(const std::string& value, const Poco::Timestamp& now);

} // namespace downloader
