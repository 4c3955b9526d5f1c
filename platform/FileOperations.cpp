#include "platform/FileOperations.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform
{

int RenameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // The file system cannot rename without replacing: a hard link fails on
    // an existing target just the same.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    if (::unlink(from.c_str()) != 0)
        return errno;
    return 0;
}

namespace
{

int WriteAll(int fd, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();)
    {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count > 0)
            done += static_cast<std::size_t>(count);
        else if (count == 0)
            return EIO;
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

} // namespace

int WriteWholeFile(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = WriteAll(fd, bytes);
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

int WriteUnnamedFile(const std::string& folder, const std::string& bytes, int& fd)
{
    fd = -1;
    // Without it, such a file could not be given a name.
    static const bool canLink = ::access("/proc/self/fd", F_OK) == 0;
    if (!canLink)
        return EOPNOTSUPP;
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const int error = WriteAll(fd, bytes);
    if (error != 0)
    {
        ::close(fd);
        fd = -1;
    }
    return error;
}

int LinkUnnamedFile(int fd, const std::string& path)
{
    // Linking by the descriptor itself (AT_EMPTY_PATH) needs a privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int CreatePreallocatedFile(const std::string& path, int64_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    struct statfs system{};
    if (size > 0 && ::fstatfs(fd, &system) == 0 && system.f_type == TMPFS_MAGIC)
    {
        // Memory: preallocating would zero every page only for the download
        // to overwrite it. The free space is checked instead, so a file that
        // cannot fit is still refused before anything is fetched.
        struct statvfs space{};
        if (::fstatvfs(fd, &space) == 0 &&
            static_cast<uint64_t>(size) > static_cast<uint64_t>(space.f_bavail) * space.f_frsize)
            error = ENOSPC;
        else if (::ftruncate(fd, size) != 0)
            error = errno;
    }
    else if (size > 0)
    {
        error = ::posix_fallocate(fd, 0, size);
        if (error == EINVAL || error == EOPNOTSUPP)
        {
            const char zero = 0;
            error = ::pwrite(fd, &zero, 1, size - 1) == 1 ? 0 : errno;
        }
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

int OpenLocked(const std::string& path, bool create, int& fd)
{
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0)
        return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close(fd);
        fd = -1;
        return error;
    }
    return 0;
}

int OpenExclusive(const std::string& path, int& fd)
{
    const int error = OpenLocked(path, false, fd);
    if (error == 0)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return error;
}

int OpenForUpdate(const std::string& path, int& fd)
{
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return 0;
}

int CreateNewFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    return ::close(fd) == 0 ? 0 : errno;
}

} // namespace platform
