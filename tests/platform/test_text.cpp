/*
 * Checks the UTF-8 text helpers, mostly with tables of an input and the results written out beside
 * it. The functions work on code points, not bytes, except where a byte limit is asked for, and
 * each group of tests says what happens to bytes that are not valid UTF-8: they are kept, replaced
 * by U+FFFD or written as escapes, depending on the function. Parsing functions return a success
 * flag and write the value through a reference.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(TextStrip, UnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* both;
        const char* left;
        const char* right;
    };
    // The control characters 0x1c to 0x1f count as white space, as do the Unicode blanks;
    // one-sided trimming must leave the other end untouched.
    const Case cases[] = {
        {"\u3000 hi \u00a0", "hi", "hi \u00a0", "\u3000 hi"},
        {"\t\n\v\f\r\x1c\x1d\x1e\x1fx\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "x",
         "x\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "\t\n\v\f\r\x1c\x1d\x1e\x1fx"},
        // Zero-width space and BOM are not white space.
        {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"a b", "a b", "a b", "a b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::strip(c.in), c.both) << c.in;
        EXPECT_EQ(text::lstrip(c.in), c.left) << c.in;
        EXPECT_EQ(text::rstrip(c.in), c.right) << c.in;
    }
    // Invalid bytes are kept and stop the trimming.
    EXPECT_EQ(text::strip(" \xff "), "\xff");
    // e3 80 are the first two of the three bytes of U+3000. Cut short they are no white space, so
    // only the blank after them goes.
    EXPECT_EQ(text::rstrip("a\xe3\x80 "), "a\xe3\x80");
}

TEST(TextStrip, GivenAsciiCharacters) {
    // The second argument is a set of characters, not a prefix: x and y are taken off both ends in
    // whatever order they come.
    EXPECT_EQ(text::strip_chars("xxhixy", "xy"), "hi");
    EXPECT_EQ(text::lstrip_chars("/a/b/", "/"), "a/b/");
    EXPECT_EQ(text::rstrip_chars("/a/b/", "/"), "/a/b");
    EXPECT_EQ(text::strip_chars("", "/"), "");
}

TEST(TextCase, FullMappings) {
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
        const char* fold;
    };
    // The result may be longer than the input: İ becomes i with a combining dot, ß becomes SS.
    // Lower case turns a sigma at the end of a word into ς, while folding gives σ everywhere so
    // that folded texts compare equal.
    const Case cases[] = {
        {"İstanbul", "i\u0307stanbul", "İSTANBUL", "i\u0307stanbul"},
        {"Straße", "straße", "STRASSE", "strasse"},
        {"ΣΑΣ", "σας", "ΣΑΣ", "σασ"},
        {"ﬁx", "ﬁx", "FIX", "fix"},
        {"ABC xyz 123", "abc xyz 123", "ABC XYZ 123", "abc xyz 123"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lower(c.in), c.lower) << c.in;
        EXPECT_EQ(text::upper(c.in), c.upper) << c.in;
        EXPECT_EQ(text::casefold(c.in), c.fold) << c.in;
    }
}

TEST(TextCodePoints, LengthHeadSlice) {
    const std::string s = "aé😀z";
    EXPECT_EQ(text::length(s), 4u);
    EXPECT_EQ(text::length(""), 0u);
    // An invalid byte counts as one character.
    EXPECT_EQ(text::length("a\xff" "b"), 3u);
    EXPECT_EQ(text::head(s, 3), "aé😀");
    EXPECT_EQ(text::head(s, 0), "");
    EXPECT_EQ(text::head(s, 99), s);
    // At most n bytes, never a character in part ("é" is 2 bytes, "😀" 4).
    const struct {
        std::size_t bytes;
        const char* head;
    } heads[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "aé"}, {6, "aé"}, {7, "aé😀"}, {8, "aé😀z"}, {99, "aé😀z"}};
    for (const auto& h : heads) EXPECT_EQ(text::head_bytes(s, h.bytes), h.head) << h.bytes;
    // An invalid byte is a unit of its own and is not dropped, so two bytes give "a" and the bad
    // byte.
    EXPECT_EQ(text::head_bytes("a\xff" "b", 2), "a\xff");
    EXPECT_EQ(text::slice(s, 1, 3), "é😀");
    // Negative positions count from the end: of 4 characters, -2 is position 2, and the end 100 is
    // brought back to 4.
    EXPECT_EQ(text::slice(s, -2, 100), "😀z");
    EXPECT_EQ(text::slice(s, 0, -1), "aé😀");
    // A start before the beginning becomes 0; a start after the end, as in the next check, gives
    // an empty text.
    EXPECT_EQ(text::slice(s, -100, 1), "a");
    EXPECT_EQ(text::slice(s, 3, 1), "");
}

TEST(TextUtf8, DecodeEncodeAndSanitize) {
    EXPECT_EQ(text::to_u32("aé😀"), U"aé😀");
    EXPECT_EQ(text::to_utf8(U"aé😀"), "aé😀");
    EXPECT_EQ(text::to_u32("a\xff"), U"a\uFFFD");
    struct Case {
        const char* in;
        bool valid;
        const char* fixed;
    };
    // A sequence cut short gives one U+FFFD for all the bytes it had, so e2 82 gives one. In the
    // overlong, surrogate and too high forms the second byte can never follow the first, so each
    // byte is replaced by itself: ed a0 80 gives three.
    const Case cases[] = {
        {"plain é", true, "plain é"},
        {"\xff", false, "\uFFFD"},
        {"a\xc3", false, "a\uFFFD"},                  // truncated at the end
        {"\xe2\x82" "x", false, "\uFFFDx"},           // truncated inside
        {"\xc0\xaf", false, "\uFFFD\uFFFD"},          // overlong
        {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"}, // surrogate
        {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", true, "😀"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(text::sanitize_utf8(c.in), c.fixed) << c.in;
    }
    // One sequence at a position: its code point and length, or length 0 when it is not valid.
    struct At {
        std::string_view in;
        std::size_t at, length;
        char32_t cp;
    } ats[] = {{"a\xc3\xa9", 0, 1, 'a'}, {"a\xc3\xa9", 1, 2, 0xe9}, {"a\xc3\xa9", 2, 0, 0},
               {"\xf0\x9f\x98\x80", 0, 4, 0x1f600}, {"\xed\xa0\x80", 0, 0, 0}, {"\xc0\xaf", 0, 0, 0},
               {"x\xa0", 1, 0, 0}};
    for (const auto& a : ats) {
        // The code point is compared only when the length is not 0; on failure the test expects
        // nothing of it.
        char32_t cp = 0;
        EXPECT_EQ(text::utf8_at(a.in, a.at, cp), a.length) << a.in << " at " << a.at;
        if (a.length) EXPECT_EQ(cp, a.cp) << a.in << " at " << a.at;
    }
    std::string out;
    text::append_utf8(out, 0xD800);  // a lone surrogate cannot be written
    EXPECT_EQ(out, "\uFFFD");
}

TEST(TextSplit, WhiteSpaceAndSeparator) {
    using V = std::vector<std::string>;
    // The literal is broken before d because "\x1cd" would be read as one hex escape. Runs of
    // white space, U+3000 included, give no empty pieces.
    EXPECT_EQ(text::split_ws("  a\u3000b  c\x1c" "d\n"), (V{"a", "b", "c", "d"}));
    EXPECT_EQ(text::split_ws(" \t "), V{});
    // With a given separator the empty pieces stay, and an empty text gives one empty piece,
    // unlike split_ws().
    EXPECT_EQ(text::split("a,,b", ","), (V{"a", "", "b"}));
    EXPECT_EQ(text::split("", ","), V{""});
    EXPECT_EQ(text::split("a::b::", "::"), (V{"a", "b", ""}));
    EXPECT_THROW(text::split("a", ""), std::invalid_argument);
    EXPECT_EQ(text::join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(text::join({}, ", "), "");
}

TEST(TextMisc, ReplaceAndAffixes) {
    EXPECT_EQ(text::replace_all("aXbXX", "X", "yy"), "ayybyyyy");
    // The search goes from the left without overlap: the first two letters become b and the last a
    // stays.
    EXPECT_EQ(text::replace_all("aaa", "aa", "b"), "ba");
    // An empty pattern matches before every character and at the end, but never between the two
    // bytes of é.
    EXPECT_EQ(text::replace_all("aé", "", "-"), "-a-é-");
    EXPECT_TRUE(text::starts_with("hello", "he"));
    EXPECT_FALSE(text::ends_with("hello", "he"));
    EXPECT_TRUE(text::contains("hello", "ll"));
    EXPECT_EQ(text::format("%s=%d %.3f", "x", 42, 1.5), "x=42 1.500");
    EXPECT_EQ(text::format("%s", ""), "");
    // A result of 5002 characters must come back whole, so the length cannot be bound to a small
    // fixed buffer.
    const std::string longer(5000, 'q');
    EXPECT_EQ(text::format("<%s>", longer.c_str()), "<" + longer + ">");
}

TEST(TextRepr, QuotesAndEscapes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a'b\"c", "'a\\'b\"c'"},
        {"back\\slash\n\r\t", "'back\\\\slash\\n\\r\\t'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"é😀", "'é😀'"},
        {"\u00a0\u0085\u3000\u200b\u2028", "'\\xa0\\x85\\u3000\\u200b\\u2028'"},
        {"\U000E0001", "'\\U000e0001'"},
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::repr(c.in), c.out) << c.in;
}

TEST(TextNumbers, ParseIntAndDouble) {
    long long i = 0;
    EXPECT_TRUE(text::parse_int(" 42 ", i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(text::parse_int("\u3000-7\n", i));
    EXPECT_EQ(i, -7);
    EXPECT_TRUE(text::parse_int("+3", i));
    EXPECT_EQ(i, 3);
    // The lowest 64-bit value: its digits without the sign do not fit a long long, so it cannot be
    // read as a positive number and negated after.
    EXPECT_TRUE(text::parse_int("-9223372036854775808", i));
    EXPECT_EQ(i, INT64_MIN);
    // The last but one is the highest value plus 1, which must fail and not wrap. White space may
    // stand around the number but not after the sign.
    for (const char* bad : {"", " ", "4.0", "1e3", "12a", "--1", "+", "0x10", "9223372036854775808", "- 1"}) {
        EXPECT_FALSE(text::parse_int(bad, i)) << bad;
    }

    double d = 0;
    struct Case {
        const char* in;
        double value;
    };
    // Too large a number is no error: 1e999 gives infinity, the same as "inf".
    const Case ok[] = {{" 1.5 ", 1.5}, {"-2", -2.0}, {"+.5", 0.5}, {"5.", 5.0}, {"1e5", 1e5},
                       {"1E-3", 1e-3}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL}, {"1e999", HUGE_VAL}};
    for (const auto& c : ok) {
        ASSERT_TRUE(text::parse_double(c.in, d)) << c.in;
        EXPECT_EQ(d, c.value) << c.in;
    }
    ASSERT_TRUE(text::parse_double(" nan", d));
    // NaN is not equal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(d));
    // Hexadecimal floats and nan(1) are forms the C function strtod takes, so its success alone
    // would not be enough to accept a text.
    for (const char* bad : {"", "abc", "1.5x", "0x1p3", "nan(1)", "1,5", ". ", "e5", "1e"}) {
        EXPECT_FALSE(text::parse_double(bad, d)) << bad;
    }
}

}  // namespace

// Each byte of a control, a separator or a broken sequence becomes \x and two lower-case hex
// digits, so U+2028 gives three escapes. A line break in the input can then not start a new line
// in a log.
TEST(TextEscapeControls, ControlsAndBrokenBytesBecomeEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /v1/health HTTP/1.1", "GET /v1/health HTTP/1.1"},
        {"a\r\nINFO | forged", "a\\x0d\\x0aINFO | forged"},
        {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},         // UTF-8 kept
        {"next\xc2\x85line", "next\\xc2\\x85line"},                       // C1 (NEL)
        {"sep\xe2\x80\xa8", "sep\\xe2\\x80\\xa8"},                        // line separator
        {"bad\xff\xc3", "bad\\xff\\xc3"},                                 // not UTF-8
        {"tab\there", "tab\\x09here"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::escape_controls(in), want) << in;
}

// What may be shown as it is: every run of controls, separators and direction overrides is one
// blank; everything else stays, markup and white space included.
TEST(Text, BlankControlsLeavesOnlyWhatShowsAsWritten) {
    // Only the run itself becomes a blank; blanks already beside it are not merged, so "keep " and
    // U+2029 give two. Of a terminal sequence the ESC goes and the printable rest, such as [2J,
    // stays. Each invalid byte becomes U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"expected value < 5 and > 2", "expected value < 5 and > 2"},
        {"must be a <string>", "must be a <string>"},
        {"two  spaces\tand a tab", "two  spaces and a tab"},
        {"\x1b[2J\x1b]0;title\x07rest", " [2J ]0;title rest"},
        {"a\r\nb\n\nc", "a b c"},
        {"csi\xc2\x9b" "31m and del\x7f", "csi 31m and del "},
        {"ab\xe2\x80\xa8" "cd\xe2\x80\xa9" "ef", "ab cd ef"},                     // U+2028, U+2029
        {"file\xe2\x80\xae" "fdp.exe", "file fdp.exe"},                           // U+202E
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad" "x", " x"},           // U+202A..U+202D
        {"l\xe2\x81\xa6" "r\xe2\x81\xa7" "f\xe2\x81\xa8" "p\xe2\x81\xa9", "l r f p "},  // U+2066..U+2069
        {"keep \xe2\x80\xa9\xe2\x81\xaa \xe2\x80\x8f", "keep  \xe2\x81\xaa \xe2\x80\x8f"},  // U+206A, U+200F stay
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad\xff byte", "bad\xef\xbf\xbd byte"},
        {"", ""},
    };
    // The input is shown escaped on failure, so its control characters do not reach the terminal.
    for (const auto& [in, want] : cases) EXPECT_EQ(text::blank_controls(in), want) << text::escape_controls(in);
}
