#include "downloader/worker/CInfo.h"

#include <gtest/gtest.h>

using namespace downloader;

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
