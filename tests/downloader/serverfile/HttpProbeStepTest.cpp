#include "downloader/serverfile/HttpProbeStep.h"
#include "common/ResultCode.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace downloader
{

// Failures name the step.
void PrintTo(ProbeStep::Kind kind, std::ostream* out)
{
    static const char* const names[] = {"Accept",     "Malformed",        "Retry", "Redirect", "OtherScheme",
                                        "NoLocation", "TooManyRedirects", "Fail"};
    *out << names[static_cast<int>(kind)];
}

} // namespace downloader

using downloader::NextProbeStep;
using downloader::ProbeAnswer;
using downloader::ProbeShape;
using downloader::ProbeStep;

namespace
{

constexpr int Bound = 20;
constexpr ProbeShape RangedGet{true, true};
constexpr ProbeShape RangedHead{false, true};
constexpr ProbeShape PlainGet{true, false};
constexpr ProbeShape PlainHead{false, false};

ProbeStep Step(ProbeStep::Kind kind, ProbeShape shape = {}, std::wstring url = {}, int32_t code = 0)
{
    ProbeStep step;
    step.kind = kind;
    step.shape = shape;
    step.url = std::move(url);
    step.code = code;
    return step;
}

using K = ProbeStep::Kind;
const ProbeStep Accept = Step(K::Accept);
const ProbeStep Malformed = Step(K::Malformed);
ProbeStep Retry(ProbeShape shape)
{
    return Step(K::Retry, shape);
}
ProbeStep Redirect(const wchar_t* url)
{
    return Step(K::Redirect, {}, url);
}
ProbeStep Fail(int32_t code)
{
    return Step(K::Fail, {}, {}, code);
}

struct StepCase
{
    const char* name;
    int status;
    ProbeShape shape;
    std::optional<std::string> location;
    int redirects;
    bool unreadableLength;
    ProbeStep expected;
};

std::ostream& operator<<(std::ostream& out, const StepCase& c)
{
    return out << c.name;
}

class NextProbeStepTest : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(NextProbeStepTest, FollowsFromTheAnswer)
{
    const StepCase& c = GetParam();
    ProbeAnswer answer;
    answer.status = c.status;
    answer.shape = c.shape;
    answer.url = L"http://us:pw@files.test/dir/a.bin?v=1";
    answer.unreadableLength = c.unreadableLength;
    answer.location = c.location;
    answer.redirects = c.redirects;
    const ProbeStep step = NextProbeStep(answer, Bound);
    EXPECT_EQ(step.kind, c.expected.kind);
    if (c.expected.kind == K::Retry)
    {
        EXPECT_EQ(step.shape.get, c.expected.shape.get);
        EXPECT_EQ(step.shape.range, c.expected.shape.range);
    }
    EXPECT_EQ(step.url, c.expected.url);
    EXPECT_EQ(step.code, c.expected.code);
}

const auto None = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Answers, NextProbeStepTest,
    ::testing::Values(
        StepCase{"RangedGet200IsTheFile", 200, RangedGet, None, 0, false, Accept},
        StepCase{"PlainHead206IsTheFile", 206, PlainHead, "/elsewhere", Bound, false, Accept},
        StepCase{"Unreadable200IsMalformed", 200, PlainGet, None, 0, true, Malformed},
        StepCase{"Unreadable206IsMalformed", 206, RangedGet, None, 0, true, Malformed},
        StepCase{"NotFoundToRangedGetTriesHead", 404, RangedGet, None, 0, false, Retry(RangedHead)},
        StepCase{"NotFoundToRangedHeadTriesPlainGet", 404, RangedHead, None, 0, false, Retry(PlainGet)},
        StepCase{"NotFoundToPlainGetFails", 404, PlainGet, None, 0, false, Fail(common::kHttpNotFound)},
        StepCase{"ServerErrorToRangedGetDropsTheRange", 500, RangedGet, None, 0, false, Retry(PlainGet)},
        StepCase{"UnsatisfiableRangeToHeadKeepsHead", 416, RangedHead, None, 0, false, Retry(PlainHead)},
        StepCase{"NotModifiedIsNoRedirect", 304, RangedGet, "/b", 0, false, Retry(PlainGet)},
        StepCase{"ForbiddenToPlainHeadFails", 403, PlainHead, None, 0, false,
                 Fail(common::HttpStatusCode(403))},
        StepCase{"MultipleChoicesToPlainGetFails", 300, PlainGet, "/b", 0, false,
                 Fail(common::HttpStatusCode(300))},
        StepCase{"FoundResolvesWithoutCredentialsOrFragment", 302, PlainHead, " ../b/c.bin#part ", 0, false,
                 Redirect(L"http://files.test/b/c.bin")},
        StepCase{"SeeOtherSchemeRelativeKeepsTheScheme", 303, RangedGet, "//other.test:8080/x", 3, false,
                 Redirect(L"http://other.test:8080/x")},
        StepCase{"TemporaryToHttpsAtTheLastAllowed", 307, RangedGet, "https://s.test/f", Bound - 1, false,
                 Redirect(L"https://s.test/f")},
        StepCase{"PermanentPastTheBoundStops", 308, RangedGet, "/f", Bound, false, Step(K::TooManyRedirects)},
        StepCase{"MovedWithoutLocation", 301, RangedGet, None, 0, false, Step(K::NoLocation)},
        // The scheme is looked at before the bound.
        StepCase{"MovedToFtpHandsBackTheLocation", 301, RangedGet, " ftp://f.test/a.bin ", Bound, false,
                 Step(K::OtherScheme, {}, L"ftp://f.test/a.bin")}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

} // namespace
