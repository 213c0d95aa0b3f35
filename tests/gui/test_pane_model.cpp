// The pane's text model and wrapping, with a measurer of fixed character widths.
#include "gui/canvas_text_pane.h"
#include "gui_test_support.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <random>

using namespace zandrel_gui;
using guitest::FakeMeasurer;
using Lines = std::vector<std::string>;

namespace {

// Pane whose text width is `text_w` pixels (pane width text_w + 22).
struct Model {
    explicit Model(long long text_w = 100, long long h = 200, int linespace = 14, long long cap = 5000)
        : font(10, linespace), pane(Canvas{}, "t", 0, 0, double(text_w + 22), double(h), font, "#ffffff", {0, 0, 0},
                                    0.7, "#88c0ff", cap) {}
    Lines display() {
        auto v = pane._ensure_display();
        return Lines(v.display.begin(), v.display.end());
    }
    FakeMeasurer font;
    CanvasTextPane pane;
};

// The plain character bisection of a word that fits nowhere, for comparison with the pane's.
Lines reference_break(const std::u32string& word, long long width, const FakeMeasurer& f) {
    Lines out;
    std::u32string rest = word;
    while (!rest.empty()) {
        std::size_t lo = 1, hi = rest.size();
        while (lo < hi) {
            std::size_t mid = (lo + hi + 1) / 2;
            if (f.measure(text::to_utf8(rest.substr(0, mid))) <= width) lo = mid;
            else hi = mid - 1;
        }
        out.push_back(text::to_utf8(rest.substr(0, lo)));
        rest.erase(0, lo);
    }
    return out;
}

}  // namespace

TEST(PaneWrap, WordsSpacesAndBrokenWords) {
    Model m;  // 10 px per character, 100 px: ten characters per display line
    auto& p = m.pane;
    struct Case {
        std::string text;
        Lines want;
    } cases[] = {
        {"", {""}},
        {"short", {"short"}},
        {"   leading", {"leading"}},
        {"two  spaces", {"two ", "spaces"}},  // 11 chars: a kept space ends the first line
        {"ab  cd", {"ab  cd"}},
        {"alpha beta gamma", {"alpha beta", "gamma"}},
        {"abcdefghijklmnop xy", {"abcdefghij", "klmnop", "xy"}},
        {"ab abcdefghijklmnop", {"ab", "abcdefghij", "klmnop"}},
        {"nine char  x", {"nine char ", "x"}},
        {"tab\there ok", {"tab\there", "ok"}},
        {"WWWW", {"WWW", "W"}},
        {"ñandú ñandú ñandú", {"ñandú", "ñandú", "ñandú"}},
    };
    for (const auto& c : cases) EXPECT_EQ(p._wrap(c.text, 100), c.want) << c.text;
    EXPECT_EQ(p._wrap("anything at all", 0), Lines{"anything at all"});
    EXPECT_EQ(p._wrap("WW", 5), (Lines{"W", "W"}));  // one character wider than the width still shows
}

TEST(PaneWrap, LongWordBreaksLikeThePlainBisection) {
    Model m;
    std::mt19937 rng(7);
    const std::u32string alphabet = U"aiWé漢 ";
    for (int round = 0; round < 200; ++round) {
        std::u32string w;
        std::size_t n = 1 + rng() % 300;
        for (std::size_t i = 0; i < n; ++i) w += alphabet[rng() % (alphabet.size() - 1)];
        long long width = 5 + rng() % 120;
        EXPECT_EQ(m.pane._wrap(text::to_utf8(w), width), reference_break(w, width, m.font)) << round;
    }
}

TEST(PaneWrap, HugeLineWrapsWithBoundedWork) {
    Model m;
    std::string huge(200000, 'x');
    m.font.calls = 0;
    auto out = m.pane._wrap(huge, 100);
    ASSERT_EQ(out.size(), 20000u);
    for (const auto& piece : out) ASSERT_EQ(piece.size(), 10u);
    EXPECT_LT(m.font.calls, 20000 * 12);
}

TEST(PaneText, LinesCacheAndPinning) {
    Model m;
    auto& p = m.pane;
    p.add_text("");
    EXPECT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(m.display(), Lines{""});
    p.clear();
    p.add_text("one\ntwo\n");
    EXPECT_EQ(p.lines, (std::deque<std::string>{"one", "two", ""}));
    p.add_text("crlf\r\nnext");
    EXPECT_EQ(p.lines[3], "crlf\r");
    EXPECT_EQ(p.content(), "one\ntwo\n\ncrlf\r\nnext");
    EXPECT_FALSE(p.scroll.has_value());  // pinned: the next draw shows the end

    p.pinned = false;
    p.scroll = 3;
    p.add_text("more");
    EXPECT_EQ(p.scroll, 3);

    p.clear();
    EXPECT_EQ(p.content(), "");
    auto v = p._ensure_display();
    EXPECT_TRUE(v.display.empty());
    EXPECT_TRUE(v.mapping.empty());
    EXPECT_EQ(p.scroll, 0);
    EXPECT_TRUE(p.pinned);

    p.set_content("");
    EXPECT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(m.display(), Lines{""});
    p.set_content(std::nullopt);
    EXPECT_EQ(p.lines.size(), 1u);
}

