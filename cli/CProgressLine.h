#pragma once

#include "cli/CSpeedMeter.h"

#include <cstdint>
#include <string>

namespace cli
{

// The one-line display on a terminal (standard error), redrawn in place.
// One thread.
class CProgressLine
{
public:
    // size -1: unknown. prefix goes before the numbers ("[1/3] ").
    void Draw(const std::string& prefix, int64_t done, int64_t size);
    // Erases the line, so that other output starts on a clean one.
    void Clear();

    // "1.5 MiB"
    static std::string FormatBytes(double bytes);
    // "01:05", "1:01:05"
    static std::string FormatDuration(double seconds);

private:
    CSpeedMeter m_speed;
    bool m_drawn = false;
};

} // namespace cli
