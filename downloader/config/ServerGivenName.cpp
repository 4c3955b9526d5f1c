#include "downloader/config/ServerGivenName.h"

namespace downloader
{

std::string SanitizeServerGivenName(const std::string& given)
{
    const std::size_t first = given.find_first_not_of('.');
    if (first == std::string::npos)
        return std::string();
    std::string name = given.substr(first);
    static const char kReplaced[] = {'\\', '/', ':', '*', '?', '"', '<', '>', '|'};
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : kReplaced)
    {
        const std::string replacement{'%', kHex[(c >> 4) & 0xf], kHex[c & 0xf]};
        for (std::size_t at = name.find(c); at != std::string::npos; at = name.find(c, at + 3))
            name.replace(at, 1, replacement);
    }
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    // Not to be read as an option by the commands a user runs on the file.
    if (name.front() == '-')
        name.front() = '_';
    return name;
}

} // namespace downloader
