#include "assistant/background_jobs.h"

#include "assistant/app.h"
#include "assistant/gui_mode.h"
#include "assistant/theme_services.h"
#include "gui/zandrel_gui.h"
#include "gui/zandrel_settings.h"
#include "models/zandrel_update.h"
#include "platform/text.h"
#include "platform/url.h"
#include "portal/zandrel_backup.h"

#include <algorithm>
#include <climits>

namespace zandrel_jobs {

namespace {

constexpr double kBackupCheckSpacing = 60.0;  // seconds between two scheduled-backup tests
constexpr int kFirstUpdateTickMs = 5000;

double number(const Json& status, const char* key) {
    return status.contains(key) && status[key].is_number() ? status[key].get<double>() : 0.0;
}

long long count(const Json& status, const char* key) {
    return status.contains(key) && status[key].is_number() ? status[key].get<long long>() : 0;
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

// The translation key of the panel's key line.
const char* key_state(const Json& status) {
    if (json_text::member_set(status, "has_key")) return "backup_ready";
    return json_text::member_set(status, "key_lost") ? "backup_lost" : "backup_not_created";
}

// The version of a release record as text; absent counts as empty.
std::string version_text(const Json& release) {
    if (!release.is_object() || !release.contains("version") || release["version"].is_null()) return "";
    return json_text::text_form(release["version"]);
}

// Only an https address with a host and no user information goes to the browser.
bool browser_safe(const std::string& address) {
    auto parts = url_util::parse(address);
    return parts && parts->scheme == "https" && !parts->host.empty() && !parts->has_credentials();
}

}  // namespace

BackgroundJobs::BackgroundJobs(zandrel_app::App& app) : app_(app) {}

BackgroundJobs::~BackgroundJobs() { wait_idle(); }

zandrel_gui::ZandrelGUI* BackgroundJobs::window() const {
    return app_.gui_mode ? &app_.gui_mode->window() : nullptr;
}

// --- threads of their own ---------------------------------------------------------------

void BackgroundJobs::start_task(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(tasks_mu_);
    // Threads that have ended are joined here, so the list stays short.
    std::erase_if(tasks_, [](Task& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                          try {
                              fn();
                          } catch (...) {
                          }
                          done->store(true);
                      }),
                      done});
}

void BackgroundJobs::wait_idle() {
    std::vector<Task> running;
    {
        std::lock_guard<std::mutex> lk(tasks_mu_);
        running.swap(tasks_);
    }
    for (auto& t : running) t.thread.join();
}

// --- window wiring -------------------------------------------------------------------------

void BackgroundJobs::wire_window(zandrel_gui::ZandrelGUI& gui) {
    gui.enable_backup([this] { _gui_backup_click(); });
    // A backup setting that cannot be read (a hand-edited config.yaml) must not keep the
    // window from coming up; the schedule reports it again at its next test.
    try {
        if (app_.backup_mgr) _refresh_backup_status();
    } catch (const std::exception& e) {
        app_.logger->warning(std::string("Backup status unavailable: ") + e.what());
    }
    gui.enable_updates([this](const Json& release) { _on_update_result(release); });
    if (!app_.config._cfg_bool("update_check_prompted", false)) {
        // Only over a window already on screen: a box mapped first lies under it, holding the
        // grab while nothing the user sees takes a key.
        gui.when_shown([this] { _prompt_update(); });
    } else if (app_._update_checker && app_._update_checker->enabled.load()) {
        arm_first_tick(gui, kFirstUpdateTickMs);
    }
}

// --- backup texts --------------------------------------------------------------------------

std::string BackgroundJobs::_gui_t(const std::string& key, const zandrel_i18n::Values& values) const {
    zandrel_gui::ZandrelGUI* g = window();
    std::string lang = g ? g->shown_language() : zandrel_i18n::resolve_language(app_.config.cfg("gui_language", "auto"));
    return zandrel_i18n::tr(lang, key, values);
}

