#include "common/TextConversion.h"

#include <Poco/UnicodeConverter.h>

namespace common
{

std::string ToUtf8(const std::wstring& text)
{
    std::string utf8;
    Poco::UnicodeConverter::convert(text, utf8);
    return utf8;
}

std::wstring ToWide(const std::string& utf8)
{
    std::wstring text;
    Poco::UnicodeConverter::convert(utf8, text);
    return text;
}

} // namespace common
