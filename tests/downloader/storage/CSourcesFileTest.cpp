#include "common/TextConversion.h"
#include "downloader/storage/CSourcesFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{

using downloader::CSourcesFile;

TEST(SourcesFileTest, TextIsLaidOutLineByLineAndReadBack)
{
    CSourcesFile::Source primary{L"https://a.example/f.iso", {}};
    primary.validators.etag = "\"v1\"";
    CSourcesFile::Source mirror{L"ftp://b.example/f.iso", {}};
    mirror.validators.modificationTime = "20240604100000";
    const CSourcesFile::Source bare{L"http://c.example/f.iso", {}};
    const CSourcesFile::Pieces pieces = {{262144, "sha-256", {"0a1b", "2c3d"}}, {1 << 20, "sha-1", {"ff"}}};
    const std::string golden = "pelorin-sources 1\n"
                               "source https://a.example/f.iso\n"
                               "etag \"v1\"\n"
                               "source ftp://b.example/f.iso\n"
                               "mdtm 20240604100000\n"
                               "source http://c.example/f.iso\n"
                               "pieces sha-256 262144\n"
                               "piece 0a1b\n"
                               "piece 2c3d\n"
                               "pieces sha-1 1048576\n"
                               "piece ff\n";
    EXPECT_EQ(CSourcesFile::Serialize({primary, mirror, bare}, pieces), golden);

    testsupport::TempDir dir;
    const std::wstring data = common::ToWide((dir / "f.iso.kxsegment_1").string());
    ASSERT_EQ(CSourcesFile::Write(data, {primary, mirror, bare}, pieces), 0);
    std::vector<CSourcesFile::Source> read;
    CSourcesFile::Pieces readPieces;
    ASSERT_EQ(CSourcesFile::Read(data, read, &readPieces), CSourcesFile::ReadResult::Read);
    ASSERT_EQ(readPieces.size(), 2u);
    EXPECT_EQ(readPieces[0].hashes, pieces[0].hashes);
    EXPECT_EQ(readPieces[1].length, 1 << 20);
    EXPECT_EQ(readPieces[1].type, "sha-1");
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].url, primary.url);
    EXPECT_EQ(read[0].validators, primary.validators);
    EXPECT_EQ(read[1].validators, mirror.validators);
    EXPECT_TRUE(read[2].validators.IsEmpty());
    EXPECT_TRUE(CSourcesFile::Remove(data));
    EXPECT_EQ(CSourcesFile::Read(data, read), CSourcesFile::ReadResult::Missing);
}

TEST(SourcesFileTest, OtherTextIsRefusedAndUnknownLinesAreSkipped)
{
    const struct
    {
        const char* name;
        std::string text;
        bool read;
        std::size_t sources;
    } cases[] = {
        {"another format", "pelorin-validators 1\netag \"x\"\n", false, 0},
        {"a later version", "pelorin-sources 2\nsource http://a/f\n", false, 0},
        {"empty", "", false, 0},
        {"no sources", "pelorin-sources 1\n", true, 0},
        {"keys before the first source and unknown keys",
         "pelorin-sources 1\netag \"stray\"\nsource http://a/f\nweight 3\nnoise\netag \"a\"\n", true, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<CSourcesFile::Source> sources{{L"http://left/over", {}}};
        EXPECT_EQ(CSourcesFile::Parse(c.text, sources), c.read);
        EXPECT_EQ(sources.size(), c.read ? c.sources : 1u) << "a refused text leaves the list as it was";
    }
    std::vector<CSourcesFile::Source> sources;
    CSourcesFile::Pieces pieces;
    ASSERT_TRUE(CSourcesFile::Parse("pelorin-sources 1\netag \"stray\"\nsource http://a/f\nweight 3\netag \"a\"\n"
                                    "piece 00\npieces sha-256 0\npiece 11\npieces sha-256 4\npiece 22\n",
                                    sources, &pieces));
    EXPECT_EQ(sources[0].validators.etag, "\"a\"");
    // A piece before any set and the pieces of a set without a length are dropped.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].hashes, std::vector<std::string>{"22"});
}

} // namespace
