/*
 * Reconciles installed theme packs with a portal listing, and fetches single packs from the portal
 * as archives. A sync pass lists the assigned rows, has the library compare them with what it
 * holds, then downloads and installs the missing packs and removes the revoked ones, gathering the
 * outcome in one result mapping. The watchdog's background thread drives this: it scans the drop
 * zones first, then runs the tick, which paces itself and takes the library's lock before starting
 * a pass. The catalogue manager works apart from that path: it leaves a zip in its folder and does
 * not touch the library.
 */
#include "themes/zandrel_theme_morvane.h"

#include "branding/zandrel_branding.h"
#include "branding/zandrel_config.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace zandrel_theme_morvane {

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Morvane.Theme"); }

using zandrel_config::truthy;
using zandrel_theme::_text_form;

// A key that is present with null gives null, not def: the default covers only a missing key or a
// row that is not a mapping. Callers that want null treated as absent test the result with truthy
// or is_null.
Json field_or(const Json& row, const char* key, Json def) {
    if (!row.is_object()) return def;
    auto it = row.find(key);
    return it == row.end() ? def : *it;
}

std::string row_slug(const Json& row) { return _text_form(field_or(row, "slug", "")); }

// The listing's rows; no value for a listing that failed or came without its list (a 2xx
// answer without data is no statement that nothing is assigned).
std::optional<Json> listed_rows(const Json& listing, Json& result) {
    const Json themes = field_or(listing, "themes", nullptr);
    const bool has_rows = themes.is_array() && !themes.empty();
    // Rows win over an error: a listing with both is still used. With {"error": "x", "themes": []}
    // the error is passed on, while {"themes": []} alone is a valid answer meaning that nothing is
    // assigned, and {} is malformed.
    if (truthy(field_or(listing, "error", nullptr)) && !has_rows) {
        result["error"] = listing["error"];
        return std::nullopt;
    }
    if (!themes.is_array()) {
        result["error"] = "Malformed theme list response.";
        return std::nullopt;
    }
    return themes;
}

// Each row stands alone: a failed or empty download, or an archive the library declines, skips
// that row and the pass goes on. Such failures reach the log but not result["error"], which speaks
// for the listing.
void install_assigned(ThemeLibrary& lib, DeviceManager& client, const zandrel_theme::PortalDiff& diff, Json& result) {
    for (const auto& [row, reason] : diff.install) {
        const std::string slug = row_slug(row);
        std::optional<std::string> bytes;
        try {
            bytes = client.theme_download(field_or(row, "id", nullptr), _text_form(field_or(row, "zipSum", "")));
        } catch (const std::exception& e) {
            log().warning("Portal theme " + slug + " download failed: " + e.what());
            continue;
        }
        if (!bytes || bytes->empty()) {
            log().warning("Portal theme " + slug + " could not be verified/downloaded");
            continue;
        }
        if (auto installed = lib.install_portal_zip(row, *bytes)) {
            result["installed"].push_back(*installed);
            log().info("Portal sync installed theme " + *installed + " (" + reason + ")");
        }
    }
}

// A slug that the library reports as not uninstalled is left out of "removed", so the list names
// what really went.
void remove_revoked(ThemeLibrary& lib, const zandrel_theme::PortalDiff& diff, Json& result) {
    for (const auto& slug : diff.remove) {
        if (!lib.uninstall_theme(slug)) continue;
        result["removed"].push_back(slug);
        log().info("Portal sync removed theme " + slug + " (assignment revoked)");
    }
}

}  // namespace

ThemeSyncResult sync_assigned_themes(ThemeLibrary* theme_lib, DeviceManager* manager) {
    Json result = Json::object();
    // All three keys are set before the first return, because report() reads them from a const
    // mapping, where looking up a missing key is not allowed.
    result["installed"] = Json::array();
    result["removed"] = Json::array();
    result["error"] = nullptr;
    if (!theme_lib) {
        result["error"] = "Theme library unavailable.";
        return result;
    }
    DeviceManager& client = manager ? *manager : zandrel_morvane::get_device_manager();
    Json listing;
    try {
        listing = client.theme_packs();
    } catch (const std::exception& e) {
        log().warning(std::string("Portal theme sync failed to list: ") + e.what());
        result["error"] = std::string("Could not list assigned themes: ") + e.what();
        return result;
    }
    auto rows = listed_rows(listing, result);
    // Stopping here matters: comparing against an empty list in place of a failed listing would
    // make assigned packs look revoked, and remove_revoked would delete them.
    if (!rows) return result;
    // Exceptions from here on are not caught in this function; ThemeSyncTick::run turns them into
    // a debug line.
    const auto diff = theme_lib->portal_diff(*rows);
    install_assigned(*theme_lib, client, diff, result);
    remove_revoked(*theme_lib, diff, result);
    return result;
}

