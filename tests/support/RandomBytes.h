#pragma once

#include <cstddef>
#include <string>

namespace testsupport
{

// size bytes of a pseudo-random sequence: the same for the same seed, so a
// failure can be replayed, and different for different seeds, so two versions
// of a file differ everywhere.
std::string RandomBytes(std::size_t size, unsigned seed = 7);

} // namespace testsupport
