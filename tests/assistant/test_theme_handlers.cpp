// The Theme dropdown's handlers: which theme a value names, its label, the start-up entries,
// storing a choice through the configuration writer and painting the real window.
#include "handlers_fixture.h"

#include "assistant/settings_handlers.h"

#include <gtest/gtest.h>

namespace sh = zandrel_settings_handlers;
using handlers_test::HandlersTest;
namespace fs = std::filesystem;

namespace {

// Tests call use_config and open_window themselves, because several depend on the configuration
// file or the window being absent, or on packs being added before or after a step.
class ThemeHandlers : public HandlersTest {
protected:
    std::optional<fs::path> painted() { return gui().theme() ? gui().theme()->dir() : std::nullopt; }
    // Parses the configuration text afresh, so it shows what was stored rather than what
    // app.config holds in memory. The "<absent>" fallback keeps a missing key apart from a stored
    // empty string, which is itself a valid choice.
    std::string stored_theme() {
        zandrel_config::ConfigRecord reread;
        reread.load_text(config_text());
        return reread.cfg_str("theme", "<absent>");
    }
    // Puts the default theme's folder under RESOURCE_DIR, outside the THEMES_DIR library. With it
    // in place, falling back to the default paints a real folder that painted() can be compared
    // with.
    fs::path add_shipped_default() {
        fs::path d = app.RESOURCE_DIR / "themes" / "default";
        fs::create_directories(d);
        testsupport::write_text(d / "theme.yaml", "name: Shipped\ncolors:\n  background: '#101010'\n");
        return d;
    }
};

TEST_F(ThemeHandlers, ValuesAndLabels) {
    use_config("other: 1\n");
    open_window();
    fs::path neon = add_pack("neon", "Neon Nights");
    // With an empty manifest name the label falls back to the folder name, "plain".
    add_pack("plain", "");
    fs::path outside = tmp / "elsewhere" / "Sunset";
    fs::create_directories(outside);
    testsupport::write_text(outside / "theme.yaml", "name: Sunset\n");
    // A path reaching the pack through a link must get the same label as the pack itself.
    fs::create_directory_symlink(neon, tmp / "neon-link");
    // The words for the default are trimmed and matched in any case, unlike slugs. A full path may
    // be spelled with a "." step, a link or a trailing slash and still find its pack; a path or
    // slug that leads nowhere is labelled as the default.
    struct Case {
        std::string spec;
        std::string label;
    } cases[] = {
        {"", "Default"},
        {" Default ", "Default"},
        {"NONE", "Default"},
        {"neon", "Neon Nights"},
        {"Neon", "Default"},  // slugs are compared exactly
        {"plain", "plain"},
        {neon.string(), "Neon Nights"},
        {(app.THEMES_DIR / "." / "neon").string(), "Neon Nights"},
        {(tmp / "neon-link").string(), "Neon Nights"},
        {outside.string(), "Sunset"},
        {outside.string() + "/", "Sunset"},
        {(tmp / "missing").string(), "Default"},
        {"ghost", "Default"},
    };
    for (const auto& c : cases) EXPECT_EQ(sh::_theme_label_for_spec(app, c.spec), c.label) << c.spec;
    // The outside folder has a label of its own but is not listed, since the entries come from the
    // default and the library alone.
    const std::vector<zandrel_gui::ThemeEntry> entries = {{"default", "Default"}, {"neon", "Neon Nights"}, {"plain", "plain"}};
    EXPECT_EQ(sh::_theme_entries(app), entries);
}

TEST_F(ThemeHandlers, EmptyLibraryListsOnlyTheDefault) {
    use_config("other: 1\n");
    open_window();
    EXPECT_EQ(sh::_theme_entries(app), (std::vector<zandrel_gui::ThemeEntry>{{"default", "Default"}}));
}

TEST_F(ThemeHandlers, CommandLineWinsAndABlankOneMeansTheDefault) {
    use_config("theme: neon\n");
    EXPECT_EQ(sh::_theme_spec(app), "neon");
    // Blank but not empty: this counts as a command-line choice of the default and hides the
    // configured "neon". Only a truly empty argument, as after clear() below, lets the
    // configuration decide.
    app.args.theme = "   ";
    EXPECT_EQ(sh::_theme_spec(app), "");
    app.args.theme = " ocean ";
    EXPECT_EQ(sh::_theme_spec(app), "ocean");
    app.args.theme.clear();
    // A list is no usable theme value, so it reads as the default instead of as text.
    use_config("theme: [1, 2]\n");
    EXPECT_EQ(sh::_theme_spec(app), "");
}

TEST_F(ThemeHandlers, ConfiguredFolderOutsideTheLibraryGetsItsOwnEntryAtStart) {
    fs::path outside = tmp / "packs" / "Sunset";
    fs::create_directories(outside);
    testsupport::write_text(outside / "theme.yaml", "name: Sunset Glow\ncolors:\n  background: '#aa5500'\n");
    use_config("theme: " + outside.string() + "\n");
    open_window();
    add_pack("neon", "Neon");
    log.clear();
    sh::wire_themes(app);
    EXPECT_EQ(painted(), outside);
    EXPECT_TRUE(log.any_message_contains("Theme applied: Sunset Glow"));
    // The extra entry uses the full path as its value and the folder name "Sunset" as its label,
    // while the log line takes "Sunset Glow" from the manifest.
    const std::vector<zandrel_gui::ThemeEntry> want = {{"default", "Default"}, {"neon", "Neon"}, {outside.string(), "Sunset"}};
    EXPECT_EQ(gui()._theme_entries, want);
    EXPECT_EQ(var(gui().theme_var), "Sunset");

    // Choosing it again stores the path and repaints from that folder.
    log.clear();
    // Goes through the window's own callback, so it also checks that wire_themes connected the
    // dropdown to the handler that stores the choice.
    gui()._on_theme_change(outside.string());
    EXPECT_EQ(stored_theme(), outside.string());
    EXPECT_TRUE(log.any_message_contains("Theme applied: Sunset Glow"));
    // The next refresh lists the library only.
    EXPECT_EQ(sh::_theme_entries(app).size(), 2u);
}

// A copy of the same name changes the chosen pack's label, and back: the list keeps its pack.
TEST_F(ThemeHandlers, RefreshKeepsThePackWhoseLabelChanged) {
    use_config("theme: ocean\n");
    open_window();
    add_pack("ocean", "Ocean");
    sh::wire_themes(app);
    EXPECT_EQ(var(gui().theme_var), "Ocean");
    // Two packs now share the name "Ocean", so the label gains the slug to tell them apart: "Ocean
    // (ocean)". The selection has to follow the slug, because the old label no longer matches an
    // entry.
    const fs::path copy = add_pack("ocean_dark", "Ocean");
    gui().refresh_themes(gui()._theme_refresh());
    EXPECT_EQ(var(gui().theme_var), "Ocean (ocean)");
    fs::remove_all(copy);
    gui().refresh_themes(gui()._theme_refresh());
    EXPECT_EQ(var(gui().theme_var), "Ocean");
    EXPECT_EQ(painted(), app.THEMES_DIR / "ocean");
}

TEST_F(ThemeHandlers, PackFolderWrittenAnotherWayGetsNoExtraEntry) {
    use_config("other: 1\n");
    open_window();
    fs::path neon = add_pack("neon", "Neon");
    // Set in memory only, with a "." step in the path. Compared as plain text it would differ from
    // the library folder and add a third entry beside the default and "neon".
    app.config.set("theme", (app.THEMES_DIR / "." / "neon").string());
    sh::wire_themes(app);
    EXPECT_EQ(gui()._theme_entries.size(), 2u);
    EXPECT_EQ(var(gui().theme_var), "Neon");
}

TEST_F(ThemeHandlers, StartupPaintsNothingTwiceButAChoiceAlwaysRepaints) {
    use_config("theme: neon\n");
    open_window();
    fs::path neon = add_pack("neon", "Neon");
    // Paints before the handlers are wired, so wire_themes finds the configured theme already on
    // the window and must not paint or log it again.
    sh::apply_theme_spec(app, "neon");
    ASSERT_EQ(painted(), neon);
    log.clear();
    sh::wire_themes(app);
    EXPECT_FALSE(log.any_message_contains("Theme applied: "));
    // The same theme is chosen once more. An explicit choice repaints even when nothing changed,
    // so edits to a pack's files can be picked up by choosing it again.
    sh::on_theme_change(app, "neon");
    EXPECT_TRUE(log.any_message_contains("Theme applied: Neon"));
}

TEST_F(ThemeHandlers, StoredValueOfAChoice) {
    use_config("theme: neon\n");
    open_window();
    fs::path shipped = add_shipped_default();
    add_pack("neon", "Neon");
    // Exactly "default" or "None", and blank text, are stored as an empty string. Other spellings
    // such as "NONE" are stored as written yet still paint the default, and " neon " is stored
    // trimmed.
    struct Case {
        const char* chosen;
        const char* stored;
        bool shipped_painted;
    } cases[] = {
        {"default", "", true}, {"None", "", true}, {"  ", "", true}, {"Default", "Default", true},
        {"NONE", "NONE", true}, {" neon ", "neon", false},
    };
    for (const auto& c : cases) {
        sh::on_theme_change(app, c.chosen);
        EXPECT_EQ(stored_theme(), c.stored) << c.chosen;
        EXPECT_EQ(painted() == shipped, c.shipped_painted) << c.chosen;
    }
    EXPECT_TRUE(siblings().empty());
}

// A slug names a folder inside the library only; anything else that is no pack folder of
// its own is said to be not installed and paints the default, and the choice is not kept.
TEST_F(ThemeHandlers, SlugsThatLeaveTheLibraryAreNotPainted) {
    use_config("other: 1\n");
    open_window();
    const fs::path shipped = add_shipped_default();
    // A complete pack with a manifest, as is the nested one below, so both are turned down for
    // where they lie and not because a file is missing. Only "ghost" does not exist at all.
    fs::path escape = app.THEMES_DIR.parent_path() / "escape";
    fs::create_directories(escape);
    testsupport::write_text(escape / "theme.yaml", "name: Escape\n");
    fs::create_directories(app.THEMES_DIR / "a" / "b");
    testsupport::write_text(app.THEMES_DIR / "a" / "b" / "theme.yaml", "name: Nested\n");
    for (const char* slug : {"../escape", "a/b", "ghost"}) {
        log.clear();
        sh::on_theme_change(app, slug);
        EXPECT_EQ(painted(), shipped) << slug;
        EXPECT_TRUE(log.any_message_contains("Theme '" + std::string(slug) + "' is not installed; using the default theme")) << slug;
        EXPECT_TRUE(log.any_message_contains("Theme applied: Shipped")) << slug;
        EXPECT_EQ(stored_theme(), "<absent>");
    }
}

TEST_F(ThemeHandlers, UnreadableManifestStillPaintsWithAnEmptyName) {
    use_config("other: 1\n");
    open_window();
    fs::path broken = app.THEMES_DIR / "broken";
    fs::create_directories(broken);
    // The bracket is never closed, so the YAML cannot be parsed and no name can be read from it.
    testsupport::write_text(broken / "theme.yaml", "name: [unclosed\n");
    log.clear();
    sh::on_theme_change(app, "broken");
    EXPECT_EQ(painted(), broken);
    auto lines = log.messages(logging::INFO);
    // Compares whole messages: a substring search for "Theme applied: " would also accept a line
    // that does carry a name.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Theme applied: "), lines.end());
}

// No use_config call here, so there is no file to write to. The choice must still reach the window
// and app.config, and must not create a configuration file as a side effect.
TEST_F(ThemeHandlers, NoConfigurationFileAppliesTheChoiceInMemory) {
    open_window();
    fs::path neon = add_pack("neon", "Neon");
    sh::on_theme_change(app, "neon");
    EXPECT_EQ(painted(), neon);
    EXPECT_EQ(app.config.cfg_str("theme"), "neon");
    EXPECT_FALSE(fs::exists(config_path));
}

// open_window is never called, so applying must cope without a window to paint. No pack called
// "anything" was added, and the logged label is the default's.
TEST_F(ThemeHandlers, WithoutAWindowOnlyTheLineIsWritten) {
    use_config("other: 1\n");
    sh::apply_theme_spec(app, "anything");
    EXPECT_TRUE(log.any_message_contains("Theme applied: Default"));
}

}  // namespace
