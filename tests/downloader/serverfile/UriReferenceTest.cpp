#include "downloader/serverfile/UriReference.h"

#include <gtest/gtest.h>

#include <utility>

using downloader::ResolveReference;

// The examples of RFC 3986 section 5.4 against its base, and what a Location
// header may carry besides.
TEST(UriReferenceTest, ResolvesEveryFormOfReference)
{
    const std::pair<const char*, const char*> cases[] = {
        // Section 5.4.1.
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // Section 5.4.2.
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"}, // strict: a scheme of its own
        // Locations: another server by a scheme-relative reference, encoding kept.
        {"//127.0.0.1:8080/x/../y?z#f", "http://127.0.0.1:8080/y?z#f"},
        {"//u:p@h2/x", "http://u:p@h2/x"},
        {"https://h2/a/./b", "https://h2/a/b"},
        {"g%2Fh/%2e%2e/i?q=%26", "http://a/b/c/g%2Fh/%2e%2e/i?q=%26"},
    };
    for (const auto& [reference, expected] : cases)
        EXPECT_EQ(ResolveReference("http://a/b/c/d;p?q", reference), expected)
            << "reference \"" << reference << "\"";

    // A base without a path, and one with user information that a path keeps.
    EXPECT_EQ(ResolveReference("http://a", "g"), "http://a/g");
    EXPECT_EQ(ResolveReference("http://u:p@a:81/b/c#frag", "d"), "http://u:p@a:81/b/d");
}
