// zandrel-core's theme packs: the user's theme library with its drop zones, the paced portal
// sync tick, the window's periodic theme check, and the first portal sync shortly after start.
//
// Lifetime: made once in start-up and kept to the end; App declares it after the window mode,
// so the check and the first sync have stopped before the window they post to goes, and the
// check before the library it scans.
#pragma once

#include "themes/zandrel_theme.h"
#include "themes/zandrel_theme_morvane.h"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zandrel_app {
class App;
}

namespace zandrel_theme_services {

namespace fs = std::filesystem;

// The default theme shipped beside the program (resource_dir/themes/default holding
// theme.yaml), or none.
std::optional<fs::path> shipped_default_theme(const fs::path& resource_dir);

class ThemeServices {
public:
    // Creates the library in app.THEMES_DIR (drop zones USER_ZANDROOT and the home folder),
    // installs the packs waiting in the themes folder (those of the wider zones on a thread of
    // its own, which announces them and asks for a refresh), and makes the sync tick (with a portal client) and the
    // theme check. `post_refresh` asks the window to rebuild its theme list; it may be empty.
    ThemeServices(zandrel_app::App& app, std::function<void()> post_refresh);
    ~ThemeServices();
    ThemeServices(const ThemeServices&) = delete;
    ThemeServices& operator=(const ThemeServices&) = delete;

    zandrel_theme::ThemeLibrary& library() { return *lib_; }
    const zandrel_theme::ThemeLibrary& library() const { return *lib_; }
    // ("default", "Default") first, then every installed pack; remembered as what the window lists.
    std::vector<std::pair<std::string, std::string>> entries() const;
    // The window's poll: one background drop-zone scan and sync tick.
    void kick_watchdog() { watchdog_->kick(); }
    // One paced portal sync tick on the calling thread (nothing without a portal client);
    // true when a pass ran. Blocks for the network: keep it off the Tk thread. It first waits
    // for the start-up scan of the wider drop zones, which holds the library's lock.
    bool portal_sync_tick() {
        wait_for_wider_scan();
        return tick_ && tick_->run();
    }
    // A thread that waits 20 seconds and then runs one sync tick (nothing without a portal
    // client); stopped, not waited out, at shutdown.
    void start_initial_sync();

    // Until the start-up scan of the wider drop zones has ended.
    void wait_for_wider_scan() const {
        if (wider_scanned_.valid()) wider_scanned_.wait();
    }

private:
    void install_waiting_packs(zandrel_app::App& app, std::function<void()> refresh);

    std::unique_ptr<zandrel_theme::ThemeLibrary> lib_;
    std::unique_ptr<zandrel_theme_morvane::ThemeSyncTick> tick_;
    std::unique_ptr<zandrel_theme_morvane::ThemeWatchdog> watchdog_;
    std::jthread initial_sync_;
    std::jthread wider_scan_;
    std::shared_future<void> wider_scanned_;
    mutable std::mutex listed_mu_;
    mutable std::vector<zandrel_theme::InstalledTheme> listed_;  // as last handed to the window
};

}  // namespace zandrel_theme_services
