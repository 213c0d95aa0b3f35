// The main window on a real Tk under Xvfb: layouts, entry row, queue, countdown, power-plan
// restore, log sink and debug toggle, utility controls, rebuilds.
#include "gui_test_support.h"
#include "main_window_support.h"

#include "platform/text.h"

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

using namespace zandrel_gui;
using guitest::MainWindowTest;
using guitest::write_theme;
namespace fs = std::filesystem;

namespace {

// Tk returns the packed children in packing order, so comparing the whole list also checks the
// order on screen.
std::vector<std::string> slaves(ZandrelGUI& g, const std::string& parent) {
    return g.root().split_list(g.root().call({"pack", "slaves", parent}));
}

// ".a.b" gives "b". Without a dot rfind() returns npos, npos + 1 wraps to 0, and the whole text is
// returned.
std::string leaf(const std::string& path) { return path.substr(path.rfind('.') + 1); }

std::vector<std::string> leaves(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(leaf(p));
    return out;
}

// Records what a logger tree branch writes.
struct Captured {
    explicit Captured(const std::string& logger) : lg(logging::get_logger(logger)) {
        // The callback holds `this`, and records may come from any thread that logs, so the list
        // is touched under the mutex.
        h = std::make_shared<logging::CallbackHandler>([this](const logging::Record& r, const std::string&) {
            std::lock_guard<std::mutex> lk(mu);
            records.push_back(r);
        });
        lg.add_handler(h);
    }
    // Runs before the members are destroyed, so the handler is off the logger before its mutex and
    // list go away.
    ~Captured() { lg.remove_handler(h); }
    bool has(int level, const std::string& part) {
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& r : records)
            if (r.level == level && r.message.find(part) != std::string::npos) return true;
        return false;
    }
    logging::Logger& lg;
    std::shared_ptr<logging::CallbackHandler> h;
    std::mutex mu;
    std::vector<logging::Record> records;
};

// A theme whose fonts cannot be read: every build with it fails.
class BrokenTheme : public WindowTheme {
public:
    std::optional<std::string> color(const std::string&) const override { return std::nullopt; }
    // The one method that fails; the others answer with nothing, so a failed build can be blamed
    // on the fonts.
    std::pair<std::string, int> font(const std::string&, const std::string&) const override {
        throw std::runtime_error("font table unreadable");
    }
    void load_images(TkApp&) override {}
    void release_images() override {}
    bool has_images() const override { return false; }
    std::optional<std::string> bg_image() const override { return std::nullopt; }
    std::optional<std::string> char_image() const override { return std::nullopt; }
    double character_offset(const std::string&) const override { return 0; }
    std::optional<fs::path> dir() const override { return std::nullopt; }
    std::string name() const override { return "broken"; }
};

// The colours are quoted because YAML reads an unquoted "#" after a space as the start of a
// comment. The manifest names bg.png and ch.png, which a test has to write beside it.
const char* const kImageTheme =
    "name: Night\ncolors:\n  background: '#204060'\n  log_bg: '#000080'\n  accent: '#ff0000'\n"
    "assets:\n  background: bg.png\n  character: ch.png\n";

}  // namespace

TEST_F(MainWindowTest, PlainLayoutWithoutThemeHasPanesUtilityAndEntryRow) {
    auto& g = open();
    EXPECT_FALSE(g._canvas_mode);
    auto& r = g.root();
    EXPECT_EQ(r.call({"wm", "minsize", "."}), "620 320");
    EXPECT_EQ(r.call({"winfo", "width", "."}), "980");
    EXPECT_EQ(r.call({"winfo", "height", "."}), "560");
    EXPECT_EQ(r.call({"font", "actual", g.log_text.font->name(), "-size"}), "9");
    EXPECT_EQ(r.call({"font", "actual", g.transcript_text.font->name(), "-size"}), "10");
    // A disabled text widget takes no typing, so the user can't edit the log.
    EXPECT_EQ(r.call({g.log_text.widget, "cget", "-state"}), "disabled");
    EXPECT_EQ(r.call({g.log_text.widget, "cget", "-height"}), "16");
    EXPECT_EQ(r.call({g.transcript_text.widget, "cget", "-height"}), "10");
    // The complete list, in order: the search-result, model, theme and backup-status controls are
    // absent until a test enables them.
    EXPECT_EQ(leaves(slaves(g, g.utility)),
              (std::vector<std::string>{"goodbye_btn", "debug_btn", "language_label", "language_combo", "backup_btn",
                                        "settings_btn", "privacy_btn", "utility_note", "utility_note_2"}));
    EXPECT_EQ(r.call({g.debug_btn, "cget", "-text"}), "Kelvalog ON");
    EXPECT_EQ(r.call({g.send_btn, "cget", "-text"}), "Send");
    // The entry has the focus from the start, so the user can type without clicking first.
    EXPECT_EQ(r.call({"focus"}), g.entry);
}

