#pragma once

#include "cli/CSpeedMeter.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli
{

// The one-line display on a terminal (standard error), redrawn in place.
// One thread.
class CProgressLine
{
public:
    // size -1: unknown. label goes before the numbers ("[1/3] a.bin  ").
    void Draw(const std::string& label, int64_t done, int64_t size);
    // Erases the line, so that other output starts on a clean one.
    void Clear();

    // The line for label, done of size bytes at speed bytes a second, at most
    // columns - 1 bytes long so that it never wraps (0: no limit). What does
    // not fit goes in this order: the label's end, the time left, the rest's
    // end.
    static std::string Compose(const std::string& label, int64_t done, int64_t size, double speed,
                               std::size_t columns);
    // "1.5 MiB"
    static std::string FormatBytes(double bytes);
    // "01:05", "1:01:05"
    static std::string FormatDuration(double seconds);

private:
    CSpeedMeter m_speed;
    bool m_drawn = false;
};

} // namespace cli
