#pragma once

#include <cstdint>
#include <string>

namespace cli
{

// Words for a person: what an engine result code means ("HTTP 404 Not Found").
std::string ResultCodeText(int32_t code);

} // namespace cli