TEST_F(MainWindowTest, SendPassesTheTrimmedLineAndClearsTheEntry) {
    auto& g = open();
    std::vector<std::string> got;
    g.set_on_submit([&](const std::string& t) { got.push_back(t); });
    struct Case {
        std::string typed;
        bool by_return;
        std::vector<std::string> sent;
        std::string left;
    };
    // A line of blanks isn't sent and stays in the entry. The last row is full of Tcl syntax and
    // must arrive as plain text; if it were evaluated, "destroy ." would close the window, which
    // the check after the loop would notice.
    const Case cases[] = {
        {"  hello there  ", true, {"hello there"}, ""},
        {"   ", true, {}, "   "},
        {"\tbutton\t", false, {"button"}, ""},
        {"[destroy .] $x {", true, {"[destroy .] $x {"}, ""},
    };
    for (const auto& c : cases) {
        got.clear();
        g.root().call({g.entry, "delete", "0", "end"});
        g.root().call({g.entry, "insert", "0", c.typed});
        // Both ways of sending, the Return key and the button, have to behave the same.
        if (c.by_return) g.root().call({"event", "generate", g.entry, "<Return>"});
        else g.root().call({g.send_btn, "invoke"});
        settle();
        EXPECT_EQ(got, c.sent) << c.typed;
        EXPECT_EQ(g.root().call({g.entry, "get"}), c.left) << c.typed;
    }
    EXPECT_TRUE(g.root().main_window_exists());
}

TEST_F(MainWindowTest, PostsFromManyThreadsAndAFailingHandlerAllArriveInOrder) {
    auto& g = open();
    Captured warn("Zandrel.GUI");
    int update_calls = 0;
    // The handler throws each time it is called, to show that one failing message doesn't stop the
    // ones queued behind it.
    g.enable_updates([&](const Json&) {
        ++update_calls;
        throw std::runtime_error("notice broke");
    });
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> ts;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            // Holds the threads until the last one has started, so that their posts really
            // overlap.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                g.push_transcript("t" + std::to_string(t) + " " + std::to_string(i));
                // Once per thread, at i = 100, a failing message is put among the transcript
                // lines: four calls in all.
                if (i == kEach / 2) g.push_update_result(Json{{"version", "9.9"}});
            }
        });
    for (auto& t : ts) t.join();
    // Posted after the joins, so it is behind everything the threads queued. Once it shows, the
    // 800 transcript lines must have been handled too.
    g.push_log("[after the failures] {$x}");
    ASSERT_TRUE(wait_for([&] { return log_lines().find("[after the failures] {$x}") != std::string::npos; }));
    EXPECT_EQ(update_calls, kThreads);
    EXPECT_TRUE(warn.has(logging::WARNING, "notice broke"));
    // next[t] is the number expected next from thread t. Lines of different threads may mix
    // freely, but within one thread the order must hold.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : text::split(transcript_lines(), "\n")) {
        // The thread number is the single digit after the "t", so this works for up to ten
        // threads.
        int t = line[1] - '0';
        EXPECT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(next[t])) << "out of order";
        ++next[t];
    }
    // Each thread must have reached 200, which rules out lost lines as well as reordered ones.
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
    // The poll still runs: "goodbye" after the failures starts the countdown.
    g.request_goodbye();
    ASSERT_TRUE(wait_for([&] { return g.closing(); }));
    EXPECT_NE(log_lines().find("Shutting down in 10 seconds..."), std::string::npos);
}

