#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace downloader
{

// The files of a Metalink 4 document (RFC 5854, namespace
// urn:ietf:params:xml:ns:metalink): each <file> a download of its own. A
// document with a DOCTYPE is refused whole: Metalink 4 has no DTD, and
// without one no entity can be declared, so none can reach a local file or
// grow the document (external entities are off as well). A value: read from
// any thread once parsed.
class CMetalinkDocument
{
public:
    // A <pieces> element, kept as read for a later check of the pieces.
    struct Pieces
    {
        int64_t length = 0;              // bytes of each piece but the last, > 0
        std::string type;                // the hash type as written, e.g. "sha-256"
        std::vector<std::string> hashes; // in file order, blanks trimmed, lower case
    };

    struct File
    {
        // The name attribute made safe like a server-chosen name
        // (SanitizeServerGivenName); not yet fitted to a file system's limit.
        std::string name;
        int64_t size = -1;  // bytes; -1 when <size> is absent
        std::string sha256; // lower-case hex of <hash type="sha-256">; empty when absent
        std::string sha512; // lower-case hex of <hash type="sha-512">; empty when absent
        // The http, https and ftp <url>s: lowest priority number first, those
        // without a priority last, document order among equals.
        std::vector<std::string> sources;
        std::vector<Pieces> pieces;
        // Empty when the file can be downloaded; else why not, for this file
        // alone: no name, a name that sanitises to nothing or that an earlier
        // file has, a size or whole-file hash that cannot be read, no usable
        // source.
        std::string error;
    };

    // false, with the reason, when text is not a Metalink 4 document: not
    // well-formed XML (with line and column), a DOCTYPE, another root
    // element, no <file>. document is unchanged then.
    static bool Parse(const std::string& text, CMetalinkDocument& document, std::string& error);
    // Parse of the file at path; the error names the file.
    static bool Load(const std::string& path, CMetalinkDocument& document, std::string& error);

    // In document order.
    const std::vector<File>& Files() const { return m_files; }

private:
    std::vector<File> m_files;
};

} // namespace downloader
