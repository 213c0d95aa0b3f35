// Every text of the main window reads on its own background (contrast at least 4.5:1) in
// every state it can show: normal, read-only, hovered, pressed, focused and selected, for a
// table of themes that spans both layouts. Colours are those Tk resolves for the widgets
// (widget options, then the style's state maps), and in the canvas layout also the pixels
// read back from the screen.
#include "main_window_support.h"

#include "gui/colors.h"
#include "gui/zandrel_settings.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <map>

using zandrel_gui::Rgb;
using zandrel_gui::ZandrelGUI;

namespace {

// One row of the theme table. The test writes the manifest and the images into a folder together,
// so an image the manifest names must also be listed here. PrintTo makes googletest print the
// short name of a failing case instead of the raw bytes of the struct.
struct ThemeCase {
    std::string name;
    std::string manifest;  // empty: no theme
    std::vector<guitest::ThemeImage> images;
    friend void PrintTo(const ThemeCase& c, std::ostream* os) { *os << c.name; }
};

// The colors argument goes in as it stands, so each of its lines must already carry its two-space
// indent and end in a newline, or the assets key that follows would join the last colour. With
// image set the manifest names bg.png, and the case must then supply an image of that name.
std::string colors_of(const std::string& name, const std::string& colors, bool image) {
    return "name: " + name + "\ncolors:\n" + colors + (image ? "assets:\n  background: bg.png\n" : "");
}

// Each name also becomes part of a googletest name, so keep it unique and made of letters and
// digits. In the image rows the picture's colour equals the declared background: 20, 22, 28 is
// #14161c and 240, 240, 240 is #f0f0f0. ClashingColours asks for #8a8a8a on #808080, a ratio of
// about 1.1, so it can pass only if the window shows something other than the pair asked for.
const ThemeCase kThemes[] = {
    {"None", "", {}},
    {"LightColours", colors_of("Paper", "  background: '#f4f1ea'\n", false), {}},
    {"DarkColours", colors_of("Ink", "  background: '#1a1f2e'\n", false), {}},
    {"ClashingColours",
     colors_of("Clash", "  background: '#808080'\n  foreground: '#8a8a8a'\n  log_bg: '#7a7a7a'\n  log_fg: '#888888'\n", false),
     {}},
    {"PaneKeysOfOneKindOnly",
     colors_of("Half", "  background: '#1a1f2e'\n  log_fg: '#e8e8e8'\n  transcript_bg: '#fafafa'\n", false), {}},
    {"DarkImageDefaultAccent", colors_of("Night", "  background: '#14161c'\n  accent: '#4a90d9'\n", true),
     {{"bg.png", 300, 200, 20, 22, 28}}},
    {"DarkImageLightAccent", colors_of("Frost", "  background: '#14161c'\n  accent: '#cfe8ff'\n", true),
     {{"bg.png", 300, 200, 20, 22, 28}}},
    {"LightImageDefaultAccent", colors_of("Day", "  background: '#f0f0f0'\n  accent: '#4a90d9'\n", true),
     {{"bg.png", 300, 200, 240, 240, 240}}},
    {"LightImageLightAccent",
     colors_of("Snow", "  background: '#f0f0f0'\n  accent: '#cfe8ff'\n  transcript_fg: '#f0f4f8'\n", true),
     {{"bg.png", 300, 200, 240, 240, 240}}},
};

class WindowContrast : public guitest::MainWindowTest, public testing::WithParamInterface<ThemeCase> {
protected:
    // Tk answers with 16-bit channels for colour names and hex values alike. Dividing by 257
    // brings them back to 8 bits exactly: #f4 is reported as 62708, and 62708 / 257 = 244. The
    // window must be open, since the interpreter does the resolving.
    Rgb rgb(const std::string& colour) {
        auto parts = gui->root().split_list(gui->root().call({"winfo", "rgb", ".", colour}));
        return Rgb{std::stoi(parts[0]) / 257, std::stoi(parts[1]) / 257, std::stoi(parts[2]) / 257};
    }
    // Records one text/background pair as Tk resolves it.
    void check(const std::string& what, const std::string& fg, const std::string& bg) {
        // A fatal assertion leaves only this helper, not the test that called it. An unresolved
        // colour is therefore reported, the remaining pairs are still checked, and this one is not
        // counted.
        ASSERT_FALSE(fg.empty()) << what;
        ASSERT_FALSE(bg.empty()) << what;
        double ratio = zandrel_gui::_contrast_ratio(rgb(fg), rgb(bg));
        EXPECT_GE(ratio, zandrel_gui::MIN_TEXT_CONTRAST) << what << ": " << fg << " on " << bg;
        ++checked;
    }
    std::string style_of(const std::string& w) {
        std::string s = gui->root().call({w, "cget", "-style"});
        // A widget with no style of its own is drawn with the style named after its class, such as
        // TLabel, so the class name is what the style lookup needs.
        return s.empty() ? gui->root().winfo("class", w) : s;
    }
    // A ttk widget's colour option in a state: its own option when set, else the style's.
    std::string look(const std::string& w, const std::string& option, const std::string& state, bool own = true) {
        auto& r = gui->root();
        if (own) {
            // try_call lets a widget without this option fall through to the style, as does an
            // option that is present but empty.
            auto v = r.try_call({w, "cget", option});
            if (v && !v->empty()) return *v;
        }
        // The state is a list of flags, and the style's map yields the first entry whose flags all
        // match. With no match the style's plain setting is used, so the empty state asks for the
        // normal look.
        return r.call({"ttk::style", "lookup", style_of(w), option, state});
    }
    void check_label(const std::string& w) {
        check(w, look(w, "-foreground", ""), look(w, "-background", ""));
    }
    void check_button(const std::string& w) {
        // Flags are combined because a real button holds several at once: a pressed one is
        // normally under the pointer too. A map that is fine for each flag alone can still pair
        // the text of one entry with the background of another. Passing false to look() skips the
        // widget's own options, so the style alone is judged.
        for (const char* state : {"", "active", "active pressed", "focus", "active focus"})
            check(w + " [" + state + "]", look(w, "-foreground", state, false), look(w, "-background", state, false));
    }
    void check_combo(const std::string& w) {
        // The readonly flag stays in each state because a map may have entries for it that win
        // over the plain ones. The field behind the text is -fieldbackground here, not
        // -background.
        for (const char* state : {"readonly", "readonly focus", "readonly hover", "readonly active", "readonly pressed"}) {
            check(w + " [" + state + "]", look(w, "-foreground", state, false), look(w, "-fieldbackground", state, false));
            check(w + " selected [" + state + "]", look(w, "-selectforeground", state, false),
                  look(w, "-selectbackground", state, false));
        }
        auto& r = gui->root();
        // The dropdown list is a separate toplevel that ttk builds on demand. This ttk procedure
        // creates it if needed and returns its path, so the list can be examined without being
        // opened. The listbox inside is a classic Tk widget, so its colours come from cget and not
        // from a style.
        std::string list = r.call({"ttk::combobox::PopdownWindow", w}) + ".f.l";
        check(w + " list", r.call({list, "cget", "-foreground"}), r.call({list, "cget", "-background"}));
        check(w + " list selected", r.call({list, "cget", "-selectforeground"}), r.call({list, "cget", "-selectbackground"}));
    }
    void check_entry(const std::string& w) {
        for (const char* state : {"", "focus"}) {
            check(w + " [" + state + "]", look(w, "-foreground", state, false), look(w, "-fieldbackground", state, false));
            check(w + " selected [" + state + "]", look(w, "-selectforeground", state, false),
                  look(w, "-selectbackground", state, false));
        }
    }
    void check_text_widget(const std::string& w) {
        auto& r = gui->root();
        check(w, r.call({w, "cget", "-foreground"}), r.call({w, "cget", "-background"}));
        std::string sel_fg = r.call({w, "cget", "-selectforeground"});
        check(w + " selected", sel_fg, r.call({w, "cget", "-selectbackground"}));
        // A text widget paints its selection with another background while it lacks the focus but
        // keeps the same selected text colour, so that one colour has to read on both backgrounds.
        check(w + " selected, unfocused", sel_fg, r.call({w, "cget", "-inactiveselectbackground"}));
    }

