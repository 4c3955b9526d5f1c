#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CFtpServerFile.h"
#include "downloader/serverfile/FtpLogin.h"
#include "downloader/serverfile/ServerFileProbe.h"
#include "tests/support/CaseName.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using downloader::CFtpServerFile;
using testsupport::ScriptedFtpServer;

downloader::ConfigPtr MakeConfig()
{
    downloader::ConfigPtr config(new downloader::CConfig);
    config->SetNetworkTimeout(5000);
    return config;
}

using testsupport::LogCapture;

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct CredentialCase
{
    const char* userInfo;
    const char* user;     // sent with USER
    const char* password; // sent with PASS
};

class FtpProbeCredentials : public ::testing::TestWithParam<CredentialCase>
{
};

TEST_P(FtpProbeCredentials, LogsInWithTheUrlsAccountOrAnonymouslyAndAsksTheSizeOfThePath)
{
    const CredentialCase& row = GetParam();
    ScriptedFtpServer server;
    server.SetFile("/dir/file.zip", std::string(1000, 'x'));
    LogCapture log;
    CFtpServerFile probe(common::ToWide(server.Url("/dir/file.zip", row.userInfo)), {}, MakeConfig());

    EXPECT_EQ(probe.Probe(), 0);
    const std::vector<std::string> commands = server.Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], std::string("USER ") + row.user);
    // An empty password goes as a bare "PASS".
    EXPECT_EQ(commands[1], *row.password ? std::string("PASS ") + row.password : std::string("PASS"));
    EXPECT_EQ(commands[2], "TYPE I");
    EXPECT_TRUE(Has(commands, "SIZE dir/file.zip"));
    EXPECT_TRUE(Has(commands, "REST 1"));
    EXPECT_EQ(probe.GetFileSize(), 1000);
    EXPECT_TRUE(probe.IsResumable());
    EXPECT_EQ(probe.GetFileName(), L"file.zip");
    EXPECT_EQ(probe.GetStatusCode(), 0);
    if (*row.password)
    {
        EXPECT_EQ(log.Text().find(row.password), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, FtpProbeCredentials,
    ::testing::Values(CredentialCase{"bob:s3cret@", "bob", "s3cret"}, CredentialCase{"bob@", "bob", ""},
                      CredentialCase{"", "anonymous", "anonymous@example.com"},
                      // "@" and ":" are written encoded in a URL.
                      CredentialCase{"b%40b:p%40ss%3Aw@", "b@b", "p@ss:w"}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) {
        return testsupport::CaseName(info.index, *info.param.userInfo ? info.param.userInfo : "NoAccount");
    });

TEST(FtpProbe, TheAnonymousPasswordIsASetting)
{
    ScriptedFtpServer server;
    server.SetFile("/f", "abc");
    downloader::ConfigPtr config = MakeConfig();
    config->SetFtpAnonymousPassword(L"guest@example.org");
    CFtpServerFile probe(common::ToWide(server.Url("/f")), {}, config);
    EXPECT_EQ(probe.Probe(), 0);
    EXPECT_TRUE(Has(server.Commands(), "PASS guest@example.org"));
}

struct SizeCase
{
    const char* reply;
    int32_t code;
    int64_t size;
    const wchar_t* name;
};

class FtpProbeSizeReplies : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(FtpProbeSizeReplies, DecideCodeSizeAndName)
{
    const SizeCase& row = GetParam();
    ScriptedFtpServer server;
    server.SetReply("SIZE", row.reply);
    CFtpServerFile probe(common::ToWide(server.Url("/dir/file.zip")), {}, MakeConfig());
    EXPECT_EQ(probe.Probe(), row.code);
    if (row.code >= 0)
    {
        EXPECT_EQ(probe.GetFileSize(), row.size);
        EXPECT_EQ(probe.GetFileName(), row.name);
    }
    if (row.code == common::kProbeFailed)
    {
        // The number parser's message.
        EXPECT_NE(probe.GetErrorMessage().find(L"Syntax"), std::wstring::npos)
            << common::ToUtf8(probe.GetErrorMessage());
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, FtpProbeSizeReplies,
                         ::testing::Values(SizeCase{"550 No such file.", common::kFtpFileNotFound, -1, L""},
                                           SizeCase{"213 1048576", 0, 1048576, L"file.zip"},
                                           // Digits 550 inside a size are no "not found".
                                           SizeCase{"213 15500", 0, 15500, L"file.zip"},
                                           SizeCase{"213 1048576 bytes", 0, -1, L""},
                                           SizeCase{"213 ", common::kProbeFailed, -1, L""}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return testsupport::CaseName(info.index, info.param.reply);
                         });

struct RestCase
{
    const char* reply;
    bool resumable;
};

class FtpProbeRestReplies : public ::testing::TestWithParam<RestCase>
{
};

TEST_P(FtpProbeRestReplies, DecideResumable)
{
    ScriptedFtpServer server;
    server.SetFile("/f.bin", "0123456789");
    server.SetReply("REST", GetParam().reply);
    CFtpServerFile probe(common::ToWide(server.Url("/f.bin")), {}, MakeConfig());
    EXPECT_EQ(probe.Probe(), 0);
    EXPECT_EQ(probe.IsResumable(), GetParam().resumable);
    EXPECT_EQ(probe.GetFileSize(), 10);
}

INSTANTIATE_TEST_SUITE_P(Replies, FtpProbeRestReplies,
                         ::testing::Values(RestCase{"350 Restarting at 1.", true},
                                           // The text is free-form, whatever command it names.
                                           RestCase{"350 Restarting at 1. Send STORE or RETRIEVE to initiate "
                                                    "transfer",
                                                    true},
                                           RestCase{"350 Restart position accepted (1).", true},
                                           RestCase{"502 Command not implemented.", false},
                                           RestCase{"550 Restart not permitted for RETR.", false}),
                         [](const ::testing::TestParamInfo<RestCase>& info) {
                             return testsupport::CaseName(info.index, info.param.reply);
                         });

struct DyingCase
{
    const char* command;
    const char* reply;
    int32_t code;
};

class FtpProbeServerDiesInAReply : public ::testing::TestWithParam<DyingCase>
{
};

// A reply of several lines cut off by the server's end once made the client
// wait, and grow its memory, for ever.
TEST_P(FtpProbeServerDiesInAReply, FailsAtOnce)
{
    ScriptedFtpServer server;
    server.SetFile("/f.bin", "0123456789");
    server.SetModificationTime("/f.bin", "20240131120000");
    server.SetReply(GetParam().command, GetParam().reply);
    server.SetCloseAfter(GetParam().command);
    CFtpServerFile probe(common::ToWide(server.Url("/f.bin")), {}, MakeConfig());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.Probe(), GetParam().code);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(probe.GetErrorMessage().find(L"Connection closed"), std::wstring::npos)
        << common::ToUtf8(probe.GetErrorMessage());
}

INSTANTIATE_TEST_SUITE_P(Replies, FtpProbeServerDiesInAReply,
                         ::testing::Values(DyingCase{"USER", "331-Password, please", common::kLoginRefused},
                                           DyingCase{"SIZE", "213-Size follows", common::kProbeFailed},
                                           DyingCase{"MDTM", "213-Time follows\r\n213", common::kProbeFailed},
                                           DyingCase{"REST", "350-Restarting", common::kProbeFailed}),
                         [](const ::testing::TestParamInfo<DyingCase>& info) {
                             return std::string(info.param.command) + "_" + testsupport::CaseName(info.index, info.param.reply);
                         });

TEST(FtpProbe, NamesComeFromTheLastPathComponent)
{
    ScriptedFtpServer server;
    server.SetReply("SIZE", "213 5");
    const std::vector<std::pair<std::string, std::wstring>> rows = {
        {"/dir/", L"Unknown"}, {"/dir/file.zip?x=1", L"file.zip"}, {"/a%20b.zip", L"a%20b.zip"}};
    for (const auto& [path, name] : rows)
    {
        CFtpServerFile probe(common::ToWide(server.Url(path)), {}, MakeConfig());
        EXPECT_EQ(probe.Probe(), 0) << path;
        EXPECT_EQ(probe.GetFileName(), name) << path;
    }
}

// The path starts at the login folder (RFC 1738). Segments are decoded one by
// one: an encoded "/" belongs to its name, or starts at the root when the path
// begins with it. The name stays encoded: the storage decodes it, once.
TEST(FtpPath, IsRelativeToTheLoginFolder)
{
    const struct
    {
        const char* url;
        const char* path;
        const char* name;
    } rows[] = {
        {"ftp://h/file.bin", "file.bin", "file.bin"},
        {"ftp://u:p@h:2121/dir/sub/file.bin", "dir/sub/file.bin", "file.bin"},
        {"ftp://h/%2Fetc/x", "/etc/x", "x"},
        {"ftp://h/%2fetc/x", "/etc/x", "x"},
        {"ftp://h/%2F/x", "/x", "x"},
        {"ftp://h/pub/a%20b%25.bin", "pub/a b%.bin", "a%20b%25.bin"},
        {"ftp://h/dir/a%2Fb.bin", "dir/a/b.bin", "a%2Fb.bin"},
        {"ftp://h//x.bin", "x.bin", "x.bin"},
        {"ftp://h/a@b/x.bin?type=i#top", "a@b/x.bin", "x.bin"},
        // No file named: what the server says of a folder is the error.
        {"ftp://h/dir/", "dir/", ""},
        {"ftp://h/", ".", ""},
        {"ftp://h", ".", ""},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(downloader::FtpPath(row.url), row.path) << row.url;
        EXPECT_EQ(downloader::FtpFileName(row.url), row.name) << row.url;
    }
    EXPECT_THROW(downloader::FtpPath("ftp://h/a%zz"), Poco::SyntaxException);
}

// Of a login that is not chrooted, whose folder is its home and not "/".
TEST(FtpProbe, AsksForThePathFromTheLoginFolder)
{
    ScriptedFtpServer server;
    server.SetLoginFolder("/home/bob");
    server.SetFile("/home/bob/dir/file.bin", std::string(1234, 'x'));
    server.SetModificationTime("/home/bob/dir/file.bin", "20240131120000");
    server.SetFile("/etc/x", "abc");
    server.SetModificationTime("/etc/x", "20230101000000");
    const struct
    {
        const char* path;
        int64_t size;
        const char* time;
    } rows[] = {{"/dir/file.bin", 1234, "20240131120000"}, {"/%2Fetc/x", 3, "20230101000000"}};
    for (const auto& row : rows)
    {
        CFtpServerFile probe(common::ToWide(server.Url(row.path, "bob:pw@")), {}, MakeConfig());
        EXPECT_EQ(probe.Probe(), 0) << row.path;
        EXPECT_EQ(probe.GetFileSize(), row.size) << row.path;
        EXPECT_EQ(probe.GetValidators().modificationTime, row.time) << row.path;
    }
}

TEST(FtpProbe, ARefusedLoginIsReportedWithoutTheCredentials)
{
    ScriptedFtpServer server;
    server.SetAccount("bob", "right");
    LogCapture log;
    CFtpServerFile probe(common::ToWide(server.Url("/f", "bob:wr0ng@")), {}, MakeConfig());
    EXPECT_EQ(probe.Probe(), common::kLoginRefused);
    EXPECT_FALSE(probe.GetErrorMessage().empty());
    EXPECT_NE(log.Text().find("Failed to login ftp"), std::string::npos);
    EXPECT_EQ(log.Text().find("wr0ng"), std::string::npos);
    EXPECT_EQ(common::ToUtf8(probe.GetErrorMessage()).find("wr0ng"), std::string::npos);
}

TEST(FtpProbe, AServerThatIsNotThereGivesResponseError)
{
    uint16_t port = 0;
    {
        ScriptedFtpServer gone;
        port = gone.Port();
    }
    CFtpServerFile probe(L"ftp://127.0.0.1:" + std::to_wstring(port) + L"/f", {}, MakeConfig());
    EXPECT_EQ(probe.Probe(), common::kProbeFailed);
    EXPECT_FALSE(probe.GetErrorMessage().empty());
}

TEST(FtpProbe, AnHttpRedirectToFtpIsProbedByTheFtpKind)
{
    ScriptedFtpServer ftp;
    ftp.SetFile("/pub/file.zip", std::string(4096, 'z'));
    testsupport::ScriptedHttpServer http;
    http.SetReply("/start", testsupport::HttpReply::Redirect(ftp.Url("/pub/file.zip")));

    std::wstring url = common::ToWide(http.Url("/start"));
    downloader::HeaderMap headers;
    const downloader::ProbedServerFile probed = downloader::ProbeServerFile(url, headers, MakeConfig(), nullptr);
    EXPECT_EQ(probed.result.code, 0);
    EXPECT_EQ(probed.result.size, 4096);
    EXPECT_TRUE(probed.resumable);
    EXPECT_EQ(url, common::ToWide(ftp.Url("/pub/file.zip")));
    ASSERT_NE(probed.serverFile, nullptr);
    EXPECT_EQ(probed.serverFile->GetFileName(), L"file.zip");
}

// Against a real server.
class PyFtpProbe : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root.Path() / "dir");
        std::ofstream(root.Path() / "dir" / "file.bin", std::ios::binary) << std::string(70000, 'q');
        server = std::make_unique<testsupport::PyFtpServer>(root.Path(), "alice", "pa@ss:w");
    }

    testsupport::TempDir root;
    std::unique_ptr<testsupport::PyFtpServer> server;
};

TEST_F(PyFtpProbe, FindsSizeAndRestartSupportAnonymouslyAndWithAnAccount)
{
    for (const char* userInfo : {"", "alice:pa%40ss%3Aw@"})
    {
        CFtpServerFile probe(common::ToWide(server->Url("/dir/file.bin", userInfo)), {}, MakeConfig());
        EXPECT_EQ(probe.Probe(), 0) << userInfo << common::ToUtf8(probe.GetErrorMessage());
        EXPECT_EQ(probe.GetFileSize(), 70000);
        EXPECT_TRUE(probe.IsResumable());
        EXPECT_EQ(probe.GetFileName(), L"file.bin");
    }
}

TEST_F(PyFtpProbe, AMissingFileAndAWrongPasswordAreTold)
{
    CFtpServerFile missing(common::ToWide(server->Url("/dir/none.bin")), {}, MakeConfig());
    EXPECT_EQ(missing.Probe(), common::kFtpFileNotFound);
    EXPECT_EQ(missing.GetFileSize(), -1);
    CFtpServerFile refused(common::ToWide(server->Url("/dir/file.bin", "alice:nope@")), {}, MakeConfig());
    EXPECT_EQ(refused.Probe(), common::kLoginRefused);
}

} // namespace
