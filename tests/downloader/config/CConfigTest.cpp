#include "downloader/config/CConfig.h"
#include "downloader/storage/CFilePart.h"
#include "downloader/config/CInfo.h"

#include <gtest/gtest.h>

using namespace downloader;

TEST(CConfigTest, DefaultsMatchTheDocumentedValues)
{
    CConfig config;
    EXPECT_EQ(config.GetMaxRetries(), 0);
    EXPECT_EQ(config.GetRetryInterval(), 0);
    EXPECT_EQ(config.GetReservedValueA(), 10000);
    EXPECT_EQ(config.GetNetworkTimeout(), 10000);
    EXPECT_EQ(config.GetReservedValueB(), 1);
    EXPECT_EQ(config.GetPartCount(), 1);
    EXPECT_EQ(config.GetBufferSize(), 8192);
    EXPECT_EQ(config.GetKeepExistingFile(), 1);
    EXPECT_FALSE(config.GetProxySettings().For(Poco::URI("http://h/")).IsSet());
    EXPECT_EQ(config.GetFileSize(), 0);
    EXPECT_EQ(config.GetSpeedLimit(), 400.0);
    EXPECT_FALSE(config.GetSpeedLimitEnabled());
    EXPECT_FALSE(config.GetStampUrl());
    EXPECT_FALSE(config.GetUseConfiguredFileName());
    EXPECT_EQ(config.GetFileName(), L"");
    ASSERT_FALSE(config.GetDownloaderConfig().isNull());
    ASSERT_FALSE(config.GetServerFileConfig().isNull());
    EXPECT_EQ(config.GetDownloaderConfig()->GetRequestMethod(), L"");
    EXPECT_EQ(config.GetServerFileConfig()->GetRequestBody(), L"");
    EXPECT_EQ(config.GetDownloaderConfig().get(), config.GetDownloaderConfig().get());
    EXPECT_NE(config.GetDownloaderConfig().get(), config.GetServerFileConfig().get());
}

TEST(CConfigTest, SetFileSizeGivesAnEmptyNameAPlaceholderOnce)
{
    CConfig config;
    config.SetFileSize(-2);
    EXPECT_EQ(config.GetFileName(), L"UnknownFileName.html");
    EXPECT_EQ(config.GetFileSize(), -2);

    config.SetFileName(L"");
    EXPECT_EQ(config.GetFileName(), L"");

    config.SetFileName(L"setup.exe");
    config.SetFileSize(10);
    EXPECT_EQ(config.GetFileName(), L"setup.exe");
    EXPECT_EQ(config.GetFileSize(), 10);
}

TEST(CInfoTest, CopySharesSettingsAndSegmentButOwnsUrlAndHeaders)
{
    ConfigPtr config(new CConfig);
    CInfo info;
    info.SetConfig(config);
    info.SetUrl(L"http://a/x");
    info.SetHeaders({{L"Cookie", L"a=b"}});
    CInfo copy(info);
    copy.SetUrl(L"http://b/y");
    copy.SetHeaders({});
    copy.GetConfig()->SetMaxRetries(9);
    EXPECT_EQ(info.GetConfig()->GetMaxRetries(), 9);
    EXPECT_EQ(info.GetUrl(), L"http://a/x");
    EXPECT_EQ(info.GetHeaders().size(), 1u);
}

TEST(CFilePartTest, OrdersByOffsetAndStartsWithoutAHeader)
{
    CFilePart a(0, L"/tmp/a"), b(0, L"/tmp/b");
    a.SetOffset(10);
    b.SetOffset(10);
    EXPECT_FALSE(a.LessThan(b));
    EXPECT_FALSE(b.LessThan(a));
    b.SetOffset(11);
    EXPECT_TRUE(a.LessThan(b));
    EXPECT_EQ(a.GetHeaderLength(), 77);
    EXPECT_FALSE(a.IsHeaderValid());
    EXPECT_EQ(a.GetPath(), L"/tmp/a");
}