TEST_F(MainWindowTest, MessagesBehindGoodbyeAndAfterClosingAreNeverShown) {
    auto& g = open();
    g.push_log("A");
    // The goodbye is queued between two log lines: "A" must still appear, "B" must not.
    g.request_goodbye();
    g.push_log("B");
    ASSERT_TRUE(wait_for([&] { return g.closing(); }));
    g.push_transcript("late");
    settle();
    // No plan file was written, hence the second line. The 9 second line is already there because
    // wait_for() and settle() ran the event loop, which carries the countdown.
    EXPECT_NE(log_lines().find("A\nNo saved power plan to restore.\nSaving this conversation to memory\u2026\n"
                               "Shutting down in 10 seconds...\nShutting down in 9 seconds..."),
              std::string::npos)
        << log_lines();
    // A bare letter is enough, as none of the expected lines contains a capital B.
    EXPECT_EQ(log_lines().find("B"), std::string::npos);
    EXPECT_EQ(transcript_lines(), "");
}

TEST_F(MainWindowTest, GoodbyeCountdownCountsToOneThenCloses) {
    auto& g = open();
    g._on_goodbye_click();
    g._on_goodbye_click();  // one countdown only
    // Ticks are called by hand and no events are pumped in between, so the test neither waits ten
    // seconds nor gets extra ticks from the timer.
    for (int i = 0; i < 9; ++i) g._tick_shutdown();
    std::string log = log_lines();
    // The power-plan line, the saving line and the seconds 10 down to 1 make 12 lines, so 11 line
    // breaks. A second countdown from the second click would add more.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 11) << log;  // 12 lines
    EXPECT_TRUE(text::ends_with(log, "Shutting down in 2 seconds...\nShutting down in 1 seconds..."));
    EXPECT_TRUE(g.root().main_window_exists());
    // The tenth tick finds the count used up and closes the window.
    g._tick_shutdown();
    EXPECT_FALSE(g.root().main_window_exists());
}

TEST_F(MainWindowTest, CloseBoxDestroysAtOnceWithoutPowerPlanLine) {
    auto& g = open();
    // A well-formed saved plan, so the empty call list below means that closing skipped the
    // restore, not that there was nothing to restore.
    testsupport::write_text(tmp / "power_plan.txt", "381b4222-f694-41f0-9685-ff5bb260df2e");
    g.close();
    EXPECT_TRUE(g.closing());
    EXPECT_FALSE(g.root().main_window_exists());
    EXPECT_TRUE(plan.calls.empty());
    EXPECT_TRUE(fs::exists(tmp / "power_plan.txt"));
}

TEST_F(MainWindowTest, PowerPlanRestoreRunsOnlyAValidSavedPlanAndKeepsItOnFailure) {
    struct Case {
        std::optional<std::string> file;
        bool switch_ok;
        std::vector<std::string> calls;
        std::string line;  // "" for none
        bool file_left;
    };
    const std::string balanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
    // A blank file and the high-performance id are dropped silently, without a switch. A usable id
    // is passed on trimmed but with its case kept, and its file is removed after success. A
    // refused switch, or text that isn't a scheme id, leaves the file in place, and the latter
    // never reaches the power-plan layer.
    const Case cases[] = {
        {std::nullopt, true, {}, "No saved power plan to restore.", false},
        {"  \n", true, {}, "", false},
        {std::string(ZandrelGUI::_HIGH_PERFORMANCE_GUID) + "\n", true, {}, "", false},
        {balanced + "\r\n", true, {balanced}, "Power plan restored.", false},
        {"8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C", true, {"8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C"}, "Power plan restored.", false},
        {balanced, false, {balanced}, "Power plan restore skipped: switch refused", true},
        {"/setactive x & del *", true, {}, "Power plan restore skipped: the saved plan id is not a scheme id", true},
    };
    for (const auto& c : cases) {
        // A new window for each row, so that the log holds that row's line alone.
        auto& g = open();
        plan.calls.clear();
        // The window has a pointer to this object, so a result set after open() still counts.
        plan.result = {c.switch_ok, c.switch_ok ? "" : "switch refused"};
        if (c.file) testsupport::write_text(tmp / "power_plan.txt", *c.file);
        g._restore_power_plan();
        EXPECT_EQ(plan.calls, c.calls) << c.file.value_or("-");
        EXPECT_EQ(log_lines(), c.line) << c.file.value_or("-");
        EXPECT_EQ(fs::exists(tmp / "power_plan.txt"), c.file_left) << c.file.value_or("-");
        // The timeouts aren't cleared between rows, so earlier ones are simply checked again.
        for (auto t : plan.timeouts) EXPECT_EQ(t, std::chrono::seconds(5));
        // Rows that keep their file must not hand it to the next one; removing a file that is
        // already gone is no error.
        fs::remove(tmp / "power_plan.txt");
    }
}

