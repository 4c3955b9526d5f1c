#include "cli/CProgressLine.h"

#include <cstdio>
#include <iostream>

#include <sys/ioctl.h>
#include <unistd.h>

namespace cli
{

namespace
{

// At most limit bytes of text, not ending inside a UTF-8 character.
std::string Cut(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

// The terminal's width in columns; 0 when it does not say.
std::size_t TerminalColumns()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

} // namespace

std::string CProgressLine::Compose(const std::string& label, int64_t done, int64_t size, double speed,
                                   std::size_t columns)
{
    std::string numbers;
    if (size > 0)
    {
        char percent[16];
        std::snprintf(percent, sizeof percent, "%5.1f%%", 100.0 * static_cast<double>(done) / size);
        numbers = std::string(percent) + "  " + FormatBytes(static_cast<double>(done)) + " / " +
                  FormatBytes(static_cast<double>(size));
    }
    else
        numbers = FormatBytes(static_cast<double>(done));
    numbers += "  " + FormatBytes(speed) + "/s";
    std::string left;
    if (size > 0 && speed > 0)
        left = "  " + FormatDuration(static_cast<double>(size - done) / speed) + " left";
    if (columns == 0)
        return label + numbers + left;
    // The last column stays free: a terminal that wraps there would leave
    // the line behind at every redraw.
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    const std::size_t needed = numbers.size() + left.size();
    if (label.size() + needed <= room)
        return label + numbers + left;
    constexpr std::size_t kShortestLabel = 6;
    if (needed + kShortestLabel <= room)
        return Cut(label, room - needed - 2) + "  " + numbers + left;
    if (numbers.size() + left.size() > room)
        left.clear();
    return Cut(numbers + left, room);
}

void CProgressLine::Draw(const std::string& label, int64_t done, int64_t size)
{
    const double speed = m_speed.Add(CSpeedMeter::Clock::now(), done);
    std::cerr << "\r" << Compose(label, done, size, speed, TerminalColumns()) << "\x1b[K" << std::flush;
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
