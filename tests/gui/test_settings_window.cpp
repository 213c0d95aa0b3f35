// The settings window built from a small row table over a real config.yaml, edited
// through the configuration record's writer; rows driven by focus traversal, clicks and picks.
#include "branding/zandrel_config.h"
#include "gui/colors.h"
#include "gui/zandrel_settings.h"
#include "gui_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <set>

using namespace zandrel_settings;

namespace {

// The tests compare the file with this text character by character, so the comments, uneven
// spacing and quoting are part of the check: a rewrite that only tidied them would fail. Several
// values do not fit the row that shows them: a quoted "off" and a list for bool rows, the word abc
// for an int row, and the number 2 for a choice whose keys are strings.
const char* const kConfig =
    "# user's own comment\n"
    "update_check_enabled: \"off\"\n"
    "debug_panel:   true\n"
    "gui_language: es\n"
    "update_check_interval_hours: 24\n"
    "assistant_name: Tavio\n"
    "search_results_large: abc   # wrong type on purpose\n"
    "legacy_flag: [1, 2]\n"
    "results_choice: 2\n"
    "version_line: '1.2'\n";

// Each test starts from a freshly written file. The window reads values through config.cfg and
// hands changes to a setter that notes them in writes before passing them to the record. A test
// can therefore tell "nothing was written" from "the same value was written again", which the file
// alone would not show.
class SettingsWindowTest : public guitest::TkTest {
protected:
    // The path has to be set and the file written before load, which reads the values the window
    // will show.
    void SetUp() override {
        TkTest::SetUp();
        path = dir / "config.yaml";
        testsupport::write_text(path, kConfig);
        config.set_path(path);
        config.load();
    }
    // The window was built on *app, so it is destroyed before the base class tears down.
    void TearDown() override {
        window.reset();
        TkTest::TearDown();
    }
    // A row is key, kind, options, label and help text. On bool and text rows the help text takes
    // a grid row of its own, which shifts the rows below it: on the first page the language is
    // grid row 3, the interval 4, the name 5 with its help in 6, the version 7 and the two actions
    // 8 and 9. Adding a row or a help text here moves the numbers passed to cell().
    SettingsSpec spec() {
        Choices languages{{"auto", "Auto"}, {"en", "English"}, {"es", "Español"}};
        // Options "2" and "3" share the label "two", so the label alone does not identify the key.
        Choices results{{"1", "one"}, {"2", "two"}, {"3", "two"}};
        return {
            {"general",
             {{"update_check_enabled", "bool", {}, "Check automatically", "A note"},
              {"debug_panel", "bool", {}, "Debug panel", ""},
              {"gui_language", "choice", languages, "Language:", ""},
              {"update_check_interval_hours", "int", Bounds{1, 168}, "Interval:", ""},
              {"assistant_name", "text", {}, "Assistant name", "Takes effect after a restart."},
              {"version_line", "label", {}, "Version", ""},
              {"@check_now", "action", {}, "Check now", "never shown"},
              {"@no_handler", "action", {}, "Orphan action", ""}}},
            {"custom tab",
             {{"search_results_large", "int", Bounds{1, 10}, "Results:", ""},
              {"legacy_flag", "bool", {}, "Legacy", ""},
              {"results_choice", "choice", results, "Results choice", ""},
              {"missing_kind", "sparkle", {}, "Odd kind", ""}}},
            {"advanced", {}},
        };
    }
    void open(SettingsSpec s) {
        window = std::make_unique<SettingsWindow>(
            *app, ".", s, [this](const std::string& k, const Json& d) { return config.cfg(k, d); },
            [this](const std::string& k, const Json& v) {
                writes.emplace_back(k, v);
                // An action without a handler arrives here as a null value. It is noted in writes
                // but kept from the record, so no "@no_handler" key reaches the file.
                if (!v.is_null()) config._set_config(k, v);
            },
            [](const std::string& k, const zandrel_i18n::Values& v) { return zandrel_i18n::tr("en", k, v); },
            Actions{{"@check_now", [this] { ++checks; }}});
        settle();
    }
    std::string page(int i) { return window->_notebook + ".p" + std::to_string(i); }
    // The widget in column 1 (or the button in column 0) of grid row r of a page.
    std::string cell(int p, int r, int column = 1) {
        auto s = app->split_list(app->call({"grid", "slaves", page(p), "-row", std::to_string(r), "-column",
                                            std::to_string(column)}));
        // An empty cell gives "" rather than an error, so callers can probe rows that have no
        // widget in that column.
        return s.empty() ? "" : s.front();
    }
    // The marker keeps a Tk variable that does not exist apart from one that holds an empty text.
    // A key without a variable throws from at().
    std::string var(const std::string& key) { return app->get_var(window->_vars.at(key)).value_or("<unset>"); }
    std::string file() { return testsupport::read_text(path); }
    // Typed values are committed when the focus leaves the widget. The focus is forced because the
    // test window may not be the active one, and it has to have arrived before the Tab is sent, or
    // the key would act on another widget.
    void focus_out_of(const std::string& w) {
        app->call({"focus", "-force", w});
        settle();
        app->call({"event", "generate", w, "<Tab>"});
        settle();
    }

