/*
 * Keeps the theme library and the work that fills it: pack scans at start, a periodic check and,
 * with a portal client, a sync tick. The constructor scans the themes folder on the calling thread
 * and leaves the wider zones to a second thread, whose end is published through a shared future
 * that the sync paths wait on. entries() records the list it hands out, and the check's stale hook
 * compares the library with that record. The destructor joins both threads before it drops the
 * objects they use.
 */
#include "assistant/theme_services.h"

#include "assistant/app.h"
#include "platform/os_layer.h"
#include "platform/text.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zandrel_theme_services {

using zandrel_theme_morvane::ThemeSyncTick;
using zandrel_theme_morvane::ThemeWatchdog;

namespace {

constexpr auto kInitialSyncDelay = std::chrono::seconds(20);

}  // namespace

// The error_code overload makes a missing or unreadable path count as no theme instead of
// throwing.
std::optional<fs::path> shipped_default_theme(const fs::path& resource_dir) {
    std::error_code ec;
    fs::path dir = resource_dir / "themes" / "default";
    if (fs::is_regular_file(dir / "theme.yaml", ec)) return dir;
    return std::nullopt;
}

ThemeServices::ThemeServices(zandrel_app::App& app, std::function<void()> post_refresh) {
    auto refresh = [post_refresh] {
        if (post_refresh) post_refresh();
    };
    lib_ = std::make_unique<zandrel_theme::ThemeLibrary>(app.THEMES_DIR,
                                                         std::vector<fs::path>{app.USER_ZANDROOT, os_layer::home_dir()});
    install_waiting_packs(app, refresh);
    if (app.morvane_manager) {
        ThemeSyncTick::Hooks h;
        h.online = [&app] { return app.net && app.net->ensure_network_state(); };
        h.log = app.log_fn();
        h.logd = app.logd_fn();
        h.refresh = refresh;
        // Looked up on each call, so the tick sees the manager the app holds at that moment.
        h.manager = [&app] { return app.morvane_manager; };
        tick_ = std::make_unique<ThemeSyncTick>(*lib_, std::move(h));
    }
    // The library is asked before the lock is taken, so listed_mu_ is never held during library
    // work. Until entries() has run, listed_ is empty and one installed pack is enough to count as
    // stale.
    auto stale = [this] {
        auto now = lib_->installed_themes();
        std::lock_guard lock(listed_mu_);
        return now != listed_;
    };
    // The check gets a plain pointer to the tick, null without a portal client, so tick_ must
    // outlive watchdog_.
    watchdog_ = std::make_unique<ThemeWatchdog>(*lib_, tick_.get(), ThemeWatchdog::Hooks{app.log_fn(), refresh, stale});
}

// The check and the first sync stop before the library they use goes.
ThemeServices::~ThemeServices() {
    // The scan gets no stop request, so this waits for its natural end; a first sync blocked on
    // the scan's future is released by it too.
    if (wider_scan_.joinable()) wider_scan_.join();
    if (initial_sync_.joinable()) {
        initial_sync_.request_stop();
        initial_sync_.join();
    }
    watchdog_.reset();
    tick_.reset();
}

// The themes folder before the prompt; the wider drop zones (the Documents data folder, the
// home folder, which may hold any number of archives) beside it.
void ThemeServices::install_waiting_packs(zandrel_app::App& app, std::function<void()> refresh) {
    auto announce = [log = app.log_fn()](const std::vector<std::string>& slugs) {
        if (!slugs.empty()) log("Theme pack(s) installed from drop zone: " + text::join(slugs, ", "));
        return !slugs.empty();
    };
    announce(lib_->scan_primary_zone());
    std::promise<void> scanned;
    wider_scanned_ = scanned.get_future().share();
    wider_scan_ = std::jthread([this, announce, refresh = std::move(refresh), scanned = std::move(scanned)]() mutable {
        try {
            if (announce(lib_->scan_wider_zones())) refresh();
        } catch (...) {
            // Best effort: the window's periodic check scans the zones again.
        }
        // Reached after success and after a caught exception, so waiters are released either way.
        scanned.set_value();
    });
}

std::vector<std::pair<std::string, std::string>> ThemeServices::entries() const {
    std::vector<std::pair<std::string, std::string>> out{{"default", "Default"}};
    auto packs = lib_->installed_themes();
    for (const auto& t : packs) out.emplace_back(t.slug, t.label);
    // Locked only for the swap of the record; out is already filled, so moving packs away is
    // harmless.
    std::lock_guard lock(listed_mu_);
    listed_ = std::move(packs);
    return out;
}

void ThemeServices::start_initial_sync() {
    if (!tick_) return;
    ThemeSyncTick* tick = tick_.get();
    initial_sync_ = std::jthread([this, tick](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lk(mu);
        // The predicate is always false, so wait_for returns false after the full delay as well as
        // on a stop request; the check below tells the two apart.
        if (cv.wait_for(lk, stop, kInitialSyncDelay, [] { return false; })) return;
        if (stop.stop_requested()) return;
        lk.unlock();
        wait_for_wider_scan();
        try {
            tick->run();
        } catch (...) {
            // The first sync is best effort; the window's periodic check tries again.
        }
    });
}

}  // namespace zandrel_theme_services
