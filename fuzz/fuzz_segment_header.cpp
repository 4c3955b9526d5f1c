// A segment header file (<output>.kxsegment_<task>_header) as a resume reads
// it from disk: it is refused or yields records within their documented range.
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string suffix = "_header";
    static fuzz::ScratchFile file(".kxsegment_1" + suffix);
    file.Write(data, size);
    const std::string dataPath = file.Path().substr(0, file.Path().size() - suffix.size());

    auto layout = downloader::CreateSegmentHeader(common::ToWide(dataPath), 1);
    const int result = layout->Open(true, 1, 1, -1);
    if (result != 0)
    {
        FUZZ_CHECK(result == common::kHeaderInvalid || result == common::kFileLocked);
        FUZZ_CHECK(!layout->IsOpen());
        return 0;
    }
    const auto segments = layout->GetSegments();
    FUZZ_CHECK(!segments.empty());
    FUZZ_CHECK(static_cast<int64_t>(segments.size()) == layout->GetSegmentCount());
    FUZZ_CHECK(downloader::CFileSegmentHeader::kRecordsOffset +
                   segments.size() * downloader::CFileSegmentHeader::kRecordSize <=
               size);
    FUZZ_CHECK(!layout->GetPath().empty());
    for (const auto& segment : segments)
    {
        const int64_t start = segment->GetStart();
        const int64_t end = segment->GetEnd();
        const int64_t current = segment->GetCurrent();
        // The one open-ended form: a single segment {0, -1, current} of unknown size.
        const bool openEnded = segments.size() == 1 && start == 0 && end == -1;
        FUZZ_CHECK(start >= 0);
        FUZZ_CHECK(openEnded || start <= end);
        FUZZ_CHECK(current == -1 || (start <= current && (openEnded || current <= end)));
    }
    (void)layout->Validate();
    layout->Close();
    return 0;
}
