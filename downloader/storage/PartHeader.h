#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace downloader
{

class CFilePart;

// The text header at offset 0 of every part file, 77 ASCII bytes:
//
//   "ffs" "st" <total size, 19 digits> "os" <offset, 19 digits>
//   "clt" <length, 19 digits> "tid" <task number, 4 digits> "ffe"
//
// Numbers are decimal, zero-padded on the left. Data byte k of the part
// follows at file offset 77 + k. A wider or negative number makes a longer
// text that is not recognised when read back.

// The header text of part.
std::string FormatPartHeader(const CFilePart& part);

// Puts the header of part in front of whatever its file holds, creating the
// file when it is missing. Callers use it on new, empty files. 0, or kWriteFailed
// when the file cannot be read or written.
int32_t WritePartHeader(const CFilePart& part);

// [total size, offset, length, task number] from the header of the file at
// path, or an empty list when the file cannot be read or holds no header for
// expectedTaskNumber (negative: any task). The header text ends at the first
// zero byte; numbers beyond the 64-bit range are not recognised.
std::vector<int64_t> ParsePartHeader(const std::wstring& path, int64_t expectedTaskNumber);

} // namespace downloader
