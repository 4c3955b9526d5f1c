#include "downloader/config/CConfig.h"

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
