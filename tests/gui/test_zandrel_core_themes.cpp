// zandrel-core --gui with theme packs: a pack archive waiting in the drop zone at start is
// installed, listed in the theme choice, and choosing it repaints the window with the pack's
// colour and artwork, probed on the X screen; a pack the portal assigns arrives with the first
// portal sync after start, and leaves with the first sync after its assignment ended.
#include "core_window.h"
#include "xtest_input.h"
#include "gui_test_support.h"
#include "themes/theme_test_util.h"

#include "branding/zandrel_branding.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_portal.h"
#include "platform/crypto.h"
#include "gui/colors.h"
#include "gui/tk_app.h"
#include "gui/zandrel_gui.h"
#include "platform/fs_util.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/core_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using guitest::CoreWindow;
using zandrel_gui::Rgba;
using zandrel_gui::TkApp;

namespace {

class CoreThemes : public ::testing::Test {
protected:
    void SetUp() override {
        userdata = home / "profile" / "Documents" / "KELVA-AI";
        fs::create_directories(userdata / "themes");
        testsupport::write_text(userdata / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\n");
    }

    void start(std::map<std::string, std::string> extra = {}, std::vector<std::string> args = {}) {
        process::SpawnOptions opt = guitest::window_child_options(home.path(), std::move(extra));
        fs::path core = testsupport::binary_dir() / "assistant" / "zandrel-core";
        std::vector<std::string> argv{core.string(), "--gui", "--llm-url", llm.base_url()};
        argv.insert(argv.end(), args.begin(), args.end());
        child = process::spawn(argv, opt);
    }

    void TearDown() override { stop(); }

    void stop() {
        if (child && child->running()) {
            child->kill();
            child->wait();
        }
        child.reset();
    }

    std::vector<std::string> theme_choice(CoreWindow& w, const std::string& combo) {
        return me.split_list(w.eval({combo, "cget", "-values"}).value_or(""));
    }

    // One pixel of the X screen.
    Rgba screen(int x, int y) {
        std::string image = guitest::screenshot_photo(me, home.path());
        Rgba px = me.photo_pixel(image, x, y);
        me.call({"image", "delete", image});
        return px;
    }

    std::string log_text() { return testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log"); }

    testsupport::TempDir home;
    fs::path userdata;
    fakes::FakeLlmServer llm;
    std::optional<process::Child> child;
    TkApp me{true};
};

using guitest::png_declaring;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool near(Rgba got, int r, int g, int b) {
    return std::abs(got.r - r) <= 4 && std::abs(got.g - g) <= 4 && std::abs(got.b - b) <= 4;
}

// theme.yaml with a canvas colour, a picture larger than the window and a character.
std::string aurora_pack() {
    std::string manifest = themetest::manifest(
        "Aurora", "colors:\n  background: '#123456'\nassets:\n  background: bg.png\n  character: char.png\n");
    return themetest::make_zip({{"theme.yaml", manifest},
                                {"bg.png", zandrel_gui::_rgba_png(90, 20, 140, 255, 1400, 900)},
                                {"char.png", zandrel_gui::_rgba_png(200, 100, 50, 255, 40, 60)}});
}

}  // namespace

TEST_F(CoreThemes, DroppedPackIsInstalledListedAndPaintsTheWindow) {
    fs_util::write_file(userdata / "themes" / "aurora.zip", aurora_pack());
    start();
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    EXPECT_TRUE(fs::is_regular_file(userdata / "themes" / "aurora" / "theme.yaml"));
    EXPECT_EQ(theme_choice(w, ".outer_panes.utility.theme_combo"), (std::vector<std::string>{"Default", "Aurora"}));

    w.choose(".outer_panes.utility.theme_combo", "Aurora");
    ASSERT_EQ(w.eval({"winfo", "exists", ".canvas"}), "1");
    EXPECT_EQ(w.eval({".canvas", "cget", "-background"}), "#123456");
    EXPECT_EQ(w.eval({".canvas.theme_combo", "get"}), "Aurora");

    w.eval({"wm", "geometry", ".", "980x560+0+0"});
    w.eval({"raise", "."});
    ASSERT_TRUE(w.wait_for([&] {
        return std::atoi(w.eval({"winfo", "height", ".canvas"}).value_or("0").c_str()) > 400 &&
               w.eval({"winfo", "ismapped", ".canvas"}) == "1";
    }, 1200));
    w.eval({"update"});
    const int ox = std::atoi(w.eval({"winfo", "rootx", ".canvas"}).value_or("0").c_str());
    const int oy = std::atoi(w.eval({"winfo", "rooty", ".canvas"}).value_or("0").c_str());
    const int cw = std::atoi(w.eval({"winfo", "width", ".canvas"}).value_or("0").c_str());
    const int ch = std::atoi(w.eval({"winfo", "height", ".canvas"}).value_or("0").c_str());
    // The picture shows in the gap between the text panes and the utility pane; the character
    // sits in the bottom right.
    using zandrel_gui::PaneGap;
    Rgba picture = screen(ox + cw - zandrel_gui::UtilityPaneWidth - PaneGap - 3, oy + 40);
    EXPECT_TRUE(near(picture, 90, 20, 140)) << picture.r << "," << picture.g << "," << picture.b;
    // (Left of where the column's scrollbar stands when its controls overflow.)
    Rgba character = screen(ox + cw - PaneGap - 28, oy + ch - 10);
    EXPECT_TRUE(near(character, 200, 100, 50)) << character.r << "," << character.g << "," << character.b;

    // The choice is kept for the next start.
    EXPECT_NE(testsupport::read_text(userdata / "config.yaml").find("theme: aurora"), std::string::npos);
    w.choose(".canvas.theme_combo", "Default");
    EXPECT_EQ(w.eval({"winfo", "exists", ".canvas"}), "0");

    std::string log = log_text();
    EXPECT_NE(log.find("Theme pack(s) installed from drop zone: aurora"), std::string::npos) << log;
    EXPECT_NE(log.find("Theme applied: Aurora"), std::string::npos);
    EXPECT_NE(log.find("Theme applied: Default"), std::string::npos);
}

TEST_F(CoreThemes, PortalAssignmentInstallsAndItsEndRemovesThePack) {
    fakes::FakePortal portal;
    std::string zip = themetest::pack_zip("Ocean");
    portal.add_theme({{"id", 11}, {"slug", "ocean"}, {"name", "Ocean"}, {"version", "1"}, {"zipSum", crypto::sha256_hex(zip)}},
                     zip);
    // The portal's own port answers the connectivity probe, so the sync sees the network.
    const std::map<std::string, std::string> env{{"KELVA_API_URL", portal.base_url()},
                                                 {"KELVA_NET_PROBE_ADDR", "127.0.0.1:" + std::to_string(portal.port())}};
    const std::string combo = ".outer_panes.utility.theme_combo";
    {
        start(env);
        CoreWindow w(me);
        ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
        ASSERT_TRUE(w.wait_for([&] { return theme_choice(w, combo).size() == 2; }, 1200))
            << testsupport::read_text(home / "stderr.txt");
        EXPECT_EQ(theme_choice(w, combo), (std::vector<std::string>{"Default", "Ocean"}));
        EXPECT_TRUE(fs::is_regular_file(userdata / "themes" / "ocean" / "theme.yaml"));
        stop();
    }
    EXPECT_NE(log_text().find("Theme pack(s) installed via portal: ocean"), std::string::npos) << log_text();

    portal.remove_theme("ocean");
    start(env);
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    EXPECT_EQ(theme_choice(w, combo), (std::vector<std::string>{"Default", "Ocean"})) << "listed until the sync";
    ASSERT_TRUE(w.wait_for([&] { return theme_choice(w, combo).size() == 1; }, 1200));
    EXPECT_FALSE(fs::exists(userdata / "themes" / "ocean"));
    stop();
    EXPECT_NE(log_text().find("Theme pack(s) removed (assignment revoked): ocean"), std::string::npos);
}

// A pack waiting in the home folder (a drop zone scanned after the window is built) and named
// by the settings is painted on the first start, and the theme control shows it.
TEST_F(CoreThemes, PackFromTheHomeFolderNamedBySettingsIsShownInTheControl) {
    testsupport::write_text(userdata / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\ntheme: aurora\n");
    fs_util::write_file(home / "aurora.zip", aurora_pack());
    start();
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name()));
    ASSERT_TRUE(w.wait_for([&] { return w.eval({".canvas.theme_combo", "get"}) == "Aurora"; }, 600))
        << "canvas " << w.eval({"winfo", "exists", ".canvas"}).value_or("?") << ", control shows "
        << w.eval({".canvas.theme_combo", "get"}).value_or(w.eval({".outer_panes.utility.theme_combo", "get"}).value_or("?"));
    EXPECT_TRUE(fs::is_regular_file(userdata / "themes" / "aurora" / "theme.yaml"));
    EXPECT_EQ(w.eval({".canvas", "cget", "-background"}), "#123456");
    EXPECT_EQ(theme_choice(w, ".canvas.theme_combo"), (std::vector<std::string>{"Default", "Aurora"}));
    EXPECT_EQ(log_text().find("is not installed"), std::string::npos) << "it was on its way: " << log_text();
}

// A picture the window refuses at start-up is reported where the user looks, as a switch to
// the pack would report it: in the log pane and on the console, and once in zandrel.log.
TEST_F(CoreThemes, APictureRefusedAtStartIsReportedInTheLogPaneAndOnTheConsole) {
    struct Case {
        std::string name, picture;
    } cases[] = {{"over the size bounds", png_declaring(30000, 30000)}, {"damaged", "\x89PNG\r\n\x1a\nno picture follows"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pack = home / "big";
        fs::remove_all(pack);
        fs::remove(home / "appdata" / "KELVA-AI" / "zandrel.log");
        testsupport::write_text(pack / "theme.yaml", "name: Big\ncolors:\n  background: '#123456'\nassets:\n  background: bg.png\n");
        fs_util::write_file(pack / "bg.png", c.picture);
        start({}, {"--theme", pack.string()});
        CoreWindow w(me);
        ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
        const std::string refused = "Failed to load theme asset bg.png: ";
        auto pane = [&] { return w.eval({".outer_panes.panes.log.text", "get", "1.0", "end"}).value_or(""); };
        EXPECT_TRUE(w.wait_for([&] { return pane().find(refused) != std::string::npos; }, 1200)) << pane();
        EXPECT_TRUE(w.wait_for([&] { return testsupport::read_text(home / "stderr.txt").find(refused) != std::string::npos; }, 1200))
            << testsupport::read_text(home / "stderr.txt");
        EXPECT_EQ(w.eval({"winfo", "exists", ".canvas"}), "0") << "no picture: the plain layout";
        EXPECT_EQ(count(log_text(), refused), 1u) << log_text();
        stop();
    }
}

// A picture refused at start-up is in the log pane once, in time order with the lines around
// it, however often the window is built again: for the configured language at start and for
// a language the user picks later.
TEST_F(CoreThemes, APictureRefusedAtStartIsShownOnceThroughLanguageSwitches) {
    testsupport::write_text(userdata / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\ngui_language: es\n");
    const fs::path pack = home / "big";
    testsupport::write_text(pack / "theme.yaml", "name: Big\ncolors:\n  background: '#123456'\nassets:\n  background: bg.png\n");
    fs_util::write_file(pack / "bg.png", png_declaring(30000, 30000));
    start({}, {"--theme", pack.string()});
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    const std::string refused = "Failed to load theme asset bg.png: ";
    auto pane = [&] { return w.eval({".outer_panes.panes.log.text", "get", "1.0", "end-1c"}).value_or(""); };
    const std::string combo = ".outer_panes.utility.language_combo";
    ASSERT_TRUE(w.wait_for([&] { return w.eval({combo, "get"}).value_or("") == "Español"; }, 1200)) << w.eval({combo, "get"}).value_or("?");
    ASSERT_TRUE(w.wait_for([&] { return pane().find(refused) != std::string::npos; }, 1200)) << pane();
    // (The choice as the Spanish window shows it, and as the rebuilt one shows it then.)
    for (auto [pick, shown_after] : {std::pair<const char*, const char*>{"Inglés", "English"}, {"Español", "Español"}}) {
        SCOPED_TRACE(pick);
        w.choose(combo, pick);
        ASSERT_TRUE(w.wait_for([&] { return w.eval({combo, "get"}).value_or("") == shown_after; }, 1200))
            << w.eval({combo, "get"}).value_or("?");
        w.eval({"update"});
        const std::string shown = pane();
        EXPECT_EQ(count(shown, refused), 1u) << shown;
        // Every line of the pane that carries a time stamp is no older than the one before it.
        std::string last;
        for (const auto& line : text::split(shown, "\n")) {
            const auto bar = line.find(" | ");
            if (bar == std::string::npos) continue;
            const std::string stamp = line.substr(0, bar);
            EXPECT_LE(last, stamp) << "out of time order: " << line << "\n" << shown;
            last = stamp;
        }
    }
    EXPECT_EQ(count(log_text(), refused), 1u) << log_text();
    EXPECT_EQ(count(testsupport::read_text(home / "stderr.txt"), refused), 1u) << testsupport::read_text(home / "stderr.txt");
}

namespace {

const char* const kAskedConfig = "tts_engine: none\nindex_on_shutdown: false\nupdate_check_prompted: true\n";

int num(CoreWindow& w, const std::vector<std::string>& cmd) { return std::atoi(w.eval(cmd).value_or("0").c_str()); }

// The window's theme dropdown, in whichever layout is shown.
std::string theme_combo(CoreWindow& w) {
    return w.eval({"winfo", "exists", ".canvas"}) == "1" ? ".canvas.theme_combo" : ".outer_panes.utility.theme_combo";
}

// As a user picks: a click opens the dropdown's list, a click on the entry chooses it.
void pick(CoreWindow& w, guitest::XTestInput& input, TkApp& me, const std::string& combo, const std::string& label) {
    w.eval({"raise", w.eval({"winfo", "toplevel", combo}).value_or(".")});
    w.eval({"update"});
    input.move(num(w, {"winfo", "rootx", combo}) + num(w, {"winfo", "width", combo}) / 2,
               num(w, {"winfo", "rooty", combo}) + num(w, {"winfo", "height", combo}) / 2);
    input.click();
    const std::string list = combo + ".popdown.f.l";
    ASSERT_TRUE(w.wait_for([&] { return w.eval({"winfo", "ismapped", list}) == "1"; }, 1200)) << "the list of " << combo << " did not open";
    const auto values = me.split_list(w.eval({combo, "cget", "-values"}).value_or(""));
    const auto at = std::find(values.begin(), values.end(), label);
    ASSERT_NE(at, values.end()) << label << " is not offered";
    const std::string index = std::to_string(at - values.begin());
    w.eval({list, "see", index});
    w.eval({"update"});
    const auto box = me.split_list(w.eval({list, "bbox", index}).value_or(""));
    ASSERT_EQ(box.size(), 4u);
    input.move(num(w, {"winfo", "rootx", list}) + std::atoi(box[0].c_str()) + std::atoi(box[2].c_str()) / 2,
               num(w, {"winfo", "rooty", list}) + std::atoi(box[1].c_str()) + std::atoi(box[3].c_str()) / 2);
    input.click();
    ASSERT_TRUE(w.wait_for([&] { return w.eval({"winfo", "ismapped", list}) != "1"; }, 1200)) << "the list stayed open";
}

// The background colour the window paints: the canvas's when the pack has pictures.
std::string painted(CoreWindow& w) {
    return w.eval({"winfo", "exists", ".canvas"}) == "1" ? w.eval({".canvas", "cget", "-background"}).value_or("?") : "plain";
}

// A pack folder put into the themes folder by hand (a copy of a pack, say).
void pack_folder(const fs::path& folder, const std::string& name, const std::string& background) {
    testsupport::write_text(folder / "theme.yaml", themetest::manifest(name, "colors:\n  background: '" + background +
                                                                             "'\nassets:\n  background: bg.png\n"));
    fs_util::write_file(folder / "bg.png", zandrel_gui::_rgba_png(20, 20, 20, 255, 8, 6));
}

}  // namespace

// The README's theme section, step by step: a pack dropped into the themes folder, chosen in the
// dropdown, kept across a restart, removed by deleting its folder; a --theme of a pack that is
// not installed.
TEST_F(CoreThemes, ThemeSectionStepsAsTheReadmeGivesThem) {
    testsupport::write_text(userdata / "config.yaml", kAskedConfig);
    fs_util::write_file(userdata / "themes" / "aurora.zip", themetest::pack_zip("Aurora", "#123456"));
    guitest::XTestInput input;
    {
        start();
        CoreWindow w(me);
        ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
        EXPECT_FALSE(fs::exists(userdata / "themes" / "aurora.zip")) << "an installed archive leaves the themes folder";
        EXPECT_EQ(theme_choice(w, theme_combo(w)), (std::vector<std::string>{"Default", "Aurora"}));
        pick(w, input, me, theme_combo(w), "Aurora");
        ASSERT_TRUE(w.wait_for([&] { return painted(w) == "#123456"; }, 1200)) << painted(w);
        EXPECT_NE(testsupport::read_text(userdata / "config.yaml").find("theme: aurora"), std::string::npos);
        stop();
    }
    start();
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    ASSERT_TRUE(w.wait_for([&] { return painted(w) == "#123456"; }, 1200)) << "the choice is kept: " << painted(w);
    EXPECT_EQ(w.eval({theme_combo(w), "get"}), "Aurora");

    // Removed while shown: within a check of the themes folder (about every 30 s) the list drops
    // it and the window says so and paints the default.
    fs::remove_all(userdata / "themes" / "aurora");
    const std::string word = "Theme 'aurora' is not installed; using the default theme";
    ASSERT_TRUE(w.wait_for([&] { return theme_choice(w, theme_combo(w)).size() == 1; }, 2400))
        << "still offered after the pack was removed";
    EXPECT_EQ(painted(w), "plain");
    EXPECT_EQ(w.eval({theme_combo(w), "get"}), "Default");
    auto pane = [&] { return w.eval({".outer_panes.panes.log.text", "get", "1.0", "end"}).value_or(""); };
    EXPECT_TRUE(w.wait_for([&] { return pane().find(word) != std::string::npos; }, 1200)) << pane();
    stop();

    // The next start, and a --theme of a pack never installed, say the same.
    struct Case {
        std::vector<std::string> args;
        std::string word;
    } cases[] = {{{}, word}, {{"--theme", "nowhere"}, "Theme 'nowhere' is not installed; using the default theme"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        fs::remove(home / "appdata" / "KELVA-AI" / "zandrel.log");
        start({}, c.args);
        CoreWindow again(me);
        ASSERT_TRUE(again.find(zandrel_branding::app_display_name())) << "the window did not open";
        auto shown = [&] { return again.eval({".outer_panes.panes.log.text", "get", "1.0", "end"}).value_or(""); };
        EXPECT_TRUE(again.wait_for([&] { return shown().find(c.word) != std::string::npos; }, 1200)) << shown();
        EXPECT_EQ(theme_choice(again, theme_combo(again)), std::vector<std::string>{"Default"});
        EXPECT_EQ(painted(again), "plain");
        stop();
        EXPECT_EQ(count(log_text(), c.word), 1u) << log_text();
    }
}

// A pack copied by hand to another folder keeps its display name: each copy is listed by a label
// of its own, and each can be chosen, in the dropdown and in the settings window.
TEST_F(CoreThemes, PacksOfOneNameAreEachChosenInTheDropdownAndInSettings) {
    testsupport::write_text(userdata / "config.yaml", kAskedConfig);
    pack_folder(userdata / "themes" / "ocean", "Ocean", "#0000aa");
    pack_folder(userdata / "themes" / "ocean_dark", "Ocean", "#00aa00");
    start();
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    EXPECT_EQ(theme_choice(w, theme_combo(w)),
              (std::vector<std::string>{"Default", "Ocean (ocean)", "Ocean (ocean_dark)"}));
    guitest::XTestInput input;
    for (auto [label, colour] : {std::pair<const char*, const char*>{"Ocean (ocean_dark)", "#00aa00"}, {"Ocean (ocean)", "#0000aa"}}) {
        SCOPED_TRACE(label);
        pick(w, input, me, theme_combo(w), label);
        ASSERT_TRUE(w.wait_for([&] { return painted(w) == colour; }, 1200)) << painted(w);
        EXPECT_EQ(w.eval({theme_combo(w), "get"}), label);
    }

    w.eval({theme_combo(w).substr(0, theme_combo(w).rfind('.')) + ".settings_btn", "invoke"});
    // The settings window's theme row: the dropdown there that offers the packs; its page is
    // brought to the front.
    const std::string find_row =
        "set out {}; set todo [winfo children .]; while {[llength $todo]} {set c [lindex $todo 0]; "
        "set todo [lrange $todo 1 end]; if {[winfo class $c] eq {TCombobox} && [winfo toplevel $c] ne {.} && "
        "[lsearch -exact [$c cget -values] {Ocean (ocean_dark)}] >= 0} {lappend out $c}; "
        "lappend todo {*}[winfo children $c]}; set out";
    std::string row;
    ASSERT_TRUE(w.wait_for([&] {
        row = w.eval({"eval", find_row}).value_or("");
        return !row.empty();
    }, 1200)) << "no theme row in the settings window";
    w.eval({"eval", "set p " + row + "; while {[set q [winfo parent $p]] ne {}} {if {[winfo class $q] eq {TNotebook}} "
                    "{$q select $p; break}; set p $q}"});
    ASSERT_TRUE(w.wait_for([&] { return w.eval({"winfo", "viewable", row}) == "1"; }, 1200)) << row << " is not shown";
    EXPECT_EQ(theme_choice(w, row), (std::vector<std::string>{"Default", "Ocean (ocean)", "Ocean (ocean_dark)"}));
    pick(w, input, me, row, "Ocean (ocean_dark)");
    ASSERT_TRUE(w.wait_for([&] { return painted(w) == "#00aa00"; }, 1200)) << painted(w);
    EXPECT_NE(testsupport::read_text(userdata / "config.yaml").find("theme: ocean_dark"), std::string::npos);
}

// Names without an ASCII letter or digit: a pack dropped while another such pack is shown gets a
// folder of its own, and after a restart the window paints the pack that was chosen.
TEST_F(CoreThemes, PacksNamedWithoutAsciiLettersKeepTheirOwnFolders) {
    testsupport::write_text(userdata / "config.yaml", kAskedConfig);
    const std::string stars = "\u2605\u2605\u2605", nihon = "\u65e5\u672c";
    fs_util::write_file(userdata / "themes" / "stars.zip", themetest::pack_zip(stars, "#aa0000"));
    guitest::XTestInput input;
    {
        start();
        CoreWindow w(me);
        ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
        pick(w, input, me, theme_combo(w), stars);
        ASSERT_TRUE(w.wait_for([&] { return painted(w) == "#aa0000"; }, 1200)) << painted(w);
        fs_util::write_file(userdata / "themes" / "nihon.zip", themetest::pack_zip(nihon, "#00aa00"));
        ASSERT_TRUE(w.wait_for([&] { return theme_choice(w, theme_combo(w)).size() == 3; }, 2400))
            << "the second pack was not listed";
        EXPECT_EQ(theme_choice(w, theme_combo(w)), (std::vector<std::string>{"Default", stars, nihon}));
        EXPECT_EQ(painted(w), "#aa0000");
        stop();
    }
    start();
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    ASSERT_TRUE(w.wait_for([&] { return painted(w) == "#aa0000"; }, 1200)) << "painted " << painted(w);
    EXPECT_EQ(w.eval({theme_combo(w), "get"}), stars);
    pick(w, input, me, theme_combo(w), nihon);
    ASSERT_TRUE(w.wait_for([&] { return painted(w) == "#00aa00"; }, 1200)) << painted(w);
}

// A pack installed from an archive in the home folder, which stays there: once the user removes
// the pack's folder it stays removed, while another archive dropped there later installs.
TEST_F(CoreThemes, PackRemovedByItsFolderStaysRemovedBesideItsArchive) {
    testsupport::write_text(userdata / "config.yaml", kAskedConfig);
    fs_util::write_file(home / "reef.zip", themetest::pack_zip("Reef", "#008080"));
    {
        start();
        CoreWindow w(me);
        ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
        ASSERT_TRUE(w.wait_for([&] { return theme_choice(w, theme_combo(w)).size() == 2; }, 1200)) << "Reef was not listed";
        fs::remove_all(userdata / "themes" / "reef");
        ASSERT_TRUE(w.wait_for([&] { return theme_choice(w, theme_combo(w)).size() == 1; }, 2400))
            << "the removed pack is still offered\n" << log_text();
        EXPECT_FALSE(fs::exists(userdata / "themes" / "reef"));
        stop();
    }
    EXPECT_TRUE(fs::exists(home / "reef.zip")) << "the user's archive is left where it is";
    // The next start looks at the home folder again (the later archive shows when it has).
    fs_util::write_file(home / "coral.zip", themetest::pack_zip("Coral", "#ff7f50"));
    start();
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    ASSERT_TRUE(w.wait_for([&] { return theme_choice(w, theme_combo(w)).size() == 2; }, 1200)) << "Coral was not listed";
    EXPECT_EQ(theme_choice(w, theme_combo(w)), (std::vector<std::string>{"Default", "Coral"}));
    EXPECT_FALSE(fs::exists(userdata / "themes" / "reef"));
}
