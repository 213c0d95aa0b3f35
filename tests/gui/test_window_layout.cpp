// The entry row stays on screen and takes typing at every window size down to the minimum,
// in both layouts and languages, at normal and double scaling, with the utility column as
// tall as it gets (every control enabled, the backup status line open); dialogs open above
// the window.
#include "main_window_support.h"

#include "gui/zandrel_settings.h"
#include "xtest_input.h"

#include <gtest/gtest.h>

using zandrel_gui::ZandrelGUI;

namespace {

struct LayoutCase {
    bool canvas;
    std::string language;
    int scale;
    friend void PrintTo(const LayoutCase& c, std::ostream* os) {
        *os << (c.canvas ? "canvas" : "plain") << " " << c.language << " x" << c.scale;
    }
};

std::string case_name(const testing::TestParamInfo<LayoutCase>& info) {
    return std::string(info.param.canvas ? "Canvas" : "Plain") + (info.param.language == "es" ? "Spanish" : "English") +
           "Scale" + std::to_string(info.param.scale);
}

class ScaledWindow : public guitest::MainWindowTest {
protected:
    // Multiplies Tk's scaling, as a 2x desktop does; the standard fonts (sized in points) are
    // configured again so that they take it.
    // The scaling belongs to the display, which the toolkit keeps open for the next test's
    // interpreter: it is set back when the test ends.
    void scale_up(zandrel_gui::TkApp& r, double factor) {
        if (factor == 1) return;
        if (!unscaled) unscaled = r.call({"tk", "scaling"});
        r.call({"tk", "scaling", std::to_string(std::stod(*unscaled) * factor)});
        for (const auto& f : r.split_list(r.call({"font", "names"})))
            r.call({"font", "configure", f, "-size", r.call({"font", "configure", f, "-size"})});
    }
    void scale_back() {
        if (unscaled && gui) gui->root().try_call({"tk", "scaling", *unscaled});
        unscaled.reset();
    }
    void TearDown() override {
        scale_back();
        guitest::MainWindowTest::TearDown();
    }
    std::shared_ptr<zandrel_gui::WindowTheme> art_theme() {
        guitest::write_theme(tmp / "art", "name: Art\ncolors:\n  background: '#203040'\nassets:\n  background: bg.png\n",
                             {{"bg.png", 300, 200, 90, 60, 30}});
        return zandrel_gui::theme_from_folder(tmp / "art");
    }
    std::optional<std::string> unscaled;
};

class EntryRowLayout : public ScaledWindow, public testing::WithParamInterface<LayoutCase> {
protected:
    // The window of the case with its utility column as tall as it gets (every control
    // enabled, the backup status line open). Opened in the other language, so that switching
    // to the case's one builds the window again at the scaling set.
    ZandrelGUI& open_case(const LayoutCase& c) {
        std::shared_ptr<zandrel_gui::WindowTheme> theme;
        if (c.canvas) theme = art_theme();
        ZandrelGUI& g = open(theme, c.language == "en" ? "es" : "en");
        scale_up(g.root(), c.scale);
        g.apply_language(c.language);
        g.enable_search_results("6", [](long long) {});
        g.enable_dual_mode("large", [](const std::string&) {});
        g.enable_themes({{"default", "Default"}, {"art", "Art"}}, "Default", [](const std::string&) {});
        g.enable_backup([] {});
        g.set_backup_status("Backup complete: 3 files, 12 KB, uploaded to the portal and kept locally.", true);
        return g;
    }
    // The widget under the middle of w, as the pointer would find it.
    std::string under_middle(zandrel_gui::TkApp& r, const std::string& w) {
        int x = r.winfo_int("rootx", w) + r.winfo_int("width", w) / 2;
        int y = r.winfo_int("rooty", w) + r.winfo_int("height", w) / 2;
        return r.call({"winfo", "containing", std::to_string(x), std::to_string(y)});
    }
};

class DialogPlacement : public guitest::MainWindowTest {};

// The pixels the dropdown's arrow takes across its middle row.
int arrow_width(zandrel_gui::TkApp& r, const std::string& combo) {
    const int w = r.winfo_int("width", combo), y = r.winfo_int("height", combo) / 2;
    int n = 0;
    for (int x = 0; x < w; ++x)
        if (r.call({combo, "identify", "element", std::to_string(x), std::to_string(y)}).find("downarrow") != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST_P(EntryRowLayout, EntryRowIsShownAndTakesTypingAtEverySize) {
    const LayoutCase c = GetParam();
    ZandrelGUI& g = open_case(c);
    std::vector<std::string> sent;
    g.set_on_submit([&](const std::string& t) { sent.push_back(t); });
    ASSERT_EQ(g._canvas_mode, c.canvas);
    zandrel_gui::TkApp& r = g.root();

    for (const char* size : {"980x560", "980x540", "800x480", "700x400", "620x320"}) {
        SCOPED_TRACE(size);
        r.call({"wm", "geometry", ".", size});
        ASSERT_TRUE(wait_for([&] {
            return r.winfo("geometry", ".").rfind(size, 0) == 0 && r.winfo("ismapped", g.send_btn) == "1";
        })) << r.winfo("geometry", ".") << " row " << r.winfo("geometry", g.entry_row) << " " << r.winfo("ismapped", g.entry_row)
           << " entry " << r.winfo("geometry", g.entry) << " send " << r.winfo("geometry", g.send_btn) << " req "
           << r.winfo("reqwidth", g.entry) << "+" << r.winfo("reqwidth", g.send_btn);
        settle();
        const int bottom = r.winfo_int("rooty", ".") + r.winfo_int("height", ".");
        for (const std::string& w : {g.entry, g.send_btn}) {
            EXPECT_EQ(r.winfo("viewable", w), "1") << w;
            EXPECT_GE(r.winfo_int("height", w), r.winfo_int("reqheight", w)) << w << " is squeezed";
            EXPECT_LE(r.winfo_int("rooty", w) + r.winfo_int("height", w), bottom) << w << " runs off the window";
            EXPECT_EQ(under_middle(r, w), w) << w << " is covered";
        }
        EXPECT_GE(r.winfo_int("width", g.entry), 200);
        // Typing into it and pressing Return sends the line.
        r.call({"focus", "-force", g.entry});
        settle();
        for (const char* key : {"h", "i"}) r.call({"event", "generate", g.entry, "<KeyPress>", "-keysym", key});
        r.call({"event", "generate", g.entry, "<KeyPress>", "-keysym", "Return"});
        settle();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), "hi");
        sent.clear();
        // The utility column's first control stays in view; its lower part may be clipped.
        EXPECT_EQ(r.winfo("viewable", g.goodbye_btn), "1");
    }
}

// Every control of the utility column, scrolled to by the wheel over the column's scrollbar
// (X test events, as a hand gives them), shows whole inside the column and the window, and
// is what the pointer finds at its middle.
TEST_P(EntryRowLayout, EveryUtilityControlCanBeReachedAtEverySize) {
    const LayoutCase c = GetParam();
    ZandrelGUI& g = open_case(c);
    zandrel_gui::TkApp& r = g.root();
    guitest::XTestInput input;
    std::vector<std::string> controls{g.goodbye_btn,   g.debug_btn,      g.results_label, g.results_combo,
                                      g.model_label,   g.model_combo,    g.theme_label,   g.theme_combo,
                                      g.language_label, g.language_combo, g.backup_btn,   g.backup_status,
                                      g.settings_btn,  g.privacy_btn,    g.utility_note};
    controls.insert(controls.end(), g.utility_note_more.begin(), g.utility_note_more.end());
    ASSERT_FALSE(g.utility_note_more.empty()) << "the note's second paragraph";
    // Column bounds in root coordinates: x0, y0, x1, y1.
    auto column = [&]() -> std::array<int, 4> {
        if (c.canvas) {
            auto [x, y, w, h] = g._util_rect;
            int ox = r.winfo_int("rootx", g.canvas), oy = r.winfo_int("rooty", g.canvas);
            return {ox + x, oy + y, ox + x + w, oy + y + h};
        }
        int ox = r.winfo_int("rootx", g.utility), oy = r.winfo_int("rooty", g.utility);
        return {ox, oy, ox + r.winfo_int("width", g.utility), oy + r.winfo_int("height", g.utility)};
    };
    // Whole, at its full size, inside the column (the note's paragraphs too, at the smallest
    // size and double scaling).
    auto shown_whole = [&](const std::string& w, const std::array<int, 4>& col) {
        if (r.winfo("viewable", w) != "1") return false;
        int x = r.winfo_int("rootx", w), y = r.winfo_int("rooty", w);
        return x >= col[0] && y >= col[1] && x + r.winfo_int("width", w) <= col[2] &&
               r.winfo_int("width", w) >= r.winfo_int("reqwidth", w) && y + r.winfo_int("height", w) <= col[3] &&
               r.winfo_int("height", w) >= r.winfo_int("reqheight", w);
    };
    // One wheel notch over the scrollbar (when it shows): true when one was given.
    auto wheel = [&](int button) {
        if (r.winfo("viewable", g.util_scrollbar) != "1") return false;
        input.move(r.winfo_int("rootx", g.util_scrollbar) + r.winfo_int("width", g.util_scrollbar) / 2,
                   r.winfo_int("rooty", g.util_scrollbar) + r.winfo_int("height", g.util_scrollbar) / 2);
        input.click(button);
        settle();
        return true;
    };

    for (const char* size : {"980x560", "800x400", "700x400", "620x320"}) {
        SCOPED_TRACE(size);
        r.call({"wm", "geometry", ".", std::string(size) + "+0+0"});
        ASSERT_TRUE(wait_for([&] { return r.winfo("geometry", ".").rfind(size, 0) == 0; })) << r.winfo("geometry", ".");
        settle();
        const auto col = column();
        const int window_right = r.winfo_int("rootx", ".") + r.winfo_int("width", ".");
        const int row_top = r.winfo_int("rooty", g.entry_row);
        EXPECT_LE(col[2], window_right) << "the column runs past the window";
        EXPECT_LE(col[3], row_top) << "the column runs under the entry row";
        for (int notch = 0; notch < 20 && r.winfo("viewable", g.goodbye_btn) != "1"; ++notch)
            if (!wheel(4)) break;
        for (const auto& w : controls) {
            for (int notch = 0; notch < 20 && !shown_whole(w, col); ++notch)
                if (!wheel(5)) break;
            EXPECT_TRUE(shown_whole(w, col)) << w << " cannot be reached: " << r.winfo("geometry", w) << " in a column "
                                             << col[0] << "," << col[1] << "," << col[2] << "," << col[3];
            if (shown_whole(w, col)) {
                int x = r.winfo_int("rootx", w) + r.winfo_int("width", w) / 2;
                int y = r.winfo_int("rooty", w) + r.winfo_int("height", w) / 2;
                EXPECT_EQ(r.call({"winfo", "containing", std::to_string(x), std::to_string(y)}), w) << w << " is covered";
            }
        }
        // Back to the top for the next size.
        for (int notch = 0; notch < 20 && r.winfo("viewable", g.goodbye_btn) != "1"; ++notch)
            if (!wheel(4)) break;
        EXPECT_EQ(r.winfo("viewable", g.goodbye_btn), "1");
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EntryRowLayout,
                         testing::Values(LayoutCase{false, "en", 1}, LayoutCase{false, "es", 1},
                                         LayoutCase{false, "en", 2}, LayoutCase{false, "es", 2},
                                         LayoutCase{true, "en", 1}, LayoutCase{true, "es", 1},
                                         LayoutCase{true, "en", 2}, LayoutCase{true, "es", 2}),
                         case_name);

TEST_F(DialogPlacement, SettingsWindowOpensTransientAndAboveTheWindow) {
    ZandrelGUI& g = open();
    zandrel_gui::TkApp& r = g.root();
    zandrel_settings::SettingsSpec spec{{"general", {{"wake_word", "text", {}, "Wake word", ""}}}};
    zandrel_settings::SettingsWindow win(
        r, ".", spec, [](const std::string&, const Json& d) { return d; }, [](const std::string&, const Json&) {},
        [](const std::string& k, const zandrel_i18n::Values& v) { return zandrel_i18n::tr("en", k, v); });
    ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", win.path()) == "1"; }));
    EXPECT_EQ(r.call({"wm", "transient", win.path()}), ".");
    auto order = r.split_list(r.call({"wm", "stackorder", "."}));
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), win.path()) << r.call({"wm", "stackorder", "."});
    // Raised again above the window after the window came to the front.
    r.call({"raise", "."});
    settle();
    win.lift();
    settle();
    EXPECT_EQ(r.split_list(r.call({"wm", "stackorder", "."})).back(), win.path());
}

