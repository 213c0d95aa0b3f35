// Background jobs of zandrel-core: the scheduled and button backups with the backup status
// line, the update check timer and its prompts, and the portal theme sync.
#pragma once

#include "platform/json_text.h"

#include <optional>

namespace zandrel_app {
class App;
}

namespace zandrel_jobs {

class BackgroundJobs {
public:
    explicit BackgroundJobs(zandrel_app::App& app);
    ~BackgroundJobs();
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Runs one encrypted backup on the calling thread when one is due (checked at most once a
    // minute); never throws.
    void maybe_run_scheduled_backup();
    // Starts a background update check unless automatic checks are off and force is false.
    void _run_update_check(bool force = false);
    // Window mode: re-arms the update timer (after delay_ms, else the checker's interval).
    void _schedule_update_check(std::optional<long long> delay_ms = std::nullopt);
    // The window's update callback (Tk thread).
    void _on_update_result(const Json& release);
    // One portal theme sync when due; never throws.
    void _portal_theme_sync_tick();
    // Posts the backup status line to the window (any thread).
    void _refresh_backup_status();

private:
    zandrel_app::App& app_;
};

}  // namespace zandrel_jobs