std::string BackgroundJobs::nag_for(const Json& status) const {
    if (!json_text::member_set(status, "enabled")) return "";
    if (!json_text::member_set(status, "has_key"))
        return _gui_t(json_text::member_set(status, "key_lost") ? "backup_key_lost" : "backup_nag_setup");
    if (!json_text::member_set(status, "seed_confirmed"))
        return _gui_t(app_.backup_mgr && app_.backup_mgr->key_replaced() ? "backup_key_replaced" : "backup_nag_seed");
    if (!json_text::member_set(status, "restore_tested")) return _gui_t("backup_nag_test");
    return "";
}

std::string BackgroundJobs::_gui_backup_nag() const {
    if (!app_.backup_mgr) return "";
    return nag_for(app_.backup_mgr->status());
}

// The status line's item for a missing key file: never made, or lost.
std::string BackgroundJobs::key_item(const Json& status) const {
    if (!json_text::member_set(status, "key_lost")) return _gui_t("backup_not_setup");
    return _gui_t("backup_key") + ": " + _gui_t("backup_lost");
}

std::string BackgroundJobs::status_line(const Json& status) const {
    std::vector<std::string> items{
        _gui_t("backup_seed") + ": " + _gui_t(json_text::member_set(status, "seed_confirmed") ? "backup_confirmed" : "backup_pending"),
        _gui_t("backup_restore") + ": " + _gui_t(json_text::member_set(status, "restore_tested") ? "backup_tested" : "backup_not_tested"),
        _gui_t("backup_count", {{"count", count(status, "backup_count")}}),
    };
    if (!json_text::member_set(status, "has_key")) items.insert(items.begin(), key_item(status));
    std::string nag = nag_for(status);
    if (!nag.empty()) items.insert(items.begin(), nag);
    return text::join(items, " | ");
}

std::string BackgroundJobs::backup_panel(const Json& status) const {
    double last_utc = number(status, "last_backup_utc");
    std::string last = last_utc != 0.0 ? clock_util::strftime_utc("%Y-%m-%d %H:%M UTC", last_utc) : _gui_t("backup_never");
    std::string days = text::format("%g", number(status, "interval_days"));
    std::vector<std::string> lines{
        _gui_t("backup_key") + ": " + _gui_t(key_state(status)),
        _gui_t("backup_seed") + ": " + _gui_t(json_text::member_set(status, "seed_confirmed") ? "backup_confirmed" : "backup_pending"),
        _gui_t("backup_restore_test") + ": " + _gui_t(json_text::member_set(status, "restore_tested") ? "backup_tested" : "backup_pending"),
        _gui_t("backup_backups") + ": " + std::to_string(count(status, "backup_count")) + " (" +
            _gui_t("backup_every_days", {{"days", days}}) + ")",
        _gui_t("backup_last") + ": " + last,
        _gui_t("backup_commands") + ": " + _gui_t("backup_cmd_hint"),
    };
    return text::join(lines, "\n");
}

void BackgroundJobs::_refresh_backup_status() {
    zandrel_gui::ZandrelGUI* g = window();
    if (!g || !app_.backup_mgr) return;
    g->push_backup_status(status_line(app_.backup_mgr->status()), false);
}

// --- Backup button ----------------------------------------------------------------------------

void BackgroundJobs::_gui_backup_click() {
    zandrel_gui::ZandrelGUI* g = window();
    if (!app_.backup_mgr || !g) return;
    Json status;
    try {
        status = app_.backup_mgr->status();
    } catch (const zandrel_backup::BackupError& e) {
        // A setting that cannot be read (backup_keep "three"): told like a failed backup,
        // and nothing is started.
        app_.logger->log(logging::ERROR, text::format("Backup button error: %s", e.what()), e.what());
        g->push_transcript(std::string("Backup: failed (") + e.what() + ")");
        return;
    }
    g->set_backup_status(backup_panel(status), true);
    std::string nag = app_.backup_mgr->nag_message();
    if (!nag.empty()) g->push_transcript("Backup: " + nag);
    start_task([this] { button_backup(); });
}