// The utility column's scrollbar and every dropdown's arrow grow with the display's scaling,
// as the text beside them does.
TEST_F(ScaledWindow, TheScrollbarAndTheDropdownArrowsGrowWithTheScaling) {
    for (bool canvas : {false, true}) {
        SCOPED_TRACE(canvas ? "canvas" : "plain");
        ZandrelGUI& g = open(canvas ? art_theme() : nullptr, "es");
        zandrel_gui::TkApp& r = g.root();
        r.call({"wm", "geometry", ".", "980x560+0+0"});
        auto sizes = [&] {
            EXPECT_TRUE(wait_for([&] { return r.winfo("ismapped", g.language_combo) == "1"; }, 30000));
            settle();
            return std::pair<int, int>{r.winfo_int("reqwidth", g.util_scrollbar), arrow_width(r, g.language_combo)};
        };
        const auto one = sizes();
        ASSERT_GT(one.second, 0) << "no arrow found on the dropdown";
        scale_up(r, 2);
        g.apply_language("en");
        const auto two = sizes();
        EXPECT_GE(two.first, one.first * 7 / 4) << "scrollbar " << one.first << " -> " << two.first;
        EXPECT_GE(two.second, one.second * 7 / 4) << "arrow " << one.second << " -> " << two.second;
        scale_back();
    }
}

