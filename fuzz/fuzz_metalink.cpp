// A Metalink 4 document, as given with --metalink. Input: the document.
#include "downloader/config/CMetalinkDocument.h"
#include "fuzz/FuzzSupport.h"

#include <Poco/String.h>

#include <cstdint>
#include <set>
#include <string>

namespace
{

bool IsLowerHex(const std::string& text, std::size_t digits)
{
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    downloader::CMetalinkDocument document;
    std::string error;
    if (!downloader::CMetalinkDocument::Parse(text, document, error))
    {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(document.Files().empty());
        return 0;
    }
    FUZZ_CHECK(!document.Files().empty());
    std::set<std::string> usableNames;
    for (const downloader::CMetalinkDocument::File& file : document.Files())
    {
        for (const char c : file.name)
        {
            FUZZ_CHECK(c != '/' && c != '\\');
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        }
        FUZZ_CHECK(file.name.empty() || (file.name.front() != '.' && file.name.front() != '-'));
        FUZZ_CHECK(file.size >= -1);
        FUZZ_CHECK(file.sha256.empty() || IsLowerHex(file.sha256, 64));
        FUZZ_CHECK(file.sha512.empty() || IsLowerHex(file.sha512, 128));
        for (const std::string& source : file.sources)
        {
            const std::string scheme = Poco::toLower(source.substr(0, source.find(':')));
            FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "ftp");
        }
        for (const auto& pieces : file.pieces)
            FUZZ_CHECK(pieces.length > 0);
        if (file.error.empty())
        {
            FUZZ_CHECK(!file.name.empty());
            FUZZ_CHECK(!file.sources.empty());
            FUZZ_CHECK(usableNames.insert(file.name).second);
        }
    }
    return 0;
}
