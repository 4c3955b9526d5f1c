#include "cli/CProgressLine.h"

#include <cstdio>
#include <iostream>

namespace cli
{

void CProgressLine::Draw(const std::string& prefix, int64_t done, int64_t size)
{
    const double speed = m_speed.Add(CSpeedMeter::Clock::now(), done);
    std::string line = prefix;
    if (size > 0)
    {
        char percent[16];
        std::snprintf(percent, sizeof percent, "%5.1f%%", 100.0 * static_cast<double>(done) / size);
        line += std::string(percent) + "  " + FormatBytes(static_cast<double>(done)) + " / " +
                FormatBytes(static_cast<double>(size));
    }
    else
        line += FormatBytes(static_cast<double>(done));
    line += "  " + FormatBytes(speed) + "/s";
    if (size > 0 && speed > 0)
        line += "  " + FormatDuration(static_cast<double>(size - done) / speed) + " left";
    std::cerr << "\r" << line << "\x1b[K" << std::flush;
    m_drawn = true;
}

void CProgressLine::Clear()
{
    if (m_drawn)
        std::cerr << "\r\x1b[K" << std::flush;
    m_drawn = false;
}

std::string CProgressLine::FormatBytes(double bytes)
{
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4)
    {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string CProgressLine::FormatDuration(double seconds)
{
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
    return text;
}

} // namespace cli
