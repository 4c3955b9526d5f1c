#pragma once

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
};

} // namespace downloader