namespace {

// The first widget of a class below w, depth first.
std::string first_of_class(zandrel_gui::TkApp& r, const std::string& w, const std::string& cls) {
    for (const auto& c : r.split_list(r.call({"winfo", "children", w}))) {
        if (r.call({"winfo", "class", c}) == cls) return c;
        std::string deeper = first_of_class(r, c, cls);
        if (!deeper.empty()) return deeper;
    }
    return "";
}

// The pixels an element whose name holds `part` takes across the widget's row at `at` of
// its height.
int element_width(zandrel_gui::TkApp& r, const std::string& w, const std::string& part, double at = 0.5) {
    const int width = r.winfo_int("width", w), y = static_cast<int>(r.winfo_int("height", w) * at);
    int n = 0;
    for (int x = 0; x < width; ++x)
        if (r.call({w, "identify", "element", std::to_string(x), std::to_string(y)}).find(part) != std::string::npos) ++n;
    return n;
}

}  // namespace

// On a scaled display the window opens at the scaled 980x560, cut to the screen, and the
// utility column shows Settings and Privacy Policy whole on the first look, with the controls
// the program wires at start (search results, theme, language, backup). Both layouts.
TEST_F(ScaledWindow, AScaledWindowOpensAtTheScaledSizeWithinTheScreen) {
    struct Case {
        double factor;
        bool canvas;
    } cases[] = {{1, false}, {1.25, false}, {2, false}, {1.25, true}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.factor) + (c.canvas ? " canvas" : " plain"));
        // The scaling is the display's: a window opened after it is set opens scaled.
        scale_up(open().root(), c.factor);
        ZandrelGUI& g = open(c.canvas ? art_theme() : nullptr);
        zandrel_gui::TkApp& r = g.root();
        // What the screen lets a window take.
        const auto most = r.split_list(r.call({"wm", "maxsize", "."}));
        ASSERT_EQ(most.size(), 2u);
        ASSERT_LE(std::stoi(most[0]), r.winfo_int("screenwidth", "."));
        const int want_w = std::min<int>(static_cast<int>(std::lround(980 * c.factor)), std::stoi(most[0]));
        const int want_h = std::min<int>(static_cast<int>(std::lround(560 * c.factor)), std::stoi(most[1]));
        g.enable_search_results("6", [](long long) {});
        g.enable_themes({{"default", "Default"}, {"art", "Art"}}, "Default", [](const std::string&) {});
        g.enable_backup([] {});
        ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", g.privacy_btn) == "1"; }, 30000)) << r.winfo("geometry", ".");
        settle();
        EXPECT_EQ(r.winfo_int("width", "."), want_w);
        EXPECT_EQ(r.winfo_int("height", "."), want_h);
        const int column_bottom = c.canvas ? r.winfo_int("rooty", g.canvas) + g._util_rect[1] + g._util_rect[3]
                                           : r.winfo_int("rooty", g.utility) + r.winfo_int("height", g.utility);
        for (const std::string& w : {g.settings_btn, g.privacy_btn}) {
            EXPECT_EQ(r.winfo("viewable", w), "1") << w << " lies below the fold";
            EXPECT_LE(r.winfo_int("rooty", w) + r.winfo_int("height", w), column_bottom) << w << " is cut off";
        }
        scale_back();
    }
}

