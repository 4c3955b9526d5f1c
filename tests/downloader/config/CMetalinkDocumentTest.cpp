#include "downloader/config/CMetalinkDocument.h"

#include "tests/support/TempDir.h"

#include <Poco/String.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace downloader;

namespace
{

std::string Document(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n" +
           body + "</metalink>\n";
}

const std::string kSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kSha512 = std::string(64, '0') + std::string(64, 'f');

// The one file of a document of one <file>; a failed parse fails the test.
CMetalinkDocument::File OnlyFile(const std::string& fileElement)
{
    CMetalinkDocument document;
    std::string error;
    EXPECT_TRUE(CMetalinkDocument::Parse(Document(fileElement), document, error)) << error;
    EXPECT_EQ(document.Files().size(), 1u);
    return document.Files().empty() ? CMetalinkDocument::File{} : document.Files().front();
}

struct FileCase
{
    std::string label;
    std::string element;
    std::string name;
    int64_t size;
    std::string sha256;
    std::string sha512;
    std::vector<std::string> sources;
    std::string error; // a part of the file's error; empty: none
};

void PrintTo(const FileCase& test, std::ostream* out)
{
    *out << test.label;
}

class MetalinkFileTest : public testing::TestWithParam<FileCase>
{
};

TEST_P(MetalinkFileTest, ReadsOneFile)
{
    const FileCase& test = GetParam();
    const CMetalinkDocument::File file = OnlyFile(test.element);
    EXPECT_EQ(file.name, test.name);
    EXPECT_EQ(file.size, test.size);
    EXPECT_EQ(file.sha256, test.sha256);
    EXPECT_EQ(file.sha512, test.sha512);
    EXPECT_EQ(file.sources, test.sources);
    if (test.error.empty())
        EXPECT_EQ(file.error, "");
    else
        EXPECT_NE(file.error.find(test.error), std::string::npos) << file.error;
}

const std::string kOneSource = "<url>http://a.test/f</url>";

INSTANTIATE_TEST_SUITE_P(
    Files, MetalinkFileTest,
    testing::Values(
        FileCase{"Complete",
                 "<file name=\"pkg.tar.gz\"><size> 1048576 </size>\n<hash type=\"sha-256\">\n  " + kSha256 +
                     "\n</hash><url>https://a.test/pkg.tar.gz?x=1&amp;y=2</url></file>",
                 "pkg.tar.gz",
                 1048576,
                 kSha256,
                 "",
                 {"https://a.test/pkg.tar.gz?x=1&y=2"},
                 ""},
        // Lower number first, ties in document order, no priority (or an
        // unreadable one) after all that have one.
        FileCase{"Priorities",
                 "<file name=\"f\"><url>http://none.test/f</url><url priority=\"2\">http://two-a.test/f</url>"
                 "<url priority=\"x\">http://bad.test/f</url><url priority=\"1\">ftp://one.test/f</url>"
                 "<url priority=\"2\">http://two-b.test/f</url><url priority=\"0\">http://zero.test/f</url>"
                 "<url priority=\"10\">http://ten.test/f</url></file>",
                 "f",
                 -1,
                 "",
                 "",
                 {"ftp://one.test/f", "http://two-a.test/f", "http://two-b.test/f", "http://ten.test/f",
                  "http://none.test/f", "http://bad.test/f", "http://zero.test/f"},
                 ""},
        FileCase{"OtherSchemesIgnored",
                 "<file name=\"f\"><url>file:///etc/passwd</url><url>ftps://a.test/f</url>"
                 "<url>magnet:?xt=urn:x</url><url>not a url</url><url>http:///nohost</url>"
                 "<url>HTTP://b.test/f</url><metaurl mediatype=\"torrent\">http://c.test/f.torrent</metaurl>"
                 "</file>",
                 "f",
                 -1,
                 "",
                 "",
                 {"HTTP://b.test/f"},
                 ""},
        FileCase{"NoUsableSource",
                 "<file name=\"f\"><url>gopher://a.test/f</url></file>",
                 "f",
                 -1,
                 "",
                 "",
                 {},
                 "no http, https or ftp source"},
        FileCase{"HashTypes",
                 "<file name=\"f\"><hash type=\"md5\">d41d8cd98f00b204e9800998ecf8427e</hash>"
                 "<hash type=\"sha-1\">nothex</hash><hash type=\"SHA-256\">" +
                     Poco::toUpper(kSha256) + "</hash><hash type=\"sha-512\">" + kSha512 + "</hash>" +
                     kOneSource + "</file>",
                 "f",
                 -1,
                 kSha256,
                 kSha512,
                 {"http://a.test/f"},
                 ""},
        FileCase{"ShortHash",
                 "<file name=\"f\"><hash type=\"sha-256\">" + kSha256.substr(1) + "</hash>" + kOneSource +
                     "</file>",
                 "f",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 "sha-256 hash is not 64 hexadecimal digits"},
        FileCase{"HashNotHex",
                 "<file name=\"f\"><hash type=\"sha-512\">" + std::string(127, 'a') + "g</hash>" +
                     kOneSource + "</file>",
                 "f",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 "sha-512 hash is not 128 hexadecimal digits"},
        FileCase{"TwoDifferentHashes",
                 "<file name=\"f\"><hash type=\"sha-256\">" + kSha256 + "</hash><hash type=\"sha-256\">" +
                     std::string(64, '1') + "</hash>" + kOneSource + "</file>",
                 "f",
                 -1,
                 kSha256,
                 "",
                 {"http://a.test/f"},
                 "two different sha-256 hashes"},
        FileCase{"NegativeSize",
                 "<file name=\"f\"><size>-5</size>" + kOneSource + "</file>",
                 "f",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 "size \"-5\" is not a number of bytes"},
        FileCase{"HugeSize",
                 "<file name=\"f\"><size>99999999999999999999</size>" + kOneSource + "</file>",
                 "f",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 "is not a number of bytes"},
        // Names are made safe like a server's: no path, no hidden file.
        FileCase{"ParentPath",
                 "<file name=\"../x\">" + kOneSource + "</file>",
                 "%2Fx",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 ""},
        FileCase{"HiddenName",
                 "<file name=\".hidden\">" + kOneSource + "</file>",
                 "hidden",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 ""},
        FileCase{"NameWithFolder",
                 "<file name=\"a/b\">" + kOneSource + "</file>",
                 "a%2Fb",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 ""},
        FileCase{"NameLikeAnOption",
                 "<file name=\"-rf&#9;x\">" + kOneSource + "</file>",
                 "_rf_x",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 ""},
        FileCase{"DotsOnly",
                 "<file name=\"..\">" + kOneSource + "</file>",
                 "",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 "the file name \"..\" leaves nothing"},
        FileCase{"NoName",
                 "<file>" + kOneSource + "</file>",
                 "",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 "a file without a name"},
        // Elements of other namespaces are skipped with everything inside.
        FileCase{"ForeignElements",
                 "<file name=\"f\" xmlns:x=\"urn:other\"><x:url>http://x.test/f</x:url>"
                 "<x:wrap><url>http://wrapped.test/f</url><size>9</size></x:wrap>"
                 "<url>http://a.test/<x:b>ignored</x:b>f</url></file>",
                 "f",
                 -1,
                 "",
                 "",
                 {"http://a.test/f"},
                 ""}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.label; });

struct DocumentCase
{
    std::string label;
    std::string text;
    std::string error; // a part of the document's error
};

void PrintTo(const DocumentCase& test, std::ostream* out)
{
    *out << test.label;
}

class MetalinkDocumentErrorTest : public testing::TestWithParam<DocumentCase>
{
};

TEST_P(MetalinkDocumentErrorTest, RefusesTheDocument)
{
    const DocumentCase& test = GetParam();
    CMetalinkDocument document;
    std::string error;
    ASSERT_TRUE(
        CMetalinkDocument::Parse(Document("<file name=\"kept\">" + kOneSource + "</file>"), document, error));
    EXPECT_FALSE(CMetalinkDocument::Parse(test.text, document, error));
    EXPECT_NE(error.find(test.error), std::string::npos) << error;
    ASSERT_EQ(document.Files().size(), 1u);
    EXPECT_EQ(document.Files()[0].name, "kept");
}

const std::string kHeader = "<?xml version=\"1.0\"?>\n";

std::string BillionLaughs()
{
    std::string text = kHeader + "<!DOCTYPE metalink [\n<!ENTITY l0 \"lol\">\n";
    for (int level = 1; level <= 9; ++level)
    {
        text += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            text += "&l" + std::to_string(level - 1) + ";";
        text += "\">\n";
    }
    return text + "]>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"&l9;\">" +
           kOneSource + "</file></metalink>";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, MetalinkDocumentErrorTest,
    testing::Values(
        DocumentCase{"Empty", "", "not well-formed XML"},
        DocumentCase{"NotXml", "http://a.test/f\n", "not well-formed XML"},
        DocumentCase{"Truncated", Document("<file name=\"f\"><url>http://a.test/f</url>").substr(0, 120),
                     "not well-formed XML"},
        DocumentCase{"TagMismatch", Document("<file name=\"f\"><url>http://a.test/f</file></url>"),
                     "not well-formed XML: Tag mismatch in line 3 column 37"},
        DocumentCase{"UndefinedEntity", Document("<file name=\"&x;\">" + kOneSource + "</file>"),
                     "not well-formed XML: Undefined entity"},
        DocumentCase{"UnboundPrefix", Document("<file name=\"f\"><p:url>http://a.test/f</p:url></file>"),
                     "not well-formed XML"},
        DocumentCase{"JunkAfterRoot", Document("<file name=\"f\">" + kOneSource + "</file>") + "<metalink/>",
                     "not well-formed XML"},
        DocumentCase{"Metalink3Root",
                     kHeader + "<metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\"><files>"
                               "<file name=\"f\"><resources><url type=\"http\">http://a.test/f</url>"
                               "</resources></file></files></metalink>",
                     "not a Metalink 4 document: the root element is {http://www.metalinker.org/}metalink"},
        DocumentCase{"NoNamespace",
                     kHeader + "<metalink><file name=\"f\">" + kOneSource + "</file></metalink>",
                     "not a Metalink 4 document: the root element is metalink"},
        DocumentCase{"OtherRoot", kHeader + "<html xmlns=\"urn:ietf:params:xml:ns:metalink\"/>",
                     "the root element is {urn:ietf:params:xml:ns:metalink}html"},
        // A <file> counts only as a child of the root.
        DocumentCase{"NoFile",
                     Document("<generator>x</generator><x:group xmlns:x=\"urn:other\"><file name=\"f\">" +
                              kOneSource + "</file></x:group>"),
                     "lists no file"},
        DocumentCase{"ExternalEntity",
                     kHeader + "<!DOCTYPE metalink [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>\n"
                               "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"f\">"
                               "<url>http://a.test/&secret;</url></file></metalink>",
                     "DOCTYPE"},
        DocumentCase{"ExternalDtd",
                     kHeader +
                         "<!DOCTYPE metalink SYSTEM \"http://127.0.0.1:1/metalink.dtd\">\n"
                         "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"f\">" +
                         kOneSource + "</file></metalink>",
                     "DOCTYPE"},
        DocumentCase{"BillionLaughs", BillionLaughs(), "DOCTYPE"}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return info.param.label; });

} // namespace

