#pragma once

#include <cstdint>
#include <string>

// File-system operations the engine needs beyond std::filesystem. Paths are
// UTF-8. Each returns 0 or the system's error number (errno value).
namespace platform
{

// Renames from to to, failing with EEXIST instead of replacing a file that is
// already at to.
int RenameWithoutReplacing(const std::string& from, const std::string& to);

// Creates the file at path, or cuts an existing one to length 0, and gives it
// size bytes (size <= 0 leaves it empty). The space is reserved where the file
// system supports it, so a full disk shows here (ENOSPC) rather than in a later
// write; elsewhere the length is set by writing the last byte.
int CreatePreallocatedFile(const std::string& path, int64_t size);

} // namespace platform
