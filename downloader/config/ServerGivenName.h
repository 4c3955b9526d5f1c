#pragma once

#include <string>

namespace downloader
{

// A file name chosen by a server or a document (Content-Disposition, a
// Metalink file) made safe to create in the destination folder: leading dots
// go (no hidden file; "." and ".." become empty), \ / : * ? " < > | are
// written as %XX (no path), control characters and a leading "-" become "_".
// Empty when nothing is left. No decoding and no length limit: the caller
// does both where it knows the encoding and the file system.
std::string SanitizeServerGivenName(const std::string& name);

} // namespace downloader
