#include "downloader/serverfile/TByteSourceStreamBuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <istream>
#include <string>
#include <vector>

namespace
{

// Hands out data in arrivals of at most three bytes, recording the size of
// every direct read asked for.
class ChunkedSource : public downloader::TByteSourceStreamBuf<ChunkedSource, 8>
{
public:
    explicit ChunkedSource(std::string data) : m_data(std::move(data)) {}

    std::vector<std::streamsize> asked;

private:
    friend downloader::TByteSourceStreamBuf<ChunkedSource, 8>;

    std::streamsize ReadDirect(char* buffer, std::streamsize count)
    {
        asked.push_back(count);
        const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(count), 3, m_data.size() - m_at});
        std::copy_n(m_data.data() + m_at, n, buffer);
        m_at += n;
        return static_cast<std::streamsize>(n);
    }

    std::string m_data;
    std::size_t m_at = 0;
};

std::string ReadSome(downloader::IByteSource& source, std::streamsize count)
{
    std::string bytes(static_cast<std::size_t>(std::max<std::streamsize>(count, 0)), '\0');
    bytes.resize(static_cast<std::size_t>(source.ReadSome(bytes.data(), count)));
    return bytes;
}

} // namespace

TEST(TByteSourceStreamBufTest, ReadSomeHandsOutWhatTheStreamLeftBufferedBeforeReadingDirectly)
{
    ChunkedSource source("abcdefghij");
    std::istream stream(&source);
    EXPECT_EQ(stream.get(), 'a'); // fills the buffer with one arrival: "abc"
    EXPECT_EQ(source.asked, (std::vector<std::streamsize>{8}));

    EXPECT_EQ(ReadSome(source, 100), "bc"); // buffered, no read
    EXPECT_EQ(source.asked.size(), 1u);
    EXPECT_EQ(ReadSome(source, 100), "def"); // straight into the caller's buffer
    EXPECT_EQ(source.asked.back(), 100);
    EXPECT_EQ(ReadSome(source, 2), "gh");
    EXPECT_EQ(ReadSome(source, 0), "");
    EXPECT_EQ(source.asked.size(), 3u);

    EXPECT_EQ(stream.get(), 'i'); // the stream goes on after the direct reads
    EXPECT_EQ(ReadSome(source, 100), "j");
    EXPECT_EQ(ReadSome(source, 100), "");
    EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
}

TEST(TByteSourceStreamBufTest, ABufferedRestLargerThanAskedIsHandedOutInTurn)
{
    ChunkedSource source("abc");
    std::istream stream(&source);
    EXPECT_EQ(stream.peek(), 'a');
    EXPECT_EQ(ReadSome(source, 2), "ab");
    EXPECT_EQ(ReadSome(source, 2), "c");
    EXPECT_EQ(ReadSome(source, 2), "");
    EXPECT_EQ(source.asked, (std::vector<std::streamsize>{8, 2}));
}