TEST(CMetalinkDocumentTest, EachFileStandsOnItsOwn)
{
    CMetalinkDocument document;
    std::string error;
    ASSERT_TRUE(
        CMetalinkDocument::Parse(Document("<published>2024-01-01T00:00:00Z</published>"
                                          "<file name=\"one.bin\"><size>3</size>" +
                                          kOneSource +
                                          "</file>"
                                          "<file name=\"two.bin\"><url>mailto:x@a.test</url></file>"
                                          "<file name=\".one.bin\"><url>http://b.test/f</url></file>"
                                          "<file name=\"three.bin\"><url>ftp://c.test/f</url></file>"),
                                 document, error))
        << error;
    const auto& files = document.Files();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].name, "one.bin");
    EXPECT_EQ(files[0].size, 3);
    EXPECT_EQ(files[0].error, "");
    EXPECT_EQ(files[1].name, "two.bin");
    EXPECT_EQ(files[1].error, "two.bin: no http, https or ftp source");
    // Two files must not write one output.
    EXPECT_EQ(files[2].name, "one.bin");
    EXPECT_EQ(files[2].error, "one.bin: another file of the document is named \"one.bin\"");
    EXPECT_EQ(files[3].name, "three.bin");
    EXPECT_EQ(files[3].sources, std::vector<std::string>{"ftp://c.test/f"});
    EXPECT_EQ(files[3].error, "");
}

