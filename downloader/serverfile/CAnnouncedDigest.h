#pragma once

#include "common/CResult.h"

#include <functional>
#include <string>

namespace downloader
{

// A digest of the whole representation that the server announced in
// "Repr-Digest" (RFC 9530) or the older "Digest" (RFC 3230): sha-256 or
// sha-512. "Content-Digest" covers only the bytes of one answer (a range of
// the file) and is never taken. A plain value; no lock.
class CAnnouncedDigest
{
public:
    // From the final answer's headers ("" when absent). Repr-Digest wins over
    // Digest; sha-512 over sha-256; other algorithms are ignored (logged at
    // debug level), as are values that do not decode.
    static CAnnouncedDigest FromHeaders(const std::string& reprDigest, const std::string& digest);

    bool IsEmpty() const { return m_algorithm.empty(); }
    // "sha-256" or "sha-512"; "" when nothing usable was announced.
    const std::string& Algorithm() const { return m_algorithm; }
    // The expected digest in lower-case hex.
    const std::string& Hex() const { return m_hex; }
    // "sha-256=<hex>", for people; "" when empty.
    std::string Describe() const;

    // Hashes the file at path. 0: it matches (or nothing was announced);
    // kDigestMismatch: it does not, the message names both digests and the
    // file; kReadFailed: the file cannot be read; kStopped when stopped() turned true
    // (asked between blocks of 1 MiB).
    common::CResult Verify(const std::string& path, const std::function<bool()>& stopped = {}) const;
    // Whether bytes, a whole file held in memory, match (true when nothing was announced).
    bool Matches(const std::string& bytes) const;

private:
    std::string m_algorithm;
    std::string m_hex;
};

} // namespace downloader
