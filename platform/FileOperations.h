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

// Creates the file at path (or cuts an existing one) holding bytes. Like
// every other write of a download, they reach the disk by the system's
// write-back, not before it returns.
int WriteWholeFile(const std::string& path, const std::string& bytes);

// Writes bytes into a new file in the folder that has no name yet (O_TMPFILE),
// so that no other run can see or change it before LinkUnnamedFile names it:
// 0 with fd open on it, which the caller closes; else the system's error
// (EOPNOTSUPP and others on file systems that make no such files).
int WriteUnnamedFile(const std::string& folder, const std::string& bytes, int& fd);

// Gives the file that WriteUnnamedFile made the name path, failing with
// EEXIST when anything is there already.
int LinkUnnamedFile(int fd, const std::string& path);

// Opens the file at path for reading and writing (creating it first when
// create is set) and takes an exclusive advisory lock (flock) on it without
// waiting: 0 with fd open; EWOULDBLOCK when another open file holds the lock,
// in this process or another; else the system's error. The lock lasts until
// the last descriptor of this open file closes, at the latest until the
// process ends, so a killed holder leaves no lock behind.
int OpenLocked(const std::string& path, bool create, int& fd);

// Opens the existing file at path for reading and writing and takes the
// exclusive advisory lock (flock) that the file writer holds while it writes,
// so that a file still being written is refused (EWOULDBLOCK). On success fd
// is the open descriptor; the caller closes it, which drops the lock.
int OpenExclusive(const std::string& path, int& fd);

// Opens the existing file at path for reading and writing without any lock.
int OpenForUpdate(const std::string& path, int& fd);

// Creates an empty file at path, failing with EEXIST when anything is there.
int CreateNewFile(const std::string& path);

} // namespace platform
