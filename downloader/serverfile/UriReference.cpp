#include "downloader/serverfile/UriReference.h"

#include <algorithm>
#include <optional>

namespace downloader
{

namespace
{

struct Components
{
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// RFC 3986 appendix B: ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
Components Split(const std::string& text)
{
    Components parts;
    std::size_t at = 0;
    const std::size_t colon = text.find_first_of(":/?#");
    if (colon != std::string::npos && colon > 0 && text[colon] == ':')
    {
        parts.scheme = text.substr(0, colon);
        at = colon + 1;
    }
    if (text.compare(at, 2, "//") == 0)
    {
        const std::size_t end = std::min(text.find_first_of("/?#", at + 2), text.size());
        parts.authority = text.substr(at + 2, end - at - 2);
        at = end;
    }
    const std::size_t pathEnd = std::min(text.find_first_of("?#", at), text.size());
    parts.path = text.substr(at, pathEnd - at);
    at = pathEnd;
    if (at < text.size() && text[at] == '?')
    {
        const std::size_t end = std::min(text.find('#', at), text.size());
        parts.query = text.substr(at + 1, end - at - 1);
        at = end;
    }
    if (at < text.size())
        parts.fragment = text.substr(at + 1);
    return parts;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string input)
{
    std::string output;
    while (!input.empty())
    {
        if (StartsWith(input, "../"))
            input.erase(0, 3);
        else if (StartsWith(input, "./"))
            input.erase(0, 2);
        else if (StartsWith(input, "/./"))
            input.erase(0, 2);
        else if (input == "/.")
            input = "/";
        else if (StartsWith(input, "/../") || input == "/..")
        {
            // "/../rest" becomes "/rest", "/.." becomes "/".
            if (input.size() > 3)
                input.erase(0, 3);
            else
                input = "/";
            const std::size_t slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        }
        else if (input == "." || input == "..")
            input.clear();
        else
        {
            const std::size_t end = std::min(input.find('/', 1), input.size());
            output += input.substr(0, end);
            input.erase(0, end);
        }
    }
    return output;
}

// RFC 3986 section 5.2.3.
std::string Merge(const Components& base, const std::string& path)
{
    if (base.authority && base.path.empty())
        return "/" + path;
    const std::size_t slash = base.path.rfind('/');
    return slash == std::string::npos ? path : base.path.substr(0, slash + 1) + path;
}

// RFC 3986 section 5.3.
std::string Join(const Components& parts)
{
    std::string text;
    if (parts.scheme)
        text += *parts.scheme + ":";
    if (parts.authority)
        text += "//" + *parts.authority;
    text += parts.path;
    if (parts.query)
        text += "?" + *parts.query;
    if (parts.fragment)
        text += "#" + *parts.fragment;
    return text;
}

} // namespace

std::string ResolveReference(const std::string& base, const std::string& reference)
{
    const Components from = Split(base);
    const Components ref = Split(reference);
    Components target;
    if (ref.scheme)
    {
        target = ref;
        target.path = RemoveDotSegments(ref.path);
        return Join(target);
    }
    target.scheme = from.scheme;
    if (ref.authority)
    {
        target.authority = ref.authority;
        target.path = RemoveDotSegments(ref.path);
        target.query = ref.query;
    }
    else
    {
        target.authority = from.authority;
        if (ref.path.empty())
        {
            target.path = from.path;
            target.query = ref.query ? ref.query : from.query;
        }
        else
        {
            target.path = RemoveDotSegments(ref.path.front() == '/' ? ref.path : Merge(from, ref.path));
            target.query = ref.query;
        }
    }
    target.fragment = ref.fragment;
    return Join(target);
}

} // namespace downloader
