// The output file's name from a server-given name (Content-Disposition or
// the URL) as storage preparation derives it. Input: one flag byte, then the
// Content-Disposition value, a zero byte, and the URL.
#include "downloader/serverfile/ContentDisposition.h"
#include "downloader/storage/StoragePreparation.h"
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <string>

namespace
{

constexpr std::size_t kNameMax = 255;
// ".kxsegment_" + a 20-digit task number + "_header", the longest suffix.
constexpr std::size_t kLongestSuffix = 38;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool useAsGiven = data[0] & 1;
    // Mostly the real limit; sometimes a tiny one, as on a file system with short names.
    const std::size_t limit = (data[0] & 2) ? 1 + (data[0] >> 2) % 24 : kNameMax - kLongestSuffix;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = rest.find('\0');
    const std::string disposition = rest.substr(0, split);
    const std::string url = split == std::string::npos ? std::string() : rest.substr(split + 1);

    std::string given;
    if (!downloader::FileNameFromContentDisposition(disposition, given))
        given.clear();
    const std::string name = downloader::DeriveOutputName(given, url, useAsGiven, limit);

    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.size() <= limit);
    FUZZ_CHECK(name.front() != '.');
    FUZZ_CHECK(name.front() != '-');
    for (const char c : name)
    {
        FUZZ_CHECK(c != '/');
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    FUZZ_CHECK(name != "." && name != "..");
    return 0;
}
