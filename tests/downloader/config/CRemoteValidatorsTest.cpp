#include "downloader/config/CRemoteValidators.h"

#include <gtest/gtest.h>

namespace
{

using downloader::CRemoteValidators;

CRemoteValidators Make(std::string etag, std::string lastModified, std::string mdtm = "")
{
    CRemoteValidators v;
    v.etag = std::move(etag);
    v.lastModified = std::move(lastModified);
    v.modificationTime = std::move(mdtm);
    return v;
}

TEST(CRemoteValidatorsTest, OnlyStrongTagsCount)
{
    EXPECT_EQ(CRemoteValidators::StrongEtag(" \"abc\" "), "\"abc\"");
    EXPECT_EQ(CRemoteValidators::StrongEtag("W/\"abc\""), "");
    EXPECT_EQ(CRemoteValidators::StrongEtag("abc"), "");
    EXPECT_EQ(Make("\"a\"", "Mon").IfRangeValue(), "\"a\"");
    EXPECT_EQ(Make("", "Mon").IfRangeValue(), "Mon");
}

TEST(CRemoteValidatorsTest, DiffersByTheStrongestValidatorBothHave)
{
    struct Row
    {
        CRemoteValidators stored, now;
        bool differs;
    };
    const Row rows[] = {
        {Make("\"a\"", "Mon"), Make("\"a\"", "Tue"), false}, // the ETag decides
        {Make("\"a\"", "Mon"), Make("\"b\"", "Mon"), true},
        {Make("\"a\"", "Mon"), Make("", "Mon"), false},     // no ETag now: Last-Modified
        {Make("\"a\"", "Mon"), Make("", "Tue"), true},
        {Make("\"a\"", ""), Make("", "Tue"), true},         // nothing left to show sameness
        {Make("", "", "20240101000000"), Make("", "", "20240101000000"), false},
        {Make("", "", "20240101000000"), Make("", "", "20240102000000"), true},
        {Make("", ""), Make("\"b\"", "Tue"), false},        // nothing stored: size only
    };
    for (const Row& row : rows)
    {
        std::string why;
        EXPECT_EQ(row.stored.Differs(row.now, why), row.differs) << row.stored.Serialize() << row.now.Serialize();
        EXPECT_EQ(why.empty(), !row.differs);
    }
}

TEST(CRemoteValidatorsTest, AnswersConfirmOrContradictTheIfRangeValidator)
{
    const CRemoteValidators etag = Make("\"a\"", "Mon");
    EXPECT_TRUE(etag.ConfirmedBy("\"a\"", "Tue"));
    EXPECT_FALSE(etag.ContradictedBy("\"a\"", "Tue"));
    EXPECT_TRUE(etag.ContradictedBy("\"b\"", "Mon"));
    EXPECT_FALSE(etag.ContradictedBy("", "Tue")); // says nothing
    EXPECT_FALSE(etag.ConfirmedBy("", "Mon"));
    const CRemoteValidators date = Make("", "Mon");
    EXPECT_TRUE(date.ConfirmedBy("W/\"x\"", "Mon"));
    EXPECT_TRUE(date.ContradictedBy("", "Tue"));
}

TEST(CRemoteValidatorsTest, FileTextRoundTripsAndRejectsOthers)
{
    const CRemoteValidators all = Make("\"a b\"", "Mon, 01 Jan 2024 00:00:00 GMT", "20240101000000");
    EXPECT_EQ(all.Serialize(), "pelorin-validators 1\netag \"a b\"\nlast-modified Mon, 01 Jan 2024 00:00:00 GMT\n"
                               "mdtm 20240101000000\n");
    CRemoteValidators read;
    ASSERT_TRUE(CRemoteValidators::Parse(all.Serialize() + "later-key value\n", read));
    EXPECT_EQ(read, all);
    EXPECT_FALSE(CRemoteValidators::Parse("pelorin-validators 2\netag \"a\"\n", read));
    EXPECT_FALSE(CRemoteValidators::Parse("", read));
    EXPECT_FALSE(CRemoteValidators::Parse(std::string("\0\0\0\1", 4), read));
}

} // namespace
