#include "downloader/config/RequestHeaderLine.h"

#include <gtest/gtest.h>

using namespace downloader;

TEST(RequestHeaderLineTest, AcceptsNameValueLinesAndRefusesWhatWouldBreakRequests)
{
    const struct
    {
        std::string line;
        std::string expected; // "Name=value", or a part of the reason
        bool accepted;
    } cases[] = {
        {"X-Api-Key: abc", "X-Api-Key=abc", true},
        {"x-api-key:abc  ", "X-Api-Key=abc", true},
        {"cookie: a=b; c=d", "Cookie=a=b; c=d", true},
        {"AUTHORIZATION: Bearer t:o:k", "Authorization=Bearer t:o:k", true},
        {"User-Agent: tool/1.0", "User-Agent=tool/1.0", true},
        {"X-Empty:", "X-Empty=", true},
        {"X-No-Colon", "\"Name: value\"", false},
        {": value", "a name", false},
        {"Bad Name: v", "character", false},
        {"X-A: v\r\nHost: evil.test", "line break", false},
        {"X-A: v\nX-B: w", "line break", false},
        {std::string("X-A: v\0w", 8), "NUL", false},
        {"host: other.test", "Host is set by", false},
        {"Range: bytes=0-", "Range is set by", false},
        {"content-length: 5", "Content-Length is set by", false},
        {"Transfer-Encoding: chunked", "Transfer-Encoding", false},
        {"Accept-Encoding: gzip", "Accept-Encoding", false},
        {"Proxy-Authorization: Basic eA==", "Proxy-Authorization", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        std::string name, value, error;
        ASSERT_EQ(ParseRequestHeaderLine(c.line, name, value, error), c.accepted) << error;
        if (c.accepted)
            EXPECT_EQ(name + "=" + value, c.expected);
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}