// A button backup needs only the confirmed seed; the schedule also needs the restore test.
void BackgroundJobs::button_backup() {
    try {
        if (!app_.backup_mgr->seed_confirmed()) return;
        zandrel_backup::BackupSummary s = app_.backup_mgr->create_and_push();
        app_.log("Backup: created " + s.sum.substr(0, 12) + " (" + std::to_string(s.bytes) + " bytes) \u2014 uploaded=" +
                 yes_no(s.uploaded));
        zandrel_backup::tell_left_out(s, app_.log_fn());
        _refresh_backup_status();
    } catch (const zandrel_backup::BackupStopped& e) {
        // The program is stopping: not a failure to announce.
        app_.log(std::string("Backup: ") + e.what() + ".");
    } catch (const std::exception& e) {
        app_.logger->log(logging::ERROR, text::format("Backup button error: %s", e.what()), e.what());
        if (zandrel_gui::ZandrelGUI* g = window()) g->push_transcript(std::string("Backup: failed (") + e.what() + ")");
        // A replaced key changed the setup: the status line says so at once.
        if (dynamic_cast<const zandrel_backup::BackupKeyReplaced*>(&e)) _refresh_backup_status();
    }
}

// --- scheduled backup ---------------------------------------------------------------------------

void BackgroundJobs::maybe_run_scheduled_backup() {
    if (!app_.backup_mgr) return;
    try {
        if (!app_.backup_mgr->enabled()) return;
        const double now = monotonic();
        if (last_backup_check_ && now - *last_backup_check_ < kBackupCheckSpacing) return;
        last_backup_check_ = now;
        // The cheap test first, so an idle worker never waits on a backup that is not due;
        // the manager tests again under its lock before it backs up.
        if (!app_.backup_mgr->due_now()) {
            last_schedule_error_.reset();
            return;
        }
        auto s = app_.backup_mgr->create_and_push_if_due(
            [this] { app_.log("Backup: scheduled encrypted backup starting\u2026"); });
        last_schedule_error_.reset();
        if (!s) return;
        app_.log("Backup: done \u2014 " + s->sum.substr(0, 12) + " (" + std::to_string(s->bytes) +
                 " bytes, uploaded=" + yes_no(s->uploaded) + ")");
        zandrel_backup::tell_left_out(*s, app_.log_fn());
        _refresh_backup_status();
    } catch (const zandrel_backup::BackupStopped& e) {
        app_.log(std::string("Backup: ") + e.what() + ".");
    } catch (const std::exception& e) {
        report_schedule_failure(e.what());
    }
}

// A failure that repeats at every test (a setting left wrong) is told once, not every minute.
void BackgroundJobs::report_schedule_failure(const std::string& error) {
    if (last_schedule_error_ == error) return;
    last_schedule_error_ = error;
    app_.logger->log(logging::ERROR, text::format("Scheduled backup failed: %s", error.c_str()), error);
    app_.log("Backup: failed (" + error + ")");
}

// --- update check ---------------------------------------------------------------------------------

void BackgroundJobs::_run_update_check(bool force) {
    zandrel_update::UpdateChecker* checker = app_._update_checker.get();
    if (!checker) return;
    if (!checker->enabled.load() && !force) return;
    start_task([this, force] { update_check(force); });
}

void BackgroundJobs::update_check(bool force) {
    try {
        zandrel_update::UpdateChecker& checker = *app_._update_checker;
        std::optional<zandrel_update::ReleaseInfo> release = checker.check(force);
        app_.config._set_config("update_check_last_check", checker.last_check_iso());
        zandrel_gui::ZandrelGUI* g = window();
        if (release && g) g->push_update_result(release->to_json());
    } catch (const std::exception& e) {
        app_.logd(std::string("Update check failed: ") + e.what());
    }
}

