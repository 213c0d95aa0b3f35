/*
 * Checks the regex wrapper on UTF-8 text: patterns are compiled into regex::Regex, run over short
 * subjects, and the resulting strings, byte offsets or exceptions are compared with written-out
 * values. Offsets count bytes, while classes, boundaries and case rules work on whole Unicode
 * characters, so many subjects mix characters of different widths. The later tests cover bad
 * patterns, bad subjects, very long subjects and use of one const Regex by several threads.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace {

using V = std::vector<std::string>;

// Gives matches as byte ranges, so an empty match shows as start equal to end; findall() returns
// text only and could not tell where it was.
std::vector<std::pair<std::size_t, std::size_t>> spans(const regex::Regex& r, std::string_view s) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& m : r.finditer(s)) out.emplace_back(m.start(), m.end());
    return out;
}

TEST(Regex, UnicodeClassesAndWordBoundaries) {
    EXPECT_EQ(regex::Regex(R"(\w+)").findall("héllo wörld_1 ü"), (V{"héllo", "wörld_1", "ü"}));
    // The second number is in Arabic-Indic digits: \d takes decimal digits of other scripts and
    // the text comes back unconverted.
    EXPECT_EQ(regex::Regex(R"(\d+)").findall("12 ٣٤ x"), (V{"12", "٣٤"}));
    EXPECT_TRUE(regex::Regex(R"(\bthé\b)").test("du thé."));
    EXPECT_FALSE(regex::Regex(R"(\bthé\b)").test("thés"));
    // \b offsets are bytes: é takes two.
    using P = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(spans(regex::Regex(R"(\b)"), "é b"), (P{{0, 0}, {2, 2}, {3, 3}, {4, 4}}));
}

TEST(Regex, LookBehindAndCaseBlindGroups) {
    // "crème" fails because its run of letters holds no é, and the look-behind in front stops a
    // new try from inside the word.
    EXPECT_EQ(regex::Regex(R"((?<!\w)\w+(?<=é))").findall("café crème thé"), (V{"café", "thé"}));
    EXPECT_EQ(regex::Regex(R"((?<=\$)\d+)").findall("$12 and 13 and $4"), (V{"12", "4"}));
    EXPECT_TRUE(regex::Regex(R"(hello (?i:WÖRLD))").test("hello wörld"));
    // The i flag holds inside its group only, so the capital HELLO before it does not match.
    EXPECT_FALSE(regex::Regex(R"(hello (?i:WÖRLD))").test("HELLO wörld"));
    EXPECT_TRUE(regex::Regex("ÉTÉ", regex::IGNORECASE).test("un été"));
    // The pattern ends in a final sigma (ς) and the subject in Σ; both must count as the same
    // letter.
    EXPECT_TRUE(regex::Regex("(?i)σας").test("ΣΑΣ"));
}

TEST(Regex, FlagsAndAnchors) {
    EXPECT_EQ(regex::Regex(R"(^\w)", regex::MULTILINE).findall("ab\ncd"), (V{"a", "c"}));
    EXPECT_EQ(regex::Regex(R"(^\w)").findall("ab\ncd"), (V{"a"}));
    EXPECT_EQ(regex::Regex(".+", regex::DOTALL).findall("a\nb"), (V{"a\nb"}));
    EXPECT_EQ(regex::Regex(".+").findall("a\nb"), (V{"a", "b"}));
    // VERBOSE drops the blanks and the comment, which leaves the pattern "ab"; the subject's "a b"
    // therefore does not match.
    EXPECT_EQ(regex::Regex("a b # comment", regex::VERBOSE).findall("ab a b"), (V{"ab"}));
    // $ also matches before a final newline, \Z at the very end only.
    EXPECT_TRUE(regex::Regex("x$").test("x\n"));
    EXPECT_FALSE(regex::Regex(R"(x\Z)").test("x\n"));
    EXPECT_TRUE(regex::Regex(R"(x\Z)").test("x"));
    EXPECT_TRUE(regex::Regex(R"(\u00e9\U0001F600)").test("é😀"));
}

TEST(Regex, SearchMatchFullmatch) {
    // Alternatives are tried in order, so match() stops at "a"; fullmatch() has to go on to "ab"
    // to reach the end.
    regex::Regex r("a|ab");
    auto m = r.match("ab");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "a");
    auto f = r.fullmatch("ab");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->str(), "ab");
    EXPECT_FALSE(r.match("xab"));
    EXPECT_FALSE(r.fullmatch("abx"));

    regex::Regex g(R"((?P<key>\w+)=(\d+)?)");
    auto s = g.search("-- k=v x=", 3);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->start(), 3u);
    EXPECT_EQ(s->str(1), "k");
    EXPECT_EQ(s->named("key"), "k");
    // An optional group that took no part reads as "" through str(), so only matched() tells it
    // from an empty match.
    EXPECT_FALSE(s->groups[2].matched());
    EXPECT_EQ(s->str(2), "");
    EXPECT_THROW(s->named("nope"), regex::RegexError);
    // Look-behind sees text before the start position; match() anchors at it.
    EXPECT_TRUE(regex::Regex("(?<=a)b").match("ab", 1));
    EXPECT_FALSE(regex::Regex("b").match("ab", 0));
    // A start beyond the end gives no match and does not throw.
    EXPECT_FALSE(g.search("k=1", 99));
}

TEST(Regex, EmptyMatchesAdvanceLikeTheScriptingLanguage) {
    using P = std::vector<std::pair<std::size_t, std::size_t>>;
    // After "aaa" at 1 to 4 an empty match at 4 still counts, although it touches the one before.
    EXPECT_EQ(spans(regex::Regex("a*"), "baaac"), (P{{0, 0}, {1, 4}, {4, 4}, {5, 5}}));
    // The x is replaced once and the empty match right after it once more, hence the two dashes
    // before d.
    EXPECT_EQ(regex::Regex("x*").sub("-", "abxd"), "-a-b--d-");
    EXPECT_EQ(regex::Regex("x*").split("axbc"), (V{"", "a", "", "b", "c", ""}));
    EXPECT_EQ(regex::Regex(R"(\b)").sub("|", "ça va"), "|ça| |va|");
    EXPECT_EQ(regex::Regex("").findall("ab"), (V{"", "", ""}));
}

TEST(Regex, FindallGroups) {
    // With a group in the pattern findall() returns the first group's text, "" where it took no
    // part, instead of the whole match.
    EXPECT_EQ(regex::Regex("(a)|b").findall("ab"), (V{"a", ""}));
    EXPECT_EQ(regex::Regex("(a)(b)?").findall("a ab"), (V{"a", "a"}));
    EXPECT_EQ(regex::Regex("(?:a)b").findall("ab ab"), (V{"ab", "ab"}));
}

TEST(Regex, SubTemplates) {
    regex::Regex r(R"((?P<first>\w+) (\w+))");
    EXPECT_EQ(r.sub(R"(\2 \1\n\\)", "héllo wörld!"), "wörld héllo\n\\!");
    EXPECT_EQ(r.sub(R"(\g<2>\g<first>\g<0>)", "a b"), "baa b");
    EXPECT_EQ(regex::Regex("a|(b)").sub(R"([\1])", "ab"), "[][b]");
    EXPECT_EQ(regex::Regex("o").sub("0", "foo boo", 2), "f00 boo");
    // A backslash before punctuation stays as written, while before an unknown letter, as in \q
    // below, it is an error.
    EXPECT_EQ(regex::Regex("o").sub(R"(\.)", "o"), "\\.");
    // \0 inserts a NUL byte, so the expected string needs its length given.
    EXPECT_EQ(regex::Regex("a").sub(R"(\0x)", "a"), std::string("\0x", 2));
    // Two digits form one group number.
    EXPECT_EQ(regex::Regex("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)").sub(R"(\10)", "abcdefghij"), "j");
    // r has two groups: these templates name groups it lacks, use an unknown escape or break off
    // early.
    for (const char* bad : {R"(\3)", R"(\g<nope>)", R"(\g<9>)", R"(\q)", "\\", R"(\g<1)", R"(\g1)"}) {
        EXPECT_THROW(r.sub(bad, "a b"), regex::RegexError) << bad;
    }
    EXPECT_EQ(r.sub("x", "no-match"), "no-match");
}

TEST(Regex, SubCallbackAndSplit) {
    regex::Regex num(R"(\d+)");
    auto doubled = num.sub([](const regex::Match& m) { return std::to_string(2 * std::stoi(m.str())); },
                           "a1 b22 c3", 2);
    EXPECT_EQ(doubled, "a2 b44 c3");
    // Captured separators go into the result; for ";" the group is unset and adds "".
    EXPECT_EQ(regex::Regex("(,)|;").split("a,b;c"), (V{"a", ",", "b", "", "c"}));
    EXPECT_EQ(regex::Regex(R"(\s+)").split(" a  b "), (V{"", "a", "b", ""}));
    EXPECT_EQ(regex::Regex(",").split(""), (V{""}));
}

TEST(Regex, Escape) {
    EXPECT_EQ(regex::escape("a.b*c d-e_f#é"), R"(a\.b\*c\ d\-e_f\#é)");
    // The blank and # matter under VERBOSE, where they would be dropped if not escaped.
    const std::string nasty = "(x)[y]{1}?+|^$\\.&~# \t\n";
    regex::Regex r(regex::escape(nasty));
    EXPECT_TRUE(r.fullmatch(nasty));
    regex::Regex v(regex::escape("a b#c"), regex::VERBOSE);
    EXPECT_TRUE(v.fullmatch("a b#c"));
}

TEST(Regex, ErrorsAndInvalidSubjects) {
    EXPECT_THROW(regex::Regex("(unclosed"), regex::RegexError);
    EXPECT_THROW(regex::Regex("a{2,1}"), regex::RegexError);
    EXPECT_THROW(regex::Regex("bad\xff"), regex::RegexError);
    regex::Regex r("b");
    // The first b lies before the bad byte and still is not found: one invalid byte rules out the
    // whole subject, and sub() and split() hand it back unchanged.
    const std::string bad = "ab\xff" "b";
    EXPECT_FALSE(r.search(bad));
    EXPECT_FALSE(r.match(bad, 1));
    EXPECT_TRUE(r.findall(bad).empty());
    EXPECT_EQ(r.sub("x", bad), bad);
    EXPECT_EQ(r.split(bad), V{bad});
    // A start inside a multi-byte character gives no match rather than undefined behaviour.
    EXPECT_FALSE(regex::Regex(".").search("é", 1));
}

TEST(Regex, LongSubjectsWithDeepBacktracking) {
    // Each repetition of a capturing alternation needs backtracking state.
    const std::string subject = std::string(200000, 'a') + "bc";
    auto m = regex::Regex("(a|b)*c").search(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->end(), subject.size());
    EXPECT_EQ(m->str(1), "b");
}

TEST(Regex, SharedBetweenThreads) {
    const regex::Regex r(R"((\w+)@(\w+))");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and nothing is
    // reallocated.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string subject = "mail: user" + std::to_string(t) + "@host";
                auto m = r.search(subject);
                // Each thread searches for its own number, so captures mixed up between threads
                // would lower its count.
                if (m && m->str(1) == "user" + std::to_string(t)) ++ok[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int v : ok) EXPECT_EQ(v, 500);
}

TEST(Regex, MoveKeepsPattern) {
    regex::Regex a("x+");
    regex::Regex b(std::move(a));
    EXPECT_EQ(b.pattern(), "x+");
    EXPECT_EQ(b.sub("y", "axxb"), "ayb");
}

}  // namespace
