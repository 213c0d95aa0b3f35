// The background jobs inside a real main window on a private Xvfb: the Backup button with its
// panel, status line and reminders, the scheduled backup and its one lock with the button,
// the update question, timer and notice against the loopback update feed, and the portal
// theme sync against a portal that answers badly. Backups are real (real files, the loopback
// portal); the window is the real one, driven on this thread, which is its Tk thread.
#include "assistant/app.h"
#include "assistant/background_jobs.h"
#include "assistant/commands.h"
#include "assistant/gui_mode.h"
#include "assistant/network_state.h"
#include "assistant/theme_services.h"
#include "fakes/fake_portal.h"
#include "fakes/file_server.h"
#include "gui/zandrel_gui.h"
#include "models/zandrel_update.h"
#include "platform/logging.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_morvane.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

// A gate a backup step waits at until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, open = false;
    void arrive_and_wait() {
        std::unique_lock lk(mu);
        reached = true;
        cv.notify_all();
        cv.wait(lk, [this] { return open; });
    }
    void wait_reached() {
        std::unique_lock lk(mu);
        cv.wait(lk, [this] { return reached; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

class Jobs : public ::testing::Test {
protected:
    // One X server for the suite: Tk keeps its display connection for the process's life.
    static inline std::unique_ptr<testsupport::XvfbServer> xvfb;
    static void SetUpTestSuite() { xvfb = std::make_unique<testsupport::XvfbServer>(); }
    static void TearDownTestSuite() { xvfb.reset(); }
    TempDir home;
    fakes::FakePortal portal;
    ScopedEnv api_url{"KELVA_API_URL", portal.base_url()};
    std::unique_ptr<zandrel_morvane::DeviceManager> dm;
    fs::path user = home / "user";
    testsupport::LogCapture log{"Zandrel"};
    std::unique_ptr<zandrel_app::App> app;
    std::vector<std::string> opened;

    void SetUp() override { start(); }

    // A window-mode App over the user folder with config.yaml holding `extra` (the first-run
    // update question counts as asked unless `asked` is false).
    void start(const std::string& extra = "", bool asked = true) {
        app.reset();
        fs::create_directories(user);
        write_text(user / "config.yaml",
                   std::string("tts_engine: none\n") + (asked ? "update_check_prompted: true\n" : "") + extra);
        write_text(user / "conversations" / "2026-12-20.jsonl", "{\"role\": \"user\", \"text\": \"hello\"}\n");
        dm = std::make_unique<zandrel_morvane::DeviceManager>(home / "portal_state");
        app = std::make_unique<zandrel_app::App>(std::vector<std::string>{"zandrel-core"});
        app->logger = &logging::get_logger("Zandrel");
        app->GUI_ENABLED = true;
        app->RESOURCE_DIR = home / "install";
        app->USER_ZANDROOT = user;
        app->config.set_path(user / "config.yaml");
        app->config.load();
        app->morvane_manager = dm.get();
        app->backup_mgr = std::make_unique<zandrel_backup::BackupManager>(user, app->config, dm.get());
        app->gui_mode = zandrel_gui_mode::open_window(*app);
        ASSERT_TRUE(app->gui_mode) << "no window";
        gui().open_url = [this](const std::string& u) { opened.push_back(u); };
        app->jobs = std::make_unique<zandrel_jobs::BackgroundJobs>(*app);
    }
    zandrel_gui::ZandrelGUI& gui() { return app->gui_mode->window(); }
    zandrel_jobs::BackgroundJobs& jobs() { return *app->jobs; }
    zandrel_backup::BackupManager& backups() { return *app->backup_mgr; }

    // Runs the window's event loop until pred() holds (bounded).
    bool pump_until(const std::function<bool()>& pred, int tries = 4500) {
        for (int i = 0; i < tries; ++i) {
            gui().root().update();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string status_label() { return gui().root().call({gui().backup_status, "cget", "-text"}); }
    std::string transcript() { return gui().pane_text(gui().transcript_text); }
    bool logged(const std::string& needle, int level = logging::NOTSET) { return log.any_message_contains(needle, level); }

    // Key made, words confirmed, restore test passed (when asked): a scheduled backup is due.
    void set_up_backups(bool confirm = true, bool tested = true) {
        backups().seed();
        if (confirm) backups().confirm_seed();
        if (tested) backups().mark_restore_tested();
    }
    std::size_t envelope_count() {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(backups().roots)) n += e.path().extension() == ".kelvabak";
        return n;
    }

    // The portal refusing the device, failing, or answering what is not its JSON form.
    std::vector<std::pair<std::string, std::function<void()>>> portal_faults() {
        return {
            {"401", [this] { portal.answer_401(true); }},
            {"500", [this] { portal.fail_all(500, "{\"success\":false,\"error\":\"down\"}"); }},
            {"garbage", [this] { portal.fail_all(200, "<html>not json"); }},
        };
    }

    // Once a message box is up, records its title and message and presses `button`; a box
    // still open long after is closed, so a missed answer fails instead of hanging.
    std::string box_title, box_message;
    int boxes = 0;
    void answer_box(const std::string& button, int tries = 0) {
        gui().root().after(20, [this, button, tries] {
            auto& r = gui().root();
            const std::string box = ".__tk__messagebox";
            if (!r.winfo_exists(box) || r.call({"winfo", "ismapped", box}) != "1") {
                if (tries < 1500) answer_box(button, tries + 1);
                return;
            }
            ++boxes;
            box_title = r.call({"wm", "title", box});
            box_message = r.call({box + ".msg", "cget", "-text"});
            r.call({box + "." + button, "invoke"});
        });
    }
};

}  // namespace

// The scheduled backup is due when the button is pressed; the button's backup holds the one
// lock while the worker's scheduled test comes in, and the worker then finds nothing due.
TEST_F(Jobs, ButtonBackupWhileAScheduledOneIsDueRunsOnceAndShowsTheResult) {
    set_up_backups();
    ASSERT_TRUE(backups().due_now());
    Gate gate;
    std::atomic<bool> first{true};
    backups().on_step = [&](std::string_view step) {
        if (step == "sealed" && first.exchange(false)) gate.arrive_and_wait();
    };
    jobs().wire_window(gui());
    ASSERT_TRUE(pump_until([&] { return status_label() == "Seed: confirmed | Restore: tested | 0 backup(s)"; }))
        << status_label();

    gui().root().call({gui().backup_btn, "invoke"});
    EXPECT_TRUE(gui()._backup_open);
    EXPECT_EQ(status_label(), "Key: ready\nSeed: confirmed\nRestore test: tested\nBackups: 0 (every 7 days)\n"
                              "Last: never\nCommands: /backup setup \u00b7 /backup now \u00b7 /backup test");
    gate.wait_reached();

    std::atomic<int> worker_tid{0};
    std::thread worker([&] {
        worker_tid = testsupport::this_thread_id();
        jobs().maybe_run_scheduled_backup();
    });
    while (worker_tid.load() == 0) std::this_thread::yield();
    testsupport::wait_until_thread_sleeps(worker_tid.load());
    gate.release();
    worker.join();
    jobs().wait_idle();

    ASSERT_TRUE(pump_until([&] { return status_label() == "Seed: confirmed | Restore: tested | 1 backup(s)"; }))
        << status_label();
    EXPECT_EQ(envelope_count(), 1u);
    ASSERT_EQ(portal.backups().size(), 1u);
    const std::string sum = backups().local_backups()[0]["sum"].get<std::string>();
    EXPECT_TRUE(logged("Backup: created " + sum.substr(0, 12) + " (")) << testing::PrintToString(log.messages());
    EXPECT_TRUE(logged("uploaded=yes"));
    EXPECT_FALSE(logged("scheduled encrypted backup starting"));
    EXPECT_FALSE(backups().due_now());
    EXPECT_EQ(transcript(), "") << "a confirmed and tested setup has nothing to remind of";
}

TEST_F(Jobs, ButtonPressesByStateOfTheSetup) {
    struct Case {
        const char* name;
        std::string config;
        bool key, confirm, tested, break_folder;
        std::string language;
        std::string panel_head;  // the panel's first three lines
        std::string transcript;
        std::size_t backups;
        std::string log_line;
    } cases[] = {
        {"fresh install", "", false, false, false, false, "en", "Key: not created\nSeed: pending\nRestore test: pending",
         "Backup: Your conversations and memory are not protected yet. Run /backup setup to create your recovery seed.",
         0, ""},
        {"words confirmed, no restore test", "", true, true, false, false, "en",
         "Key: ready\nSeed: confirmed\nRestore test: pending",
         "Backup: Your backup key is confirmed \u2014 now run a test recovery (/backup test) so we know you can get "
         "your memory back. Scheduled backups stay paused until then.",
         1, "Backup: created "},
        {"backups off still back up by hand", "backup_enabled: false\n", true, true, false, false, "en",
         "Key: ready\nSeed: confirmed\nRestore test: pending", "", 1, "Backup: created "},
        {"Spanish panel, English reminder", "", false, false, false, false, "es",
         "Clave: no creada\nSemilla: pendiente\nPrueba de restauraci\u00f3n: pendiente",
         "Backup: Your conversations and memory are not protected yet. Run /backup setup to create your recovery seed.",
         0, ""},
        {"a backup that cannot be saved", "", true, true, true, true, "en",
         "Key: ready\nSeed: confirmed\nRestore test: tested", "Backup: failed (Could not save the local backup: ", 0,
         "Backup button error: Could not save the local backup: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(user);
        log.clear();
        start(c.config);
        gui().apply_language(c.language);
        if (c.key) set_up_backups(c.confirm, c.tested);
        if (c.break_folder) {
            fs::remove_all(backups().roots);
            write_text(backups().roots, "a file where the folder belongs");
        }
        const std::string state_before = fs::exists(backups().state_file) ? read_text(backups().state_file) : "";
        jobs().wire_window(gui());
        gui().root().call({gui().backup_btn, "invoke"});
        EXPECT_EQ(status_label().substr(0, c.panel_head.size()), c.panel_head);
        jobs().wait_idle();
        if (c.transcript.empty()) {
            pump_until([] { return false; }, 5);
            EXPECT_EQ(transcript(), "");
        } else {
            EXPECT_TRUE(pump_until([&] { return transcript().find(c.transcript) != std::string::npos; })) << transcript();
        }
        if (!c.break_folder) EXPECT_EQ(backups().local_backups().size(), c.backups);
        if (c.break_folder) EXPECT_EQ(read_text(backups().state_file), state_before) << "nothing recorded";
        if (!c.log_line.empty()) EXPECT_TRUE(logged(c.log_line)) << testing::PrintToString(log.messages());
        if (c.backups == 0 && !c.break_folder) EXPECT_FALSE(logged("Backup: created"));
    }
}

TEST_F(Jobs, StatusLineTexts) {
    struct Case {
        const char* name;
        std::string config, language;
        bool key, confirm, tested;
        int recorded;  // backups listed in the state
        std::string line;
    } cases[] = {
        {"fresh install", "", "en", false, false, false, 0,
         "Your conversations and memory are not protected yet. Run /backup setup to create your recovery seed. | "
         "Not set up \u2014 click for /backup setup | Seed: pending | Restore: not tested | 0 backup(s)"},
        {"all done", "", "en", true, true, true, 3, "Seed: confirmed | Restore: tested | 3 backup(s)"},
        {"words not confirmed", "", "en", true, false, false, 0,
         "Have you written down your recovery seed? Get it with /backup seed, then confirm with /backup confirm. | "
         "Seed: pending | Restore: not tested | 0 backup(s)"},
        {"backups off: no reminder", "backup_enabled: false\n", "en", false, false, false, 0,
         "Not set up \u2014 click for /backup setup | Seed: pending | Restore: not tested | 0 backup(s)"},
        {"Spanish", "", "es", true, true, true, 2, "Semilla: confirmada | Restauraci\u00f3n: probada | 2 copia(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(user);
        start(c.config);
        gui().apply_language(c.language);
        if (c.key) set_up_backups(c.confirm, c.tested);
        Json state = backups()._load_state();
        state["backups"] = Json::array();
        for (int i = 0; i < c.recorded; ++i)
            state["backups"].push_back({{"sum", std::string(64, static_cast<char>('a' + i))}, {"date", 1.0}, {"bytes", 1}});
        backups()._save_state(state);
        jobs()._refresh_backup_status();
        EXPECT_TRUE(pump_until([&] { return status_label() == c.line; })) << status_label();
        EXPECT_FALSE(gui()._backup_open) << "a refresh never opens the label";
    }
}

TEST_F(Jobs, PanelShowsIntervalAndLastBackup) {
    struct Case {
        std::string interval;
        std::string shown;
    } cases[] = {{"7", "every 7 days"}, {"1.5", "every 1.5 days"}, {"0.5", "every 0.5 days"}, {"1.25", "every 1.25 days"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        fs::remove_all(user);
        start("backup_interval_days: " + c.interval + "\n");
        Json state = Json::object();
        state["last_backup_utc"] = 1'766'750'400.0;  // 2025-12-26 12:00 UTC
        state["backups"] = Json::array({{{"sum", std::string(64, 'a')}, {"date", 1.0}, {"bytes", 1}}});
        backups()._save_state(state);
        jobs()._gui_backup_click();
        EXPECT_EQ(status_label(), "Key: not created\nSeed: pending\nRestore test: pending\nBackups: 1 (" + c.shown +
                                      ")\nLast: 2025-12-26 12:00 UTC\nCommands: /backup setup \u00b7 /backup now "
                                      "\u00b7 /backup test");
        jobs().wait_idle();
    }
}

TEST_F(Jobs, ScheduledBackupIsPacedAndReportsItsOutcome) {
    double now = 1000.0;
    jobs().monotonic = [&] { return now; };
    set_up_backups();
    jobs().maybe_run_scheduled_backup();  // the first idle pass tests at once
    ASSERT_EQ(backups().local_backups().size(), 1u);
    const std::string sum = backups().local_backups()[0]["sum"].get<std::string>();
    EXPECT_TRUE(logged("Backup: scheduled encrypted backup starting\u2026"));
    EXPECT_TRUE(logged("Backup: done \u2014 " + sum.substr(0, 12) + " (")) << testing::PrintToString(log.messages());
    EXPECT_TRUE(logged("uploaded=yes)"));
    EXPECT_TRUE(pump_until([&] { return status_label() == "Seed: confirmed | Restore: tested | 1 backup(s)"; }));

    // Due again (the interval's start moved back), but tested again only a minute later.
    Json state = backups()._load_state();
    state["last_backup_utc"] = 0.0;
    backups()._save_state(state);
    now += 59.0;
    jobs().maybe_run_scheduled_backup();
    EXPECT_EQ(backups().local_backups().size(), 1u);
    now += 1.0;
    jobs().maybe_run_scheduled_backup();
    EXPECT_EQ(backups().local_backups().size(), 2u);

    // A portal that refuses or answers nonsense: the backup is kept locally, uploaded=no.
    for (const auto& [name, set_fault] : portal_faults()) {
        SCOPED_TRACE(name);
        portal.clear_faults();
        set_fault();
        log.clear();
        state = backups()._load_state();
        state["last_backup_utc"] = 0.0;
        backups()._save_state(state);
        now += 60.0;
        const std::size_t before = envelope_count();
        jobs().maybe_run_scheduled_backup();
        EXPECT_EQ(envelope_count(), std::min<std::size_t>(before + 1, 3)) << "kept locally (at most backup_keep)";
        EXPECT_TRUE(logged("uploaded=no)")) << testing::PrintToString(log.messages());
    }
    portal.clear_faults();

    // A backup that cannot be written: an error record and a log line; nothing recorded.
    state = backups()._load_state();
    state["last_backup_utc"] = 0.0;
    backups()._save_state(state);
    fs::remove_all(backups().roots);
    write_text(backups().roots, "a file where the folder belongs");
    const std::string state_before = read_text(backups().state_file);
    log.clear();
    now += 60.0;
    jobs().maybe_run_scheduled_backup();
    EXPECT_TRUE(logged("Scheduled backup failed: Could not save the local backup: ", logging::ERROR));
    EXPECT_TRUE(logged("Backup: failed (Could not save the local backup: ", logging::INFO));
    EXPECT_EQ(read_text(backups().state_file), state_before);
}

TEST_F(Jobs, ScheduleNeedsEnabledBackupsAndTheWholeSetup) {
    struct Case {
        const char* name;
        std::string config;
        bool confirm, tested;
    } cases[] = {
        {"backups off", "backup_enabled: false\n", true, true},
        {"no restore test", "", true, false},
        {"words not confirmed", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(user);
        start(c.config);
        set_up_backups(c.confirm, c.tested);
        jobs().maybe_run_scheduled_backup();
        EXPECT_EQ(backups().local_backups().size(), 0u);
        EXPECT_FALSE(logged("scheduled encrypted backup"));
    }
}

TEST_F(Jobs, UnreadableIntervalIsReportedAndTheWindowGoesOn) {
    start("backup_interval_days: soon\n");
    set_up_backups();
    EXPECT_NO_THROW(jobs().wire_window(gui()));
    EXPECT_TRUE(logged("Backup status unavailable: backup_interval_days must be a number of days", logging::WARNING));
    jobs().maybe_run_scheduled_backup();
    EXPECT_TRUE(logged("Scheduled backup failed: backup_interval_days must be a number of days", logging::ERROR));
    EXPECT_TRUE(logged("Backup: failed (backup_interval_days must be a number of days"));
    EXPECT_EQ(backups().local_backups().size(), 0u);
}

// A backup_keep that stays wrong: no scheduled test writes anything, and the failure is told
// once, not at every test; once fixed the backup runs, and a new mistake is told again.
TEST_F(Jobs, UnreadableKeepWritesNothingAndIsToldOncePerMistake) {
    double now = 1000.0;
    start("backup_keep: three\n");
    jobs().monotonic = [&] { return now; };
    set_up_backups();
    const std::string state_before = read_text(backups().state_file);
    auto told = [&](const std::string& needle) {
        std::size_t n = 0;
        for (const auto& m : log.messages(logging::ERROR)) n += m.find(needle) != std::string::npos;
        return n;
    };
    for (int tick = 0; tick < 3; ++tick, now += 60.0) jobs().maybe_run_scheduled_backup();
    EXPECT_EQ(envelope_count(), 0u);
    EXPECT_EQ(read_text(backups().state_file), state_before);
    EXPECT_FALSE(logged("scheduled encrypted backup starting")) << "announced a backup that never started";
    EXPECT_EQ(told("Scheduled backup failed: backup_keep must be a whole number, not \"three\"."), 1u)
        << testing::PrintToString(log.messages());

    app->config.set("backup_keep", "four?");
    jobs().maybe_run_scheduled_backup();
    now += 60.0;
    EXPECT_EQ(told("not \"four?\"."), 1u);

    app->config.set("backup_keep", std::numeric_limits<double>::quiet_NaN());
    for (int tick = 0; tick < 2; ++tick, now += 60.0) jobs().maybe_run_scheduled_backup();
    EXPECT_EQ(told("Scheduled backup failed: backup_keep must be a whole number, not NaN."), 1u);
    EXPECT_EQ(envelope_count(), 0u);
    EXPECT_FALSE(logged("scheduled encrypted backup starting"));

    app->config.set("backup_keep", 2);
    jobs().maybe_run_scheduled_backup();
    now += 60.0;
    EXPECT_EQ(envelope_count(), 1u);
    app->config.set("backup_keep", "three");
    Json state = backups()._load_state();
    state["last_backup_utc"] = 0.0;
    backups()._save_state(state);
    jobs().maybe_run_scheduled_backup();
    EXPECT_EQ(told("not \"three\"."), 2u);
    EXPECT_EQ(envelope_count(), 1u);

    // The Backup button and a restore test that would make the first backup write nothing
    // either.
    jobs().wire_window(gui());
    gui().root().call({gui().backup_btn, "invoke"});
    jobs().wait_idle();
    EXPECT_TRUE(pump_until([&] {
        return transcript().find("Backup: failed (backup_keep must be a whole number, not \"three\".)") != std::string::npos;
    })) << transcript();
    EXPECT_EQ(envelope_count(), 1u);
    fs::remove(backups().roots / (backups().local_backups()[0]["sum"].get<std::string>() + ".kelvabak"));
    log.clear();
    // (The status line refresh after the command cannot read the setting either; that
    // failure goes to the dispatcher's caller.)
    EXPECT_THROW(zandrel_commands::_backup_command(*app, "/backup", {"/backup", "test"}), zandrel_backup::BackupError);
    EXPECT_TRUE(logged("Backup: restore test FAILED: backup_keep must be a whole number, not \"three\"."))
        << testing::PrintToString(log.messages());
    EXPECT_EQ(envelope_count(), 0u);
}

// A damaged key: the Backup button refuses with the reason and the status line says the key
// was replaced; "/backup now" typed in the window refuses too, and after the new words are
// confirmed the status line is the usual one again.
TEST_F(Jobs, DamagedKeyIsShownOnTheStatusLineAndNothingIsBackedUp) {
    set_up_backups(true, true);
    write_text(user / "backup/backup.key", "0123456789");
    start();
    jobs().wire_window(gui());
    // Before a new key is made: the key is said to be lost, and the old key's confirmations
    // are not shown.
    const std::string lost = std::string(zandrel_backup::KEY_LOST_NAG);
    EXPECT_TRUE(pump_until([&] {
        return status_label() == lost + " | Key: lost or damaged | Seed: pending | Restore: not tested | 0 backup(s)";
    })) << status_label();
    gui().root().call({gui().backup_btn, "invoke"});
    EXPECT_EQ(status_label().substr(0, status_label().find("\nBackups:")),
              "Key: lost or damaged\nSeed: pending\nRestore test: pending");
    EXPECT_TRUE(pump_until([&] { return transcript().find("Backup: " + lost) != std::string::npos; })) << transcript();
    jobs().wait_idle();
    const std::string replaced = "Your backup key was replaced: earlier recovery words do not open new backups.";
    EXPECT_TRUE(pump_until([&] { return transcript().find("Backup: failed (the backup key file was damaged") != std::string::npos; }))
        << transcript();
    EXPECT_TRUE(pump_until([&] { return status_label().rfind(replaced, 0) == 0; })) << status_label();
    EXPECT_EQ(envelope_count(), 0u);
    EXPECT_FALSE(backups().seed_confirmed());

    // Typed in the window after another damage: the same refusal, the same status line.
    backups().confirm_seed();
    write_text(user / "backup/backup.key", "0123456789");
    start();
    jobs().wire_window(gui());
    zandrel_commands::_backup_command(*app, "/backup", {"/backup", "now"});
    EXPECT_TRUE(logged("Backup: the backup key file was damaged or missing, so a NEW backup key was made"));
    EXPECT_TRUE(pump_until([&] { return status_label().rfind(replaced, 0) == 0; })) << status_label();
    EXPECT_EQ(envelope_count(), 0u);

    zandrel_commands::_backup_command(*app, "/backup", {"/backup", "confirm"});
    EXPECT_TRUE(pump_until([&] { return status_label().rfind("Your backup key is confirmed", 0) == 0; })) << status_label();
}

// First start: the question is asked as the loop runs; "yes" arms the first tick, whose
// check finds the newer release in the feed; the notice appears, "download" opens the https
// address, and the version is not announced again.
TEST_F(Jobs, FirstRunYesLeadsToTheUpdateNoticeForANewerRelease) {
    start("", false);
    fakes::FileServer feed;
    feed.set_manifest("stable-experimental",
                      Json{{"product", "parlena"}, {"channel", "stable-experimental"}, {"version", "0.14.0"},
                           {"file", "KELVA-AI-setup-0.14.0.exe"}, {"size", 1234}, {"sha256", std::string(64, 'c')},
                           {"date", "2026-12-01"}, {"notes", "Faster start."}}
                          .dump());
    app->_update_checker = std::make_unique<zandrel_update::UpdateChecker>(
        false, feed.url(fakes::FileServer::manifest_path("stable-experimental")), 24, "v0.13.2", "");
    app->_update_checker->policy = zandrel_update::AddressPolicy{{"127.0.0.1"}, false};

    jobs().wire_window(gui());
    answer_box("yes");
    ASSERT_TRUE(pump_until([&] { return boxes == 1; })) << "no first-run question";
    EXPECT_EQ(box_title, "Check for updates?");
    EXPECT_TRUE(app->_update_checker->enabled.load());
    std::string cfg = read_text(user / "config.yaml");
    EXPECT_NE(cfg.find("update_check_prompted: true"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("update_check_enabled: true"), std::string::npos) << cfg;

    answer_box("yes");  // the notice: "download"
    ASSERT_TRUE(pump_until([&] { return boxes == 2; })) << "no update notice";
    EXPECT_EQ(box_title, "Update available");
    EXPECT_EQ(box_message, "Version 0.14.0 is available.\n\nFaster start.");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], zandrel_update::download_url(Json{{"file", "KELVA-AI-setup-0.14.0.exe"}}));
    EXPECT_EQ(opened[0].rfind("https://", 0), 0u);
    EXPECT_TRUE(jobs()._update_after_id.has_value()) << "the next tick is armed";
    jobs().wait_idle();
    cfg = read_text(user / "config.yaml");
    EXPECT_NE(cfg.find("update_check_last_notified_version: 0.14.0"), std::string::npos) << cfg;
    EXPECT_EQ(app->config.cfg_str("update_check_last_check", ""), app->_update_checker->last_check_iso());
    EXPECT_FALSE(app->config.cfg_str("update_check_last_check", "").empty());

    // The same version again: no notice (a box would be counted).
    answer_box("no");
    jobs()._on_update_result(Json{{"version", "0.14.0"}, {"file", "x.exe"}});
    pump_until([] { return false; }, 20);
    EXPECT_EQ(boxes, 2);
}

TEST_F(Jobs, NoticeAnswers) {
    app->_update_checker = std::make_unique<zandrel_update::UpdateChecker>(true, "", 24, "v0.13.2", "");
    struct Case {
        const char* name;
        std::string button;
        Json release;
        bool opens, stays_enabled;
    } cases[] = {
        {"later", "no", Json{{"version", "1.0.1"}, {"file", "a.exe"}}, false, true},
        {"disable", "cancel", Json{{"version", "1.0.2"}, {"file", "a.exe"}}, false, false},
        {"download without a usable file name", "yes", Json{{"version", "1.0.3"}, {"file", "../x.exe"}}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->_update_checker->set_enabled(true);
        jobs()._schedule_update_check();
        ASSERT_TRUE(jobs()._update_after_id);
        opened.clear();
        answer_box(c.button);
        jobs()._on_update_result(c.release);
        EXPECT_EQ(opened.empty(), !c.opens);
        EXPECT_EQ(app->_update_checker->enabled.load(), c.stays_enabled);
        EXPECT_EQ(jobs()._update_after_id.has_value(), c.stays_enabled) << "disable cancels the timer";
        EXPECT_EQ(app->config.cfg_str("update_check_last_notified_version", ""), c.release["version"].get<std::string>());
        if (!c.stays_enabled) EXPECT_NE(read_text(user / "config.yaml").find("update_check_enabled: false"), std::string::npos);
    }
}

TEST_F(Jobs, FirstRunNoArmsNothing) {
    app->_update_checker = std::make_unique<zandrel_update::UpdateChecker>(true, "", 24, "v0.13.2", "");
    answer_box("no");
    jobs()._prompt_update();
    EXPECT_FALSE(app->_update_checker->enabled.load());
    EXPECT_FALSE(jobs()._update_after_id);
    const std::string cfg = read_text(user / "config.yaml");
    EXPECT_NE(cfg.find("update_check_prompted: true"), std::string::npos);
    EXPECT_NE(cfg.find("update_check_enabled: false"), std::string::npos);
}

// A first tick (not recorded) that fires while a settings change armed a recorded timer:
// the recorded one is cancelled and exactly one chain goes on.
TEST_F(Jobs, UpdateTimerKeepsOneChain) {
    app->_update_checker = std::make_unique<zandrel_update::UpdateChecker>(
        true, "", 24, "v0.13.2", "2999-01-01T00:00:00+00:00");  // the checker's own throttle: no fetch
    jobs()._schedule_update_check(0);
    const auto from_settings = jobs()._update_after_id;
    ASSERT_TRUE(from_settings);
    jobs()._on_update_timer(std::nullopt);  // the start-up tick fires first
    const auto next = jobs()._update_after_id;
    ASSERT_TRUE(next);
    EXPECT_NE(next, from_settings);
    // Had the settings' 0 ms timer survived, its tick would now re-arm the chain.
    for (int i = 0; i < 5; ++i) gui().root().update();
    EXPECT_EQ(jobs()._update_after_id, next);

    // The recorded timer's own tick clears it and arms the next; switched off: none.
    jobs()._on_update_timer(next);
    EXPECT_TRUE(jobs()._update_after_id);
    EXPECT_NE(jobs()._update_after_id, next);
    app->_update_checker->set_enabled(false);
    jobs()._schedule_update_check();
    EXPECT_FALSE(jobs()._update_after_id);
    jobs().wait_idle();
}

TEST_F(Jobs, PortalThemeSyncWithABadPortalChangesNothing) {
    ScopedEnv probe("KELVA_NET_PROBE_ADDR", "127.0.0.1:" + std::to_string(portal.port()));
    ScopedEnv home_dir("HOME", home.path().string());  // a drop zone of the library
    app->net = std::make_unique<zandrel_net::NetworkState>(app->log_fn(), app->logd_fn());
    app->THEMES_DIR = user / "themes";
    app->themes = std::make_unique<zandrel_theme_services::ThemeServices>(*app, [this] { gui().push_theme_refresh(); });
    for (const auto& [name, set_fault] : portal_faults()) {
        SCOPED_TRACE(name);
        portal.clear_faults();
        set_fault();
        log.clear();
        // A fresh tick each time (the sync is paced to once a minute).
        app->themes = std::make_unique<zandrel_theme_services::ThemeServices>(*app, [this] { gui().push_theme_refresh(); });
        std::thread off_tk([&] { jobs()._portal_theme_sync_tick(); });
        off_tk.join();
        EXPECT_TRUE(logged("Portal theme sync", logging::DEBUG)) << testing::PrintToString(log.messages());
        EXPECT_FALSE(logged("installed via portal"));
        EXPECT_TRUE(!fs::exists(user / "themes") || fs::is_empty(user / "themes"));
    }
}
