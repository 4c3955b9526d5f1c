#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace downloader
{

// How a probe request asks: GET or HEAD (a configured method replaces both),
// with or without Range "bytes=0-65535" (the file's first bytes).
struct ProbeShape
{
    bool get = true;
    bool range = true;

    bool operator==(const ProbeShape&) const = default;
};

// One answer to a probe request, as far as the next step depends on it.
struct ProbeAnswer
{
    int status = 0;
    ProbeShape shape;                    // of the request it answers
    std::wstring url;                    // the URL asked, against which Location resolves
    bool unreadableLength = false;       // its Content-Length or framing is invalid
    std::optional<std::string> location; // the Location header, as sent
    int redirects = 0;                   // followed so far by this probe
};

// What the probe does after an answer.
struct ProbeStep
{
    enum class Kind
    {
        Accept,           // 200 or 206: the file's size, name and validators are in it
        Malformed,        // 200 or 206 whose length cannot be read: kMalformedResponse
        Retry,            // the same URL again, in shape
        Redirect,         // url, in the first shape (a ranged GET)
        OtherScheme,      // a redirect to neither http nor https: url is the Location as sent
        NoLocation,       // a redirect without Location
        TooManyRedirects, // a redirect past the bound
        Fail,             // an error status: code
    };
    Kind kind = Kind::Accept;
    ProbeShape shape;
    std::wstring url;
    int32_t code = 0;
};

// The step after answer. A refused ranged request falls back: a 404 to GET
// tries HEAD, a 404 to HEAD tries GET without Range, any other refusal the
// same method without Range. Redirects (301, 302, 303, 307, 308) go to the
// Location resolved against the answered URL, without user information or
// fragment, unless maxRedirects were followed already. Throws
// Poco::SyntaxException for a Location that is no URI reference.
ProbeStep NextProbeStep(const ProbeAnswer& answer, int maxRedirects);

} // namespace downloader
