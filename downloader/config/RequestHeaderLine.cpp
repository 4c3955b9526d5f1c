#include "downloader/config/RequestHeaderLine.h"

#include <Poco/String.h>

#include <array>
#include <cctype>

namespace downloader
{

namespace
{

bool IsTokenCharacter(unsigned char c)
{
    static const std::string separators = "()<>@,;:\\\"/[]?={} \t";
    return c > 32 && c < 127 && separators.find(static_cast<char>(c)) == std::string::npos;
}

std::string Capitalised(const std::string& name)
{
    std::string result = Poco::toLower(name);
    bool wordStart = true;
    for (char& c : result)
    {
        if (wordStart)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        wordStart = c == '-';
    }
    return result;
}

} // namespace

bool ParseRequestHeaderLine(const std::string& line, std::string& name, std::string& value,
                            std::string& error)
{
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    {
        error = "a header must not contain a line break or a NUL";
        return false;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
    {
        error = "a header needs the form \"Name: value\"";
        return false;
    }
    const std::string rawName = line.substr(0, colon);
    if (rawName.empty())
    {
        error = "a header needs a name before its colon";
        return false;
    }
    for (const char c : rawName)
        if (!IsTokenCharacter(static_cast<unsigned char>(c)))
        {
            error = "the header name \"" + rawName + "\" has a character a name cannot have";
            return false;
        }
    static const std::array<const char*, 11> engineOwned = {
        "Host",       "Range",   "If-Range",        "Content-Length",      "Transfer-Encoding", "Connection",
        "Keep-Alive", "Upgrade", "Accept-Encoding", "Proxy-Authorization", "Proxy-Connection"};
    const std::string canonical = Capitalised(rawName);
    for (const char* owned : engineOwned)
        if (canonical == owned)
        {
            error = "the header " + canonical + " is set by the downloader itself and cannot be given";
            return false;
        }
    name = canonical;
    value = Poco::trim(line.substr(colon + 1));
    return true;
}

} // namespace downloader
