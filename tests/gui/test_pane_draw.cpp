// Drawing, glass and scrolling of the canvas text pane, asserted through the Tk canvas.
#include "pane_test_support.h"

#include <gtest/gtest.h>

using namespace zandrel_gui;
using guitest::Item;

// Draws panes and reads the resulting canvas items back under the pane's name. In the common 300 x
// 200 pane, rows are 16 px high from y 4, so 12 lines show, and 120 lines put the bottom scroll at
// 120 - 12 = 108. A pane pinned to the bottom may hold no scroll value until a draw settles it,
// whereas _set_scroll stores a clamped position and redraws at once.
class PaneDraw : public guitest::PaneTest {};

TEST_F(PaneDraw, DrawsGlassOutlineTextsAndThumbInStackingOrder) {
    auto p = make_pane("panes::log", 0, 0, 300, 200, 120);
    p->draw();
    EXPECT_EQ(p->scroll, 108);  // pinned: the bottom
    auto all = items("panes::log");
    ASSERT_EQ(all.size(), 2u + 12u + 1u);
    EXPECT_EQ(all[0].type, "image");
    EXPECT_EQ(all[0].coords, (std::vector<long long>{0, 0}));
    EXPECT_EQ(app->photo_size(all[0].image), (std::pair<int, int>{300, 200}));
    // The far corner shows that the tint covers the whole photo, not just its first pixels.
    EXPECT_EQ(app->photo_pixel(all[0].image, 299, 199), (Rgba{14, 16, 22, 209}));
    EXPECT_EQ(all[1].type, "rectangle");
    EXPECT_EQ(all[1].coords, (std::vector<long long>{0, 0, 300, 200}));
    // The expected colour comes from the blend helper itself, so this checks which colours and
    // weight go in, not the blend's arithmetic.
    EXPECT_EQ(all[1].outline, _blend_hex(std::string("#e0e0e0"), Rgb{14, 16, 22}, 0.35));
    EXPECT_EQ(all[1].fill, "");
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(all[2 + k].type, "text");
        EXPECT_EQ(all[2 + k].text, "line " + std::to_string(108 + k));
        EXPECT_EQ(all[2 + k].coords, (std::vector<long long>{8, 4 + 16 * k}));
        EXPECT_EQ(all[2 + k].fill, "#e0e0e0");
    }
    const Item& thumb = all.back();
    EXPECT_EQ(thumb.type, "image");
    // One pixel stays free at the right and bottom edges: 300 - 1 - 6 = 293 and 200 - 1 - 20 =
    // 179.
    EXPECT_EQ(thumb.coords, (std::vector<long long>{293, 179}));
    EXPECT_EQ(app->photo_size(thumb.image), (std::pair<int, int>{6, 20}));
    EXPECT_EQ(app->photo_pixel(thumb.image, 5, 19), (Rgba{255, 255, 255, 150}));

    // A redraw replaces every item and creates no more than one screenful.
    p->draw();
    EXPECT_EQ(items("panes::log").size(), all.size());
}

TEST_F(PaneDraw, ThumbFollowsTheScrollAsInTheWorkedExample) {
    auto p = make_pane("t", 0, 0, 300, 200, 120);
    // The 20 px thumb travels 178 px, from y 1 to 179, over 108 scroll steps. Scroll 54 gives 1 +
    // 54 * 178 / 108 = 90. A set value of 2.9 is cut to 2, and 2 * 178 / 108 = 3.3 is cut to 3, so
    // the thumb sits at y 4.
    struct Case {
        double set;
        long long scroll, thumb_y;
        bool pinned;
    } cases[] = {{0, 0, 1, false}, {54, 54, 90, false}, {108, 108, 179, true}, {-5, 0, 1, false},
                 {2.9, 2, 4, false}, {500, 108, 179, true}};
    for (const auto& c : cases) {
        p->_set_scroll(c.set);
        EXPECT_EQ(p->scroll, c.scroll) << c.set;
        EXPECT_EQ(p->pinned, c.pinned) << c.set;
        auto sb = p->_sb_rect();
        ASSERT_TRUE(sb.has_value());
        EXPECT_EQ(sb->ty, c.thumb_y) << c.set;
        EXPECT_EQ(sb->th, 20);
        // The loop makes no draw() call, so this also proves that _set_scroll redraws the canvas.
        EXPECT_EQ(items_of("t", "image").back().coords, (std::vector<long long>{293, c.thumb_y}));
    }
}