void BackgroundJobs::_schedule_update_check(std::optional<long long> delay_ms) {
    zandrel_gui::ZandrelGUI* g = window();
    if (!g) return;
    if (_update_after_id) {
        try {
            g->root().after_cancel(*_update_after_id);
        } catch (...) {
        }
        _update_after_id.reset();
    }
    zandrel_update::UpdateChecker* checker = app_._update_checker.get();
    if (!checker || !checker->enabled.load()) return;
    long long ms = delay_ms ? *delay_ms : static_cast<long long>(checker->interval_hours.load()) * 3600LL * 1000LL;
    ms = std::clamp<long long>(ms, 0, INT_MAX);
    // The callback learns its own handle, so a tick clears the record only when it is the
    // timer recorded there.
    auto own = std::make_shared<std::optional<std::uint64_t>>();
    std::uint64_t id = g->root().after(static_cast<int>(ms), [this, own] { _on_update_timer(*own); });
    *own = id;
    _update_after_id = id;
}

void BackgroundJobs::arm_first_tick(zandrel_gui::ZandrelGUI& gui, int delay_ms) {
    gui.root().after(delay_ms, [this] { _on_update_timer(std::nullopt); });
}

void BackgroundJobs::_on_update_timer(std::optional<std::uint64_t> fired) {
    if (fired && _update_after_id == fired) _update_after_id.reset();
    _run_update_check(false);
    // Cancels any other pending tick: one chain of timers at a time.
    _schedule_update_check();
}

void BackgroundJobs::_on_update_result(const Json& release) {
    zandrel_gui::ZandrelGUI* g = window();
    if (!g) return;
    const std::string version = version_text(release);
    if (version == app_.config.cfg_str("update_check_last_notified_version", "")) return;
    auto tr = [g](const std::string& key, const zandrel_i18n::Values& values) { return g->_t(key, values); };
    std::string answer =
        zandrel_settings::show_update_notice(g->root(), ".", tr, release, zandrel_update::download_url(release));
    if (g->closing()) return;  // the box went with the window: the user gave no answer
    if (answer == "download") {
        open_download(release);
    } else if (answer == "disable") {
        app_.config._set_config("update_check_enabled", false);
        if (app_._update_checker) app_._update_checker->set_enabled(false);
        _schedule_update_check();
    }
    app_.config._set_config("update_check_last_notified_version", version);
}

void BackgroundJobs::open_download(const Json& release) {
    std::string address = zandrel_update::download_url(release);
    if (address.empty()) return;
    if (!browser_safe(address)) {
        app_.logd("Update download address is not https; not opened: " + address);
        return;
    }
    try {
        window()->open_url(address);
    } catch (const std::exception&) {
        app_.logd("Could not open update URL: " + address);
    }
}

void BackgroundJobs::_prompt_update() {
    zandrel_gui::ZandrelGUI* g = window();
    if (!g) return;
    auto tr = [g](const std::string& key, const zandrel_i18n::Values& values) { return g->_t(key, values); };
    const bool enable = zandrel_settings::show_first_run(g->root(), ".", tr, false);
    if (g->closing()) return;  // the box went with the window: ask again at the next start
    app_.config._set_config("update_check_prompted", true);
    app_.config._set_config("update_check_enabled", enable);
    if (app_._update_checker) app_._update_checker->set_enabled(enable);
    if (enable) arm_first_tick(*g, kFirstUpdateTickMs);
}

// --- portal theme sync -------------------------------------------------------------------------------

void BackgroundJobs::_portal_theme_sync_tick() {
    if (!app_.themes) return;
    try {
        app_.themes->portal_sync_tick();
    } catch (const std::exception& e) {
        app_.logd(std::string("Portal theme sync failed: ") + e.what());
    }
}

}  // namespace zandrel_jobs