    // Declared first and so destroyed last: the directory outlives the record and the window that
    // use the file in it.
    testsupport::TempDir dir;
    std::filesystem::path path;
    zandrel_config::ConfigRecord config;
    std::unique_ptr<SettingsWindow> window;
    std::vector<std::pair<std::string, Json>> writes;
    int checks = 0;
};

}  // namespace

TEST_F(SettingsWindowTest, BuildsTabsRowsAndInitialValues) {
    open(spec());
    EXPECT_EQ(app->call({"wm", "title", window->path()}), "KELVA™ AI Settings");
    EXPECT_EQ(app->call({"wm", "transient", window->path()}), ".");
    EXPECT_EQ(app->call({"wm", "resizable", window->path()}), "0 0");
    auto tabs = app->split_list(app->call({window->_notebook, "tabs"}));
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_EQ(app->call({window->_notebook, "tab", tabs[0], "-text"}), "General");
    EXPECT_EQ(app->call({window->_notebook, "tab", tabs[1], "-text"}), "custom tab");
    EXPECT_EQ(app->call({window->_notebook, "tab", tabs[2], "-text"}), "Advanced");
    // A page without rows still gets its tab.
    EXPECT_TRUE(app->split_list(app->call({"grid", "slaves", page(2)})).empty());

    EXPECT_EQ(var("update_check_enabled"), "0");  // the text "off" reads as unticked
    EXPECT_EQ(var("debug_panel"), "1");
    EXPECT_EQ(var("gui_language"), "Español");
    EXPECT_EQ(var("update_check_interval_hours"), "24");
    EXPECT_EQ(var("assistant_name"), "Tavio");
    // A text in an int row is shown as it stands, neither replaced by a default nor clamped to
    // 1..10.
    EXPECT_EQ(var("search_results_large"), "abc");
    EXPECT_EQ(var("legacy_flag"), "1");
    EXPECT_EQ(var("results_choice"), "two");  // the number 2 matches the option "2"

    // Rows, help lines and action buttons in grid order.
    EXPECT_EQ(app->call({"winfo", "class", cell(0, 0)}), "TCheckbutton");
    EXPECT_EQ(app->call({cell(0, 1, 0), "cget", "-text"}), "A note");
    // A muted grey that still reads on the page the toolkit draws.
    const std::string note = app->call({cell(0, 1, 0), "cget", "-foreground"});
    const std::string page = app->call({"ttk::style", "lookup", "TFrame", "-background"});
    EXPECT_GE(zandrel_gui::_contrast_ratio(zandrel_gui::_hex_to_rgb(note), zandrel_gui::_hex_to_rgb(page)),
              zandrel_gui::MIN_TEXT_CONTRAST)
        << note << " on " << page;
    // The first two hex pairs are red and green; equal values rule out a reddish or greenish tint.
    EXPECT_EQ(note.substr(1, 2), note.substr(3, 2));
    // Black would pass the contrast check too; this floor keeps the note lighter than that.
    EXPECT_GT(zandrel_gui::_luminance(zandrel_gui::_hex_to_rgb(note)), 60);
    EXPECT_EQ(app->call({"winfo", "class", cell(0, 3)}), "TCombobox");
    EXPECT_EQ(app->call({cell(0, 3), "cget", "-state"}), "readonly");
    EXPECT_EQ(app->call({"winfo", "class", cell(0, 4)}), "TSpinbox");
    EXPECT_EQ(app->call({cell(0, 4), "cget", "-to"}), "168");
    EXPECT_EQ(app->call({"winfo", "class", cell(0, 5)}), "TEntry");
    EXPECT_EQ(app->call({cell(0, 6, 0), "cget", "-text"}), "Takes effect after a restart.");
    EXPECT_EQ(app->call({cell(0, 7), "cget", "-text"}), "1.2");
    EXPECT_EQ(app->call({cell(0, 8, 0), "cget", "-text"}), "Check now");
    EXPECT_EQ(cell(0, 9, 0).empty(), false);  // the action's help text takes no row
    EXPECT_EQ(app->call({cell(0, 9, 0), "cget", "-text"}), "Orphan action");
    EXPECT_EQ(app->call({cell(1, 3), "cget", "-text"}), "");  // unknown kind: a label of the value
    // Filling the variables while the window is built must not count as an edit.
    EXPECT_TRUE(writes.empty());
}

