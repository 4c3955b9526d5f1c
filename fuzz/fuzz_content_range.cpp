// Content-Range values as a server sends them in answer to the probe.
#include "downloader/serverfile/CHttpServerFile.h"
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string value(reinterpret_cast<const char*>(data), size);
    downloader::ContentRange range;
    range.first = -7; // untouched on rejection
    if (!downloader::ParseContentRange(value, range))
    {
        FUZZ_CHECK(range.first == -7);
        return 0;
    }
    FUZZ_CHECK(range.first >= 0);
    FUZZ_CHECK(range.first <= range.last);
    FUZZ_CHECK(range.total == -1 || range.last < range.total);
    return 0;
}
