#pragma once

// Part files laid out byte by byte as an earlier version left them, without
// the code under test.

#include "tests/support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>

namespace partfixtures
{

inline std::string Header(int64_t totalSize, int64_t offset, int64_t length, int64_t taskNumber)
{
    std::ostringstream text;
    text << "ffs" << "st" << std::setw(19) << std::setfill('0') << totalSize << "os" << std::setw(19) << offset
         << "clt" << std::setw(19) << length << "tid" << std::setw(4) << taskNumber << "ffe";
    return text.str();
}

// Data byte k of the target: a pattern whose period does not divide the
// view size, so that a misplaced chunk shows.
inline char TargetByte(int64_t k)
{
    return static_cast<char>('a' + k % 251 % 26);
}

inline std::string TargetBytes(int64_t offset, int64_t length)
{
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (int64_t k = 0; k < length; ++k)
        bytes[static_cast<std::size_t>(k)] = TargetByte(offset + k);
    return bytes;
}

// A part file holding its header and the first `written` bytes of its data.
inline void WritePart(const std::filesystem::path& path, int64_t totalSize, int64_t offset, int64_t length,
                      int64_t taskNumber, int64_t written)
{
    testsupport::WriteFile(path, Header(totalSize, offset, length, taskNumber) + TargetBytes(offset, written));
}

} // namespace partfixtures
