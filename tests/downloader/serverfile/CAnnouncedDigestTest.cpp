#include "common/ResultCode.h"
#include "downloader/serverfile/CAnnouncedDigest.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{

using downloader::CAnnouncedDigest;

// "abc": sha-256 and sha-512 in base64 and hex.
const std::string kSha256 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const std::string kSha256Hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kSha512 = "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";

TEST(CAnnouncedDigestTest, TakesWholeFileDigestsOnly)
{
    struct Row
    {
        std::string repr, digest, algorithm;
    };
    const Row rows[] = {
        {"sha-256=:" + kSha256 + ":", "", "sha-256"},
        {"sha-256=:" + kSha256 + ":, sha-512=:" + kSha512 + ":", "", "sha-512"},
        {"", "SHA-256=" + kSha256, "sha-256"},
        {"sha-256=:" + kSha256 + ":", "sha-512=" + kSha512, "sha-256"}, // Repr-Digest wins
        {"md5=:kAFQmDzST7DWlj99KOF/cg==:", "", ""},                     // unknown: ignored
        {"sha-256=" + kSha256, "", ""},                                   // not a byte sequence
        {"sha-256=:c2hvcnQ=:", "", ""},                                   // wrong length
        {"", "", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CAnnouncedDigest::FromHeaders(row.repr, row.digest).Algorithm(), row.algorithm)
            << row.repr << " | " << row.digest;
    EXPECT_EQ(CAnnouncedDigest::FromHeaders("sha-256=:" + kSha256 + ":", "").Hex(), kSha256Hex);
}

TEST(CAnnouncedDigestTest, VerifiesTheFile)
{
    testsupport::TempDir dir;
    const std::string path = (dir / "f").string();
    std::ofstream(path, std::ios::binary) << "abc";
    EXPECT_EQ(CAnnouncedDigest::FromHeaders("sha-256=:" + kSha256 + ":", "").Verify(path).GetCode(), 0);
    EXPECT_EQ(CAnnouncedDigest::FromHeaders("", "sha-512=" + kSha512).Verify(path).GetCode(), 0);
    std::ofstream(path, std::ios::binary) << "abd";
    const common::CResult wrong = CAnnouncedDigest::FromHeaders("sha-256=:" + kSha256 + ":", "").Verify(path);
    EXPECT_EQ(wrong.GetCode(), common::kDigestMismatch);
    EXPECT_NE(wrong.GetMessage().find(L"sha-256"), std::wstring::npos);
    EXPECT_EQ(CAnnouncedDigest::FromHeaders("sha-256=:" + kSha256 + ":", "").Verify(path + "-missing").GetCode(),
              common::kReadFailed);
    EXPECT_EQ(CAnnouncedDigest().Verify(path).GetCode(), 0);
}

} // namespace
