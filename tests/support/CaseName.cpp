#include "tests/support/CaseName.h"

#include <cctype>

namespace testsupport
{

std::string CaseName(std::size_t index, const std::string& text)
{
    constexpr std::size_t kLongest = 48;
    std::string name = std::to_string(index);
    bool gap = true;
    for (const char c : text)
    {
        if (name.size() >= kLongest)
            break;
        if (std::isalnum(static_cast<unsigned char>(c)))
        {
            if (gap)
                name += '_';
            name += c;
            gap = false;
        }
        else
        {
            gap = true;
        }
    }
    return name;
}

} // namespace testsupport
