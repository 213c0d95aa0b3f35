// Reading back and copying: the plain layout's panes keep a view the user scrolled up while
// lines arrive and follow the end again once the user is back at it; in the canvas layout a
// click on a pane line moves the focus there, so Ctrl+C copies that line and not what the
// entry row has selected.
#include "main_window_support.h"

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

TEST_F(WindowReading, CtrlCAfterAClickOnACanvasPaneCopiesTheHighlightedLine) {
    guitest::write_theme(tmp / "art", "name: Art\ncolors:\n  background: '#203040'\nassets:\n  background: bg.png\n",
                         {{"bg.png", 300, 200, 90, 60, 30}});
    auto& g = open(std::make_shared<FolderTheme>(tmp / "art"));
    ASSERT_TRUE(g._canvas_mode);
    auto& r = g.root();
    r.call({"wm", "geometry", ".", "980x560+0+0"});
    ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", g.entry) == "1"; }));
    g._append(g.log_text, "the pane line to copy");
    settle();
    // The user typed and selected something in the entry row first.
    r.call({"focus", "-force", g.entry});
    r.call({g.entry, "insert", "0", "typed words"});
    r.call({g.entry, "selection", "range", "0", "end"});
    settle();
    ASSERT_EQ(r.call({"focus"}), g.entry);

    auto [x, y, w, h] = g.log_text.canvas->rect;
    const std::string px = std::to_string(x + 20), py = std::to_string(y + 8);
    r.call({"event", "generate", g.canvas, "<ButtonPress-1>", "-x", px, "-y", py});
    r.call({"event", "generate", g.canvas, "<ButtonRelease-1>", "-x", px, "-y", py});
    settle();
    ASSERT_EQ(g.log_text.canvas->selection_text().value_or(""), "the pane line to copy");
    r.clipboard_clear();
    r.call({"event", "generate", r.call({"focus"}), "<Control-c>"});
    settle();
    EXPECT_EQ(r.clipboard_get().value_or(""), "the pane line to copy");

    // Back in the entry, its own selection is what Ctrl+C copies.
    r.call({"focus", "-force", g.entry});
    r.call({g.entry, "selection", "range", "0", "end"});
    settle();
    r.clipboard_clear();
    r.call({"event", "generate", g.entry, "<Control-c>"});
    settle();
    EXPECT_EQ(r.clipboard_get().value_or(""), "typed words");
}