TEST_F(MainWindowTest, LogSinkShowsTimeAndMessageAndTheToggleLetsDebugThrough) {
    auto& g = open();
    auto& lg = logging::get_logger("ZandrelGuiTest.sink");
    // The logger lets everything through, which leaves the sink's own level as the filter under
    // test.
    lg.set_level(logging::DEBUG);
    auto sink = std::make_shared<GuiLogHandler>(g);
    lg.add_handler(sink);
    g.attach_log_handler(sink);
    lg.debug("hidden debug");
    lg.info("shown info [list x]");
    // Logged on another thread and joined at once. It is the last message, so once it shows, a
    // debug line let through earlier would be visible too, and its absence below means something.
    std::thread([&] { lg.warning("from a worker"); }).join();
    ASSERT_TRUE(wait_for([&] { return log_lines().find("from a worker") != std::string::npos; }));
    EXPECT_EQ(log_lines().find("hidden debug"), std::string::npos);
    // Time with milliseconds, a bar, then the message; no level and no logger name.
    std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| shown info \[list x\]$)");
    EXPECT_TRUE(std::regex_match(text::split(log_lines(), "\n").at(0), line)) << log_lines();

    g.root().call({g.debug_btn, "invoke"});
    // The button text changes with the state, and a second press must bring back both the text and
    // the INFO level.
    EXPECT_EQ(g.root().call({g.debug_btn, "cget", "-text"}), "KELVA");
    lg.debug("now visible debug");
    ASSERT_TRUE(wait_for([&] { return log_lines().find("now visible debug") != std::string::npos; }));
    g.root().call({g.debug_btn, "invoke"});
    EXPECT_EQ(g.root().call({g.debug_btn, "cget", "-text"}), "Kelvalog ON");
    EXPECT_EQ(sink->min_level(), logging::INFO);
    // The sink was built on this window, which TearDown() destroys, so it is detached and taken
    // off the logger first.
    sink->detach();
    lg.remove_handler(sink);
}

TEST_F(MainWindowTest, UtilityControlsAppearWhenEnabledAndCallBack) {
    auto& g = open();
    g.root().call({"wm", "geometry", ".", "980x720"});  // tall enough for every control
    // Resizing isn't immediate; the test waits until Tk reports the new height.
    ASSERT_TRUE(wait_for([&] { return g.root().winfo("height", ".") == "720"; }));
    std::vector<long long> limits;
    std::vector<std::string> tiers;
    g.enable_search_results("2", [&](long long n) { limits.push_back(n); });
    g.enable_dual_mode("Small", [&](const std::string& t) { tiers.push_back(t); });
    g.enable_backup([] {});
    g.set_backup_status("Last backup: never", true);
    // The second call must change the existing label; the list below has backup_status just once.
    g.set_backup_status("Last backup: now", true);
    // Controls have fixed places: the results and model rows come before the language row,
    // although that one was there first.
    EXPECT_EQ(leaves(slaves(g, g.utility)),
              (std::vector<std::string>{"goodbye_btn", "debug_btn", "results_label", "results_combo", "model_label",
                                        "model_combo", "language_label", "language_combo", "backup_btn",
                                        "backup_status", "settings_btn", "privacy_btn", "utility_note",
                                        "utility_note_2"}));
    EXPECT_EQ(g.root().call({g.backup_status, "cget", "-text"}), "Last backup: now");
    EXPECT_EQ(g.root().get_var(g.model_var), "Small");
    // Setting the variable sends no selection event, so the handler is called directly.
    g.root().set_var(g.results_var, "8");
    g._on_results_select();
    g.root().set_var(g.model_var, "Large");
    g._on_model_select();
    // Setting the value from the program changes the display without calling back: limits still
    // holds just the 8.
    g.set_search_results("4");
    EXPECT_EQ(limits, std::vector<long long>{8});
    // The dropdown shows "Large", but the callback gets the lower-case "large".
    EXPECT_EQ(tiers, std::vector<std::string>{"large"});
    EXPECT_EQ(g.root().get_var(g.results_var), "4");
}

