#include "common/CResult.h"

#include <gtest/gtest.h>

using common::CResult;
using common::CResultItem;

namespace
{

CResult WithCodes(std::initializer_list<int32_t> codes)
{
    CResult result(L"R");
    for (int32_t code : codes)
        result.Add(code, std::to_wstring(code));
    return result;
}

} // namespace

TEST(CResultTest, EmptyResultHasCodeZeroAndPrintsItsName)
{
    CResult result(L"Validate");
    EXPECT_EQ(result.GetCode(), 0);
    auto item = result.GetResultItem();
    EXPECT_EQ(item->GetCode(), 0);
    EXPECT_EQ(item->GetMessage(), L"");
    EXPECT_EQ(item->GetContext(), L"");
    EXPECT_EQ(result.ToString(), L"Validate&0&\r\n");
}

TEST(CResultTest, DecisiveItemIsFirstFailureElseLastNonZero)
{
    struct Case
    {
        std::initializer_list<int32_t> codes;
        int32_t expected;
    };
    const Case cases[] = {
        {{0, 5, 0, 7}, 7}, {{5, -3, -7}, -3}, {{0, 0}, 0}, {{10602, 0}, 10602}, {{-1, 5}, -1}, {{0, -12404}, -12404},
    };
    for (const Case& c : cases)
    {
        CResult result = WithCodes(c.codes);
        EXPECT_EQ(result.GetCode(), c.expected);
        EXPECT_EQ(result.GetResultItem()->GetMessage(), c.expected == 0 ? L"" : std::to_wstring(c.expected));
    }
}

TEST(CResultTest, AddWithNullMessageLeavesTheMessageEmpty)
{
    CResult result(L"RetryPeep");
    result.Add(10605, nullptr);
    EXPECT_EQ(result.ToString(), L"RetryPeep&10605&\r\n");
}

TEST(CResultTest, CopyDropsTheNameAndKeepsContexts)
{
    CResult source(L"Validate");
    source.Add(-10, L"Failed to get download Url from INFO");
    source.Add(3, L"other");
    CResult copy(source);
    EXPECT_EQ(copy.GetName(), L"");
    ASSERT_EQ(copy.GetItems().size(), 2u);
    EXPECT_NE(copy.GetItems()[0], source.GetItems()[0]);
    EXPECT_EQ(copy.ToString(), L"Validate&-10&Failed to get download Url from INFO\r\nValidate&3&other\r\n");
}

TEST(CResultTest, AppendAssignAndCombinePrefixCopiesWithTheReceiversName)
{
    CResult login(L"CFtpDownloader::LoginImpl");
    login.Add(-10501, L"Failed to login");

    CResult outer(L"DownloadImpl");
    outer.Add(0, L"Success");
    outer.Append(login);
    ASSERT_EQ(outer.GetItems().size(), 2u);
    EXPECT_EQ(outer.GetItems()[1]->GetContext(), L"DownloadImpl|CFtpDownloader::LoginImpl");
    EXPECT_EQ(login.GetItems()[0]->GetContext(), L"CFtpDownloader::LoginImpl");
    EXPECT_EQ(outer.GetCode(), -10501);

    outer.Assign(login);
    ASSERT_EQ(outer.GetItems().size(), 1u);
    EXPECT_EQ(outer.GetName(), L"DownloadImpl");

    CResult combined = login.Combine(outer);
    EXPECT_EQ(combined.GetName(), L"");
    EXPECT_EQ(combined.ToString(), L"CFtpDownloader::LoginImpl&-10501&Failed to login\r\n"
                                   L"CFtpDownloader::LoginImpl|DownloadImpl|CFtpDownloader::LoginImpl&-10501&"
                                   L"Failed to login\r\n");
}

TEST(CResultTest, AssignFromItselfKeepsItsItems)
{
    CResult result(L"A");
    result.Add(-1, L"x");
    result.Assign(result);
    ASSERT_EQ(result.GetItems().size(), 1u);
    EXPECT_EQ(result.GetItems()[0]->GetContext(), L"A|A");
    result.Append(result);
    EXPECT_EQ(result.GetItems().size(), 2u);
}

TEST(CResultTest, AddItemSharesTheItemAndPrefixesIt)
{
    auto item = std::make_shared<CResultItem>(7, L"m", nullptr);
    CResult unnamed;
    unnamed.AddItem(item);
    EXPECT_EQ(item->GetContext(), L"");

    CResult named(L"B");
    named.AddItem(item);
    EXPECT_EQ(item->GetContext(), L"B");
    named.AddItem(item);
    EXPECT_EQ(item->GetContext(), L"B|B");
    EXPECT_EQ(named.GetItems()[0], item);
}

TEST(CResultTest, SetNameWithNullEmptiesTheName)
{
    CResult result(L"X");
    result.SetName(nullptr);
    EXPECT_EQ(result.GetName(), L"");
    EXPECT_EQ(result.ToString(), L"&0&\r\n");
}
