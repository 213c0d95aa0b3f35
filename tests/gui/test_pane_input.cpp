// Pointer, selection and copy: real events generated on the canvas and root window, routed by
// CanvasPaneRouter to the panes, results read back through Tk (items, clipboard).
#include "pane_test_support.h"

#include <gtest/gtest.h>

using namespace zandrel_gui;

namespace {

// Puts two 120-line panes on one canvas, the log at y 0 to 200 and the transcript at y 210 to 410,
// and lets the router pick the target of each generated event. The helpers run the Tk event loop
// before they return, so a test can check pane state on its next line. The router holds plain
// pointers to panes that the fixture or a test owns, and tests swap these pointers to aim events
// at a pane of their own.
class PaneInput : public guitest::PaneTest {
protected:
    void SetUp() override {
        PaneTest::SetUp();
        log = make_pane("panes::log", 0, 0, 300, 200, 120);
        transcript = make_pane("panes::transcript", 0, 210, 300, 200, 120);
        router = std::make_unique<CanvasPaneRouter>(*app);
        router->_canvas_mode = true;
        router->log_text = log.get();
        router->transcript_text = transcript.get();
        router->bind_canvas(canvas);
        router->bind_root_keys();
        // The first draw settles the pinned scroll at 108, which the tests take as their starting
        // point.
        log->draw();
        transcript->draw();
        // Tk sends generated key events to the focus window, so the canvas needs the focus even
        // when the window manager has not given it.
        app->call({"focus", "-force", canvas});
        settle();
    }
    void TearDown() override {
        // The router goes first because it points at the panes, and the panes go before the base
        // fixture ends because they draw on its canvas.
        router.reset();
        log.reset();
        transcript.reset();
        PaneTest::TearDown();
    }
    // The coordinates are relative to the canvas, so they match pane coordinates wherever the
    // canvas sits in the window.
    void gen(const std::string& seq, long long x, long long y, TkApp::Args extra = {}) {
        TkApp::Args a{"event", "generate", canvas, seq, "-x", std::to_string(x), "-y", std::to_string(y)};
        a.insert(a.end(), extra.begin(), extra.end());
        app->call(a);
        app->update();
    }
    // Page keys reach the focus widget, not the one under the pointer, so the pointer position is
    // passed in root coordinates.
    void key(const std::string& seq, const std::string& target, long long root_x = 0, long long root_y = 0) {
        app->call({"event", "generate", target, seq, "-rootx", std::to_string(root_x), "-rooty", std::to_string(root_y)});
        app->update();
    }
    void copy(const std::string& target) {
        app->call({"event", "generate", target, "<Control-c>"});
        app->update();
    }
    // The marker tells a clipboard without content from one that holds an empty string.
    std::string clipboard() { return app->clipboard_get().value_or("<empty>"); }
    std::unique_ptr<CanvasTextPane> log, transcript;
    std::unique_ptr<CanvasPaneRouter> router;
};

}  // namespace

TEST_F(PaneInput, WheelMovesOneLinePerEventOverThePaneUnderThePointer) {
    gen("<MouseWheel>", 50, 50, {"-delta", "120"});
    EXPECT_EQ(log->scroll, 107);
    EXPECT_FALSE(log->pinned);
    // A delta of 240 still moves one line: only its sign counts, not its size.
    gen("<MouseWheel>", 50, 50, {"-delta", "240"});
    EXPECT_EQ(log->scroll, 106);
    gen("<MouseWheel>", 50, 50, {"-delta", "-120"});
    EXPECT_EQ(log->scroll, 107);
    // Buttons 4 and 5 are wheel up and wheel down on X11.
    gen("<Button-4>", 50, 300);
    EXPECT_EQ(transcript->scroll, 107);
    gen("<Button-5>", 50, 300);
    EXPECT_EQ(transcript->scroll, 108);
    EXPECT_TRUE(transcript->pinned);
    gen("<MouseWheel>", 600, 500, {"-delta", "120"});  // artwork: nothing moves
    EXPECT_EQ(log->scroll, 107);
    EXPECT_EQ(transcript->scroll, 108);
    // In Tk, "break" stops the remaining bindings for an event. The router returns it only when a
    // pane took the wheel, so elsewhere the event goes on.
    EXPECT_EQ(router->_on_canvas_wheel(PaneEvent{600, 500, 0, 0, 120, 0}), "");
    EXPECT_EQ(router->_on_canvas_wheel(PaneEvent{50, 50, 0, 0, 120, 0}), "break");
}

