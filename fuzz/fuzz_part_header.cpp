// The 77-byte text header of a part file, read from disk as discovery does.
#include "common/TextConversion.h"
#include "downloader/storage/PartHeader.h"
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz::ScratchFile file(".kxpart0_1");
    const std::wstring path = common::ToWide(file.Write(data, size));
    for (const int64_t expected : {int64_t{-1}, int64_t{1}})
    {
        const std::vector<int64_t> numbers = downloader::ParsePartHeader(path, expected);
        if (numbers.empty())
            continue;
        FUZZ_CHECK(numbers.size() == 4);
        for (const int64_t number : numbers)
            FUZZ_CHECK(number >= 0);
        FUZZ_CHECK(numbers[3] <= 9999);
        FUZZ_CHECK(expected < 0 || numbers[3] == expected);
        // The header's fields are fixed-width: a recognised one began with 77 bytes.
        FUZZ_CHECK(size >= 77);
    }
    return 0;
}
