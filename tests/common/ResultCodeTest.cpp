#include "common/ResultCode.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

const std::string kUnknown = "unknown result code";

} // namespace

// Every code of the catalogue has words of its own; the compiler already
// insists on a case for each.
TEST(ResultCodeTest, EveryCodeHasItsOwnWords)
{
    const int32_t codes[] = {
        common::kSuccess,
        common::kStopped,
        common::kSizeUnknown,
        common::kQuit,
        common::kNotComplete,
        common::kStorageKept,
        common::kInternalError,
        common::kContentRangeUnreadable,
        common::kSplitFailed,
        common::kUnexpectedError,
        common::kInvalidDescription,
        common::kReadFailed,
        common::kWriteFailed,
        common::kFileNotFound,
        common::kFileLocked,
        common::kWriterNotStopped,
        common::kDestinationMissing,
        common::kFtpServiceNotAvailable,
        common::kHostNotFound,
        common::kLoginRefused,
        common::kSchemeNotFound,
        common::kTlsVerificationFailed,
        common::kUnsupportedProtocol,
        common::kPartFileMissing,
        common::kInterrupted,
        common::kConnectionFailed,
        common::kNotConnected,
        common::kExcessiveRetries,
        common::kFtpFileNotFound,
        common::kLoginStepFailed,
        common::kTooManyProbes,
        common::kHeaderInvalid,
        common::kStorageNotCreated,
        common::kRemoteFileChanged,
        common::kDigestMismatch,
        common::kMalformedResponse,
        common::kProbeFailed,
        common::kHttpOk,
        common::kHttpPartialContent,
        common::kHttpForbidden,
        common::kHttpNotFound,
        common::kHttpTooManyRequests,
        common::kHttpInternalServerError,
        common::kHttpServiceUnavailable,
    };
    std::map<std::string, int32_t> seen;
    for (int32_t code : codes)
    {
        const std::string text = common::ResultCodeText(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_NE(text, kUnknown) << code;
        const auto [other, fresh] = seen.emplace(text, code);
        EXPECT_TRUE(fresh) << code << " and " << other->second << " share \"" << text << "\"";
    }
}

TEST(ResultCodeTest, HttpStatusesAndUnknownCodes)
{
    struct Case
    {
        int32_t code;
        std::string text;
    };
    const Case cases[] = {
        {common::kHttpNotFound, "HTTP 404 Not Found"},
        {common::HttpStatusCode(302), "HTTP 302 Found"}, // not named, still a status
        {common::HttpStatusCode(599), "HTTP 599"},       // no reason text
        {common::HttpStatusCode(99), kUnknown},          // in the range, but no status
        {common::HttpStatusCode(600), kUnknown},
        {-12999, kUnknown},
        {1, kUnknown},
        {-3, kUnknown},
        {10604, kUnknown},
        {-10603, kUnknown},
        {INT32_MIN, kUnknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(common::ResultCodeText(c.code), c.text) << c.code;
}
