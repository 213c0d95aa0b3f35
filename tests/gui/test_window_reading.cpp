// Reading back and copying: the plain layout's panes keep a view the user scrolled up while
// lines arrive and follow the end again once the user is back at it; in the canvas layout a
// click on a pane line highlights it without taking the keys from the entry row, and Ctrl+C
// copies it; a canvas pane at its end stays there through a resize.
#include "main_window_support.h"
#include "xtest_input.h"

#include <gtest/gtest.h>

using zandrel_gui::FolderTheme;

namespace {

class WindowReading : public guitest::MainWindowTest {
protected:
    double view_end(const std::string& w) {
        auto v = gui->root().split_list(gui->root().call({w, "yview"}));
        return std::stod(v.at(1));
    }
    std::string top_line(const std::string& w) { return gui->root().call({w, "index", "@0,0"}); }
};

}  // namespace

TEST_F(WindowReading, PlainPanesKeepAScrolledUpViewAndFollowTheEndAgain) {
    auto& g = open();
    auto& r = g.root();
    for (auto* pane : {&g.log_text, &g.transcript_text}) {
        const std::string w = pane->widget;
        for (int i = 0; i < 200; ++i) g._append(*pane, "line " + std::to_string(i));
        settle();
        EXPECT_EQ(view_end(w), 1.0) << w << " follows the end while the user is there";
        r.call({w, "yview", "moveto", "0.25"});
        settle();
        const std::string top = top_line(w);
        for (int i = 200; i < 260; ++i) {
            g._append(*pane, "line " + std::to_string(i));
            settle();
        }
        EXPECT_EQ(top_line(w), top) << w << " was pulled away from where the user reads";
        r.call({w, "yview", "moveto", "1.0"});
        settle();
        g._append(*pane, "line after return");
        settle();
        EXPECT_EQ(view_end(w), 1.0) << w;
        EXPECT_EQ(r.call({w, "get", "end-2l linestart", "end-1c"}), "line after return\n");
    }
}

TEST_F(WindowReading, AClickOnACanvasPaneKeepsTheKeysInTheEntryAndCtrlCCopiesTheLine) {
    guitest::write_theme(tmp / "art", "name: Art\ncolors:\n  background: '#203040'\nassets:\n  background: bg.png\n",
                         {{"bg.png", 300, 200, 90, 60, 30}});
    auto& g = open(std::make_shared<FolderTheme>(tmp / "art"));
    ASSERT_TRUE(g._canvas_mode);
    auto& r = g.root();
    std::vector<std::string> sent;
    g.set_on_submit([&](const std::string& t) { sent.push_back(t); });
    r.call({"wm", "geometry", ".", "980x560+0+0"});
    ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", g.entry) == "1"; }));
    g._append(g.log_text, "the pane line to copy");
    settle();
    guitest::XTestInput input;
    // The user typed and selected something in the entry row first.
    r.call({"focus", "-force", g.entry});
    r.call({g.entry, "insert", "0", "typed words"});
    r.call({g.entry, "selection", "range", "0", "end"});
    settle();
    ASSERT_EQ(r.call({"focus"}), g.entry);

    // A real click on the pane line: it is highlighted, the focus stays in the entry.
    auto [x, y, w, h] = g.log_text.canvas->rect;
    input.move(r.winfo_int("rootx", g.canvas) + static_cast<int>(x) + 20, r.winfo_int("rooty", g.canvas) + static_cast<int>(y) + 8);
    input.click();
    settle();
    ASSERT_EQ(g.log_text.canvas->selection_text().value_or(""), "the pane line to copy");
    EXPECT_EQ(r.call({"focus"}), g.entry);
    EXPECT_EQ(r.call({g.entry, "selection", "present"}), "0") << "the older highlight in the entry is let go";

    // Ctrl+C as typed copies the highlighted line; typing then goes on in the entry and
    // Return sends it.
    r.clipboard_clear();
    input.key("c", "Control_L");
    settle();
    EXPECT_EQ(r.clipboard_get().value_or(""), "the pane line to copy");
    input.type(" and more");
    input.key("Return");
    settle();
    ASSERT_TRUE(wait_for([&] { return !sent.empty(); }));
    EXPECT_EQ(sent.back(), "typed words and more");

    // An entry selection made after the highlight is what Ctrl+C copies.
    r.call({g.entry, "insert", "0", "typed words"});
    r.call({g.entry, "selection", "range", "0", "5"});
    settle();
    r.clipboard_clear();
    input.key("c", "Control_L");
    settle();
    EXPECT_EQ(r.clipboard_get().value_or(""), "typed");
}

TEST_F(WindowReading, ACanvasPaneAtItsEndStaysThereThroughAResize) {
    guitest::write_theme(tmp / "art", "name: Art\ncolors:\n  background: '#203040'\nassets:\n  background: bg.png\n",
                         {{"bg.png", 300, 200, 90, 60, 30}});
    auto& g = open(std::make_shared<FolderTheme>(tmp / "art"));
    ASSERT_TRUE(g._canvas_mode);
    auto& r = g.root();
    r.call({"wm", "geometry", ".", "980x560+0+0"});
    ASSERT_TRUE(wait_for([&] { return r.winfo("geometry", ".").rfind("980x560", 0) == 0; }));
    for (int i = 0; i < 200; ++i) g._append(g.log_text, "log line " + std::to_string(i));
    for (int i = 0; i < 200; ++i) g._append(g.transcript_text, "transcript line " + std::to_string(i));
    settle();
    auto* log = g.log_text.canvas.get();
    auto* transcript = g.transcript_text.canvas.get();
    auto last_shown = [&](zandrel_gui::CanvasTextPane* p) {
        auto view = p->_ensure_display();
        const long long start = p->scroll.value_or(0);
        const long long end = std::min<long long>(start + p->_visible_count(), static_cast<long long>(view.display.size()));
        return view.display[static_cast<std::size_t>(end - 1)];
    };
    ASSERT_EQ(last_shown(log), "log line 199");
    // The transcript is scrolled up to read: it keeps its first line shown.
    transcript->_set_scroll(50);
    const std::string reading = transcript->_ensure_display().display[50];
    for (const char* size : {"800x400", "700x340", "980x560", "620x320"}) {
        SCOPED_TRACE(size);
        r.call({"wm", "geometry", ".", size});
        ASSERT_TRUE(wait_for([&] { return r.winfo("geometry", ".").rfind(size, 0) == 0; }));
        settle();
        EXPECT_EQ(last_shown(log), "log line 199") << "the newest line is hidden after the resize";
        EXPECT_EQ(transcript->_ensure_display().display[static_cast<std::size_t>(transcript->scroll.value_or(-1))], reading);
    }
}
