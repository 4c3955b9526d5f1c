#include "downloader/config/CProxySettings.h"

#include <gtest/gtest.h>

#include <map>

using namespace downloader;

namespace
{

using Environment = std::map<std::string, std::string>;

CProxySettings::Lookup LookupIn(const Environment& environment)
{
    return [environment](const char* name)
    {
        auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
}

// The proxy a URL gets under an environment, as "host:port", or "direct".
std::string Choice(const Environment& environment, const std::string& url)
{
    CProxySettings settings;
    std::string error;
    EXPECT_TRUE(CProxySettings::FromEnvironment(LookupIn(environment), settings, error)) << error;
    const CProxyServer proxy = settings.For(Poco::URI(url));
    return proxy.IsSet() ? proxy.Host() + ":" + std::to_string(proxy.Port()) : "direct";
}

} // namespace

TEST(CProxySettingsTest, EachSchemeReadsItsVariablesAsCurlDoes)
{
    const Environment http{{"http_proxy", "h:1"}}, https{{"https_proxy", "s:2"}};
    const struct
    {
        Environment environment;
        std::string url;
        std::string expected;
    } cases[] = {
        {http, "http://example.com/f", "h:1"},
        {http, "https://example.com/f", "direct"},
        // Upper case HTTP_PROXY is what a CGI server makes of a "Proxy:" header.
        {{{"HTTP_PROXY", "evil:1"}}, "http://example.com/f", "direct"},
        {https, "https://example.com/f", "s:2"},
        {https, "http://example.com/f", "direct"},
        {{{"HTTPS_PROXY", "S:3"}}, "https://example.com/f", "S:3"},
        {{{"https_proxy", "s:2"}, {"HTTPS_PROXY", "S:3"}}, "https://example.com/f", "s:2"},
        {{{"all_proxy", "a:4"}}, "http://example.com/f", "a:4"},
        {{{"ALL_PROXY", "A:5"}}, "https://example.com/f", "A:5"},
        {{{"all_proxy", "a:4"}, {"ALL_PROXY", "A:5"}}, "https://example.com/f", "a:4"},
        {{{"all_proxy", "a:4"}, {"http_proxy", "h:1"}}, "http://example.com/f", "h:1"},
        {{{"all_proxy", "a:4"}, {"http_proxy", "h:1"}}, "https://example.com/f", "a:4"},
        {{{"all_proxy", "a:4"}, {"http_proxy", ""}}, "http://example.com/f", "a:4"},
        // FTP always connects directly.
        {{{"all_proxy", "a:4"}}, "ftp://example.com/f", "direct"},
        {{}, "http://example.com/f", "direct"},
        // Written without a port or a scheme.
        {{{"http_proxy", "http://h/"}}, "http://example.com/f", "h:1080"},
        {{{"http_proxy", "HTTP://[::1]:3128"}}, "http://example.com/f", "::1:3128"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url + " " + std::to_string(c.environment.size()) + " variables, first " +
                     (c.environment.empty() ? "" : c.environment.begin()->first));
        EXPECT_EQ(Choice(c.environment, c.url), c.expected);
    }
}

TEST(CProxySettingsTest, NoProxyMatchesHostsDomainsAndAddressesAsCurlDoes)
{
    const struct
    {
        std::string noProxy;
        std::string url;
        bool direct;
    } cases[] = {
        {"example.com", "http://example.com/", true},
        {"example.com", "http://www.example.com/", true},
        {"example.com", "http://notexample.com/", false},
        {"example.com", "http://example.com.org/", false},
        {"ample.com", "http://example.com/", false},
        {".example.com", "http://www.example.com/", true},
        {".example.com", "http://example.com/", true},
        {"example.com.", "http://a.example.com/", true},
        {"example.com", "http://example.com./", true},
        {"EXAMPLE.com", "http://www.Example.COM/", true},
        {"a.test,example.com", "https://x.example.com/", true},
        {"a.test , example.com", "http://x.example.com/", true},
        {"a.test", "http://x.example.com/", false},
        // The port never counts: an entry with one matches nothing.
        {"example.com", "http://example.com:8080/", true},
        {"example.com:8080", "http://example.com:8080/", false},
        // "*" alone matches everything; within a list it is a name like others.
        {"*", "http://anything.test/", true},
        {"a.test,*", "http://anything.test/", false},
        {"", "http://example.com/", false},
        // Addresses match addresses, exactly or within a network.
        {"127.0.0.1", "http://127.0.0.1:9/", true},
        {"127.0.0.2", "http://127.0.0.1/", false},
        {"0.0.1", "http://127.0.0.1/", false},
        {"127.0.0.0/8", "http://127.200.3.4/", true},
        {"10.0.0.0/8", "http://11.0.0.1/", false},
        {"192.168.0.0/17", "http://192.168.127.1/", true},
        {"192.168.0.0/17", "http://192.168.128.1/", false},
        {"localhost", "http://127.0.0.1/", false},
        {"::1", "http://[::1]:8080/", true},
        {"fe80::/10", "http://[fe80::1]/", true},
        {"fe80::/10", "http://[fec0::1]/", false},
        {"127.0.0.1", "http://[::1]/", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("no_proxy=\"" + c.noProxy + "\" " + c.url);
        EXPECT_EQ(Choice({{"all_proxy", "p:1"}, {"no_proxy", c.noProxy}}, c.url),
                  c.direct ? "direct" : "p:1");
    }
    // The upper-case name counts too, the lower-case one first.
    EXPECT_EQ(Choice({{"all_proxy", "p:1"}, {"NO_PROXY", "example.com"}}, "http://example.com/"), "direct");
    EXPECT_EQ(Choice({{"all_proxy", "p:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "example.com"}},
                     "http://example.com/"),
              "p:1");
}

TEST(CProxyServerTest, ParsesCredentialsAndRefusesWhatItCannotSpeak)
{
    CProxyServer proxy;
    std::string error;
    ASSERT_TRUE(CProxyServer::Parse("http://us%40er:p%3Ass@w@proxy.test:3128", proxy, error)) << error;
    EXPECT_EQ(proxy.Host(), "proxy.test");
    EXPECT_EQ(proxy.Port(), 3128);
    EXPECT_EQ(proxy.User(), "us@er");
    EXPECT_EQ(proxy.Password(), "p:ss@w");
    EXPECT_EQ(proxy.Describe(), "http://proxy.test:3128");

    const struct
    {
        std::string text;
        std::string reason;
    } refused[] = {
        {"socks5://u:s3cret@h:1080", "socks5"}, {"https://u:s3cret@h:443", "https"},
        {"http://u:s3cret@h:99999", "99999"},   {"http://u:s3cret@h:80x", "80x"},
        {"http://u:s3cret@:8080", "no host"},   {"http://u:s3cret@h:8080/path", "path"},
        {"http://u:s3cret@[::1:8080", "IPv6"},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(CProxyServer::Parse(c.text, proxy, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }

    CProxySettings settings;
    EXPECT_FALSE(
        CProxySettings::FromEnvironment(LookupIn({{"HTTPS_PROXY", "socks4://h:1"}}), settings, error));
    EXPECT_NE(error.find("HTTPS_PROXY"), std::string::npos) << error;
}