    // Screen pixels of a root-window rectangle: the most common colour is the background, the
    // one standing out most from it is the text.
    void check_pixels(const std::string& what, const std::string& image, int x0, int y0, int x1, int y1) {
        auto& r = gui->root();
        std::map<std::string, int> count;
        std::vector<std::string> all;
        // The photo returns a list of rows, each a list of #rrggbb values. The -from corner is
        // included and the far corner is not, so an empty rectangle must not be passed.
        for (const auto& row : r.split_list(r.call({image, "data", "-from", std::to_string(x0), std::to_string(y0),
                                                   std::to_string(x1), std::to_string(y1)})))
            for (const auto& px : r.split_list(row)) {
                ++count[px];
                all.push_back(px);
            }
        ASSERT_FALSE(all.empty()) << what;
        std::string bg = count.begin()->first;
        for (const auto& [c, n] : count)
            if (n > count[bg]) bg = c;
        // A colour has a ratio of 1 against itself, so an area of one flat colour leaves best at 1
        // and fails: text that was never drawn cannot pass. Smoothed glyph edges lie between text
        // and background, so taking the highest ratio picks the core of the strokes.
        double best = 1;
        std::string fg = bg;
        for (const auto& [c, n] : count) {
            double ratio = zandrel_gui::_contrast_ratio(zandrel_gui::_hex_to_rgb(c), zandrel_gui::_hex_to_rgb(bg));
            if (ratio > best) best = ratio, fg = c;
        }
        EXPECT_GE(best, zandrel_gui::MIN_TEXT_CONTRAST) << what << " on screen: " << fg << " on " << bg;
        ++checked;
    }
    // The first text item of a canvas pane, in root coordinates.
    std::array<int, 4> first_text_box(const std::string& tag) {
        auto& r = gui->root();
        for (const auto& id : r.split_list(r.call({gui->canvas, "find", "withtag", tag}))) {
            if (r.call({gui->canvas, "type", id}) != "text") continue;
            // bbox answers in canvas coordinates. Adding the canvas's root origin gives screen
            // positions, which holds as long as the canvas itself is not scrolled.
            auto b = r.split_list(r.call({gui->canvas, "bbox", id}));
            int ox = r.winfo_int("rootx", gui->canvas), oy = r.winfo_int("rooty", gui->canvas);
            return {ox + std::stoi(b[0]), oy + std::stoi(b[1]), ox + std::stoi(b[2]), oy + std::stoi(b[3])};
        }
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and a one-pixel rectangle is handed back for the caller to go on with.
        ADD_FAILURE() << "no text in " << tag;
        return {0, 0, 1, 1};
    }
    void check_widget_pixels(const std::string& what, const std::string& image, const std::string& w) {
        auto& r = gui->root();
        int x = r.winfo_int("rootx", w), y = r.winfo_int("rooty", w);
        // Two pixels are cut from each side to keep the widget's edge out of the count, where a
        // border colour could otherwise be taken for the text.
        check_pixels(what, image, x + 2, y + 2, x + r.winfo_int("width", w) - 2, y + r.winfo_int("height", w) - 2);
    }
    // Counts the pairs really compared, so a test can tell that its checks ran and were not
    // skipped.
    int checked = 0;
};

}  // namespace

