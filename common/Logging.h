#pragma once

#include <Poco/Logger.h>

#include <string>

namespace common
{

// The engine's log: POCO's root logger, whose channel the program sets up.
// Any thread.
Poco::Logger& Log();

// One line at that priority. Never throws: a channel that fails loses the
// line, so that a failure path can log on its way out without a second
// failure. Any thread.
void LogError(const std::string& text) noexcept;
void LogWarning(const std::string& text) noexcept;
// Only when debug lines are wanted.
void LogDebug(const std::string& text) noexcept;

} // namespace common
