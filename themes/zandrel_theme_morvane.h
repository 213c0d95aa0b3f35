// The portal's side of theme packs: the sync pass that brings the theme library in line with
// the packs the portal assigns to this device, the paced tick that runs it, and the catalogue
// manager that lists the portal's packs beside the local ones and fetches one into the themes
// folder for the library's next scan. Logger "Zandrel.Morvane.Theme".
//
// Threads: sync_assigned_themes runs on its caller's thread; the library's own lock keeps each
// of its steps apart from scans. ThemeSyncTick::run is safe from any thread: it takes the
// library's sync lock without waiting, so a pass never overlaps a scan or another pass.
// ThemeManager keeps no state beyond its folder and may be used from any thread.
#pragma once

#include "platform/clock.h"
#include "platform/json_text.h"
#include "portal/zandrel_morvane.h"
#include "themes/zandrel_theme.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zandrel_theme_morvane {

namespace fs = std::filesystem;
using zandrel_morvane::DeviceManager;
using zandrel_theme::ThemeLibrary;

// {"installed": [slugs], "removed": [slugs], "error": text or null}
using ThemeSyncResult = Json;

// One pass. theme_lib null: "Theme library unavailable."; manager null: get_device_manager().
ThemeSyncResult sync_assigned_themes(ThemeLibrary* theme_lib, DeviceManager* manager = nullptr);

// The paced, exclusive sync tick of the main program: at most once a minute, only online,
// never two passes at once, reporting through the log callbacks.
class ThemeSyncTick {
public:
    struct Hooks {
        std::function<bool()> online;                       // the connectivity check
        std::function<void(const std::string&)> log;        // normal lines
        std::function<void(const std::string&)> logd;       // debug lines
        std::function<void()> refresh;                      // the window's theme list (posted)
        std::function<DeviceManager*()> manager;            // the portal client; null hook: get_device_manager
        clock_util::MonotonicFn clock = clock_util::default_monotonic();
    };
    static constexpr double INTERVAL_S = 60.0;

    ThemeSyncTick(ThemeLibrary& library, Hooks hooks);
    // True when a pass ran (whatever it found).
    bool run();

private:
    void report(const ThemeSyncResult& result);
    ThemeLibrary& lib_;
    Hooks hooks_;
    std::mutex pace_mu_;
    double next_run_ = 0;
};

// The window's periodic theme check, kept off the Tk thread: kick() (from the window's poll,
// about every 30 s) starts one background run of the drop-zone scan followed by the sync tick,
// unless the previous run is still going. Nothing here touches the window: the run reports
// through `log` ("Theme pack(s) installed from drop zone: ...", "theme watchdog failed: ...")
// and `post_refresh`, which must only post to the window's queue (the tick gets the same
// post_refresh as its refresh hook).
class ThemeWatchdog {
public:
    struct Hooks {
        std::function<void(const std::string&)> log;
        std::function<void()> post_refresh;
        // True when the packs installed differ from those the window lists (one removed by
        // hand, say): a refresh is posted then too. May be empty.
        std::function<bool()> list_stale;
    };
    // tick may be null (no portal sync).
    ThemeWatchdog(ThemeLibrary& library, ThemeSyncTick* tick, Hooks hooks);
    ~ThemeWatchdog();  // waits for a run in progress
    ThemeWatchdog(const ThemeWatchdog&) = delete;
    ThemeWatchdog& operator=(const ThemeWatchdog&) = delete;
    // False when a run is still in progress (nothing started).
    bool kick();
    // Waits until no run is in progress.
    void wait_idle();

private:
    void run_once();
    ThemeLibrary& lib_;
    ThemeSyncTick* tick_;
    Hooks hooks_;
    std::mutex mu_;
    bool busy_ = false;
    std::thread worker_;
};

// LocalThemeEntry / CatalogThemeEntry are ordered mappings with the documented keys.
class ThemeManager {
public:
    // Makes <documents_dir>/themes (throws std::filesystem::filesystem_error when it cannot).
    // themes_dir: another folder (tests).
    explicit ThemeManager(DeviceManager* morvane_services, std::optional<fs::path> themes_dir = std::nullopt);

    fs::path themes_dir;

    std::vector<Json> get_available_themes();
    std::vector<Json> list_portal_themes();
    std::vector<Json> list_local_themes();
    bool download_theme(const Json& theme_id);
    bool upload_theme(const std::string& theme_path, const Json& theme_metadata);
};

inline constexpr double _DOWNLOAD_TIMEOUT = 120.0;

// The module's manager: the last one made with portal services, or null.
ThemeManager* init_theme_manager(DeviceManager* morvane_services);
// init_theme_manager that logs and never throws.
ThemeManager* setup_morvane_themes(DeviceManager* morvane_services);
// Tests only: forget the module's manager.
void _reset_theme_manager_for_tests();

}  // namespace zandrel_theme_morvane