TEST(CMetalinkDocumentTest, KeepsThePiecesAsRead)
{
    const CMetalinkDocument::File file = OnlyFile(
        "<file name=\"f\"><size>600</size>" + kOneSource +
        "<pieces length=\"262144\" type=\"sha-256\">\n <hash> " + Poco::toUpper(kSha256) +
        " </hash>\n <hash>" + std::string(64, '1') +
        "</hash></pieces>"
        "<pieces length=\"1024\" "
        "type=\"SHA-1\"><hash>da39a3ee5e6b4b0d3255bfef95601890afd80709</hash></pieces>"
        "<pieces length=\"0\" type=\"sha-256\"><hash>" +
        kSha256 + "</hash></pieces><pieces type=\"sha-256\"><hash>" + kSha256 + "</hash></pieces></file>");
    EXPECT_EQ(file.error, "");
    ASSERT_EQ(file.pieces.size(), 2u) << "pieces without a positive length are dropped";
    EXPECT_EQ(file.pieces[0].length, 262144);
    EXPECT_EQ(file.pieces[0].type, "sha-256");
    EXPECT_EQ(file.pieces[0].hashes, (std::vector<std::string>{kSha256, std::string(64, '1')}));
    EXPECT_EQ(file.pieces[1].length, 1024);
    EXPECT_EQ(file.pieces[1].type, "sha-1");
    EXPECT_EQ(file.pieces[1].hashes, std::vector<std::string>{"da39a3ee5e6b4b0d3255bfef95601890afd80709"});
    EXPECT_EQ(file.sha256, "") << "a piece's hash is not the whole file's";
}

TEST(CMetalinkDocumentTest, LoadNamesTheFile)
{
    testsupport::TempDir dir;
    CMetalinkDocument document;
    std::string error;
    EXPECT_FALSE(CMetalinkDocument::Load((dir / "missing.meta4").string(), document, error));
    EXPECT_EQ(error, "cannot read the Metalink file " + (dir / "missing.meta4").string());

    testsupport::WriteFile(dir / "broken.meta4", "<metalink");
    EXPECT_FALSE(CMetalinkDocument::Load((dir / "broken.meta4").string(), document, error));
    EXPECT_EQ(error.rfind("Metalink file " + (dir / "broken.meta4").string() + ", not well-formed XML", 0),
              0u)
        << error;

    testsupport::WriteFile(dir / "good.meta4", Document("<file name=\"g\">" + kOneSource + "</file>"));
    ASSERT_TRUE(CMetalinkDocument::Load((dir / "good.meta4").string(), document, error)) << error;
    ASSERT_EQ(document.Files().size(), 1u);
    EXPECT_EQ(document.Files()[0].name, "g");
}
