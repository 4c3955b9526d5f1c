#pragma once

#include <string>

namespace downloader
{

// The file name a Content-Disposition value (RFC 6266) gives: "filename*"
// (RFC 8187: UTF-8 or ISO-8859-1, percent-encoded; the result in UTF-8)
// when it decodes, else "filename", a token or a quoted string with its
// backslash escapes undone. Parameter names are matched as written in
// lower case. False when neither gives a name; name is then unchanged.
bool FileNameFromContentDisposition(const std::string& value, std::string& name);

} // namespace downloader
