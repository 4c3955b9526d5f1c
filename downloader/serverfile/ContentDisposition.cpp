#include "downloader/serverfile/ContentDisposition.h"

#include <Poco/Exception.h>
#include <Poco/Latin1Encoding.h>
#include <Poco/String.h>
#include <Poco/TextConverter.h>
#include <Poco/URI.h>
#include <Poco/UTF8Encoding.h>

#include <cstddef>
#include <vector>

namespace downloader
{

namespace
{

struct Parameter
{
    std::string name;
    std::string value;
};

// Splits "type; a=b; c="d;e"" into its parameters; a quoted value has its
// escapes undone. Reading stops at the first malformed parameter.
std::vector<Parameter> Parameters(const std::string& value)
{
    std::vector<Parameter> parameters;
    std::size_t at = value.find(';');
    while (at != std::string::npos && at < value.size())
    {
        ++at; // past ';'
        const std::size_t equals = value.find('=', at);
        if (equals == std::string::npos)
            break;
        Parameter parameter;
        parameter.name = Poco::trim(value.substr(at, equals - at));
        at = value.find_first_not_of(" \t", equals + 1);
        if (at == std::string::npos)
            at = value.size();
        if (at < value.size() && value[at] == '"')
        {
            bool closed = false;
            for (++at; at < value.size(); ++at)
            {
                const char c = value[at];
                if (c == '\\' && at + 1 < value.size())
                    parameter.value += value[++at];
                else if (c == '"')
                {
                    closed = true;
                    ++at;
                    break;
                }
                else
                    parameter.value += c;
            }
            if (!closed)
                break;
            at = value.find(';', at);
        }
        else
        {
            const std::size_t end = value.find(';', at);
            parameter.value = Poco::trim(value.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

bool IsUtf8(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = 0; at < text.size();)
    {
        const int length = utf8.sequenceLength(bytes + at, static_cast<int>(text.size() - at));
        if (length <= 0 || !utf8.isLegal(bytes + at, length))
            return false;
        at += static_cast<std::size_t>(length);
    }
    return true;
}

// charset "'" [language] "'" percent-encoded value.
bool DecodeExtended(const std::string& value, std::string& name)
{
    const std::size_t first = value.find('\'');
    const std::size_t second = first == std::string::npos ? first : value.find('\'', first + 1);
    if (second == std::string::npos)
        return false;
    const std::string charset = Poco::toLower(value.substr(0, first));
    std::string decoded;
    try
    {
        Poco::URI::decode(value.substr(second + 1), decoded);
    }
    catch (const Poco::SyntaxException&)
    {
        return false;
    }
    if (charset == "utf-8")
    {
        if (!IsUtf8(decoded))
            return false;
        name = decoded;
        return true;
    }
    if (charset == "iso-8859-1")
    {
        Poco::Latin1Encoding latin1;
        Poco::UTF8Encoding utf8;
        Poco::TextConverter converter(latin1, utf8);
        std::string converted;
        converter.convert(decoded, converted);
        name = converted;
        return true;
    }
    return false;
}

} // namespace

bool FileNameFromContentDisposition(const std::string& value, std::string& name)
{
    const std::vector<Parameter> parameters = Parameters(value);
    for (const Parameter& parameter : parameters)
        if (parameter.name == "filename*" && DecodeExtended(parameter.value, name))
            return true;
    for (const Parameter& parameter : parameters)
        if (parameter.name == "filename")
        {
            name = parameter.value;
            return true;
        }
    return false;
}

} // namespace downloader
