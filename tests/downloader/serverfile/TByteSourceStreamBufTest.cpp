#include "downloader/serverfile/TByteSourceStreamBuf.h"

#include <Poco/Net/Socket.h>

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

namespace
{

// Scatters each arrival of up to seven bytes over the parts it is given.
class ScatteringSource : public downloader::TByteSourceStreamBuf<ScatteringSource, 4>
{
public:
    explicit ScatteringSource(std::string data) : m_data(std::move(data)) {}

    int scatteredReads = 0;

private:
    friend downloader::TByteSourceStreamBuf<ScatteringSource, 4>;

    std::streamsize ReadDirect(char* buffer, std::streamsize count)
    {
        Poco::Net::SocketBufVec one{Poco::Net::Socket::makeBuffer(buffer, static_cast<std::size_t>(count))};
        return Scatter(one);
    }

    std::streamsize ReadDirectScattered(Poco::Net::SocketBufVec& parts)
    {
        ++scatteredReads;
        return Scatter(parts);
    }

    std::streamsize Scatter(const Poco::Net::SocketBufVec& parts)
    {
        std::size_t arrival = std::min<std::size_t>(7, m_data.size() - m_at);
        std::streamsize done = 0;
        for (const auto& part : parts)
        {
            const std::size_t n = std::min(arrival, part.iov_len);
            std::copy_n(m_data.data() + m_at, n, static_cast<char*>(part.iov_base));
            m_at += n;
            arrival -= n;
            done += static_cast<std::streamsize>(n);
        }
        return done;
    }

    std::string m_data;
    std::size_t m_at = 0;
};

std::string ReadScattered(downloader::IByteSource& source, std::vector<std::size_t> sizes)
{
    std::vector<std::string> buffers;
    Poco::Net::SocketBufVec parts;
    for (std::size_t size : sizes)
        buffers.emplace_back(size, '\0');
    for (std::string& buffer : buffers)
        parts.push_back(Poco::Net::Socket::makeBuffer(buffer.data(), buffer.size()));
    std::streamsize n = source.ReadSomeScattered(parts);
    std::string bytes;
    for (std::size_t i = 0; i < parts.size() && n > 0; ++i)
    {
        const auto take = std::min<std::streamsize>(n, static_cast<std::streamsize>(parts[i].iov_len));
        bytes.append(buffers[i], 0, static_cast<std::size_t>(take));
        n -= take;
    }
    return bytes;
}

} // namespace

TEST(TByteSourceStreamBufTest, ScatteredReadsHandOutTheBufferedRestFirstThenFillPartsInTurn)
{
    ScatteringSource source("abcdefghijklmnopq");
    std::istream stream(&source);
    EXPECT_EQ(stream.get(), 'a'); // buffers "abcd"
    EXPECT_EQ(ReadScattered(source, {2, 5}), "bc"); // the buffered rest, into the first part only
    EXPECT_EQ(ReadScattered(source, {2, 5}), "d");
    EXPECT_EQ(source.scatteredReads, 0);
    EXPECT_EQ(ReadScattered(source, {2, 3, 5}), "efghijk"); // one arrival over three parts
    EXPECT_EQ(source.scatteredReads, 1);
    EXPECT_EQ(ReadScattered(source, {3, 3}), "lmnopq");
    EXPECT_EQ(ReadScattered(source, {3, 3}), "");
}

TEST(TByteSourceStreamBufTest, ASourceWithoutScatteredReadsFillsTheFirstPartOnly)
{
    ChunkedSource source("abcdef");
    EXPECT_EQ(ReadScattered(source, {2, 5}), "ab");
    EXPECT_EQ(ReadScattered(source, {5, 5}), "cde"); // one arrival, never into the second part
    EXPECT_EQ(source.asked, (std::vector<std::streamsize>{2, 5}));
}

TEST(IByteSourceTest, LimitPartsCutsThePartsAtTheLimit)
{
    struct Case
    {
        std::vector<std::size_t> sizes;
        int64_t limit;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {{8, 8, 8}, 100, {8, 8, 8}}, {{8, 8, 8}, 24, {8, 8, 8}}, {{8, 8, 8}, 17, {8, 8, 1}},
        {{8, 8, 8}, 8, {8}},         {{8, 8, 8}, 3, {3}},         {{8, 8, 8}, 0, {0}},
    };
    char buffer[8];
    for (const Case& c : cases)
    {
        Poco::Net::SocketBufVec parts;
        for (std::size_t size : c.sizes)
            parts.push_back(Poco::Net::Socket::makeBuffer(buffer, size));
        downloader::IByteSource::LimitParts(parts, c.limit);
        std::vector<std::size_t> got;
        for (const auto& part : parts)
            got.push_back(part.iov_len);
        EXPECT_EQ(got, c.expected) << "limit " << c.limit;
    }
}