TEST_F(MainWindowTest, PrivacyButtonOpensOnlyWebAddressesAndKeepsTheConfiguredOne) {
    auto& g = open();
    std::vector<std::string> opened;
    g.open_url = [&](const std::string& u) { opened.push_back(u); };
    Captured dbg("Zandrel.GUI");
    // The refusal is logged at debug level, so the logger has to let that through.
    dbg.lg.set_level(logging::DEBUG);
    // Nothing is configured yet, so this click opens the default address.
    g._on_privacy_click();
    g.enable_privacy("https://example.test/p");
    // An empty address must not replace the configured one, and neither must the rebuild for the
    // new language.
    g.enable_privacy("");
    g.apply_language("es");
    g.open_url = [&](const std::string& u) { opened.push_back(u); };
    g._on_privacy_click();
    // Not a web address: the click opens nothing and leaves a debug line, so the list below has
    // two entries for three clicks.
    g.enable_privacy("file:///etc/passwd");
    g._on_privacy_click();
    EXPECT_EQ(opened, (std::vector<std::string>{DEFAULT_PRIVACY_URL, "https://example.test/p"}));
    EXPECT_TRUE(dbg.has(logging::DEBUG, "Failed to open privacy policy URL: file:///etc/passwd"));
}

TEST_F(MainWindowTest, LanguageSwitchRebuildsWithTextsTogglesAndWiringsKept) {
    auto& g = open(nullptr, "en");
    // Leading and trailing blanks, an empty line and Tcl syntax are the things most easily lost or
    // evaluated when the text is carried into the new widgets.
    const std::string log_text = "  first line with lead\n\nthird [destroy .] line  ";
    for (const auto& l : text::split(log_text, "\n")) g._append(g.log_text, l);
    g._append(g.transcript_text, "You: hi\nTavio: hello");
    std::vector<std::string> themes_chosen;
    g.enable_search_results("3", [](long long) {});
    g.enable_themes({{"default", "Default"}, {"night", "Night"}}, "Default",
                    [&](const std::string& s) { themes_chosen.push_back(s); });
    g.enable_backup([] {});
    g.set_backup_status("status text", true);
    std::vector<std::string> langs;
    g.enable_language([&](const std::string& s) { langs.push_back(s); });
    // Switched on before the rebuild, so the button text "KELVA" afterwards shows that the state
    // was kept.
    g._on_debug_toggle();

    g.apply_language("es");
    EXPECT_EQ(g.language, "es");
    EXPECT_EQ(log_lines(), log_text);
    EXPECT_EQ(transcript_lines(), "You: hi\nTavio: hello");
    // The next line must start after exactly one line break: a rebuild that adds or loses one at
    // the end would show here.
    g._append(g.log_text, "next");
    EXPECT_EQ(log_lines(), log_text + "\nnext");
    EXPECT_EQ(g.root().call({g.debug_btn, "cget", "-text"}), "KELVA");
    EXPECT_EQ(g.root().call({g.send_btn, "cget", "-text"}), "Enviar");
    EXPECT_EQ(g.root().get_var(g.results_var), "3");
    // The chosen theme now has its Spanish name, but selecting it still has to report the id
    // "default".
    EXPECT_EQ(g.root().get_var(g.theme_var), "Predeterminado");
    EXPECT_EQ(g.root().call({g.backup_status, "cget", "-text"}), "status text");
    g._on_theme_select();
    EXPECT_EQ(themes_chosen, std::vector<std::string>{"default"});
    // The dropdown lists the names in the window's language, so "Inglés" must be turned back into
    // "en". The callback here just records, so the window stays Spanish.
    g.root().set_var(g.language_var, "Inglés");
    g._on_language_select();
    EXPECT_EQ(langs, std::vector<std::string>{"en"});
    g.apply_language("es");  // same setting: no rebuild
    EXPECT_EQ(log_lines(), log_text + "\nnext");
}

TEST_F(MainWindowTest, ThemeSwitchesBetweenLayoutsKeepLineBreaksExact) {
    auto& g = open();
    write_theme(tmp / "night", kImageTheme, {{"bg.png", 400, 300, 200, 100, 50}, {"ch.png", 40, 60, 0, 255, 0}});
    // Text is added before, between and after the two switches, because the plain widget and the
    // canvas pane store lines differently and the breaks must survive both directions.
    g._append(g.log_text, "one");
    g._append(g.log_text, "two");
    g._append(g.transcript_text, "reply");
    g.apply_theme(std::make_shared<FolderTheme>(tmp / "night"));
    // Without this check the test could pass on a plain window, never having used the canvas.
    ASSERT_TRUE(g._canvas_mode);
    EXPECT_EQ(log_lines(), "one\ntwo");
    g._append(g.log_text, "three");
    g.apply_theme(nullptr);
    ASSERT_FALSE(g._canvas_mode);
    EXPECT_EQ(log_lines(), "one\ntwo\nthree");
    g._append(g.log_text, "four");
    EXPECT_EQ(log_lines(), "one\ntwo\nthree\nfour");
    EXPECT_EQ(transcript_lines(), "reply");
}

