#pragma once

#include <string>
#include <vector>

namespace pelorin
{

// Decides whether a downloaded package may be run: it must match the SHA-256
// built in, or, when none is built in, it must have come over https (whose
// certificate the engine always verifies). Any thread; no state changes.
class CPackageVerifier
{
public:
    // expectedSha256: hex (any case); empty = none.
    explicit CPackageVerifier(std::string expectedSha256);

    // path: UTF-8; sourceUrls: every URL that gave bytes of it, after
    // redirects. Without a hash built in, all of them must be https (and
    // there must be one). Never throws; an unreadable file is not verified.
    bool IsVerified(const std::string& path, const std::vector<std::wstring>& sourceUrls) const;

    // Lower-case hex SHA-256 of the file; throws Poco::Exception when it
    // cannot be read.
    static std::string Sha256OfFile(const std::string& path);

private:
    std::string m_expectedSha256;
};

} // namespace pelorin
