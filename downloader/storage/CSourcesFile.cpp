#include "downloader/storage/CSourcesFile.h"

#include "common/TextConversion.h"

#include <filesystem>
#include <sstream>
#include <system_error>

namespace downloader
{

namespace
{

const char* const kMagic = "pelorin-sources 1";

bool OneLine(const std::string& text)
{
    return text.find_first_of("\r\n") == std::string::npos;
}

} // namespace

std::string CSourcesFile::PathFor(const std::wstring& dataPath)
{
    return common::ToUtf8(dataPath) + "_sources";
}

std::string CSourcesFile::Serialize(const std::vector<Source>& sources, const Pieces& pieces)
{
    std::ostringstream text;
    text << kMagic << "\n";
    for (const Source& source : sources)
    {
        const std::string url = common::ToUtf8(source.url);
        if (url.empty() || !OneLine(url))
            continue;
        text << "source " << url << "\n";
        // The validators' own lines, without their first.
        const std::string validators = source.validators.Serialize();
        text << validators.substr(validators.find('\n') + 1);
    }
    for (const CMetalinkDocument::Pieces& set : pieces)
    {
        if (set.type.empty() || !OneLine(set.type) || set.type.find(' ') != std::string::npos || set.length <= 0)
            continue;
        text << "pieces " << set.type << " " << set.length << "\n";
        for (const std::string& hash : set.hashes)
            if (OneLine(hash))
                text << "piece " << hash << "\n";
    }
    return text.str();
}

bool CSourcesFile::Parse(const std::string& text, std::vector<Source>& sources, Pieces* pieces)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kMagic)
        return false;
    std::vector<Source> parsed;
    Pieces parsedPieces;
    std::string validators; // the current source's lines, as a validators file
    auto close = [&] {
        if (!parsed.empty())
            CRemoteValidators::Parse(CRemoteValidators().Serialize() + validators, parsed.back().validators);
        validators.clear();
    };
    while (std::getline(lines, line))
    {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string key = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        if (key == "source")
        {
            close();
            parsed.push_back({common::ToWide(value), {}});
        }
        else if (key == "pieces")
        {
            // "<type> <length>"; an unreadable set is left out with its pieces.
            std::istringstream fields(value);
            CMetalinkDocument::Pieces set;
            if (fields >> set.type >> set.length && set.length > 0)
                parsedPieces.push_back(set);
            else
                parsedPieces.push_back({});
        }
        else if (key == "piece")
        {
            if (!parsedPieces.empty() && parsedPieces.back().length > 0)
                parsedPieces.back().hashes.push_back(value);
        }
        else if (!parsed.empty())
            validators += line + "\n";
    }
    close();
    sources = std::move(parsed);
    if (pieces)
    {
        std::erase_if(parsedPieces, [](const CMetalinkDocument::Pieces& set) { return set.length <= 0; });
        *pieces = std::move(parsedPieces);
    }
    return true;
}

CSourcesFile::ReadResult CSourcesFile::Read(const std::wstring& dataPath, std::vector<Source>& sources,
                                             Pieces* pieces)
{
    std::string text;
    const ReadResult result = CValidatorsFile::ReadWhole(PathFor(dataPath), text);
    if (result != ReadResult::Read)
        return result;
    return Parse(text, sources, pieces) ? ReadResult::Read : ReadResult::Unreadable;
}

int CSourcesFile::Write(const std::wstring& dataPath, const std::vector<Source>& sources, const Pieces& pieces)
{
    return CValidatorsFile::ReplaceWhole(PathFor(dataPath), Serialize(sources, pieces));
}

bool CSourcesFile::Remove(const std::wstring& dataPath)
{
    std::error_code error;
    return std::filesystem::remove(PathFor(dataPath), error);
}

} // namespace downloader
