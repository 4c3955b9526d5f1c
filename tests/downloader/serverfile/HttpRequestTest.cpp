#include "downloader/serverfile/HttpRequest.h"
#include "downloader/config/CConfig.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace downloader;

namespace
{

struct HeaderCase
{
    const char* name;
    HeaderMap headers;
    HttpRequestOptions options;
    // Each header with the value it must carry; nullptr: absent.
    std::vector<std::pair<const char*, const char*>> expected;
};

std::ostream& operator<<(std::ostream& out, const HeaderCase& c)
{
    return out << c.name;
}

HttpRequestOptions Options(std::string defaultRange, std::string range, std::string ifRange,
                           std::string userInfo)
{
    HttpRequestOptions options;
    options.defaultRange = std::move(defaultRange);
    options.range = std::move(range);
    options.ifRange = std::move(ifRange);
    options.userInfo = std::move(userInfo);
    return options;
}

class BuildHttpRequestTest : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(BuildHttpRequestTest, HeadersTakeTheirPrecedence)
{
    const HeaderCase& c = GetParam();
    ConfigPtr config(new CConfig);
    config->SetUserAgent(L"pelorin-test/1");
    config->SetReferrer(L"http://referrer.test/page");
    const Poco::Net::HTTPRequest request =
        BuildHttpRequest(Poco::URI("http://files.test/a.bin"), c.headers, c.options, *config);
    for (const auto& [name, value] : c.expected)
    {
        SCOPED_TRACE(name);
        if (value)
            EXPECT_EQ(request.get(name, "(absent)"), value);
        else
            EXPECT_FALSE(request.has(name)) << request.get(name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildHttpRequestTest,
    ::testing::Values(
        HeaderCase{"SettingsNameTheClientAndNoEncoding",
                   {},
                   {},
                   {{"User-Agent", "pelorin-test/1"},
                    {"Referer", "http://referrer.test/page"},
                    {"Accept-Encoding", "identity"},
                    {"Range", nullptr},
                    {"If-Range", nullptr},
                    {"Authorization", nullptr}}},
        HeaderCase{"UsersHeadersReplaceTheSettingsButNotIdentity",
                   {{L"User-Agent", L"mine"},
                    {L"Referer", L"http://r.test/"},
                    {L"Accept-Encoding", L"gzip"},
                    {L"X-Extra", L"1"}},
                   {},
                   {{"User-Agent", "mine"},
                    {"Referer", "http://r.test/"},
                    {"Accept-Encoding", "identity"},
                    {"X-Extra", "1"}}},
        HeaderCase{
            "DefaultRangeWithoutTheUsers", {}, Options("bytes=0-1", "", "", ""), {{"Range", "bytes=0-1"}}},
        HeaderCase{"UsersRangeReplacesTheDefault",
                   {{L"Range", L"bytes=5-"}},
                   Options("bytes=0-1", "", "", ""),
                   {{"Range", "bytes=5-"}}},
        HeaderCase{"RangeAndIfRangeReplaceTheUsers",
                   {{L"Range", L"bytes=5-"}, {L"If-Range", L"\"old\""}},
                   Options("", "bytes=10-19", "\"e1\"", ""),
                   {{"Range", "bytes=10-19"}, {"If-Range", "\"e1\""}}},
        HeaderCase{"UsersRangeStaysWithoutOurs", {{L"Range", L"bytes=5-"}}, {}, {{"Range", "bytes=5-"}}},
        HeaderCase{"UrlCredentialsGoAsBasic",
                   {},
                   Options("", "", "", "us%40er:p%3Ass"),
                   {{"Authorization", "Basic dXNAZXI6cDpzcw=="}}},
        HeaderCase{"UsersAuthorizationWinsOverUrlCredentials",
                   {{L"Authorization", L"Bearer t0ken"}},
                   Options("", "", "", "us%40er:p%3Ass"),
                   {{"Authorization", "Bearer t0ken"}}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(BuildHttpRequest, TargetIsThePathEncodedWithTheQueryAsWritten)
{
    const struct
    {
        const char* url;
        const char* target;
    } cases[] = {
        {"http://files.test", "/"},
        {"http://files.test/a%20b/c.bin?x=1%202&y#frag", "/a%20b/c.bin?x=1%202&y"},
    };
    ConfigPtr config(new CConfig);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        HttpRequestOptions options;
        options.method = Poco::Net::HTTPRequest::HTTP_HEAD;
        const Poco::Net::HTTPRequest request = BuildHttpRequest(Poco::URI(c.url), {}, options, *config);
        EXPECT_EQ(request.getURI(), c.target);
        EXPECT_EQ(request.getMethod(), "HEAD");
        EXPECT_EQ(request.getVersion(), "HTTP/1.1");
    }
}

} // namespace