TEST_F(PaneInput, ClickSelectsALineAndCtrlCCopiesItExactly) {
    log->_set_scroll(0);
    gen("<Button-1>", 40, 20);  // y 20: line 1
    EXPECT_EQ(log->_sel_disp, (std::pair<long long, long long>{1, 1}));
    auto bands = items_of("panes::log", "rectangle");
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_EQ(bands[1].coords, (std::vector<long long>{1, 20, 299, 35}));
    copy(canvas);
    EXPECT_EQ(clipboard(), "line 1");

    // A press in the transcript clears the log's selection and selects there.
    gen("<Button-1>", 40, 214);
    EXPECT_FALSE(log->_sel_disp.has_value());
    EXPECT_EQ(transcript->_sel_disp, (std::pair<long long, long long>{108, 108}));
    // A press on the artwork clears both.
    gen("<Button-1>", 600, 500);
    EXPECT_FALSE(transcript->_sel_disp.has_value());
    // A known text on the clipboard shows that a copy without a selection leaves it untouched.
    app->clipboard_clear();
    app->clipboard_append("kept");
    copy(canvas);
    EXPECT_EQ(clipboard(), "kept");
}

TEST_F(PaneInput, DragExtendsTheSelectionLineByLine) {
    log->_set_scroll(0);
    gen("<Button-1>", 40, 4 + 16 * 10);
    gen("<B1-Motion>", 40, 4 + 16 * 4 + 3);
    EXPECT_EQ(log->_sel_disp, (std::pair<long long, long long>{4, 10}));
    EXPECT_EQ(log->_anchor_disp, 10);
    gen("<B1-Motion>", 40, 4 + 16 * 11 + 1);
    EXPECT_EQ(log->_sel_disp, (std::pair<long long, long long>{10, 11}));
    copy(canvas);
    EXPECT_EQ(clipboard(), "line 10\nline 11");

    // Short text: below the text selects up to the first row, the bottom edge row to the last.
    auto few = make_pane("few", 400, 0, 300, 200, 5);
    router->log_text = few.get();
    few->draw();
    gen("<Button-1>", 450, 4 + 16 * 3);
    gen("<B1-Motion>", 450, 150);
    EXPECT_EQ(few->_sel_disp, (std::pair<long long, long long>{0, 3}));
    gen("<B1-Motion>", 450, 200);
    EXPECT_EQ(few->_sel_disp, (std::pair<long long, long long>{3, 11}));
    EXPECT_EQ(items_of("few", "rectangle").size(), 1u + 2u);
    copy(canvas);
    EXPECT_EQ(clipboard(), "line 3\nline 4");
}

TEST_F(PaneInput, ThumbDragAndTrackPresses) {
    log->_set_scroll(0);  // thumb spans y 1 to 21
    gen("<Button-1>", 295, 5);
    EXPECT_EQ(log->_thumb_grab, (std::pair<long long, long long>{5, 0}));
    // The pointer is 89 px below the press at y 5, and 89 * 108 / 178 = 54. Measuring from the
    // press keeps the thumb from jumping to the pointer.
    gen("<B1-Motion>", 295, 94);
    EXPECT_EQ(log->scroll, 54);
    EXPECT_EQ(items_of("panes::log", "image").back().coords[1], 90);
    gen("<B1-Motion>", 100, 199);  // sideways out of the column still drags
    EXPECT_EQ(log->scroll, 108);
    EXPECT_TRUE(log->pinned);
    gen("<B1-Motion>", 295, 3);
    EXPECT_EQ(log->scroll, 0);
    EXPECT_FALSE(log->_sel_disp.has_value());

    // Scroll 3 is 3 * 178 / 108 = 4.9 px of travel, cut to 4, and 4 * 108 / 178 = 2.4 is cut to 2.
    // A motion event with no vertical movement can thus lose a line.
    log->_set_scroll(3);
    auto sb = log->_sb_rect();
    gen("<Button-1>", 295, sb->ty);
    gen("<B1-Motion>", 200, sb->ty);
    EXPECT_EQ(log->scroll, 2);  // the thumb's row is a truncated image of the scroll

    log->_set_scroll(54);  // thumb top 90
    // Presses above or below the thumb page by 11 lines: 54 - 11 = 43 here and 54 + 11 = 65 below.
    // From 100 the page would reach 111 and is clamped to 108.
    gen("<Button-1>", 295, 50);
    EXPECT_EQ(log->scroll, 43);
    log->_set_scroll(54);
    gen("<Button-1>", 295, 150);
    EXPECT_EQ(log->scroll, 65);
    log->_set_scroll(100);
    gen("<Button-1>", 295, 195);
    EXPECT_EQ(log->scroll, 108);
    EXPECT_TRUE(log->pinned);

    log->_set_scroll(0);
    gen("<Button-1>", 291, 100);  // 2 px left of the thumb: the column
    EXPECT_FALSE(log->_sel_disp.has_value());
    gen("<Button-1>", 290, 100);  // 3 px left: a line
    EXPECT_TRUE(log->_sel_disp.has_value());
}

