/*
 * Checks how url_util::parse() takes a URL apart, and that it returns nothing for a text it
 * refuses. Optional fields keep "not given" apart from "given but empty", which matters for the
 * port and for user information.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using url_util::UrlParts;

TEST(Url, SplitsWhatLibcurlWouldRequest) {
    // Scheme and host come back in lower case, while user, password, path and query keep their
    // letters.
    auto p = url_util::parse("HTTP://User:pw@Example.COM:8080/a/../B?x=1&y=2#frag");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "http");
    EXPECT_EQ(p->user, "User");
    EXPECT_EQ(p->password, "pw");
    EXPECT_TRUE(p->has_credentials());
    EXPECT_EQ(p->host, "example.com");
    EXPECT_EQ(p->port, 8080);
    EXPECT_EQ(p->path, "/a/../B");  // segments as written
    EXPECT_EQ(p->query, "x=1&y=2");
    EXPECT_EQ(p->fragment, "frag");

    p = url_util::parse("https://[::1]:11434");
    ASSERT_TRUE(p);
    // The brackets of an IPv6 host are dropped, and a missing path becomes "/".
    EXPECT_EQ(p->host, "::1");
    EXPECT_EQ(p->port, 11434);
    EXPECT_EQ(p->path, "/");
    EXPECT_FALSE(p->has_credentials());

    p = url_util::parse("http://localhost?q");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "localhost");
    // No port in the text means no value, not the default port of the scheme.
    EXPECT_EQ(p->port, std::nullopt);
    EXPECT_EQ(p->query, "q");

    // A fragment holding "@" is no user information.
    p = url_util::parse("https://h.example/x#@other.example");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "h.example");
    EXPECT_FALSE(p->has_credentials());

    // libcurl reads the short IPv4 forms as the address it connects to.
    p = url_util::parse("http://127.1/");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "127.0.0.1");

    p = url_util::parse("file:///etc/passwd");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "file");
    EXPECT_EQ(p->host, "");
    EXPECT_EQ(p->path, "/etc/passwd");
}

TEST(Url, EmptyUserInformationStillCounts) {
    struct Case {
        const char* url;
        std::optional<std::string> user, password;
    };
    // An "@" with nothing before it gives an empty user, not a missing one; the password has a
    // value only when there is a colon.
    const std::vector<Case> cases = {
        {"https://user@h.example/x", "user", std::nullopt},
        {"https://:pw@h.example/x", "", "pw"},
        {"https://@h.example/x", "", std::nullopt},
        {"https://h.example/x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = url_util::parse(c.url);
        ASSERT_TRUE(p) << c.url;
        EXPECT_EQ(p->user, c.user) << c.url;
        EXPECT_EQ(p->password, c.password) << c.url;
    }
}

TEST(Url, RefusedTexts) {
    // The last text needs its length of 19 given, 17 characters and then NUL and x, or the string
    // would end at the NUL. Port 99999 is above the highest, 65535.
    const std::vector<std::string> bad_texts = {"", "not a url", "h.example/x", "https://[h.example/x", "https://h.example:99999/x",
                                  "http://h.example/a b", "http://h.example/a\tb", "http:h.example/x",
                                  std::string("http://h.example/\0x", 19)};
    for (const auto& bad : bad_texts) {
        EXPECT_FALSE(url_util::parse(bad)) << bad;
    }
}

TEST(Url, AsciiLowerLeavesOtherBytes) {
    // Only A to Z change; the bytes of é pass through as they are.
    EXPECT_EQ(url_util::ascii_lower("HTTPS://Café.EXAMPLE"), "https://café.example");
}

}  // namespace