// Leaving a row may write only if its value changed. The misfitting values in the file make this a
// real test: committing "off" as false, or abc as a number, would alter the user's file without an
// edit.
TEST_F(SettingsWindowTest, TabbingThroughEveryRowLeavesConfigUntouched) {
    open(spec());
    const std::string before = file();
    auto tabs = app->split_list(app->call({window->_notebook, "tabs"}));
    for (std::size_t t = 0; t < tabs.size(); ++t) {
        const std::string& tab = tabs[t];
        app->call({window->_notebook, "select", tab});
        settle();
        // On the empty page the next focusable widget lies outside the page. The walk still runs,
        // and the check below then has no widgets to look for.
        std::string first = app->call({"tk_focusNext", tab});
        app->call({"focus", "-force", first});
        settle();
        std::set<std::string> visited;
        // The fullest page has seven rows that take the focus, so 30 steps go past them all and on
        // through the rest of the window.
        for (int i = 0; i < 30; ++i) {
            std::string f = app->call({"focus"});
            visited.insert(f);
            app->call({"event", "generate", f, "<Tab>"});
            settle();
        }
        for (const auto& w : app->split_list(app->call({"grid", "slaves", tab}))) {
            std::string cls = app->call({"winfo", "class", w});
            // Labels take no focus; any other widget on the page must have been reached by Tab
            // alone.
            if (cls != "TLabel") EXPECT_TRUE(visited.count(w)) << w << " " << cls;
        }
        // Return on the int rows commits nothing either.
        for (int r = 0; r < 10; ++r)
            if (auto w = cell(static_cast<int>(t), r); !w.empty() && app->call({"winfo", "class", w}) == "TSpinbox")
                app->call({"event", "generate", w, "<Return>"});
    }
    settle();
    // The streamed part is evaluated only on failure, when writes has a first element.
    EXPECT_TRUE(writes.empty()) << writes.front().first;
    EXPECT_EQ(file(), before);
}