TEST(PaneText, AppendsExtendAValidCacheAndInvalidUtf8IsReplaced) {
    Model m;
    auto& p = m.pane;
    p.add_text("alpha beta gamma");
    EXPECT_EQ(m.display(), (Lines{"alpha beta", "gamma"}));
    p.add_text("bad \xff\xfe byte");
    ASSERT_TRUE(p._display.has_value());  // extended in place
    EXPECT_EQ(m.display(), (Lines{"alpha beta", "gamma", "bad \xEF\xBF\xBD\xEF\xBF\xBD", "byte"}));
    EXPECT_EQ(p._mapping, (std::deque<long long>{0, 0, 1, 1}));

    p.set_rect(0, 0, 122, 400);  // same width, new height: cache kept
    EXPECT_TRUE(p._display.has_value());
    p.set_rect(0, 0, 72, 400);
    EXPECT_FALSE(p._display.has_value());
    EXPECT_EQ(m.display(), (Lines{"alpha", "beta", "gamma", "bad", "\xEF\xBF\xBD\xEF\xBF\xBD", "byte"}));
}

TEST(PaneText, LineCapKeepsTheNewestLinesWithoutAFullRewrap) {
    Model m(100, 200, 14, 5000);
    auto& p = m.pane;
    for (int i = 0; i < 5000; ++i) p.add_text("line " + std::to_string(i) + (i % 3 ? "" : " with a longer tail"));
    m.display();
    p.pinned = false;
    p.scroll = 40;
    p._sel_disp = std::pair<long long, long long>{3, 5};
    m.font.calls = 0;
    p.add_text("the newest line of all");
    EXPECT_EQ(p.lines.size(), 5000u);
    EXPECT_EQ(p.lines.front(), "line 1");
    EXPECT_EQ(p.lines.back(), "the newest line of all");
    EXPECT_LT(m.font.calls, 50);  // only the new line was wrapped
    EXPECT_EQ(p.scroll, 40);
    EXPECT_EQ(p._sel_disp, (std::pair<long long, long long>{3, 5}));

    Lines incremental = m.display();
    std::deque<long long> mapping = p._mapping;
    p._display.reset();
    EXPECT_EQ(m.display(), incremental);
    EXPECT_EQ(p._mapping, mapping);

    Model uncapped(100, 200, 14, 0);
    for (int i = 0; i < 6000; ++i) uncapped.pane.add_text("x");
    EXPECT_EQ(uncapped.pane.lines.size(), 6000u);

    Model small(100, 200, 14, 3);
    small.pane.set_content("a\nb\nc\nd\ne");
    EXPECT_EQ(small.pane.content(), "c\nd\ne");
}

TEST(PaneText, GeometryRules) {
    Model tiny(-22, 5, 10);
    EXPECT_EQ(tiny.pane._text_width(), 10);
    EXPECT_EQ(tiny.pane._visible_count(), 1);
    EXPECT_EQ(tiny.pane._line_h, 14);
    Model big(100, 200, 20);
    EXPECT_EQ(big.pane._line_h, 22);
    Model w32(10, 200);  // pane width 32
    EXPECT_EQ(w32.pane._text_width(), 10);

    CanvasTextPane& p = big.pane;
    p.set_rect(10, 20, 100, 50);
    EXPECT_TRUE(p.contains(110, 70));
    EXPECT_TRUE(p.contains(10, 20));
    EXPECT_FALSE(p.contains(111, 70));
    EXPECT_FALSE(p.contains(110, 71));
    EXPECT_FALSE(p.contains(9.5, 30));
}

// A pane scrolled up keeps the line at its top when a new width wraps everything anew: the
// display line then shown starts at or before the place shown before, within the same line.
TEST(PaneModel, AScrolledUpPaneKeepsItsTopLineWhenTheWidthChanges) {
    // As the wheel leaves it (without drawing: the model has no canvas).
    auto scroll_to = [](CanvasTextPane& p, long long display_line) {
        p.scroll = display_line;
        p.pinned = false;
    };
    Model m(200, 100);
    for (int i = 0; i < 30; ++i) m.pane.add_text("short " + std::to_string(i));
    // Logical line 30: words of 5 to 9 units, and one word too long for any line.
    std::string long_line;
    for (int i = 0; i < 40; ++i) long_line += std::string(5 + i % 5, static_cast<char>('a' + i % 26)) + " ";
    long_line += std::string(70, 'z') + " end";
    m.pane.add_text(long_line);
    for (int i = 0; i < 30; ++i) m.pane.add_text("after " + std::to_string(i));
    for (long long narrow : {140, 90, 260, 60, 200}) {
        SCOPED_TRACE(narrow);
        auto view = m.pane._ensure_display();
        // A display line in the middle of the long line at the top.
        const long long first = std::find(view.mapping.begin(), view.mapping.end(), 30) - view.mapping.begin();
        const long long pieces = std::count(view.mapping.begin(), view.mapping.end(), 30);
        ASSERT_GT(pieces, 2);
        scroll_to(m.pane, first + pieces / 2);
        const auto before = m.pane.top_position();
        ASSERT_EQ(before.first, 30);
        const std::string shown = m.pane._ensure_display().display[static_cast<std::size_t>(*m.pane.scroll)];
        ASSERT_EQ(text::to_utf8(text::to_u32(long_line).substr(static_cast<std::size_t>(before.second), text::to_u32(shown).size())), shown)
            << "the place is not where the shown piece starts";
        m.pane.set_rect(0, 0, static_cast<double>(narrow + 22), 100);
        const auto after = m.pane.top_position();
        EXPECT_EQ(after.first, 30);
        EXPECT_LE(after.second, before.second);
        // The next piece would start past the place: the one shown holds it.
        auto v2 = m.pane._ensure_display();
        const long long top = *m.pane.scroll;
        if (top + 1 < static_cast<long long>(v2.mapping.size()) && v2.mapping[static_cast<std::size_t>(top + 1)] == 30) {
            scroll_to(m.pane, top + 1);
            EXPECT_GT(m.pane.top_position().second, before.second);
        }
    }
}
