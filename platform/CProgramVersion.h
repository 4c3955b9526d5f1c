#pragma once

#include <string>

namespace platform
{

// The program's own version, fixed at build time from the project version.
class CProgramVersion
{
public:
    // Four decimal numbers joined by "." (missing numbers are 0), e.g. "1.0.0.1".
    static std::string Text();
};

} // namespace platform