TEST_F(PaneInput, HitTestRows) {
    log->_set_scroll(0);
    EXPECT_EQ(log->_view_line_at(10, 4), 0);
    EXPECT_EQ(log->_view_line_at(10, 19), 0);
    EXPECT_EQ(log->_view_line_at(10, 20), 1);
    EXPECT_EQ(log->_view_line_at(10, 3), std::nullopt);
    log->_set_scroll(30);
    EXPECT_EQ(log->_view_line_at(10, 3), 29);
    // 192 / 16 = 12 is the strip below the twelve full rows, so the hit is one line past the last
    // one shown, 30 + 11 = 41.
    EXPECT_EQ(log->_view_line_at(10, 196), 42);
    EXPECT_EQ(log->_view_line_at(10, 200), 42);
    EXPECT_EQ(log->_view_line_at(300, 100), 36);
    EXPECT_EQ(log->_view_line_at(301, 100), std::nullopt);
}

TEST_F(PaneInput, PageKeysPageThePaneUnderThePointerElseTheLog) {
    long long rx = app->winfo_int("rootx", canvas), ry = app->winfo_int("rooty", canvas);
    // Over the transcript one page up is 108 - 11 = 97, and the log must not move.
    key("<Prior>", canvas, rx + 50, ry + 300);
    EXPECT_EQ(transcript->scroll, 97);
    EXPECT_EQ(log->scroll, 108);
    key("<Prior>", canvas, rx + 600, ry + 500);
    EXPECT_EQ(log->scroll, 97);
    key("<Next>", canvas, rx + 600, ry + 500);
    EXPECT_EQ(log->scroll, 108);
    // With the pointer over no pane the log still pages, so the key counts as handled.
    EXPECT_EQ(router->_on_canvas_page(PaneEvent{0, 0, rx + 600, ry + 500, 0, 0}, -1), "break");
}

TEST_F(PaneInput, EntrySelectionWinsCtrlCOverAPaneSelection) {
    app->call({"ttk::entry", ".e"});
    // Packing the entry first moves the canvas within the window, so the layout has to settle
    // before events are generated.
    app->call({"pack", ".e", "-before", canvas});
    app->call({".e", "insert", "0", "hello world"});
    settle();
    log->_set_scroll(0);
    gen("<Button-1>", 40, 20);
    ASSERT_TRUE(log->_sel_disp.has_value());

    app->call({"focus", ".e"});
    app->call({".e", "selection", "range", "0", "5"});
    settle();
    // Without the focus on the entry the key event would go to another widget and the copy below
    // would prove nothing.
    ASSERT_EQ(app->call({"focus"}), ".e");
    copy(".e");
    EXPECT_EQ(clipboard(), "hello");

    // Without a selection of its own the pane's copy runs.
    app->call({".e", "selection", "clear"});
    copy(".e");
    EXPECT_EQ(clipboard(), "line 1");
}

TEST_F(PaneInput, CopyEdgeCasesAndThePlainLayout) {
    auto blanks = make_pane("blank", 400, 0, 300, 200);
    blanks->set_content("\n\nthird");
    router->log_text = blanks.get();
    // The router has to cope with a missing pane while the other one is in use.
    router->transcript_text = nullptr;
    blanks->draw();
    blanks->_sel_disp = std::pair<long long, long long>{0, 0};
    app->clipboard_clear();
    EXPECT_EQ(router->_on_copy(), "");  // one empty line: nothing to copy
    // Two empty lines join to a single newline, which is text to copy, unlike one empty line.
    blanks->_sel_disp = std::pair<long long, long long>{0, 1};
    EXPECT_EQ(router->_on_copy(), "break");
    EXPECT_EQ(clipboard(), "\n");
    blanks->_sel_disp = std::pair<long long, long long>{7, 9};  // beyond the text after a rewrap
    EXPECT_EQ(router->_on_copy(), "");

    // Clipboard data that looks like an option is still data.
    blanks->set_content("-displayof .");
    blanks->_sel_disp = std::pair<long long, long long>{0, 0};
    // Tk's clipboard append reads leading words that start with a dash as options unless "--" ends
    // them.
    EXPECT_EQ(router->_on_copy(), "break");
    EXPECT_EQ(clipboard(), "-displayof .");

    router->_canvas_mode = false;
    router->log_text = nullptr;
    EXPECT_EQ(router->_pane_under(450, 50), nullptr);
    EXPECT_EQ(router->_on_canvas_page(PaneEvent{}, 1), "");
    EXPECT_EQ(router->_on_copy(), "");
}

TEST_F(PaneInput, WrappedLineCopiesAsItsDisplayLines) {
    auto p = make_pane("wrap", 400, 0, 122, 200);  // ten characters per display line
    p->add_text("alpha beta gamma   delta");
    router->log_text = p.get();
    p->draw();
    p->_sel_disp = std::pair<long long, long long>{0, 2};
    EXPECT_EQ(router->_on_copy(), "break");
    // Only the space at which a line breaks is dropped. "gamma" is followed by three spaces and
    // the line breaks at the last of them, so two remain. The wraps are copied as newlines, not
    // joined back into the original line.
    EXPECT_EQ(clipboard(), "alpha beta\ngamma  \ndelta");
}