TEST_F(SettingsWindowTest, EditsGoThroughTheConfigurationWriter) {
    open(spec());
    app->call({cell(0, 0), "invoke"});  // tick the "off" flag
    EXPECT_EQ(writes.back(), (std::pair<std::string, Json>{"update_check_enabled", true}));
    EXPECT_TRUE(zandrel_config::lenient_flag(config.cfg("update_check_enabled")));
    EXPECT_NE(file().find("update_check_enabled: true"), std::string::npos);

    // The cases share one widget and one record, so each starts from the value the one before it
    // left. 500 is clamped to 168 and -5 to 1; "letters", "" and "2.5" are no integers and fall
    // back to that stored 1 without a write, and the last "1" equals it, so nothing is written
    // either.
    struct IntCase {
        std::string typed, shown;
        std::optional<long long> written;
    } ints[] = {{" 12 ", "12", 12}, {"500", "168", 168}, {"-5", "1", 1}, {"letters", "1", std::nullopt},
                {"", "1", std::nullopt}, {"2.5", "1", std::nullopt}, {"1", "1", std::nullopt}};
    std::string spin = cell(0, 4);
    for (const auto& c : ints) {
        writes.clear();
        app->set_var(window->_vars.at("update_check_interval_hours"), c.typed);
        focus_out_of(spin);
        EXPECT_EQ(var("update_check_interval_hours"), c.shown) << c.typed;
        if (c.written) {
            ASSERT_EQ(writes.size(), 1u) << c.typed;
            EXPECT_EQ(writes[0].second, Json(*c.written));
            EXPECT_EQ(config.cfg("update_check_interval_hours"), Json(*c.written));
        } else {
            EXPECT_TRUE(writes.empty()) << c.typed;
        }
    }

    writes.clear();
    std::string entry = cell(0, 5);
    app->set_var(window->_vars.at("assistant_name"), "  Nova ");
    focus_out_of(entry);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(config.cfg("assistant_name"), "  Nova ");  // untrimmed
    // Leaving the entry a second time with the same text adds no write.
    focus_out_of(entry);
    EXPECT_EQ(writes.size(), 1u);

    // Setting the variable does not raise the selection event, so the test generates it as a pick
    // from the list would. The window turns the label "English" back into the key "en".
    app->set_var(window->_vars.at("gui_language"), "English");
    app->call({"event", "generate", cell(0, 3), "<<ComboboxSelected>>"});
    EXPECT_EQ(writes.back(), (std::pair<std::string, Json>{"gui_language", "en"}));
    EXPECT_NE(file().find("gui_language: en"), std::string::npos);
    app->call({"event", "generate", cell(0, 3), "<<ComboboxSelected>>"});  // picking it again writes again
    // One write from the name and two from the language picks.
    EXPECT_EQ(writes.size(), 3u);
    app->set_var(window->_vars.at("results_choice"), "two");
    app->call({"event", "generate", cell(1, 2), "<<ComboboxSelected>>"});
    EXPECT_EQ(writes.back().second, "2");  // the first option shown as "two"

    app->call({cell(0, 8, 0), "invoke"});
    EXPECT_EQ(checks, 1);
    app->call({cell(0, 9, 0), "invoke"});
    EXPECT_EQ(writes.back(), (std::pair<std::string, Json>{"@no_handler", Json()}));
    EXPECT_EQ(file().find("@no_handler"), std::string::npos);
}

TEST_F(SettingsWindowTest, EmptySpecCloseAndBadRows) {
    open({});
    EXPECT_TRUE(app->split_list(app->call({window->_notebook, "tabs"})).empty());
    std::string close = window->path() + ".outer.bar.close";
    EXPECT_EQ(app->call({close, "cget", "-text"}), "Close");
    app->call({close, "invoke"});
    EXPECT_FALSE(window->winfo_exists());
    // The C++ object outlives the Tk window that Close destroyed. It is dropped here because
    // open() throws below before it assigns a new one, which would leave the old object in place.
    window.reset();

    // An int row needs Bounds; with empty options the constructor throws.
    SettingsSpec bad{{"general", {{"update_check_interval_hours", "int", {}, "Interval:", ""}}}};
    EXPECT_THROW(open(bad), SettingsError);
    // A constructor that fails partway must leave no half-built window under the root.
    EXPECT_FALSE(app->call({"winfo", "children", "."}).find("zandrel_settings") != std::string::npos);
    EXPECT_EQ(file(), kConfig);
}

TEST_F(SettingsWindowTest, EveryControlStandsClearOfTheLongestLabelOfItsPage) {
    open({{"sync",
           {{"sync_custom_wake", "bool", {}, "Sync custom wake word / assistant name", ""},
            {"announce_memory_save", "bool", {}, "Announce memory save on shutdown", ""},
            {"assistant_name", "text", {}, "Name", ""},
            {"gui_language", "choice", Choices{{"en", "English"}}, "Language:", ""}}}});
    // Tk computes the layout when idle; before that the positions read below would not be final.
    app->call({"update", "idletasks"});
    for (int r = 0; r < 4; ++r) {
        const std::string label = cell(0, r, 0), control = cell(0, r, 1);
        ASSERT_FALSE(label.empty() || control.empty()) << "row " << r;
        SCOPED_TRACE(app->call({label, "cget", "-text"}));
        // The requested width is the room the text needs, even if the grid gave the label less. A
        // label at x 10 that asks for 250 ends at 260, so its control may start at 268 at the
        // earliest.
        const int label_end = app->winfo_int("x", label) + app->winfo_int("reqwidth", label);
        EXPECT_GE(app->winfo_int("x", control) - label_end, 8) << "no gap before the control";
    }
}