// The settings window's check boxes and spin-box arrows grow with the scaling as the
// scrollbars beside them do.
TEST_F(ScaledWindow, CheckBoxesAndSpinArrowsGrowWithTheScaling) {
    zandrel_settings::SettingsSpec spec{{"general",
                                         {{"enabled", "bool", {}, "Enabled", ""},
                                          {"count", "int", zandrel_settings::Bounds{1, 10}, "Count", ""}}}};
    auto measure = [&](ZandrelGUI& g) {
        zandrel_gui::TkApp& r = g.root();
        zandrel_settings::SettingsWindow win(
            r, ".", spec, [](const std::string&, const Json& d) { return d.is_null() ? Json(3) : d; },
            [](const std::string&, const Json&) {},
            [](const std::string& k, const zandrel_i18n::Values& v) { return zandrel_i18n::tr("en", k, v); });
        EXPECT_TRUE(wait_for([&] { return r.winfo("ismapped", win.path()) == "1"; }, 30000));
        settle();
        const std::string check = first_of_class(r, win.path(), "TCheckbutton");
        const std::string spin = first_of_class(r, win.path(), "TSpinbox");
        EXPECT_FALSE(check.empty());
        EXPECT_FALSE(spin.empty());
        return std::array<int, 3>{element_width(r, check, "indicator"), element_width(r, spin, "uparrow", 0.3),
                                  r.winfo_int("reqwidth", g.util_scrollbar)};
    };
    const auto one = measure(open());
    ASSERT_GT(one[0], 0) << "no check box indicator found";
    ASSERT_GT(one[1], 0) << "no spin arrow found";
    scale_up(gui->root(), 2);
    const auto two = measure(open());
    EXPECT_GE(two[0], one[0] * 7 / 4) << "check box " << one[0] << " -> " << two[0] << " beside a scrollbar of " << two[2];
    EXPECT_GE(two[1], one[1] * 7 / 4) << "spin arrow " << one[1] << " -> " << two[1] << " beside a scrollbar of " << two[2];
}
