#pragma once

#include <string>

namespace downloader
{

// The URI that reference (as a Location header carries it: absolute,
// "//host/path", "/path", "path", "?query", "#fragment" or empty) names when
// read from base, an absolute URI, by RFC 3986 section 5.2: "." and ".."
// segments removed, a scheme-less "//host" taking only base's scheme. The
// text stays as written, percent-encoding included.
std::string ResolveReference(const std::string& base, const std::string& reference);

} // namespace downloader
