// Background jobs of zandrel-core: the scheduled and button backups with the backup status
// line, the update check timer and its prompts, and the portal theme sync.
//
// Threads: wire_window, _gui_backup_click, _schedule_update_check, _on_update_timer,
// _on_update_result and _prompt_update run on the window's Tk thread; the scheduled backup
// on the worker thread; the button's backup and every update check on threads of their own,
// which reach the window only through its queue. Every backup, whoever starts it, goes
// through the backup manager's lock (one at a time, also across processes), and the
// schedule's due test runs under it, so a backup just made by the button is not repeated.
//
// Lifetime: App declares this last, so it goes first: the destructor waits for the backups
// and update checks it started while the window and the services they use still exist.
#pragma once

#include "gui/zandrel_i18n.h"
#include "platform/clock.h"
#include "platform/json_text.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zandrel_app {
class App;
}
namespace zandrel_gui {
class ZandrelGUI;
}

namespace zandrel_jobs {

class BackgroundJobs {
public:
    explicit BackgroundJobs(zandrel_app::App& app);
    ~BackgroundJobs();
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Window mode, on the Tk thread before the main loop: the Backup button and the first
    // status line, the update callback, and the first-run update question (asked as soon as
    // the loop runs) or, with checks on, the first update tick 5 s later.
    void wire_window(zandrel_gui::ZandrelGUI& gui);

    // --- backups
    // The key's text in the window's language (any thread).
    std::string _gui_t(const std::string& key, const zandrel_i18n::Values& values = {}) const;
    // The translated reminder of the next backup step, or "" (any thread).
    std::string _gui_backup_nag() const;
    // Posts the one-line backup status to the window (any thread).
    void _refresh_backup_status();
    // The Backup button (Tk thread): shows the panel, posts the reminder, backs up on a thread.
    void _gui_backup_click();
    // Runs one encrypted backup on the calling thread when one is due (tested at most once a
    // minute on the monotonic clock); never throws.
    void maybe_run_scheduled_backup();

    // --- update check
    // Starts a background update check unless automatic checks are off and force is false.
    void _run_update_check(bool force = false);
    // Window mode: re-arms the update timer (after delay_ms, else the checker's interval).
    void _schedule_update_check(std::optional<long long> delay_ms = std::nullopt);
    // A timer tick; `fired` is the handle of the timer that fired (none for the first ticks).
    void _on_update_timer(std::optional<std::uint64_t> fired = std::nullopt);
    // The window's update callback (Tk thread).
    void _on_update_result(const Json& release);
    // The first-run question (Tk thread).
    void _prompt_update();
    // The handle of the pending periodic timer (Tk thread).
    std::optional<std::uint64_t> _update_after_id;

    // --- themes
    // One portal theme sync when due, on the calling thread; never throws.
    void _portal_theme_sync_tick();

    // Waits until every backup and update check started here has ended.
    void wait_idle();

    // The schedule's clock (tests replace it).
    clock_util::MonotonicFn monotonic = clock_util::default_monotonic();

private:
    zandrel_gui::ZandrelGUI* window() const;
    std::string status_line(const Json& status) const;
    std::string backup_panel(const Json& status) const;
    std::string key_item(const Json& status) const;
    std::string nag_for(const Json& status) const;
    void button_backup();
    void report_schedule_failure(const std::string& error);
    void update_check(bool force);
    void arm_first_tick(zandrel_gui::ZandrelGUI& gui, int delay_ms);
    void open_download(const Json& release);
    void start_task(std::function<void()> fn);

    zandrel_app::App& app_;
    std::optional<double> last_backup_check_;  // worker thread only
    // The last scheduled-backup failure told, until a test passes again (worker thread only).
    std::optional<std::string> last_schedule_error_;

    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex tasks_mu_;
    std::vector<Task> tasks_;
};

}  // namespace zandrel_jobs
