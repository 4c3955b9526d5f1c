#include "platform/CProgramVersion.h"

#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#ifndef PELORIN_PROGRAM_VERSION
#error "PELORIN_PROGRAM_VERSION must be defined by the build"
#endif

namespace platform
{

std::string CProgramVersion::Text()
{
    Poco::StringTokenizer parts(PELORIN_PROGRAM_VERSION, ".", Poco::StringTokenizer::TOK_TRIM);
    std::string text;
    for (std::size_t i = 0; i < 4; ++i)
    {
        unsigned number = 0;
        if (i < parts.count())
            Poco::NumberParser::tryParseUnsigned(parts[i], number);
        if (i > 0)
            text += ".";
        text += std::to_string(number);
    }
    return text;
}

} // namespace platform
