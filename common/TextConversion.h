#pragma once

#include <string>

namespace common
{

// The engine keeps text wide; the network, file names and the log take UTF-8.
std::string ToUtf8(const std::wstring& text);
std::wstring ToWide(const std::string& utf8);

} // namespace common
