#include "downloader/serverfile/HttpFraming.h"

#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using downloader::BodyLength;
using downloader::ReadBodyLength;
using Kind = BodyLength::Kind;

TEST(HttpFramingTest, BodyLengthByTheHeaders)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        Kind kind;
        int64_t length;      // Counted only
        std::string codings; // Chunked and UntilClose only
    } cases[] = {
        {"neither header", {}, Kind::UntilClose, -1, ""},
        {"a length", {{"Content-Length", "10"}}, Kind::Counted, 10, ""},
        {"leading zeros", {{"content-length", "007"}}, Kind::Counted, 7, ""},
        {"an empty file", {{"Content-Length", "0"}}, Kind::Counted, 0, ""},
        {"the largest length", {{"Content-Length", "9223372036854775807"}}, Kind::Counted, 9223372036854775807, ""},
        {"equal repeated headers", {{"Content-Length", "5"}, {"Content-Length", "5"}}, Kind::Counted, 5, ""},
        {"an equal list", {{"Content-Length", "5, 5"}}, Kind::Counted, 5, ""},
        {"negative", {{"Content-Length", "-1"}}, Kind::Invalid, -1, ""},
        {"signed", {{"Content-Length", "+5"}}, Kind::Invalid, -1, ""},
        {"not a number", {{"Content-Length", "abc"}}, Kind::Invalid, -1, ""},
        {"a number and more", {{"Content-Length", "5 6"}}, Kind::Invalid, -1, ""},
        {"empty", {{"Content-Length", ""}}, Kind::Invalid, -1, ""},
        {"beyond 63 bits", {{"Content-Length", "9223372036854775808"}}, Kind::Invalid, -1, ""},
        {"repeated headers that differ", {{"Content-Length", "5"}, {"Content-Length", "6"}}, Kind::Invalid, -1, ""},
        {"a list that differs", {{"Content-Length", "5, 6"}}, Kind::Invalid, -1, ""},
        {"an equal list, then another header", {{"Content-Length", "5,5"}, {"Content-Length", "4"}}, Kind::Invalid,
         -1, ""},
        {"chunked wins over a length", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, Kind::Chunked,
         -1, ""},
        {"chunked wins over an invalid length", {{"Transfer-Encoding", "Chunked"}, {"Content-Length", "-1"}},
         Kind::Chunked, -1, ""},
        {"another coding, then chunked", {{"Transfer-Encoding", "gzip, chunked"}}, Kind::Chunked, -1, "gzip"},
        {"codings over two headers", {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
         Kind::Chunked, -1, "gzip"},
        {"chunked not last", {{"Transfer-Encoding", "chunked, gzip"}}, Kind::UntilClose, -1, "chunked, gzip"},
        {"another coding alone, with a length", {{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}},
         Kind::UntilClose, -1, "gzip"},
        {"identity is no coding", {{"Transfer-Encoding", "identity"}, {"Content-Length", "5"}}, Kind::Counted, 5,
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Poco::Net::HTTPResponse response;
        for (const auto& [name, value] : c.headers)
            response.add(name, value);
        const BodyLength body = ReadBodyLength(response);
        EXPECT_EQ(body.kind, c.kind);
        if (c.kind == Kind::Counted)
        {
            EXPECT_EQ(body.length, c.length);
        }
        EXPECT_EQ(body.codings, c.codings);
        EXPECT_EQ(body.problem.empty(), c.kind != Kind::Invalid) << body.problem;
    }
}
