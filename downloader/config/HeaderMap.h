#pragma once

#include <map>
#include <string>

namespace downloader
{

// Extra request headers, name to value, sent in name order.
using HeaderMap = std::map<std::wstring, std::wstring>;

} // namespace downloader
