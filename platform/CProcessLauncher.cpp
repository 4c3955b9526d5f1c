#include "platform/CProcessLauncher.h"

#include <Poco/Exception.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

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

    std::vector<std::string> argumentCopies{path};
    argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentCopies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // posix_spawn, unlike a fork and exec, reports a program the system
    // cannot execute to the parent; only the standard streams are inherited.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw Poco::SystemException(path + ": cannot be started: " + std::strerror(spawned), spawned);

    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0)
        if (errno != EINTR)
            throw Poco::SystemException(path + ": waiting for it: " + std::strerror(errno), errno);
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

} // namespace platform