TEST_F(MainWindowTest, FailedRebuildFallsBackToAWorkingPlainWindow) {
    auto& g = open();
    Captured warn("Zandrel.GUI");
    std::vector<std::string> sent;
    // The submit handler, the search-result control and the transcript are set up before the
    // failure, so the checks below show that the fallback window took them over.
    g.set_on_submit([&](const std::string& t) { sent.push_back(t); });
    g.enable_search_results("5", [](long long) {});
    g._append(g.transcript_text, "kept");
    g.apply_theme(std::make_shared<BrokenTheme>());
    EXPECT_TRUE(warn.has(logging::WARNING, "font table unreadable"));
    EXPECT_FALSE(g._canvas_mode);
    // The broken theme is dropped, so it is no longer the window's theme.
    EXPECT_EQ(g._theme, nullptr);
    EXPECT_EQ(transcript_lines(), "kept");
    EXPECT_EQ(g.root().get_var(g.results_var), "5");
    // Text lookups alone wouldn't prove that the new widgets are wired, so a line is really sent.
    g.root().call({g.entry, "insert", "0", "still works"});
    g.root().call({g.send_btn, "invoke"});
    EXPECT_EQ(sent, std::vector<std::string>{"still works"});
}

TEST_F(MainWindowTest, DamagedThemeFoldersLeaveThePlainLayoutAndALogLine) {
    // Listening starts before the windows are built, because the warnings come while a theme is
    // being loaded.
    Captured warn("Zandrel.Theme");
    // Three kinds of damage: YAML that can't be parsed, an asset that doesn't exist, and a file
    // that isn't an image.
    write_theme(tmp / "bad", "name: [unclosed\ncolors: {");
    write_theme(tmp / "noimg", "name: Gone\nassets:\n  background: missing.png\n");
    write_theme(tmp / "notpng", "name: Junk\nassets:\n  background: junk.png\n");
    // Written after write_theme(), which creates the folder.
    testsupport::write_text(tmp / "notpng" / "junk.png", "not an image");
    for (const char* folder : {"bad", "noimg", "notpng"}) {
        auto& g = open(std::make_shared<FolderTheme>(tmp / folder));
        EXPECT_FALSE(g._canvas_mode) << folder;
    }
    EXPECT_TRUE(warn.has(logging::WARNING, "Failed to parse theme.yaml"));
    EXPECT_TRUE(warn.has(logging::WARNING, "Theme asset not found: "));
    EXPECT_TRUE(warn.has(logging::WARNING, "Failed to load theme asset "));
}

TEST_F(MainWindowTest, CanvasLayoutGeometryKeepsTheTranscriptInsideTheCanvas) {
    write_theme(tmp / "night", kImageTheme, {{"bg.png", 400, 300, 200, 100, 50}, {"ch.png", 40, 60, 0, 255, 0}});
    auto& g = open(std::make_shared<FolderTheme>(tmp / "night"));
    ASSERT_TRUE(g._canvas_mode);
    // The size is passed in, so the numbers below don't depend on the size the window really got.
    g._on_canvas_resize(std::pair<int, int>{980, 508});
    // The utility column starts at 980 - 6 - 200 = 774, which leaves a width of 774 - 6 - 6 = 762.
    // The height is 508 * 0.6 = 304.8, cut to 304.
    EXPECT_EQ(g.log_text.canvas->rect, (std::array<long long, 4>{6, 6, 762, 304}));
    // The pane starts right under the accent bar at 310 + 4 = 314 and gets the remaining 508 - 314
    // = 194, so it ends exactly at the canvas edge.
    EXPECT_EQ(g.transcript_text.canvas->rect, (std::array<long long, 4>{6, 314, 762, 194}));
    EXPECT_EQ(g._util_rect, (std::array<int, 4>{774, 6, 200, 502}));
    // The 400 x 300 picture is centred left of the utility column: (774 - 400) / 2 = 187 and (508
    // - 300) / 2 = 104.
    EXPECT_EQ(g.root().call({g.canvas, "coords", *g._canvas_bg}), "187.0 104.0");
    // The character stands on the bottom edge, one gap of 6 in from the right: 980 - 6 = 974.
    EXPECT_EQ(g.root().call({g.canvas, "coords", *g._char_canvas_id}), "974.0 508.0");
    EXPECT_EQ(g.root().call({g.canvas, "coords", g._accent_bar_id}), "6.0 310.0 768.0 314.0");
    EXPECT_EQ(g._util_glass_cfg, (std::pair<int, int>{200, 502}));
}

