#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/ServerFileProbe.h"
#include "downloader/serverfile/CServerFile.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace downloader;
using testsupport::NginxServer;

namespace
{

// One CA, and nginx once with a certificate for localhost/127.0.0.1 and once
// with one for another host, serving the same 1000-byte file.
class HttpsProbeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        certificates = new testsupport::TestCertificates;
        root = new testsupport::TempDir;
        std::ofstream(root->Path() / "file.bin") << std::string(1000, 'z');
        good = new NginxServer({root->Path(), certificates->ServerCertificate(), certificates->ServerKey()});
        wrongHost = new NginxServer({root->Path(), certificates->WrongHostCertificate(), certificates->WrongHostKey()});
    }
    static void TearDownTestSuite()
    {
        delete wrongHost;
        delete good;
        delete root;
        delete certificates;
    }

    struct Outcome
    {
        ServerFileResult result;
        std::wstring url;
        bool resumable = false;
        std::string error;
    };

    static Outcome Probe(const std::string& url, bool trustTestCa)
    {
        ConfigPtr config(new CConfig);
        config->SetNetworkTimeout(2000);
        if (trustTestCa)
            config->SetTlsCaFile(common::ToWide(certificates->CaFile().string()));
        Outcome outcome;
        outcome.url = common::ToWide(url);
        HeaderMap headers;
        const ProbedServerFile probed = ProbeServerFile(outcome.url, headers, config, nullptr);
        outcome.result = probed.result;
        outcome.resumable = probed.resumable;
        if (probed.serverFile)
            outcome.error = common::ToUtf8(probed.serverFile->GetErrorMessage());
        return outcome;
    }

    static testsupport::TestCertificates* certificates;
    static testsupport::TempDir* root;
    static NginxServer* good;
    static NginxServer* wrongHost;
};

testsupport::TestCertificates* HttpsProbeTest::certificates = nullptr;
testsupport::TempDir* HttpsProbeTest::root = nullptr;
NginxServer* HttpsProbeTest::good = nullptr;
NginxServer* HttpsProbeTest::wrongHost = nullptr;

} // namespace

TEST_F(HttpsProbeTest, TrustedCertificateForTheHostSucceeds)
{
    for (const char* host : {"localhost", "127.0.0.1"})
    {
        SCOPED_TRACE(host);
        Outcome o = Probe(good->HttpsUrl("/file.bin", host), true);
        EXPECT_EQ(o.result.code, 0) << o.error;
        EXPECT_EQ(o.result.size, 1000);
        EXPECT_TRUE(o.resumable);
    }
}

TEST_F(HttpsProbeTest, VerificationFailuresKeepTheirMessage)
{
    struct Case
    {
        const char* name;
        std::string url;
        bool trust;
        const char* message;
    } cases[] = {
        // OpenSSL's reason, not only that the handshake failed.
        {"unknown authority", good->HttpsUrl("/file.bin"), false,
         "TLS certificate verification failed: unable to get local issuer certificate"},
        // Loopback too: the host-name check is not skipped for local hosts.
        {"wrong host name", wrongHost->HttpsUrl("/file.bin", "127.0.0.1"), true,
         "TLS certificate verification failed: Unacceptable certificate from 127.0.0.1"},
        {"wrong host name (localhost)", wrongHost->HttpsUrl("/file.bin", "localhost"), true,
         "TLS certificate verification failed: Unacceptable certificate from localhost"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Outcome o = Probe(c.url, c.trust);
        EXPECT_EQ(o.result.code, common::kTlsVerificationFailed);
        EXPECT_EQ(o.result.size, -2);
        EXPECT_EQ(o.error.rfind(c.message, 0), 0u) << o.error;
    }
}

TEST_F(HttpsProbeTest, RedirectsCrossBetweenHttpAndHttps)
{
    testsupport::ScriptedHttpServer server;
    server.SetReply("/to-https", testsupport::HttpReply::Redirect(good->HttpsUrl("/file.bin")));
    Outcome up = Probe(server.Url("/to-https"), true);
    EXPECT_EQ(up.result.code, 0) << up.error;
    EXPECT_EQ(up.url, common::ToWide(good->HttpsUrl("/file.bin")));
    EXPECT_EQ(up.result.size, 1000);

    // nginx answers a plain request on its TLS port with 400 and a page; the
    // probe must not take that for the file.
    Outcome plainOnTls = Probe("http://127.0.0.1:" + std::to_string(good->HttpsPort()) + "/file.bin", true);
    EXPECT_EQ(plainOnTls.result.code, common::HttpStatusCode(400));

    server.SetReply("/to-http", testsupport::HttpReply::Redirect(good->HttpUrl("/file.bin")));
    server.SetReply("/tls-then-http", testsupport::HttpReply::Redirect(server.Url("/to-http")));
    Outcome down = Probe(server.Url("/tls-then-http"), true);
    EXPECT_EQ(down.result.code, 0) << down.error;
    EXPECT_EQ(down.url, common::ToWide(good->HttpUrl("/file.bin")));
}
