#include "downloader/config/CNetrc.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace downloader;

namespace
{

const char* const kSample = R"(# personal logins
machine files.example.com login alice password "pass word\"1"
machine other.test
    login bob
    account ignored
    password b0b
macdef init
cd /pub
machine evil.test login mallory password fromamacro

machine FTP.Example.com login carol password c4rol
machine files.example.com login dave password second
default login anonymous password guest@example.com
)";

} // namespace

TEST(CNetrcTest, FindsTheLoginOfAHostElseTheDefault)
{
    CNetrc netrc;
    std::string error;
    ASSERT_TRUE(CNetrc::Parse(kSample, netrc, error)) << error;
    const struct
    {
        std::string host;
        std::string user;     // given in the URL without a password
        std::string expected; // "user/password", or "" for none
    } cases[] = {
        {"files.example.com", "", "alice/pass word\"1"},
        {"FILES.example.COM", "", "alice/pass word\"1"},
        {"files.example.com", "dave", "dave/second"},
        {"other.test", "", "bob/b0b"},
        {"ftp.example.com", "", "carol/c4rol"},
        // Lines of a macro are no entries.
        {"evil.test", "", "anonymous/guest@example.com"},
        {"unknown.test", "", "anonymous/guest@example.com"},
        {"other.test", "zed", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.host + " " + c.user);
        const auto login = netrc.Find(c.host, c.user);
        EXPECT_EQ(login ? login->user + "/" + login->password : "", c.expected);
    }

    CNetrc withoutDefault;
    ASSERT_TRUE(CNetrc::Parse("machine a.test login u password p", withoutDefault, error));
    EXPECT_FALSE(withoutDefault.Find("b.test"));
    EXPECT_TRUE(CNetrc::Parse("  \n# only a comment\n", withoutDefault, error));
    EXPECT_TRUE(withoutDefault.Empty());
}

TEST(CNetrcTest, AMalformedFileIsRefusedWithItsLine)
{
    const struct
    {
        std::string text;
        std::string reason;
    } cases[] = {
        {"machine a.test login u password", "line 1: \"password\" without its value"},
        {"machine a.test\nlogin u\npasword s3cret", "line 3: unknown keyword \"pasword\""},
        {"login u password s3cret\nmachine a.test", "line 1: \"login\" before any"},
        {"machine a.test login u\npassword \"s3cret", "line 2: a quoted token is not closed"},
        {"machine", "line 1: \"machine\" without its value"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        CNetrc netrc;
        std::string error;
        EXPECT_FALSE(CNetrc::Parse(c.text, netrc, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }

    testsupport::TempDir dir;
    std::ofstream(dir / "netrc") << "machine a.test login u passwd x\n";
    CNetrc netrc;
    std::string error;
    EXPECT_FALSE(CNetrc::Load((dir / "netrc").string(), netrc, error));
    EXPECT_NE(error.find((dir / "netrc").string() + ", line 1"), std::string::npos) << error;
    EXPECT_FALSE(CNetrc::Load((dir / "missing").string(), netrc, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}
