#pragma once

#include <string>
#include <vector>

namespace platform
{

// Runs a downloaded program as a child process.
class CProcessLauncher
{
public:
    // Gives the file at path (UTF-8) its owner's execute permission, starts
    // it with arguments and waits until it exits; returns its exit code.
    // Throws a Poco::Exception when the file cannot be made executable or the
    // system cannot execute it (bad format, missing interpreter). A program
    // ended by a signal gives 128 + the signal's number.
    static int RunAndWait(const std::string& path, const std::vector<std::string>& arguments);
};

} // namespace platform