TEST_F(PaneDraw, SmallPanesAndEmptyPanes) {
    auto p = make_pane("s", 0, 0, 10, 300, 3);
    p->draw();
    EXPECT_TRUE(items("s").empty());
    p->set_rect(0, 0, 300, 10);
    p->draw();
    EXPECT_TRUE(items("s").empty());
    // 11 px is the smallest drawn size on either side. One line shows although no full 16 px row
    // fits, and the single image is the glass: three lines overflow the pane, yet it is too short
    // for a thumb.
    p->set_rect(0, 0, 11, 11);
    p->draw();
    EXPECT_EQ(items_of("s", "text").size(), 1u);
    EXPECT_EQ(items_of("s", "image").size(), 1u);

    // Five lines overflow both panes, so height alone decides. At 17 px the thumb shrinks to 14 px
    // instead of its usual 20 to stay inside the pane.
    struct Case {
        long long h;
        bool thumb;
    } heights[] = {{16, false}, {17, true}};
    for (const auto& c : heights) {
        auto q = make_pane("h" + std::to_string(c.h), 0, 0, 200, c.h, 5);
        q->draw();
        EXPECT_EQ(q->_sb_rect().has_value(), c.thumb) << c.h;
        if (c.thumb) EXPECT_EQ(q->_sb_rect()->th, 14);
    }

    auto e = make_pane("e", 0, 0, 200, 100);
    e->draw();
    EXPECT_EQ(e->scroll, 0);
    EXPECT_FALSE(e->_sb_rect().has_value());
    auto drawn = items("e");
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].type, "image");
    EXPECT_EQ(drawn[1].type, "rectangle");
}

TEST_F(PaneDraw, SelectionBandsAndColours) {
    auto p = make_pane("sel", 0, 0, 300, 200, 120);
    p->_sel_disp = std::pair<long long, long long>{3, 7};
    p->_set_scroll(5);
    auto bands = items_of("sel", "rectangle");
    ASSERT_EQ(bands.size(), 1u + 3u);  // outline, then bands of lines 5, 6 and 7
    std::string fill = _blend_hex(std::string("#ffffff"), std::string("#88c0ff"), 0.85);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(bands[1 + k].fill, fill);
        EXPECT_EQ(bands[1 + k].outline, "");
        // Each band stays inside the outline, from x 1 to 299, and ends 15 px below its top, so
        // neighbouring bands do not overlap.
        EXPECT_EQ(bands[1 + k].coords, (std::vector<long long>{1, 4 + 16 * k, 299, 4 + 16 * k + 15}));
    }
    auto texts = items_of("sel", "text");
    for (int k = 0; k < 12; ++k) EXPECT_EQ(texts[k].fill, k < 3 ? "#101418" : "#e0e0e0") << k;

    p->sel_color = "#203040";  // dark: light text on the selection colour itself
    p->draw();
    EXPECT_EQ(items_of("sel", "rectangle")[1].fill, "#203040");
    EXPECT_EQ(items_of("sel", "text")[0].fill, "#f0f4f8");
    p->sel_color = "#4a90d9";  // too light for light text: darkened until the text reads
    p->draw();
    std::string band = items_of("sel", "rectangle")[1].fill;
    EXPECT_NE(band, "#4a90d9");
    EXPECT_GE(_contrast_ratio(_hex_to_rgb(band), _hex_to_rgb(std::string("#f0f4f8"))), MIN_TEXT_CONTRAST) << band;
    // The upper bound catches darkening that overshoots; without it a black band would pass too.
    EXPECT_LT(_contrast_ratio(_hex_to_rgb(band), _hex_to_rgb(std::string("#f0f4f8"))), 5.5) << "darkened no further";
    p->sel_color = "not a colour";  // the fallback colour is dark
    p->draw();
    EXPECT_EQ(items_of("sel", "text")[0].fill, "#f0f4f8");
}

