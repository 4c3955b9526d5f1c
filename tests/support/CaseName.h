#pragma once

#include <cstddef>
#include <string>

namespace testsupport
{

// A parameterised test's name for the case at index described by text: the
// index, then the text's letters and digits with every run of anything else
// as one "_", cut at 48 characters ("3_220_ready" for "220 ready\r\n"). The
// index keeps names of similar texts apart; a failure reads as the case.
std::string CaseName(std::size_t index, const std::string& text);

} // namespace testsupport
