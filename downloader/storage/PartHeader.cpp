#include "downloader/storage/PartHeader.h"

#include "common/TextConversion.h"

#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>

#include <cstdio>
#include <fstream>

namespace downloader
{

namespace
{

std::string Padded(int64_t value, int width)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
    return text;
}

} // namespace

std::string FormatPartHeader(int64_t totalSize, int64_t offset, int64_t length, int64_t taskNumber)
{
    return "ffs" + std::string("st") + Padded(totalSize, 19) + "os" + Padded(offset, 19) + "clt" +
           Padded(length, 19) + "tid" + Padded(taskNumber, 4) + "ffe";
}

std::vector<int64_t> ParsePartHeader(const std::wstring& path, int64_t expectedTaskNumber)
{
    std::ifstream in(common::ToUtf8(path), std::ios::binary);
    if (!in)
        return {};
    char bytes[77];
    in.read(bytes, sizeof bytes);
    std::string text(bytes, static_cast<std::size_t>(in.gcount()));
    text = text.substr(0, text.find('\0'));

    std::string pattern = "^ffsst([0-9]{19})os([0-9]{19})clt([0-9]{19})tid(";
    pattern += expectedTaskNumber >= 0 ? Padded(expectedTaskNumber, 4) : "[0-9]{4}";
    pattern += ")ffe";
    Poco::RegularExpression expression(pattern);
    std::vector<std::string> groups;
    if (expression.split(text, groups) < 5)
        return {};
    std::vector<int64_t> numbers;
    for (std::size_t i = 1; i < 5; ++i)
    {
        Poco::Int64 value = 0;
        if (!Poco::NumberParser::tryParse64(groups[i], value))
            return {};
        numbers.push_back(value);
    }
    return numbers;
}

} // namespace downloader
