#include "downloader/storage/CStorageLock.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "platform/FileOperations.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace downloader
{

namespace
{

// A holder deletes the file before it lets go, so a lock won on a file that
// has meanwhile left the path would guard nothing.
bool StillAtPath(int fd, const std::string& path)
{
    struct stat held{};
    struct stat named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Each retry needs a holder that let go between our open and our lock.
constexpr int kAttempts = 5;

} // namespace

std::string CStorageLock::PathFor(const std::wstring& outputPath, int64_t taskNumber)
{
    return common::ToUtf8(outputPath) + ".kxlock_" + std::to_string(taskNumber);
}

int32_t CStorageLock::Acquire(const std::wstring& outputPath, int64_t taskNumber,
                              std::unique_ptr<CStorageLock>& lock)
{
    Poco::Logger& logger = Poco::Logger::root();
    lock.reset();
    const std::string path = PathFor(outputPath, taskNumber);
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        int fd = -1;
        const int error = platform::OpenLocked(path, true, fd);
        if (error == EWOULDBLOCK)
            break;
        if (error != 0)
        {
            logger.error("Failed to lock the storage of " + common::ToUtf8(outputPath) + ": " + path + ": " +
                         std::strerror(error));
            return common::kWriteFailed;
        }
        if (StillAtPath(fd, path))
        {
            lock.reset(new CStorageLock(path, fd));
            return 0;
        }
        ::close(fd);
    }
    logger.error("File is locked: " + path + " (another run is downloading " + common::ToUtf8(outputPath) +
                 ")");
    return common::kFileLocked;
}

CStorageLock::CStorageLock(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}

CStorageLock::~CStorageLock()
{
    // Not a file someone else put there after deleting ours.
    if (StillAtPath(m_fd, m_path))
        ::unlink(m_path.c_str());
    ::close(m_fd); // lets go
}

} // namespace downloader
