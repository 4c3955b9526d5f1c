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
    const std::string golden = "pelorin-sources 1\n"
                               "source https://a.example/f.iso\n"
                               "etag \"v1\"\n"
                               "source ftp://b.example/f.iso\n"
                               "mdtm 20240604100000\n"
                               "source http://c.example/f.iso\n";
    EXPECT_EQ(CSourcesFile::Serialize({primary, mirror, bare}), golden);

    testsupport::TempDir dir;
    const std::wstring data = common::ToWide((dir / "f.iso.kxsegment_1").string());
    ASSERT_EQ(CSourcesFile::Write(data, {primary, mirror, bare}), 0);
    std::vector<CSourcesFile::Source> read;
    ASSERT_EQ(CSourcesFile::Read(data, read), CSourcesFile::ReadResult::Read);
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
    ASSERT_TRUE(CSourcesFile::Parse("pelorin-sources 1\netag \"stray\"\nsource http://a/f\nweight 3\netag \"a\"\n",
                                    sources));
    EXPECT_EQ(sources[0].validators.etag, "\"a\"");
}

} // namespace
