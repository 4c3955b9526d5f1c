#pragma once

#include <string>

namespace platform
{

// The folder where a program keeps its per-user data: $XDG_DATA_HOME when it
// is an absolute path, else ~/.local/share. Per user on purpose: a folder
// every user may write to would let another user swap a file before it is
// used.
class CUserDataFolder
{
public:
    // UTF-8, without a trailing "/"; empty when neither $XDG_DATA_HOME nor a
    // home folder is known. The folder need not exist.
    static std::string Path();
};

} // namespace platform