// A screenshot of the canvas layout (xwd, converted to PNG), probed where the layout puts the
// accent bar, the log glass, the utility glass and the character.
TEST_F(MainWindowTest, CanvasLayoutScreenshotShowsGlassAccentAndCharacter) {
    write_theme(tmp / "night", kImageTheme, {{"bg.png", 400, 300, 200, 100, 50}, {"ch.png", 40, 60, 0, 255, 0}});
    auto& g = open(std::make_shared<FolderTheme>(tmp / "night"));
    ASSERT_TRUE(g._canvas_mode);
    auto& r = g.root();
    r.call({"wm", "geometry", ".", "980x560+0+0"});
    r.call({"raise", "."});
    // The screenshot must not be taken before the canvas has its size and lies on the screen.
    ASSERT_TRUE(wait_for([&] { return r.winfo_int("height", g.canvas) > 400 && r.winfo_int("rooty", g.canvas) >= 0; }));
    settle();
    // The real size is read and not assumed, since the entry row takes part of the window's
    // height.
    const int cw = r.winfo_int("width", g.canvas), ch = r.winfo_int("height", g.canvas);
    const int ox = r.winfo_int("rootx", g.canvas), oy = r.winfo_int("rooty", g.canvas);
    std::string image = guitest::screenshot_photo(r, tmp.path());
    // The photo shows the whole screen, so the canvas's position on it is added to the point.
    auto pixel = [&](int x, int y) { return r.photo_pixel(image, ox + x, oy + y); };
    // Blending and drawing round their values, so each channel may be off by up to 4.
    auto near = [](Rgba got, int rr, int gg, int bb) {
        return std::abs(got.r - rr) <= 4 && std::abs(got.g - gg) <= 4 && std::abs(got.b - bb) <= 4;
    };
    // The same cut-off product as in the layout; the bar is 4 pixels high and the probe 2 further
    // down hits its middle.
    const int accent_y = PaneGap + static_cast<int>(ch * 0.6);
    Rgba accent = pixel(300, accent_y + 2);
    EXPECT_TRUE(near(accent, 255, 0, 0)) << accent.r << "," << accent.g << "," << accent.b;
    // Log glass: #000080 at 0.82 over the canvas colour #204060 (left of the picture).
    Rgba log = pixel(40, 40);
    EXPECT_TRUE(near(log, 6, 12, 122)) << log.r << "," << log.g << "," << log.b;
    // Utility glass: (14, 16, 22) at 200/255 over #204060, right of every control.
    Rgba util = pixel(cw - 14, 30);
    EXPECT_TRUE(near(util, 18, 26, 38)) << util.r << "," << util.g << "," << util.b;
    // This point is also inside the utility glass, so pure green means that the character is drawn
    // above it.
    Rgba character = pixel(cw - PaneGap - 10, ch - 10);
    EXPECT_TRUE(near(character, 0, 255, 0)) << character.r << "," << character.g << "," << character.b;
    r.call({"image", "delete", image});
}

// The dropdown's own binding runs the rebuild that replaces it, then later polls go on.
TEST_F(MainWindowTest, RebuildFromTheLanguageDropdownsOwnSelection) {
    auto& g = open(nullptr, "en");
    // The rebuild runs inside the dropdown's own event, which is the case where destroying the
    // widget too early would do harm.
    g.enable_language([&](const std::string& s) { g.apply_language(s); });
    g._append(g.transcript_text, "kept line");
    // "set" changes the shown value without an event, so the selection event is generated
    // separately.
    g.root().call({g.language_combo, "set", "Español"});
    g.root().call({"event", "generate", g.language_combo, "<<ComboboxSelected>>"});
    settle();
    EXPECT_EQ(g.language, "es");
    EXPECT_EQ(g.root().call({g.send_btn, "cget", "-text"}), "Enviar");
    // Shows that the queue is still polled after the rebuild and that the old line was kept.
    g.push_transcript("after");
    ASSERT_TRUE(wait_for([&] { return transcript_lines() == "kept line\nafter"; })) << transcript_lines();
    // The widget path is read from the window again after the rebuild, and English now goes by its
    // Spanish name.
    g.root().call({g.language_combo, "set", "Inglés"});
    g.root().call({"event", "generate", g.language_combo, "<<ComboboxSelected>>"});
    settle();
    EXPECT_EQ(g.root().call({g.send_btn, "cget", "-text"}), "Send");
}

