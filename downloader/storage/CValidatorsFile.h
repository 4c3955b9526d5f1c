#pragma once

#include "downloader/config/CRemoteValidators.h"

#include <string>

namespace downloader
{

// The validators file of the segment scheme: data path + "_validators",
// beside the header file (data path + "_header"), so that a later run knows
// which version of the remote file the stored bytes came from. Text, see
// docs/threads-and-locks.md. Used only by the thread holding the storage
// lock (CStorageLock); no lock of its own.
class CValidatorsFile
{
public:
    enum class ReadResult
    {
        Missing,    // none there: storage of an older build
        Read,       // validators set
        Unreadable, // there, but not a validators file this build reads
    };

    static std::string PathFor(const std::wstring& dataPath);
    static ReadResult Read(const std::wstring& dataPath, CRemoteValidators& validators);
    // Replaces the file as a whole (written beside it, then renamed), so a
    // killed run leaves the old one or the new one. 0, or the errno.
    static int Write(const std::wstring& dataPath, const CRemoteValidators& validators);
    // true when a file was removed; errors are swallowed.
    static bool Remove(const std::wstring& dataPath);

    // Replaces path with text as a whole (written beside it, synced, then
    // renamed). 0, or the errno. Shared with the other small storage files.
    static int ReplaceWhole(const std::string& path, const std::string& text);
    // The text of a small storage file: Missing, Read (text set), or
    // Unreadable (an error, or larger than any such file of ours).
    static ReadResult ReadWhole(const std::string& path, std::string& text);
};

} // namespace downloader
