#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace downloader
{
class CFileSegmentHeader;
}

namespace testsupport
{

// One segment of a header file as {start, end, current}, comparable in a
// failure message.
using SegmentRecord = std::array<int64_t, 3>;

// The segments of header in order.
std::vector<SegmentRecord> SegmentRecords(const downloader::CFileSegmentHeader& header);

} // namespace testsupport
