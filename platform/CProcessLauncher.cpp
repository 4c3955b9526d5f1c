#include "platform/CProcessLauncher.h"

#include <Poco/Exception.h>
#include <Poco/Process.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform
{

int CProcessLauncher::RunAndWait(const std::string& path, const std::vector<std::string>& arguments)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        throw Poco::FileException(path + ": " + std::strerror(errno), errno);
    if (!S_ISREG(status.st_mode))
        throw Poco::FileException(path + ": not a regular file");
    if ((status.st_mode & S_IXUSR) == 0 && ::chmod(path.c_str(), (status.st_mode & 07777) | S_IXUSR) != 0)
        throw Poco::FileException(path + ": " + std::strerror(errno), errno);

    Poco::ProcessHandle handle = Poco::Process::launch(path, arguments);
    return handle.wait();
}

} // namespace platform
