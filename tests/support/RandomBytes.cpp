#include "tests/support/RandomBytes.h"

#include <random>

namespace testsupport
{

std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

} // namespace testsupport
