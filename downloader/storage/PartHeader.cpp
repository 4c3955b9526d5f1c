#include "downloader/storage/PartHeader.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFilePart.h"

#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>

#include <cstdio>
#include <fstream>
#include <iterator>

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

std::string FormatPartHeader(const CFilePart& part)
{
    return "ffs" + std::string("st") + Padded(part.GetTotalSize(), 19) + "os" + Padded(part.GetOffset(), 19) +
           "clt" + Padded(part.GetLength(), 19) + "tid" + Padded(part.GetTaskNumber(), 4) + "ffe";
}

int32_t WritePartHeader(const CFilePart& part)
{
    const std::string path = common::ToUtf8(part.GetPath());
    std::string content;
    {
        std::ifstream in(path, std::ios::binary);
        if (in)
            content.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << FormatPartHeader(part) << content;
    out.close();
    return out ? 0 : common::kWriteFailed;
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