TEST_F(MainWindowTest, LayoutDiagnosticsDescribeThePlainLayoutAndStopAtCanvasPanes) {
    Captured info("Zandrel.GUI");
    // The diagnostics are logged at INFO, so the logger must not filter them out.
    info.lg.set_level(logging::DEBUG);
    auto& g = open();
    g._append(g.log_text, "abc");
    g.log_layout_diagnostics();
    EXPECT_TRUE(info.has(logging::INFO, "GUI diag inner panes: "));
    EXPECT_TRUE(info.has(logging::INFO, "GUI diag outer panes: "));
    EXPECT_TRUE(info.has(logging::INFO, "GUI diag transcript_text: class=Text mapped=1 viewable=1 manager=pack"));
    EXPECT_TRUE(info.has(logging::INFO, "GUI diag utility: class=TLabelframe"));
    EXPECT_TRUE(info.has(logging::INFO, "GUI diag log_text chars=5"));
    write_theme(tmp / "night", kImageTheme, {{"bg.png", 40, 30, 1, 2, 3}});
    g.apply_theme(std::make_shared<FolderTheme>(tmp / "night"));
    g.log_layout_diagnostics();
    // With canvas panes the diagnostics give up with a warning; the exception must not reach the
    // caller.
    EXPECT_TRUE(info.has(logging::WARNING, "GUI layout diagnostics failed: "));
}

// A status text that grows while its panel is open (a finished backup, a language switch) is
// laid out again: the next control starts below its last line, in both layouts.
TEST_F(MainWindowTest, BackupStatusThatGrowsWhileShownPushesTheNextControlDown) {
    for (bool canvas : {false, true}) {
        SCOPED_TRACE(canvas ? "canvas" : "plain");
        std::shared_ptr<FolderTheme> theme;
        if (canvas) {
            write_theme(tmp / "night", kImageTheme, {{"bg.png", 400, 300, 200, 100, 50}, {"ch.png", 40, 60, 0, 255, 0}});
            theme = std::make_shared<FolderTheme>(tmp / "night");
        }
        auto& g = open(theme);
        // A theme that failed to load would give the plain layout, and the canvas case would then
        // pass without being tested.
        ASSERT_EQ(g._canvas_mode, canvas);
        auto& r = g.root();
        r.call({"wm", "geometry", ".", "980x720+0+0"});
        ASSERT_TRUE(wait_for([&] { return r.winfo("height", ".") == "720"; }));
        g.enable_backup([] {});
        g.set_backup_status("Backing up...", true);
        settle();
        // The height of a one-line status, measured before the longer text comes, is the yardstick
        // for the wrap.
        const int one_line = r.winfo_int("height", g.backup_status);
        g.set_backup_status("Backup complete: 3 files, 12 KB, uploaded to the portal and kept locally for a week.");
        settle();
        // Stops the test if the text stayed on one line, as nothing would then have grown and the
        // checks below would prove nothing.
        ASSERT_GT(r.winfo_int("height", g.backup_status), one_line) << "the text did not wrap";
        // Screen coordinates, so that widgets can be compared whatever their parents are.
        const int status_bottom = r.winfo_int("rooty", g.backup_status) + r.winfo_int("height", g.backup_status);
        EXPECT_GE(r.winfo_int("rooty", g.settings_btn), status_bottom) << "the status runs under the next control";
        // Asks Tk which widget is on top 3 pixels above the bottom of the status. Any other answer
        // means that something covers its last line.
        EXPECT_EQ(r.call({"winfo", "containing", std::to_string(r.winfo_int("rootx", g.backup_status) + 5),
                          std::to_string(status_bottom - 3)}),
                  g.backup_status);
    }
}
