// Reading back and copying: panes keep a view the user scrolled up while lines arrive and
// follow the end again once the user is back at it; a pane at its end stays there through a
// resize and a rebuild (theme or language switch); a click on a pane, in either layout, leaves
// the keys with the entry row, and Ctrl+C copies what is selected in the pane.
#include "gui/zandrel_settings.h"
#include "main_window_support.h"
#include "xtest_input.h"

#include <gtest/gtest.h>

#include <set>

using zandrel_gui::FolderTheme;

namespace {

class WindowReading : public guitest::MainWindowTest {
protected:
    double view_end(const std::string& w) {
        auto v = gui->root().split_list(gui->root().call({w, "yview"}));
        return std::stod(v.at(1));
    }
    std::string top_line(const std::string& w) { return gui->root().call({w, "index", "@0,0"}); }
    // The last display line a canvas pane shows.
    static std::string last_shown(zandrel_gui::CanvasTextPane* p) {
        auto view = p->_ensure_display();
        const long long start = p->scroll.value_or(0);
        const long long end = std::min<long long>(start + p->_visible_count(), static_cast<long long>(view.display.size()));
        return end > 0 ? view.display[static_cast<std::size_t>(end - 1)] : std::string();
    }
    bool resized_to(const std::string& size) {
        return wait_for([&] { return gui->root().winfo("geometry", ".").rfind(size, 0) == 0; }, 30000);
    }
    // The window at 980x560 with 200 lines in each pane; false when the size never came.
    bool filled_at_980x560(zandrel_gui::ZandrelGUI& g) {
        g.root().call({"wm", "geometry", ".", "980x560+0+0"});
        if (!resized_to("980x560")) return false;
        for (int i = 0; i < 200; ++i) g._append(g.log_text, "log line " + std::to_string(i));
        for (int i = 0; i < 200; ++i) g._append(g.transcript_text, "transcript line " + std::to_string(i));
        settle();
        return true;
    }
    // A theme or language switch: the window it starts from, and the switch.
    struct Switch {
        std::string name;
        std::shared_ptr<zandrel_gui::WindowTheme> from;
        std::function<void(zandrel_gui::ZandrelGUI&)> to;
    };
    std::vector<Switch> switches() {
        art_pack("Art", 90);
        art_pack("Dusk", 40);
        guitest::write_theme(tmp / "calm", "name: Calm\ncolors:\n  log_bg: '#101820'\n  log_fg: '#e0e0e0'\n");
        auto pack = [this](const char* name) { return std::make_shared<FolderTheme>(tmp / name); };
        return {
            {"plain to another plain pack", nullptr, [=](auto& g) { g.apply_theme(pack("calm")); }},
            {"plain to a picture pack", nullptr, [=](auto& g) { g.apply_theme(pack("Art")); }},
            {"picture pack to plain", pack("Art"), [](auto& g) { g.apply_theme(nullptr); }},
            {"picture pack to another", pack("Art"), [=](auto& g) { g.apply_theme(pack("Dusk")); }},
            {"language, plain", nullptr, [](auto& g) { g.apply_language("es"); }},
            {"language, picture pack", pack("Art"), [](auto& g) { g.apply_language("es"); }},
        };
    }
    // The rebuilt window on screen at its size.
    bool laid_out_again(zandrel_gui::ZandrelGUI& g) {
        auto& r = g.root();
        const std::string shown = g._canvas_mode ? g.canvas : g.transcript_text.widget;
        if (!wait_for([&] { return r.winfo("ismapped", shown) == "1" && r.winfo_int("height", shown) > 50; }, 30000)) return false;
        settle();
        return true;
    }
    // The logical line (from 0) a pane's view starts at.
    long long first_shown_line(zandrel_gui::ZandrelGUI::Pane& p) {
        if (p.canvas) return p.canvas->top_position().first;
        return std::stoll(top_line(p.widget)) - 1;
    }
    // The window in the plain layout, or in the canvas one over the picture pack "Art".
    zandrel_gui::ZandrelGUI& open_layout(bool with_art) {
        auto& g = open(with_art ? std::make_shared<FolderTheme>(tmp / "Art") : nullptr);
        EXPECT_EQ(g._canvas_mode, with_art);
        return g;
    }
    std::string focus() { return gui->root().try_call({"focus"}).value_or(""); }
    // A click with the pointer in the middle of widget w.
    void click_middle(guitest::XTestInput& input, const std::string& w) {
        auto& r = gui->root();
        input.move(r.winfo_int("rootx", w) + r.winfo_int("width", w) / 2, r.winfo_int("rooty", w) + r.winfo_int("height", w) / 2);
        input.click();
    }
    // A click inside the log pane, in either layout.
    void click_pane(guitest::XTestInput& input) {
        auto& r = gui->root();
        const std::string w = gui->_canvas_mode ? gui->canvas : gui->log_text.widget;
        int x = r.winfo_int("rootx", w) + 40, y = r.winfo_int("rooty", w) + 40;
        if (gui->_canvas_mode) {
            auto [px, py, pw, ph] = gui->log_text.canvas->rect;
            x = r.winfo_int("rootx", w) + static_cast<int>(px + pw / 2);
            y = r.winfo_int("rooty", w) + static_cast<int>(py + ph / 2);
        }
        input.move(x, y);
        input.click();
    }
    // A line typed with the keys and Return: what then reached `sent` (empty when nothing did).
    std::string typed_line(guitest::XTestInput& input, const std::vector<std::string>& sent, const std::string& words) {
        const std::size_t before = sent.size();
        input.type(words);
        input.key("Return");
        EXPECT_TRUE(wait_for([&] { return sent.size() > before; }, 30000)) << "Return sent nothing";
        settle();
        return sent.size() > before ? sent.back() : std::string();
    }
    // What holds the keys in turn while Tab is pressed again and again from the entry.
    std::set<std::string> reached_by_tab(guitest::XTestInput& input) {
        std::set<std::string> reached;
        gui->root().call({"focus", "-force", gui->entry});
        EXPECT_TRUE(wait_for([&] { return focus() == gui->entry; }, 30000));
        for (int i = 0; i < 40; ++i) {
            input.key("Tab");
            settle();
            reached.insert(focus());
        }
        return reached;
    }
    void art_pack(const std::string& name, int r) {
        guitest::write_theme(tmp / name, "name: " + name + "\ncolors:\n  background: '#203040'\nassets:\n  background: bg.png\n",
                             {{"bg.png", 300, 200, r, 60, 30}});
    }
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

TEST_F(WindowReading, AClickOnAPlainPaneKeepsTheKeysInTheEntryAndCtrlCCopiesADraggedSelection) {
    auto& g = open();
    auto& r = g.root();
    std::vector<std::string> sent;
    g.set_on_submit([&](const std::string& t) { sent.push_back(t); });
    r.call({"wm", "geometry", ".", "980x560+0+0"});
    ASSERT_TRUE(resized_to("980x560"));
    ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", g.transcript_text.widget) == "1"; }, 30000));
    g._append(g.log_text, "log line to copy");
    g._append(g.transcript_text, "transcript line to copy");
    settle();
    guitest::XTestInput input;
    struct Case {
        zandrel_gui::ZandrelGUI::Pane* pane;
        std::string line;
    } cases[] = {{&g.log_text, "log line to copy"}, {&g.transcript_text, "transcript line to copy"}};
    for (const auto& c : cases) {
        const std::string w = c.pane->widget;
        SCOPED_TRACE(w);
        r.call({"focus", "-force", g.entry});
        settle();
        ASSERT_EQ(r.call({"focus"}), g.entry);
        input.type("hello ");
        // A plain click on the pane's first line: the press has landed once the insert mark moved there.
        r.call({w, "mark", "set", "insert", "end"});
        const int x = r.winfo_int("rootx", w), y = r.winfo_int("rooty", w);
        input.move(x + 40, y + 8);
        input.click();
        ASSERT_TRUE(wait_for([&] { return r.call({w, "index", "insert"}).rfind("1.", 0) == 0; }, 30000));
        EXPECT_EQ(r.call({"focus"}), g.entry) << "the click took the keys from the entry";
        input.type("world");
        input.key("Return");
        ASSERT_TRUE(wait_for([&] { return !sent.empty(); }, 30000));
        EXPECT_EQ(sent.back(), "hello world");
        sent.clear();

        // The entry holds an older selection; a drag over the pane line selects it, and Ctrl+C as
        // typed copies the pane's selection, with the keys still in the entry.
        r.call({g.entry, "insert", "0", "typed words"});
        r.call({g.entry, "selection", "range", "0", "end"});
        settle();
        // From the line's first character to just short of its last one's right edge.
        auto last = r.split_list(r.call({w, "bbox", "1." + std::to_string(c.line.size() - 1)}));
        ASSERT_EQ(last.size(), 4u);
        input.drag(x + 4, y + 8, x + std::stoi(last[0]) + std::stoi(last[2]) - 1, y + 8);
        ASSERT_TRUE(wait_for([&] { return r.call({w, "tag", "ranges", "sel"}) == "1.0 1." + std::to_string(c.line.size()); }, 30000))
            << r.call({w, "tag", "ranges", "sel"});
        EXPECT_EQ(r.call({"focus"}), g.entry);
        r.clipboard_clear();
        input.key("c", "Control_L");
        ASSERT_TRUE(wait_for([&] { return r.clipboard_get().has_value(); }, 30000));
        EXPECT_EQ(r.clipboard_get().value_or(""), c.line);
        // An entry selection made after the pane's is what Ctrl+C copies.
        r.call({g.entry, "selection", "range", "0", "5"});
        settle();
        r.clipboard_clear();
        input.key("c", "Control_L");
        ASSERT_TRUE(wait_for([&] { return r.clipboard_get().has_value(); }, 30000));
        EXPECT_EQ(r.clipboard_get().value_or(""), "typed");
        r.call({g.entry, "delete", "0", "end"});
        r.call({w, "tag", "remove", "sel", "1.0", "end"});
    }
}

TEST_F(WindowReading, APlainPaneAtItsEndStaysThereThroughAResizeAndFollows) {
    auto& g = open();
    auto& r = g.root();
    ASSERT_TRUE(filled_at_980x560(g));
    const std::string log = g.log_text.widget, transcript = g.transcript_text.widget;
    ASSERT_EQ(view_end(log), 1.0);
    // The transcript is scrolled up to read: it keeps its top line.
    r.call({transcript, "yview", "moveto", "0.25"});
    settle();
    const std::string reading = top_line(transcript);
    int turn = 0;
    for (const char* size : {"760x380", "620x320", "980x560", "700x340"}) {
        SCOPED_TRACE(size);
        r.call({"wm", "geometry", ".", size});
        ASSERT_TRUE(resized_to(size));
        settle();
        EXPECT_EQ(view_end(log), 1.0) << "the newest line is hidden after the resize";
        EXPECT_EQ(top_line(transcript), reading);
        const std::string line = "turn " + std::to_string(++turn);
        g._append(g.log_text, line);
        g._append(g.transcript_text, line);
        settle();
        EXPECT_EQ(view_end(log), 1.0) << "the pane stopped following";
        EXPECT_EQ(r.call({log, "get", "end-2l linestart", "end-1c"}), line + "\n");
        EXPECT_EQ(top_line(transcript), reading);
    }
}

TEST_F(WindowReading, RebuiltPanesShowTheirEndOnceLaidOutAndFollow) {
    for (auto& c : switches()) {
        SCOPED_TRACE(c.name);
        auto& g = open(c.from);
        auto& r = g.root();
        ASSERT_TRUE(filled_at_980x560(g));
        c.to(g);
        ASSERT_TRUE(laid_out_again(g));
        for (auto* pane : {&g.log_text, &g.transcript_text}) {
            const std::string line = "reply after the switch";
            if (!g._canvas_mode) {
                EXPECT_EQ(view_end(pane->widget), 1.0) << pane->widget << " does not show its end";
            }
            g._append(*pane, line);
            settle();
            if (g._canvas_mode) {
                EXPECT_EQ(last_shown(pane->canvas.get()), line);
            } else {
                EXPECT_EQ(view_end(pane->widget), 1.0) << pane->widget << " stopped following";
                EXPECT_EQ(r.call({pane->widget, "get", "end-2l linestart", "end-1c"}), line + "\n");
            }
        }
    }
}

// Every control of the utility column, used with the pointer as a user does (a dropdown opened
// by a click and its choice taken with the keys), does its work once and leaves the keys with
// the entry: the next typed line, spaces and all, is sent by Return and presses nothing again.
// Tab still reaches every control. Both layouts.
TEST_F(WindowReading, TypingAfterEveryUtilityControlGoesToTheEntry) {
    art_pack("Art", 90);
    for (bool with_art : {false, true}) {
        SCOPED_TRACE(with_art ? "canvas" : "plain");
        auto& g = open_layout(with_art);
        auto& r = g.root();
        std::vector<std::string> sent, opened;
        std::vector<long long> results;
        std::vector<std::string> models;
        int backups = 0;
        std::unique_ptr<zandrel_settings::SettingsWindow> settings;
        g.set_on_submit([&](const std::string& t) { sent.push_back(t); });
        g.enable_search_results("6", [&](long long n) { results.push_back(n); });
        g.enable_dual_mode("large", [&](const std::string& m) { models.push_back(m); });
        g.enable_backup([&] { ++backups; });
        g.enable_settings([&] {
            const zandrel_settings::SettingsSpec spec{{"general", {{"note", "label", {}, "A note", ""}}}};
            settings = std::make_unique<zandrel_settings::SettingsWindow>(
                r, ".", spec, [](const std::string&, const Json& d) { return d; }, [](const std::string&, const Json&) {},
                [](const std::string& k, const zandrel_i18n::Values& v) { return zandrel_i18n::tr("en", k, v); });
        });
        g.open_url = [&](const std::string& address) { opened.push_back(address); };
        r.call({"wm", "geometry", ".", "980x900+0+0"});
        ASSERT_TRUE(resized_to("980x900"));
        settle();
        guitest::XTestInput input;
        auto click_middle = [&](const std::string& w) { this->click_middle(input, w); };
        // A dropdown opened by a click, the entry after the shown one chosen with the keys.
        auto choose_next = [&](const std::string& combo) {
            click_middle(combo);
            ASSERT_TRUE(wait_for([&] { return r.winfo_exists(combo + ".popdown") && r.winfo("ismapped", combo + ".popdown") == "1"; }, 30000))
                << "the list did not open";
            ASSERT_TRUE(wait_for([&] { return focus().rfind(combo + ".popdown", 0) == 0; }, 30000)) << "keys with " << focus();
            input.key("Down");
            input.key("Return");
        };
        auto settings_closed = [&] {
            ASSERT_TRUE(wait_for([&] { return settings && settings->winfo_exists() && r.winfo("ismapped", settings->path()) == "1"; }, 30000))
                << "no settings window";
            settle();
            click_middle(settings->path() + ".outer.bar.close");
            ASSERT_TRUE(wait_for([&] { return !settings->winfo_exists(); }, 30000)) << "the settings window stayed";
        };
        const std::string kelvalog_off = r.call({g.debug_btn, "cget", "-text"});
        struct Control {
            std::string name, widget;
            std::function<void()> use;
            std::function<bool()> worked_once;  // its work done, and done once only
        } controls[] = {
            {"log toggle", g.debug_btn, [&] { click_middle(g.debug_btn); },
             [&] { return r.call({g.debug_btn, "cget", "-text"}) == "KELVA"; }},
            {"log toggle again", g.debug_btn, [&] { click_middle(g.debug_btn); },
             [&] { return r.call({g.debug_btn, "cget", "-text"}) == kelvalog_off; }},
            {"search results", g.results_combo, [&] { choose_next(g.results_combo); },
             [&] { return results == std::vector<long long>{8}; }},
            {"model", g.model_combo, [&] { choose_next(g.model_combo); },
             [&] { return models == std::vector<std::string>{"small"}; }},
            {"backup", g.backup_btn, [&] { click_middle(g.backup_btn); }, [&] { return backups == 1; }},
            {"settings, then closed", g.settings_btn, [&] {
                 click_middle(g.settings_btn);
                 settings_closed();
             },
             [&] { return settings && !settings->winfo_exists(); }},
            {"privacy policy", g.privacy_btn, [&] { click_middle(g.privacy_btn); },
             [&] { return opened == std::vector<std::string>{zandrel_gui::DEFAULT_PRIVACY_URL}; }},
        };
        for (const auto& c : controls) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", c.widget) == "1"; }, 30000)) << "not on screen";
            r.call({"focus", "-force", g.entry});
            ASSERT_TRUE(wait_for([&] { return focus() == g.entry; }, 30000));
            c.use();
            EXPECT_TRUE(wait_for(c.worked_once, 30000)) << "the control did not do its work";
            EXPECT_TRUE(wait_for([&] { return focus() == g.entry; }, 30000)) << "keys with " << focus();
            EXPECT_EQ(typed_line(input, sent, "typed after it"), "typed after it");
            EXPECT_TRUE(c.worked_once()) << "a typed key pressed the control again";
            EXPECT_EQ(r.call({g.entry, "get"}), "");
        }
        EXPECT_EQ(backups, 1);
        EXPECT_EQ(sent.size(), std::size(controls));

        // Keyboard users still reach every control with Tab.
        const auto reached = reached_by_tab(input);
        for (const auto& c : controls) EXPECT_TRUE(reached.count(c.widget)) << c.widget << " is out of Tab's reach";
        settings.reset();
    }
}

// A dropdown's list opened by a click and closed without a choice, in each way a user closes
// it (Escape, a second click on its arrow, a click on a pane), leaves the keys with the entry:
// the next typed line, spaces and all, is sent by Return, and the dropdown kept its value and
// called nobody. Every dropdown of the utility column, both layouts.
TEST_F(WindowReading, TypingAfterADropdownClosedWithoutAChoiceGoesToTheEntry) {
    art_pack("Art", 90);
    for (bool with_art : {false, true}) {
        SCOPED_TRACE(with_art ? "canvas" : "plain");
        auto& g = open_layout(with_art);
        auto& r = g.root();
        std::vector<std::string> sent, chosen;
        g.set_on_submit([&](const std::string& t) { sent.push_back(t); });
        g.enable_search_results("6", [&](long long n) { chosen.push_back("results " + std::to_string(n)); });
        g.enable_dual_mode("large", [&](const std::string& m) { chosen.push_back("model " + m); });
        g.enable_themes({{"default", "Default"}, {"art", "Art"}}, with_art ? "Art" : "Default",
                        [&](const std::string& slug) { chosen.push_back("theme " + slug); });
        g.enable_language([&](const std::string& l) { chosen.push_back("language " + l); });
        r.call({"wm", "geometry", ".", "980x900+0+0"});
        ASSERT_TRUE(resized_to("980x900"));
        settle();
        guitest::XTestInput input;
        // The middle of the dropdown's arrow, found from its right edge.
        auto click_arrow = [&](const std::string& combo) {
            const int w = r.winfo_int("width", combo), h = r.winfo_int("height", combo);
            int right = w - 1;
            while (right > 0 && r.call({combo, "identify", "element", std::to_string(right), std::to_string(h / 2)}).find("arrow") == std::string::npos)
                --right;
            int left = right;
            while (left > 0 && r.call({combo, "identify", "element", std::to_string(left - 1), std::to_string(h / 2)}).find("arrow") != std::string::npos)
                --left;
            ASSERT_GT(right, 0) << "no arrow on " << combo;
            input.move(r.winfo_int("rootx", combo) + (left + right) / 2, r.winfo_int("rooty", combo) + h / 2);
            input.click();
        };
        const struct Way {
            const char* name;
            std::function<void(const std::string& combo)> close;
        } ways[] = {
            {"Escape", [&](const std::string&) { input.key("Escape"); }},
            {"a second click on its arrow", [&](const std::string& combo) { click_arrow(combo); }},
            {"a click on a pane", [&](const std::string&) { click_pane(input); }},
        };
        const std::pair<const char*, std::string> dropdowns[] = {
            {"search results", g.results_combo}, {"model", g.model_combo}, {"theme", g.theme_combo}, {"language", g.language_combo}};
        for (const auto& [dropdown, combo] : dropdowns) {
            const std::string value = r.call({combo, "get"});
            const std::string list = combo + ".popdown";
            for (const auto& way : ways) {
                SCOPED_TRACE(std::string(dropdown) + ", closed by " + way.name);
                ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", combo) == "1"; }, 30000)) << "not on screen";
                r.call({"focus", "-force", g.entry});
                ASSERT_TRUE(wait_for([&] { return focus() == g.entry; }, 30000));
                click_middle(input, combo);
                ASSERT_TRUE(wait_for([&] { return r.winfo_exists(list) && r.winfo("ismapped", list) == "1"; }, 30000))
                    << "the list did not open";
                ASSERT_TRUE(wait_for([&] { return focus().rfind(list, 0) == 0; }, 30000)) << "keys with " << focus();
                way.close(combo);
                ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", list) == "0"; }, 30000)) << "the list stayed open";
                EXPECT_TRUE(wait_for([&] { return focus() == g.entry; }, 30000)) << "keys with " << focus();
                EXPECT_EQ(typed_line(input, sent, "typed after closing it"), "typed after closing it");
                EXPECT_EQ(r.call({g.entry, "get"}), "");
                EXPECT_EQ(r.call({combo, "get"}), value);
                EXPECT_EQ(r.winfo("ismapped", list), "0") << "the list opened again";
            }
        }
        EXPECT_TRUE(chosen.empty()) << chosen.front();
        EXPECT_EQ(sent.size(), std::size(dropdowns) * std::size(ways));

        // A choice still works, and Tab still reaches every dropdown.
        r.call({"focus", "-force", g.entry});
        ASSERT_TRUE(wait_for([&] { return focus() == g.entry; }, 30000));
        click_middle(input, g.results_combo);
        ASSERT_TRUE(wait_for([&] { return focus().rfind(g.results_combo + ".popdown", 0) == 0; }, 30000)) << "keys with " << focus();
        input.key("Down");
        input.key("Return");
        EXPECT_TRUE(wait_for([&] { return chosen == std::vector<std::string>{"results 8"}; }, 30000));
        EXPECT_TRUE(wait_for([&] { return focus() == g.entry; }, 30000)) << "keys with " << focus();
        const auto reached = reached_by_tab(input);
        for (const auto& [dropdown, combo] : dropdowns) EXPECT_TRUE(reached.count(combo)) << dropdown << " is out of Tab's reach";
    }
}

// A dropdown's list hidden while another window of the program holds the keys (as when the
// main window is withdrawn with a list open and a settings window in front) leaves the keys
// in that window. Every dropdown of the utility column, both layouts.
TEST_F(WindowReading, ADropdownListHiddenWhileAnotherWindowHoldsTheKeysLeavesThemThere) {
    art_pack("Art", 90);
    for (bool with_art : {false, true}) {
        SCOPED_TRACE(with_art ? "canvas" : "plain");
        auto& g = open_layout(with_art);
        auto& r = g.root();
        r.call({"toplevel", ".other"});
        r.call({"entry", ".other.line"});
        r.call({"pack", ".other.line"});
        for (const std::string& combo : {g.results_combo, g.model_combo, g.theme_combo, g.language_combo}) {
            SCOPED_TRACE(combo);
            r.call({"focus", "-force", ".other.line"});
            ASSERT_TRUE(wait_for([&] { return focus() == ".other.line"; }, 30000)) << "keys with " << focus();
            r.call({"event", "generate", combo + ".popdown", "<Unmap>"});
            settle();
            EXPECT_EQ(focus(), ".other.line");
        }
        r.call({"destroy", ".other"});
    }
}

// Whoever held the keys (Send after a click on it, a utility button, a dropdown), a click on
// a pane leaves the next typed line in the entry; after Send, by click or by Return, the keys
// are in the entry, and a space types a space instead of pressing Send again. Both layouts.
TEST_F(WindowReading, TypingAfterSendAndAfterAClickOnAPaneGoesToTheEntry) {
    art_pack("Art", 90);
    for (bool with_art : {false, true}) {
        SCOPED_TRACE(with_art ? "canvas" : "plain");
        auto& g = open_layout(with_art);
        auto& r = g.root();
        std::vector<std::string> sent;
        g.set_on_submit([&](const std::string& t) { sent.push_back(t); });
        ASSERT_TRUE(filled_at_980x560(g));
        const std::string pane_widget = with_art ? g.canvas : g.log_text.widget;
        ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", pane_widget) == "1" && r.winfo("ismapped", g.send_btn) == "1"; }, 30000));
        guitest::XTestInput input;
        auto click_middle = [&](const std::string& w) { this->click_middle(input, w); };
        auto click_pane = [&] { this->click_pane(input); };
        // What reaches the submit callback once typed keys and a Return follow.
        auto typed_line = [&](const std::string& words) { return this->typed_line(input, sent, words); };
        r.call({"focus", "-force", g.entry});
        ASSERT_TRUE(wait_for([&] { return r.call({"focus"}) == g.entry; }, 30000));

        // Send by a click: the next line, spaces and all, is typed into the entry.
        input.type("first line");
        click_middle(g.send_btn);
        ASSERT_TRUE(wait_for([&] { return !sent.empty(); }, 30000));
        EXPECT_EQ(sent.back(), "first line");
        EXPECT_EQ(r.call({"focus"}), g.entry);
        EXPECT_EQ(typed_line("second line"), "second line");
        EXPECT_EQ(sent.size(), 2u) << "a space pressed Send";
        // Send by Return leaves the keys there too.
        EXPECT_EQ(typed_line("third line"), "third line");
        EXPECT_EQ(r.call({"focus"}), g.entry);

        // A click on a pane after the keys went elsewhere.
        struct Holder {
            std::string name;
            std::function<void()> take_keys;
        } holders[] = {
            {"Send, clicked with an empty entry", [&] { click_middle(g.send_btn); }},
            {"a utility button, reached by Tab", [&] { r.call({"focus", "-force", g.debug_btn}); }},
            {"a dropdown", [&] { r.call({"focus", "-force", g.language_combo}); }},
        };
        for (const auto& h : holders) {
            SCOPED_TRACE(h.name);
            r.call({"focus", "-force", g.entry});
            settle();
            h.take_keys();
            settle();
            if (h.name != holders[0].name) {
                EXPECT_TRUE(wait_for([&] { return r.call({"focus"}) != g.entry; }, 30000)) << "the keys never left the entry";
            }
            click_pane();
            EXPECT_TRUE(wait_for([&] { return r.call({"focus"}) == g.entry; }, 30000)) << "keys with " << r.call({"focus"});
            EXPECT_EQ(typed_line("after the pane"), "after the pane");
        }
    }
}

// A pane the user scrolled up shows the same line at its top after a theme or language switch,
// as after a resize, in and between both layouts; one at its end stays there and follows.
TEST_F(WindowReading, APaneScrolledUpKeepsItsTopLineThroughASwitch) {
    for (auto& c : switches()) {
        SCOPED_TRACE(c.name);
        auto& g = open(c.from);
        auto& r = g.root();
        ASSERT_TRUE(filled_at_980x560(g));
        // The transcript scrolled up to a long line that wraps in the canvas panes.
        g._append(g.transcript_text, std::string(30, ' ') + "a long line " + std::string(40, 'w') + " and " + std::string(300, 'x'));
        for (int i = 0; i < 40; ++i) g._append(g.transcript_text, "later line " + std::to_string(i));
        settle();
        if (g._canvas_mode) {
            g.transcript_text.canvas->_set_scroll(60);
        } else {
            r.call({g.transcript_text.widget, "yview", "61.0"});
        }
        settle();
        const long long reading = first_shown_line(g.transcript_text);
        ASSERT_GT(reading, 10);
        ASSERT_LT(reading, 150);
        c.to(g);
        ASSERT_TRUE(laid_out_again(g));
        EXPECT_EQ(first_shown_line(g.transcript_text), reading) << "the transcript jumped";
        g._append(g.transcript_text, "reply after the switch");
        g._append(g.log_text, "log after the switch");
        settle();
        EXPECT_EQ(first_shown_line(g.transcript_text), reading) << "a new line pulled the transcript away";
        if (g._canvas_mode) {
            EXPECT_EQ(last_shown(g.log_text.canvas.get()), "log after the switch");
        } else {
            EXPECT_EQ(view_end(g.log_text.widget), 1.0) << "the log stopped following";
        }
        // Scrolled up into the long line's wrapped pieces: the view starts in that line again.
        if (g._canvas_mode) {
            auto* p = g.transcript_text.canvas.get();
            const long long long_line = 200;
            auto view = p->_ensure_display();
            long long first_piece = std::find(view.mapping.begin(), view.mapping.end(), long_line) - view.mapping.begin();
            ASSERT_LT(first_piece + 2, static_cast<long long>(view.mapping.size()));
            ASSERT_EQ(view.mapping[static_cast<std::size_t>(first_piece + 2)], long_line) << "the long line does not wrap";
            p->_set_scroll(static_cast<double>(first_piece + 2));
            const auto place = p->top_position();
            ASSERT_GT(place.second, 0);
            g.apply_language(g._language_setting == "es" ? "en" : "es");
            ASSERT_TRUE(laid_out_again(g));
            auto back = g.transcript_text.canvas->top_position();
            EXPECT_EQ(back.first, long_line);
            EXPECT_LE(back.second, place.second);
        }
    }
}

// The backup status line opens after a switch only when the user had it open; its text is
// there when it opens.
TEST_F(WindowReading, ASwitchLeavesTheBackupStatusLineAsTheUserHadIt) {
    for (auto& c : switches()) {
        SCOPED_TRACE(c.name);
        auto& g = open(c.from);
        auto& r = g.root();
        ASSERT_TRUE(filled_at_980x560(g));
        g.enable_backup([] {});
        // A background backup reported without the user opening the line.
        g.set_backup_status("Backup: 3 files uploaded", false);
        c.to(g);
        ASSERT_TRUE(laid_out_again(g));
        EXPECT_FALSE(g._backup_open);
        EXPECT_NE(r.winfo("ismapped", g.backup_status), "1") << "the line opened by itself";
        // Opened by the user, it stays open through the next switch.
        g.set_backup_status(r.call({g.backup_status, "cget", "-text"}), true);
        EXPECT_EQ(r.call({g.backup_status, "cget", "-text"}), "Backup: 3 files uploaded");
        g.apply_language(g._language_setting == "es" ? "en" : "es");
        ASSERT_TRUE(laid_out_again(g));
        EXPECT_TRUE(g._backup_open);
        EXPECT_TRUE(wait_for([&] { return r.winfo("ismapped", g.backup_status) == "1"; }, 30000));
        EXPECT_EQ(r.call({g.backup_status, "cget", "-text"}), "Backup: 3 files uploaded");
    }
}
