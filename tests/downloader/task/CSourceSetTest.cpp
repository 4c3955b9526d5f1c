#include "downloader/task/CSourceSet.h"

#include <gtest/gtest.h>

namespace
{

using downloader::CSourceSet;

CSourceSet ThreeSources()
{
    CSourceSet set;
    for (const wchar_t* url : {L"http://a/f", L"http://b/f", L"ftp://c/f"})
    {
        CSourceSet::Source source;
        source.url = url;
        source.workers = 7; // not the caller's to set
        set.Add(source);
    }
    return set;
}

TEST(SourceSetTest, WorkersGoToTheLiveSourceWithFewestTheEarlierOnATie)
{
    CSourceSet set = ThreeSources();
    std::vector<int32_t> chosen;
    for (int i = 0; i < 5; ++i)
    {
        chosen.push_back(set.LeastUsed());
        set.Attach(chosen.back());
    }
    EXPECT_EQ(chosen, (std::vector<int32_t>{0, 1, 2, 0, 1}));

    EXPECT_TRUE(set.Drop(0, L"HTTP 404 Not Found"));
    EXPECT_FALSE(set.Drop(0, L"again")); // the first reason stays
    EXPECT_EQ(set.At(0).dropped, L"HTTP 404 Not Found");
    set.Detach(1);
    set.Detach(1);
    EXPECT_EQ(set.LeastUsed(), 1);
    EXPECT_EQ(set.LiveCount(), 2);
    EXPECT_TRUE(set.Drop(1, L""));
    EXPECT_EQ(set.At(1).dropped, L"failed");
    EXPECT_TRUE(set.Drop(2, L"refused"));
    EXPECT_EQ(set.LeastUsed(), -1);
    EXPECT_EQ(set.LiveCount(), 0);
}

TEST(SourceSetTest, CreditsAddUpAndNegativeOnesAreIgnored)
{
    CSourceSet set = ThreeSources();
    set.Credit(2, 100);
    set.Credit(2, -40);
    set.Credit(2, 5);
    EXPECT_EQ(set.At(2).bytes, 105);
    EXPECT_EQ(set.At(0).bytes, 0);
}

} // namespace
