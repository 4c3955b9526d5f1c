#pragma once

#include "downloader/config/CMetalinkDocument.h"
#include "downloader/config/CRemoteValidators.h"
#include "downloader/storage/CValidatorsFile.h"

#include <string>
#include <vector>

namespace downloader
{

// The sources file of the segment scheme: data path + "_sources", beside the
// validators file. It keeps the sources of a download with several of them
// (as given, before redirects) and the version of the file each had, so that
// a resume asks the same sources and leaves one whose file changed, and the
// piece hashes a Metalink document gave. Text,
// see docs/threads-and-locks.md. Used only by the thread holding the storage
// lock; no lock of its own.
class CSourcesFile
{
public:
    struct Source
    {
        std::wstring url;
        CRemoteValidators validators;
    };
    using ReadResult = CValidatorsFile::ReadResult;
    using Pieces = std::vector<CMetalinkDocument::Pieces>;

    static std::string PathFor(const std::wstring& dataPath);
    // The file's text; Parse is false for text that is not a sources file
    // this build reads, and then changes nothing.
    static std::string Serialize(const std::vector<Source>& sources, const Pieces& pieces = {});
    static bool Parse(const std::string& text, std::vector<Source>& sources, Pieces* pieces = nullptr);
    static ReadResult Read(const std::wstring& dataPath, std::vector<Source>& sources, Pieces* pieces = nullptr);
    // Replaces the file as a whole. 0, or the errno.
    static int Write(const std::wstring& dataPath, const std::vector<Source>& sources, const Pieces& pieces = {});
    // true when a file was removed; errors are swallowed.
    static bool Remove(const std::wstring& dataPath);
};

} // namespace downloader
