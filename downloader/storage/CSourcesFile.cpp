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

std::string CSourcesFile::Serialize(const std::vector<Source>& sources)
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
    return text.str();
}

bool CSourcesFile::Parse(const std::string& text, std::vector<Source>& sources)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kMagic)
        return false;
    std::vector<Source> parsed;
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
        if (line.compare(0, space, "source") == 0)
        {
            close();
            parsed.push_back({common::ToWide(line.substr(space + 1)), {}});
        }
        else if (!parsed.empty())
            validators += line + "\n";
    }
    close();
    sources = std::move(parsed);
    return true;
}

CSourcesFile::ReadResult CSourcesFile::Read(const std::wstring& dataPath, std::vector<Source>& sources)
{
    std::string text;
    const ReadResult result = CValidatorsFile::ReadWhole(PathFor(dataPath), text);
    if (result != ReadResult::Read)
        return result;
    return Parse(text, sources) ? ReadResult::Read : ReadResult::Unreadable;
}

int CSourcesFile::Write(const std::wstring& dataPath, const std::vector<Source>& sources)
{
    return CValidatorsFile::ReplaceWhole(PathFor(dataPath), Serialize(sources));
}

bool CSourcesFile::Remove(const std::wstring& dataPath)
{
    std::error_code error;
    return std::filesystem::remove(PathFor(dataPath), error);
}

} // namespace downloader
