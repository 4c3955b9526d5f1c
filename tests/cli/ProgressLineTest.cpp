#include "cli/CProgressLine.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using cli::CProgressLine;

const std::string kNumbers = " 50.0%  512.0 KiB / 1.0 MiB  1.0 KiB/s";
const std::string kLeft = "  08:32 left";

std::string Line(const std::string& label, std::size_t columns)
{
    return CProgressLine::Compose(label, 512 * 1024, 1024 * 1024, 1024, columns);
}

// On a terminal narrower than the line, the line shortens instead of
// wrapping: the label's end goes first, then the time left, then the rest.
TEST(ProgressLineTest, ShortensToTheTerminal)
{
    const std::string label = "[0/2] a-long-name.bin, b.bin  ";
    const struct
    {
        std::size_t columns;
        std::string label;
        std::string line;
    } cases[] = {
        {0, label, label + kNumbers + kLeft},
        {81, label, label + kNumbers + kLeft},
        {80, label, "[0/2] a-long-name.bin, b.bi  " + kNumbers + kLeft},
        {60, label, "[0/2] a  " + kNumbers + kLeft},
        // Never half a character: "\xC3\xBC" is one.
        {61, "[0/2] \xC3\xBC\xC3\xBC\xC3\xBC.bin  ", "[0/2] \xC3\xBC  " + kNumbers + kLeft},
        {60, "[0/2] \xC3\xBC\xC3\xBC\xC3\xBC.bin  ", "[0/2]   " + kNumbers + kLeft},
        {40, label, kNumbers},
        {20, label, kNumbers.substr(0, 19)},
        {1, label, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Line(c.label, c.columns), c.line) << c.columns;
    for (std::size_t columns = 1; columns <= 100; ++columns)
        EXPECT_LT(Line(label, columns).size(), columns) << columns;
}

TEST(ProgressLineTest, UnknownSizeShowsBytesAndSpeed)
{
    EXPECT_EQ(CProgressLine::Compose("", 3 * 1024 * 1024, -1, 2048, 80), "3.0 MiB  2.0 KiB/s");
}

} // namespace
