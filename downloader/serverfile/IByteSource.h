#pragma once

#include <Poco/Net/Net.h>
#include <Poco/Net/SocketDefs.h>

#include <cstdint>
#include <ios>

namespace downloader
{

// A stream buffer that can hand out what has arrived without waiting for
// more. The transfer loop reads through it when the stream it is given has
// one; any other stream is read through its buffer.
class IByteSource
{
public:
    virtual ~IByteSource() = default;

    // Reads up to count bytes into buffer, waiting only until at least one
    // byte is there. Returns the bytes read, 0 at the end of the data. Throws
    // Poco::Exception when the connection fails.
    virtual std::streamsize ReadSome(char* buffer, std::streamsize count) = 0;
    // As ReadSome, filling parts one after the other, so that one system call
    // can bring several blocks. A source that must not read past a bound (the
    // end of a body or a chunk) shortens parts to it.
    virtual std::streamsize ReadSomeScattered(Poco::Net::SocketBufVec& parts) = 0;

    // Cuts parts so that together they hold at most limit bytes (at least one
    // part stays, possibly empty).
    static void LimitParts(Poco::Net::SocketBufVec& parts, int64_t limit)
    {
        size_t kept = 0;
        while (kept < parts.size() && limit > 0)
        {
            if (static_cast<int64_t>(parts[kept].iov_len) > limit)
                parts[kept].iov_len = static_cast<size_t>(limit);
            limit -= static_cast<int64_t>(parts[kept].iov_len);
            ++kept;
        }
        if (kept == 0 && !parts.empty())
        {
            parts[0].iov_len = 0;
            kept = 1;
        }
        parts.resize(kept);
    }
};

} // namespace downloader
