#include "downloader/config/CRemoteValidators.h"

#include <Poco/String.h>

#include <sstream>

namespace downloader
{

namespace
{

const char kMagic[] = "pelorin-validators 1";

// A value goes on one line of the file; a server's line breaks would split it.
bool OneLine(const std::string& value)
{
    return value.find_first_of("\r\n") == std::string::npos;
}

} // namespace

std::string CRemoteValidators::StrongEtag(const std::string& header)
{
    const std::string tag = Poco::trim(header);
    // A weak tag ("W/") only promises equivalent content, not the same bytes.
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"')
        return {};
    return tag;
}

std::string CRemoteValidators::IfRangeValue() const
{
    return etag.empty() ? lastModified : etag;
}

bool CRemoteValidators::Differs(const CRemoteValidators& now, std::string& why) const
{
    auto compare = [&why](const char* name, const std::string& stored, const std::string& current) {
        if (stored == current)
            return false;
        why = std::string(name) + " was " + stored + ", now " + (current.empty() ? "none" : current);
        return true;
    };
    if (!etag.empty() && !now.etag.empty())
        return compare("ETag", etag, now.etag);
    if (!lastModified.empty() && !now.lastModified.empty())
        return compare("Last-Modified", lastModified, now.lastModified);
    if (!modificationTime.empty() && !now.modificationTime.empty())
        return compare("MDTM", modificationTime, now.modificationTime);
    if (!etag.empty())
        return compare("ETag", etag, now.etag);
    if (!lastModified.empty())
        return compare("Last-Modified", lastModified, now.lastModified);
    if (!modificationTime.empty())
        return compare("MDTM", modificationTime, now.modificationTime);
    return false;
}

bool CRemoteValidators::ContradictedBy(const std::string& etagHeader, const std::string& lastModifiedHeader) const
{
    if (!etag.empty())
    {
        const std::string answered = StrongEtag(etagHeader);
        return !answered.empty() && answered != etag;
    }
    if (!lastModified.empty())
    {
        const std::string answered = Poco::trim(lastModifiedHeader);
        return !answered.empty() && answered != lastModified;
    }
    return false;
}

bool CRemoteValidators::ConfirmedBy(const std::string& etagHeader, const std::string& lastModifiedHeader) const
{
    if (!etag.empty())
        return StrongEtag(etagHeader) == etag;
    return !lastModified.empty() && Poco::trim(lastModifiedHeader) == lastModified;
}

std::string CRemoteValidators::Serialize() const
{
    std::ostringstream text;
    text << kMagic << "\n";
    if (!etag.empty() && OneLine(etag))
        text << "etag " << etag << "\n";
    if (!lastModified.empty() && OneLine(lastModified))
        text << "last-modified " << lastModified << "\n";
    if (!modificationTime.empty() && OneLine(modificationTime))
        text << "mdtm " << modificationTime << "\n";
    return text.str();
}

bool CRemoteValidators::Parse(const std::string& text, CRemoteValidators& validators)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kMagic)
        return false;
    CRemoteValidators parsed;
    while (std::getline(lines, line))
    {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string key = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        if (key == "etag")
            parsed.etag = value;
        else if (key == "last-modified")
            parsed.lastModified = value;
        else if (key == "mdtm")
            parsed.modificationTime = value;
        // Keys of later versions are left for them.
    }
    validators = parsed;
    return true;
}

} // namespace downloader
