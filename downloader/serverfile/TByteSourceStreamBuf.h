#pragma once

#include "downloader/serverfile/IByteSource.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <streambuf>

namespace downloader
{

// The stream buffer of a connection's incoming data that is also its
// IByteSource. ReadSome first hands out what the stream's own reads left in
// the buffer, then reads straight into the caller's buffer without a copy;
// the stream's own reads (underflow) go through BufferSize bytes.
//
// TDerived provides
//     std::streamsize ReadDirect(char* buffer, std::streamsize count);
// which reads up to count (> 0) bytes, waiting only for the first, and
// returns 0 at the end of the data, and may provide
//     std::streamsize ReadDirectScattered(Poco::Net::SocketBufVec& parts);
// which does the same into several buffers at once (else ReadSomeScattered
// fills the first part only). They are reached without a virtual call, so the
// transfer loop pays nothing per read for the shared part.
template <class TDerived, std::size_t BufferSize>
class TByteSourceStreamBuf : public std::streambuf, public IByteSource
{
public:
    std::streamsize ReadSome(char* buffer, std::streamsize count) final
    {
        if (count <= 0)
            return 0;
        if (gptr() < egptr())
        {
            const std::streamsize n = std::min<std::streamsize>(count, egptr() - gptr());
            std::memcpy(buffer, gptr(), static_cast<size_t>(n));
            gbump(static_cast<int>(n));
            return n;
        }
        return Derived().ReadDirect(buffer, count);
    }

    std::streamsize ReadSomeScattered(Poco::Net::SocketBufVec& parts) final
    {
        if (parts.empty())
            return 0;
        if constexpr (requires(TDerived& derived) { derived.ReadDirectScattered(parts); })
        {
            if (gptr() == egptr() && parts.size() > 1)
                return Derived().ReadDirectScattered(parts);
        }
        // What is buffered, or one direct read, goes into the first part.
        return ReadSome(static_cast<char*>(parts[0].iov_base), static_cast<std::streamsize>(parts[0].iov_len));
    }

protected:
    int_type underflow() override
    {
        const std::streamsize n = Derived().ReadDirect(m_buffer, static_cast<std::streamsize>(BufferSize));
        if (n <= 0)
            return traits_type::eof();
        setg(m_buffer, m_buffer, m_buffer + n);
        return traits_type::to_int_type(m_buffer[0]);
    }

private:
    TDerived& Derived() { return static_cast<TDerived&>(*this); }

    char m_buffer[BufferSize];
};

} // namespace downloader
