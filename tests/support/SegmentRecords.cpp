#include "tests/support/SegmentRecords.h"

#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"

namespace testsupport
{

std::vector<SegmentRecord> SegmentRecords(const downloader::CFileSegmentHeader& header)
{
    std::vector<SegmentRecord> records;
    for (const auto& segment : header.GetSegments())
        records.push_back({segment->GetStart(), segment->GetEnd(), segment->GetCurrent()});
    return records;
}

} // namespace testsupport