// ---- tick -------------------------------------------------------------------

ThemeSyncTick::ThemeSyncTick(ThemeLibrary& library, Hooks hooks) : lib_(library), hooks_(std::move(hooks)) {}

bool ThemeSyncTick::run() {
    {
        std::lock_guard pace(pace_mu_);
        const double now = hooks_.clock();
        if (now < next_run_) return false;
        // The slot is used up before the later checks, so an offline or locked-out call also waits
        // a full interval. With a clock at 100 the next slot is 160: a call at 130 returns false,
        // one at 160 goes on. pace_mu_ is released before the pass, so other callers get their
        // answer at once instead of waiting for downloads.
        next_run_ = now + INTERVAL_S;
    }
    if (hooks_.online && !hooks_.online()) return false;
    // Held until the pass ends, downloads included. The library's own methods take the same lock
    // again from this thread, which works only because the mutex is re-entrant.
    std::unique_lock lock(lib_.sync_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    try {
        DeviceManager* manager = hooks_.manager ? hooks_.manager() : nullptr;
        report(sync_assigned_themes(&lib_, manager));
    } catch (const std::exception& e) {
        if (hooks_.logd) hooks_.logd(std::string("Portal theme sync failed: ") + e.what());
    }
    return true;
}

void ThemeSyncTick::report(const ThemeSyncResult& r) {
    auto joined = [](const Json& list) {
        std::vector<std::string> parts;
        for (const auto& s : list) parts.push_back(s.get<std::string>());
        return text::join(parts, ", ");
    };
    if (!r["error"].is_null() && hooks_.logd) hooks_.logd("Portal theme sync: " + _text_form(r["error"]));
    if (!r["installed"].empty() && hooks_.log) hooks_.log("Theme pack(s) installed via portal: " + joined(r["installed"]));
    if (!r["removed"].empty() && hooks_.log)
        hooks_.log("Theme pack(s) removed (assignment revoked): " + joined(r["removed"]));
    // The window is refreshed only when the set of packs changed; a pass that found nothing to do
    // or merely failed to list causes no redraw.
    if ((!r["installed"].empty() || !r["removed"].empty()) && hooks_.refresh) hooks_.refresh();
}

// ---- watchdog -------------------------------------------------------------------

ThemeWatchdog::ThemeWatchdog(ThemeLibrary& library, ThemeSyncTick* tick, Hooks hooks)
    : lib_(library), tick_(tick), hooks_(std::move(hooks)) {}

// The background run uses the library, the tick and the hooks by reference, so it must end before
// they go; the library and the tick must therefore outlive this object.
ThemeWatchdog::~ThemeWatchdog() { wait_idle(); }

bool ThemeWatchdog::kick() {
    std::lock_guard lock(mu_);
    if (busy_) return false;
    // Joining under mu_ cannot deadlock: the worker clears busy_ as its last use of mu_, so once
    // busy_ reads false it needs the lock no more. The join itself is required, since assigning to
    // a std::thread that is still joinable ends the program.
    if (worker_.joinable()) worker_.join();  // the previous run has ended
    busy_ = true;
    worker_ = std::thread([this] {
        run_once();
        std::lock_guard done(mu_);
        busy_ = false;
    });
    return true;
}

void ThemeWatchdog::wait_idle() {
    std::thread finished;
    {
        std::lock_guard lock(mu_);
        // The thread is moved out and joined without mu_, because the worker needs that lock to
        // clear busy_; joining while holding it would hang both.
        finished = std::move(worker_);
    }
    if (finished.joinable()) finished.join();
}

// Runs on the worker thread, where an exception that escaped would end the program. The scan comes
// first and has let go of the library's lock by the time the tick tries for it.
void ThemeWatchdog::run_once() {
    try {
        auto slugs = lib_.scan_drop_zone();
        if (!slugs.empty() && hooks_.log) hooks_.log("Theme pack(s) installed from drop zone: " + text::join(slugs, ", "));
        // list_stale is asked only when the scan installed nothing, as an install already calls
        // for a refresh.
        const bool stale = !slugs.empty() || (hooks_.list_stale && hooks_.list_stale());
        if (stale && hooks_.post_refresh) hooks_.post_refresh();
        if (tick_) tick_->run();
    } catch (const std::exception& e) {
        if (hooks_.log) hooks_.log(std::string("theme watchdog failed: ") + e.what());
    }
}

// ---- catalogue manager ------------------------------------------------------------

namespace {
std::unique_ptr<ThemeManager> g_manager;
std::mutex g_manager_mu;
}  // namespace

// The services argument is not kept: requests go through get_device_manager(). A folder that
// already exists is fine.
ThemeManager::ThemeManager(DeviceManager*, std::optional<fs::path> dir)
    : themes_dir(dir ? *dir : zandrel_branding::documents_dir() / "themes") {
    fs::create_directories(themes_dir);
}

std::vector<Json> ThemeManager::list_local_themes() {
    std::vector<Json> out;
    for (const auto& e : fs::directory_iterator(themes_dir)) {
        std::error_code ec;
        if (!e.is_directory(ec) || !fs::exists(e.path() / "theme.yaml", ec)) continue;
        try {
            Json doc = zandrel_config::parse_yaml_document(fs_util::read_file(e.path() / "theme.yaml"));
            // An empty manifest counts as an empty mapping, so its folder is still listed, under
            // the folder's name. A list or plain text is skipped, and so is a manifest that cannot
            // be read or parsed.
            if (!truthy(doc)) doc = Json::object();
            if (!doc.is_object()) continue;
            Json entry = Json::object();
            entry["id"] = e.path().filename().string();
            entry["name"] = doc.contains("name") ? doc["name"] : Json(e.path().filename().string());
            entry["path"] = e.path().string();
            out.push_back(std::move(entry));
        } catch (const std::exception&) {
        }
    }
    return out;
}

// A failed request or a reply without success gives an empty list, while a successful reply of the
// wrong shape throws std::runtime_error. get_available_themes and download_theme let that
// exception through to their callers.
std::vector<Json> ThemeManager::list_portal_themes() {
    Json reply;
    try {
        reply = zandrel_morvane::get_device_manager()._request("GET", "/themes.php");
    } catch (const std::exception& e) {
        log().warning(std::string("Portal themes list failed: ") + e.what());
        return {};
    }
    if (!truthy(field_or(reply, "success", false))) {
        Json err = field_or(reply, "error", nullptr);
        log().info("Portal themes unavailable: " + (err.is_null() ? std::string("?") : _text_form(err)));
        return {};
    }
    Json data = field_or(reply, "data", nullptr);
    if (!truthy(data)) data = Json::object();
    if (!data.is_object()) throw std::runtime_error("theme list data is not a mapping");
    Json themes = field_or(data, "themes", nullptr);
    if (!truthy(themes)) themes = Json::array();
    if (!themes.is_array()) throw std::runtime_error("theme list is not a list");
    std::vector<Json> out;
    for (const auto& item : themes) {
        if (!item.is_object()) throw std::runtime_error("theme list item is not a mapping");
        Json e = Json::object();
        // "id" holds the slug, to match the folder name that local entries use as their id; the
        // portal's own id goes into "portal_pack_id", which the download request needs.
        e["id"] = item.contains("slug") ? _text_form(item["slug"]) : "";
        e["name"] = item.contains("name") ? item["name"] : item.contains("slug") ? item["slug"] : Json("theme");
        e["slug"] = field_or(item, "slug", "");
        e["author"] = field_or(item, "author", "");
        e["version"] = field_or(item, "version", "");
        e["description"] = field_or(item, "description", "");
        e["portal"] = true;
        e["portal_pack_id"] = field_or(item, "id", nullptr);
        out.push_back(std::move(e));
    }
    return out;
}

// Local packs come first and hide portal rows of the same slug: with a local folder "neon", a
// portal row whose slug is "neon" is dropped.
std::vector<Json> ThemeManager::get_available_themes() {
    std::vector<Json> local = list_local_themes();
    std::set<std::string> ids;
    for (const auto& e : local) ids.insert(e["id"].get<std::string>());
    for (auto& e : list_portal_themes())
        if (!ids.count(_text_form(e["slug"]))) local.push_back(std::move(e));
    return local;
}

bool ThemeManager::download_theme(const Json& theme_id) {
    DeviceManager& client = zandrel_morvane::get_device_manager();
    const std::string wanted = _text_form(theme_id);
    const Json* entry = nullptr;
    auto catalogue = list_portal_themes();
    for (const auto& e : catalogue) {
        // Accepts a slug or a pack id. The id is compared as text, so 12 and "12" both find pack
        // 12; the first match in catalogue order wins. entry points into catalogue, which must
        // stay alive and unchanged until the end.
        if (e["slug"] == theme_id || _text_form(e["portal_pack_id"]) == wanted) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        log().warning("Portal theme " + (theme_id.is_string() ? text::repr(wanted) : wanted) + " not in catalog");
        return false;
    }
    std::optional<zandrel_morvane::PortalDownload> dl;
    try {
        dl = client._download("/themes.zip.php?id=" + _text_form((*entry)["portal_pack_id"]), _DOWNLOAD_TIMEOUT);
    } catch (const std::exception& e) {
        log().warning(std::string("Portal theme download failed: ") + e.what());
        return false;
    }
    if (!dl) {
        log().warning("Portal theme download returned no data");
        return false;
    }
    // Trimmed and lower-cased, so that blanks or capitals in the header do not count as a
    // mismatch.
    const std::string expected = text::lower(text::strip(dl->headers.get("X-Theme-Zip-Sum").value_or("")));
    if (!expected.empty()) {
        const std::string actual = crypto::sha256_hex(dl->body);
        if (actual != expected) {
            log().warning("Portal theme zip sha256 mismatch (" + actual + " != " + expected + ")");
            return false;
        }
    }
    if (dl->body.empty()) {
        log().warning("Portal theme download was empty");
        return false;
    }
    const std::string slug = _text_form((*entry)["slug"]);
    // The slug becomes a file name, so one with a separator or drive colon, such as "a/b", is
    // refused: joined to themes_dir it could name a place outside the folder.
    if (slug.empty() || slug == "." || slug == ".." || slug.find_first_of("/\\:") != std::string::npos) {
        log().warning("Portal theme slug " + text::repr(slug) + " is not a file name; not written");
        return false;
    }
    const fs::path zip = themes_dir / (slug + ".zip");
    try {
        // Written beside under a name no scan takes, then renamed whole into place.
        fs_util::atomic_write(zip, dl->body);
    } catch (const std::exception& e) {
        log().warning(std::string("Could not write theme zip: ") + e.what());
        return false;
    }
    log().info("Portal theme downloaded: " + slug + " -> " + zip.string());
    // True means that the zip is in the folder, not that the pack is installed; that is left to a
    // scan of the folder.
    return true;
}

bool ThemeManager::upload_theme(const std::string& theme_path, const Json&) {
    log().info("Portal theme upload is admin/user-portal-only for now (theme_path=" + theme_path + ")");
    return false;
}

ThemeManager* init_theme_manager(DeviceManager* morvane_services) {
    std::lock_guard lock(g_manager_mu);
    // Null services leave the present manager as it is. If the constructor throws, the old manager
    // also stays, since the new one is built before the assignment. g_manager keeps ownership: a
    // pointer returned earlier is dead once a later call replaces the manager.
    if (morvane_services) g_manager = std::make_unique<ThemeManager>(morvane_services);
    return g_manager.get();
}

ThemeManager* setup_morvane_themes(DeviceManager* morvane_services) {
    try {
        ThemeManager* manager = init_theme_manager(morvane_services);
        if (manager) log().info("Morvane theme manager initialized");
        return manager;
    } catch (const std::exception& e) {
        log().warning(std::string("Error initializing morvane themes: ") + e.what());
        return nullptr;
    }
}

void _reset_theme_manager_for_tests() {
    std::lock_guard lock(g_manager_mu);
    g_manager.reset();
}

}  // namespace zandrel_theme_morvane
