// The entry row stays on screen and takes typing at every window size down to the minimum,
// in both layouts and languages, at normal and double scaling, with the utility column as
// tall as it gets (every control enabled, the backup status line open); dialogs open above
// the window.
#include "main_window_support.h"

#include "gui/zandrel_settings.h"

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

class EntryRowLayout : public guitest::MainWindowTest, public testing::WithParamInterface<LayoutCase> {
protected:
    // Multiplies Tk's scaling, as a 2x desktop does; the standard fonts (sized in points) are
    // configured again so that they take it.
    void scale_up(zandrel_gui::TkApp& r, int factor) {
        if (factor == 1) return;
        r.call({"tk", "scaling", std::to_string(std::stod(r.call({"tk", "scaling"})) * factor)});
        for (const auto& f : r.split_list(r.call({"font", "names"})))
            r.call({"font", "configure", f, "-size", r.call({"font", "configure", f, "-size"})});
    }
    // The widget under the middle of w, as the pointer would find it.
    std::string under_middle(zandrel_gui::TkApp& r, const std::string& w) {
        int x = r.winfo_int("rootx", w) + r.winfo_int("width", w) / 2;
        int y = r.winfo_int("rooty", w) + r.winfo_int("height", w) / 2;
        return r.call({"winfo", "containing", std::to_string(x), std::to_string(y)});
    }
};

class DialogPlacement : public guitest::MainWindowTest {};

}  // namespace

TEST_P(EntryRowLayout, EntryRowIsShownAndTakesTypingAtEverySize) {
    const LayoutCase c = GetParam();
    std::shared_ptr<zandrel_gui::WindowTheme> theme;
    if (c.canvas) {
        guitest::write_theme(tmp / "art", "name: Art\ncolors:\n  background: '#203040'\nassets:\n  background: bg.png\n",
                             {{"bg.png", 300, 200, 90, 60, 30}});
        theme = zandrel_gui::theme_from_folder(tmp / "art");
    }
    ZandrelGUI& g = open(theme, c.language);
    scale_up(g.root(), c.scale);
    g.apply_language(c.language);  // rebuilt with the scaled fonts
    std::vector<std::string> sent;
    g.set_on_submit([&](const std::string& t) { sent.push_back(t); });
    g.enable_search_results("6", [](long long) {});
    g.enable_dual_mode("large", [](const std::string&) {});
    g.enable_themes({{"default", "Default"}, {"art", "Art"}}, "Default", [](const std::string&) {});
    g.enable_backup([] {});
    g.set_backup_status("Backup complete: 3 files, 12 KB, uploaded to the portal and kept locally.", true);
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
