#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace downloader
{

// The text header at offset 0 of every part file, 77 ASCII bytes:
//
//   "ffs" "st" <total size, 19 digits> "os" <offset, 19 digits>
//   "clt" <length, 19 digits> "tid" <task number, 4 digits> "ffe"
//
// Numbers are decimal, zero-padded on the left. Data byte k of the part
// follows at file offset 77 + k. A wider or negative number makes a longer
// text that is not recognised when read back.

// The header text of a part; WritePartHeader puts it in front of a part file.
std::string FormatPartHeader(int64_t totalSize, int64_t offset, int64_t length, int64_t taskNumber);

// [total size, offset, length, task number] from the header of the file at
// path, or an empty list when the file cannot be read or holds no header for
// expectedTaskNumber (negative: any task). The header text ends at the first
// zero byte; numbers beyond the 64-bit range are not recognised.
std::vector<int64_t> ParsePartHeader(const std::wstring& path, int64_t expectedTaskNumber);

} // namespace downloader