TEST_P(WindowContrast, EveryTextReadsOnItsBackgroundInEveryState) {
    const ThemeCase c = GetParam();
    std::shared_ptr<zandrel_gui::WindowTheme> theme;
    if (!c.manifest.empty()) {
        guitest::write_theme(tmp / "pack", c.manifest, c.images);
        theme = zandrel_gui::theme_from_folder(tmp / "pack");
    }
    ZandrelGUI& g = open(theme, "en");
    auto& r = g.root();
    // The optional controls are switched on and the status line is filled before anything is
    // measured, so that the lists of labels, buttons and dropdowns below have something to show.
    g.enable_search_results("6", [](long long) {});
    g.enable_dual_mode("large", [](const std::string&) {});
    g.enable_themes({{"default", "Default"}}, "Default", [](const std::string&) {});
    g.set_backup_status("Backup complete.", true);
    r.call({"wm", "geometry", ".", "980x560+0+0"});
    // The canvas branch reads real screen pixels, so the window has to be in front of others by
    // then.
    r.call({"raise", "."});
    for (int i = 0; i < 3; ++i) {
        g._append(g.log_text, "Log line WWW number " + std::to_string(i));
        g._append(g.transcript_text, "Tavio: reply WWW number " + std::to_string(i));
    }
    ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", g.send_btn) == "1"; }));
    settle();

    for (const auto& w : {g.results_label, g.model_label, g.theme_label, g.language_label, g.backup_status, g.utility_note})
        check_label(w);
    for (const auto& w : {g.goodbye_btn, g.debug_btn, g.backup_btn, g.settings_btn, g.privacy_btn, g.send_btn})
        check_button(w);
    for (const auto& w : {g.results_combo, g.model_combo, g.theme_combo, g.language_combo}) check_combo(w);
    check_entry(g.entry);
    if (!g._canvas_mode) {
        // The caption of a ttk labelframe has no widget path to ask. Its colours belong to the
        // frame's style name with .Label appended.
        const std::string caption = style_of(g.utility) + ".Label";
        check("utility caption", r.call({"ttk::style", "lookup", caption, "-foreground"}),
              r.call({"ttk::style", "lookup", caption, "-background"}));
        check_text_widget(g.log_text.widget);
        check_text_widget(g.transcript_text.widget);
    } else {
        // The panes are canvas items in this layout, with no widget options to query, so their
        // text is judged from a screenshot. The photo lives in the interpreter until it is deleted
        // by name.
        std::string shot = guitest::screenshot_photo(r, tmp.path());
        for (const auto& w : {g.language_label, g.backup_status, g.utility_note, g.goodbye_btn, g.language_combo})
            check_widget_pixels(w, shot, w);
        for (const auto* tag : {"panes::log", "panes::transcript"}) {
            auto b = first_text_box(tag);
            check_pixels(std::string(tag) + " text", shot, b[0], b[1], b[2], b[3]);
        }
        r.call({"image", "delete", shot});
        for (auto* p : {g.log_text.canvas.get(), g.transcript_text.canvas.get()}) {
            // The selection is set directly instead of by dragging, so draw() must be called to
            // paint it. The first photo is a still copy, hence the new one after settle(), and the
            // text boxes are looked up again after the redraw.
            p->_sel_disp = std::pair<long long, long long>{0, 0};
            p->draw();
        }
        settle();
        shot = guitest::screenshot_photo(r, tmp.path());
        for (const auto* tag : {"panes::log", "panes::transcript"}) {
            auto b = first_text_box(tag);
            check_pixels(std::string(tag) + " selected text", shot, b[0], b[1], b[2], b[3]);
        }
        r.call({"image", "delete", shot});
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowContrast, testing::ValuesIn(kThemes),
                         [](const testing::TestParamInfo<ThemeCase>& i) { return i.param.name; });

namespace {

// Takes over the helpers of a parameterised fixture but is used with TEST_F, so there is no
// parameter: GetParam() must not be called in its tests.
class DialogContrast : public WindowContrast {};

}  // namespace

// The settings window's help notes and the first-run question, read from screen pixels.
TEST_F(DialogContrast, SettingsNotesAndTheFirstRunQuestionRead) {
    ZandrelGUI& g = open(nullptr, "en");
    auto& r = g.root();
    r.call({"wm", "geometry", ".", "980x560+0+0"});
    ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", g.send_btn) == "1"; }));
    auto tr = [](const std::string& k, const zandrel_i18n::Values& v) { return zandrel_i18n::tr("en", k, v); };
    zandrel_settings::SettingsSpec spec{
        {"general",
         {{"debug_panel", "bool", {}, "Debug panel", "Applies immediately; restart for the whole window."},
          {"wake_word", "text", {}, "Wake word", "Takes effect after a restart."}}}};
    {
        // The loader returns the default it is given and the saver drops its data, so no settings
        // file is involved. The inner block destroys this window before the question opens, which
        // keeps it from covering the box in the later screenshot.
        zandrel_settings::SettingsWindow win(
            r, ".", spec, [](const std::string&, const Json& d) { return d; }, [](const std::string&, const Json&) {},
            tr);
        ASSERT_TRUE(wait_for([&] { return r.winfo("ismapped", win.path()) == "1"; }));
        settle();
        std::vector<std::string> notes;
        // Help notes are recognised by class and path: a TLabel whose last path component starts
        // with h. Renaming those widgets would leave the list short, which the count of two, one
        // for each setting in spec, turns into a failure.
        for (const auto& page : r.split_list(r.call({win._notebook, "tabs"})))
            for (const auto& w : r.split_list(r.call({"winfo", "children", page})))
                if (r.call({"winfo", "class", w}) == "TLabel" && w.substr(w.rfind('.') + 1, 1) == "h") notes.push_back(w);
        ASSERT_EQ(notes.size(), 2u);
        std::string shot = guitest::screenshot_photo(r, tmp.path());
        for (const auto& w : notes) check_widget_pixels(w, shot, w);
        r.call({"image", "delete", shot});
    }

    // The question's text and buttons, read while it waits for its answer.
    const std::string box = ".__tk__messagebox";
    int tries = 0;
    // show_first_run() blocks in a wait of its own, so the reading has to happen in a timer armed
    // before the call. The function tries again every 20 ms, up to about ten seconds, until the
    // box is mapped.
    std::function<void()> when_up = [&] {
        if (!r.winfo_exists(box) || r.winfo("ismapped", box) != "1") {
            if (++tries < 500) r.after(20, when_up);
            return;
        }
        settle();
        std::string shot = guitest::screenshot_photo(r, tmp.path());
        check_widget_pixels("question text", shot, box + ".msg");
        for (const char* b : {"yes", "no"}) check_widget_pixels(std::string("button ") + b, shot, box + "." + b);
        r.call({"image", "delete", shot});
        // Answering No ends the wait and makes show_first_run() return false. It comes last
        // because the box is gone afterwards.
        r.call({box + ".no", "invoke"});
    };
    r.after(20, when_up);
    EXPECT_FALSE(zandrel_settings::show_first_run(r, ".", tr, false));
    // Two notes, the question's text and its two buttons make five. The total also shows that the
    // timer really reached the box, since a reading that never ran would report nothing by itself.
    EXPECT_EQ(checked, 5);
}