TEST_F(PaneDraw, ScrollOperationsAndPinning) {
    auto p = make_pane("w", 0, 0, 300, 200, 120);
    p->draw();
    p->on_wheel(-1);  // down at the bottom
    EXPECT_EQ(p->scroll, 108);
    EXPECT_TRUE(p->pinned);
    p->on_wheel(0);  // 0 counts as up
    EXPECT_EQ(p->scroll, 107);
    EXPECT_FALSE(p->pinned);
    // The sign runs opposite to on_wheel: here 0 or less goes up and a positive value goes down,
    // while on_wheel goes up for 0 or more.
    p->page(0);
    EXPECT_EQ(p->scroll, 96);  // 12 visible: a page is 11 lines
    p->page(1);
    EXPECT_EQ(p->scroll, 107);
    p->on_wheel(-1);
    EXPECT_EQ(p->scroll, 108);
    EXPECT_TRUE(p->pinned);
    p->_set_scroll(0);
    p->on_wheel(1);
    EXPECT_EQ(p->scroll, 0);
    EXPECT_FALSE(p->pinned);

    p->add_text("new while held");
    EXPECT_EQ(p->scroll, 0);
    // Clamped to the bottom, which pins the pane again.
    p->_set_scroll(1000);
    p->add_text("new while pinned");
    // Adding text to a pinned pane drops the stored scroll, and the next draw works it out from
    // the new line count: 122 - 12 = 110.
    EXPECT_FALSE(p->scroll.has_value());
    p->draw();
    EXPECT_EQ(p->scroll, 110);
    EXPECT_EQ(items_of("w", "text").back().text, "new while pinned");

    // Writing the field directly bypasses the clamp in _set_scroll, so the draw has to bring the
    // value back into range.
    p->scroll = 500;  // stored above the bottom, as after a resize
    p->draw();
    EXPECT_EQ(p->scroll, 110);

    auto one = make_pane("one", 0, 0, 300, 20, 5);  // one visible line: a page is one line
    one->_set_scroll(3);
    one->page(-1);
    EXPECT_EQ(one->scroll, 2);

    // When all lines fit, scroll 0 is both top and bottom, so the pane stays pinned even after
    // moving up. In the 120-line pane, scroll 0 was not pinned.
    auto fit = make_pane("fit", 0, 0, 300, 200, 5);
    fit->draw();
    for (long long d : {1, -1}) {
        fit->on_wheel(d);
        EXPECT_EQ(fit->scroll, 0);
        EXPECT_TRUE(fit->pinned);
        fit->page(d);
        EXPECT_EQ(fit->scroll, 0);
        EXPECT_TRUE(fit->pinned);
    }
}

TEST_F(PaneDraw, GlassAndThumbImagesAreCachedByTheirKey) {
    auto p = make_pane("g", 0, 0, 300, 200, 120);
    p->draw();
    std::string glass = items_of("g", "image").front().image;
    std::string thumb = items_of("g", "image").back().image;
    // Scrolling changes neither the size nor the tint, so the redrawn items must reuse the same
    // photos.
    p->on_wheel(1);
    EXPECT_EQ(items_of("g", "image").front().image, glass);
    EXPECT_EQ(items_of("g", "image").back().image, thumb);

    p->tint_alpha = 0.7;
    p->draw();
    std::string glass2 = items_of("g", "image").front().image;
    EXPECT_NE(glass2, glass);
    // 0.7 * 255 is 178.5, and the alpha byte is expected as 178, not rounded up.
    EXPECT_EQ(app->photo_pixel(glass2, 0, 0).a, 178);
    // Tk keeps a photo after the canvas items showing it are deleted, so replaced glass would pile
    // up unless it is deleted by name. lsearch returns -1 when the name is no longer listed.
    EXPECT_EQ(app->call({"lsearch", "-exact", app->call({"image", "names"}), glass}), "-1");  // old one freed

    p->set_rect(0, 0, 300, 250);
    p->draw();
    std::string glass3 = items_of("g", "image").front().image;
    EXPECT_NE(glass3, glass2);
    EXPECT_EQ(app->photo_size(glass3), (std::pair<int, int>{300, 250}));
}

TEST_F(PaneDraw, CleanupRemovesItemsAndIgnoresAGoneCanvas) {
    auto p = make_pane("c", 0, 0, 300, 200, 3);
    p->draw();
    p->cleanup();
    EXPECT_TRUE(items("c").empty());
    // Draws again so that the second cleanup has items and images on record when the canvas is
    // already destroyed. The test passes by getting through that call.
    p->draw();
    app->call({"destroy", canvas});
    p->cleanup();
}

TEST_F(PaneDraw, UnreadableTextColourFallsBackInsteadOfBreakingDraws) {
    // Built without make_pane so that the constructor itself receives the malformed text colour.
    auto p = std::make_unique<CanvasTextPane>(Canvas{app.get(), canvas}, "bad", 0, 0, 200, 100, font, "#notacolour",
                                              Rgb{0, 0, 0});
    p->add_text("still drawn");
    p->draw();
    auto texts = items_of("bad", "text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].fill, "#14161c");
}
