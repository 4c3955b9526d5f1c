#pragma once

#include <string>

namespace downloader
{

// What tells one version of a remote file from another: the strong ETag and
// the Last-Modified date of an HTTP answer, or the FTP "MDTM" time. Empty
// strings where the server said nothing usable. A plain value; no lock.
class CRemoteValidators
{
public:
    std::string etag;         // strong, with its quotes ("\"abc\""); never a weak W/ tag
    std::string lastModified; // the header's text, as sent
    std::string modificationTime; // MDTM's "YYYYMMDDHHMMSS[.sss]"

    // The ETag header's value when it is a strong tag, else "".
    static std::string StrongEtag(const std::string& header);

    bool IsEmpty() const { return etag.empty() && lastModified.empty() && modificationTime.empty(); }
    // What an If-Range header carries: the ETag, else the Last-Modified date;
    // "" when neither is known.
    std::string IfRangeValue() const;

    // Whether now describes another version than this stored one; why says
    // which validator told. The ETag decides when both have one, else
    // Last-Modified, else MDTM. A stored validator that now has no
    // counterpart to compare with counts as a change: sameness cannot be shown.
    bool Differs(const CRemoteValidators& now, std::string& why) const;
    // Whether an HTTP answer's ETag and Last-Modified headers name another
    // version than the one If-Range asked for. Only the validator that went
    // into If-Range counts; an answer without it proves nothing.
    bool ContradictedBy(const std::string& etagHeader, const std::string& lastModifiedHeader) const;
    // Whether the answer carries exactly the validator that If-Range sent.
    bool ConfirmedBy(const std::string& etagHeader, const std::string& lastModifiedHeader) const;

    // The validators file's text (see docs/threads-and-locks.md).
    std::string Serialize() const;
    // false for text that is not a validators file of a version this build reads.
    static bool Parse(const std::string& text, CRemoteValidators& validators);

    bool operator==(const CRemoteValidators&) const = default;
};

} // namespace downloader
