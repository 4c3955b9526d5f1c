// The sources file beside a storage, as a resume reads it. Input: the file's text.
#include "downloader/storage/CSourcesFile.h"
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<downloader::CSourcesFile::Source> sources;
    downloader::CSourcesFile::Pieces pieces;
    if (!downloader::CSourcesFile::Parse(text, sources, &pieces))
    {
        FUZZ_CHECK(sources.empty() && pieces.empty());
        return 0;
    }
    for (const auto& set : pieces)
        FUZZ_CHECK(set.length > 0 && !set.type.empty());
    // What is written reads back as itself.
    const std::string written = downloader::CSourcesFile::Serialize(sources, pieces);
    std::vector<downloader::CSourcesFile::Source> again;
    downloader::CSourcesFile::Pieces piecesAgain;
    FUZZ_CHECK(downloader::CSourcesFile::Parse(written, again, &piecesAgain));
    FUZZ_CHECK(downloader::CSourcesFile::Serialize(again, piecesAgain) == written);
    return 0;
}
