// The theme library: drop zones, installs, registry, listing, and the portal-managed packs.
#include "themes/zandrel_theme.h"

#include "branding/zandrel_config.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <set>

namespace zandrel_theme {

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Theme"); }

// The size test matters because callers pass the tail of a file name, which may be shorter or
// longer than eight characters.
bool is_hex8(std::string_view s) { return s.size() == 8 && crypto::is_lower_hex(s); }

// ".portal_" + 8 hex + ".zip": a portal install's own archive, never a user's drop.
bool is_portal_temp(std::string_view name) {
    // The length test, 8 + 8 + 4 = 20, comes first so that the substr offsets after it lie inside
    // the name. The match is case-sensitive, so ".PORTAL_..." is treated as a user's file.
    return name.size() == 20 && name.substr(0, 8) == ".portal_" && is_hex8(name.substr(8, 8)) &&
           name.substr(16) == ".zip";
}

std::string lower_name(const fs::path& p) { return text::lower(p.filename().string()); }

// Collects the entries before anything is done with them, so callers can rename or delete files in
// their loop without disturbing a live directory iterator. A folder that can't be opened yields an
// empty list, and a read error part way ends the list early; neither throws.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(*it);
    // Names equal but for letter case keep one order from scan to scan.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const std::string la = lower_name(a.path()), lb = lower_name(b.path());
        return la != lb ? la < lb : a.path().filename() < b.path().filename();
    });
    return out;
}

// A "*.zip" entry of a zone that a scan installs: quarantined and portal archives apart.
bool waiting_archive(const fs::directory_entry& e) {
    std::error_code ec;
    // The lower-cased name lets "Ocean.ZIP" count as an archive, while "ocean.bad.zip", the name
    // refuse() gives, is passed over on later scans.
    const std::string lower = lower_name(e.path());
    if (!text::ends_with(lower, ".zip") || text::ends_with(lower, ".bad.zip")) return false;
    return !is_portal_temp(e.path().filename().string()) && e.is_regular_file(ec);
}

// The default stands in for an absent key, not for a null: a row with "zipSum": null returns null.
// The result is a copy, so changing it leaves the row as it was.
Json field_or(const Json& row, const char* key, Json def) {
    auto it = row.find(key);
    return it == row.end() ? def : *it;
}

// Packs that share a display name are told apart by their folder: "Ocean (ocean_2)".
void distinguish_labels(std::vector<InstalledTheme>& packs) {
    // Labels are counted before one is changed, so with two packs called "Ocean" both get their
    // folder added: the second still finds a count of 2 after the first has been renamed.
    std::map<std::string, int> uses;
    for (const auto& p : packs) ++uses[p.label];
    for (auto& p : packs)
        if (uses[p.label] > 1) p.label += " (" + p.slug + ")";
}

}  // namespace

// The error_code overloads turn a missing or unreadable path into false instead of an exception,
// so this can be called on a path that may not exist.
bool has_manifest(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::is_regular_file(folder / "theme.yaml", ec);
}

// Decides whether a name may be joined to themes_dir and used as a registry key. Separators, a
// colon or a NUL could make the joined path point somewhere else. A leading dot is kept for the
// library's own ".staging_", ".old_" and ".portal_" entries, and PORTAL_KEY is taken because the
// portal block sits in the same registry object as the slugs.
bool _is_safe_slug(const std::string& slug) {
    if (slug.empty() || slug == PORTAL_KEY || slug == ".." || slug[0] == '.') return false;
    return slug.find_first_of("/\\:") == std::string::npos && slug.find('\0') == std::string::npos;
}

// ---- construction -----------------------------------------------------------

ThemeLibrary::ThemeLibrary(fs::path dir, const std::vector<fs::path>& extra_zones)
    : themes_dir(std::move(dir)), registry_path(themes_dir / REGISTRY_FILE) {
    // The order of these steps counts. The themes folder is created before it is resolved as a
    // zone, and it is added first because scan_primary_zone() takes drop_dirs.front() as the
    // primary zone and scan_wider_zones() starts at index 1. A failure to create the folder throws
    // out of the constructor.
    _registry = _load_registry();
    fs::create_directories(themes_dir);
    add_zone(themes_dir);
    for (const auto& z : extra_zones) add_zone(z);
    std::vector<std::string> shown;
    for (const auto& z : drop_dirs) shown.push_back(z.string());
    log().info("Theme library drop zones: " + text::join(shown, ", "));
    // Runs before a scan can happen, so a pack left aside by a killed install is back in its place
    // before archives are considered.
    sweep_leftovers();
    seen_path_ = themes_dir / SEEN_FILE;
    load_seen();
}

// Zones are stored in canonical form so that two spellings of one folder count as one. This also
// keeps the themes folder, if it is given again as an extra zone, from being scanned a second time
// under the rules for wider zones. A path that can't be resolved is dropped silently.
void ThemeLibrary::add_zone(const fs::path& candidate) {
    std::error_code ec;
    fs::path abs = fs::absolute(candidate, ec);
    if (ec) return;
    fs::path canon = fs::weakly_canonical(abs, ec);
    if (ec) return;
    // A path ending in a separator has an empty filename and would differ from the same folder
    // written without it. The has_relative_path() test leaves a bare root such as "/" alone.
    if (canon.has_relative_path() && canon.filename().empty()) canon = canon.parent_path();
    if (std::find(drop_dirs.begin(), drop_dirs.end(), canon) == drop_dirs.end()) drop_dirs.push_back(canon);
}

// What a killed install leaves: staging folders and portal archives go; a pack that was moved
// aside (".old_<hex>.<slug>") goes back when its place is empty.
void ThemeLibrary::sweep_leftovers() {
    fs_util::remove_stale_temp_siblings(registry_path);  // a registry save that was killed
    std::error_code ec;
    for (const auto& e : sorted_entries(themes_dir)) {
        const std::string n = e.path().filename().string();
        // ".staging_" is 9 characters long, so the hex part starts at index 9 and must run to the
        // end of the name.
        if (n.rfind(".staging_", 0) == 0 && is_hex8(n.substr(9)) && e.is_directory(ec)) {
            fs::remove_all(e.path(), ec);
        } else if (is_portal_temp(n) && e.is_regular_file(ec)) {
            fs::remove(e.path(), ec);
        } else if (n.rfind(".old_", 0) == 0 && n.size() > 14 && is_hex8(n.substr(5, 8)) && n[13] == '.' &&
                   e.is_directory(ec)) {
            // In ".old_0a1b2c3d.ocean" the hex fills indexes 5 to 12, the dot is at 13 and the
            // slug "ocean" starts at 14. The size test of more than 14 guarantees at least one
            // character of slug.
            const fs::path home = themes_dir / n.substr(14);
            // symlink_status looks at the link itself, so even a dangling link counts as occupying
            // the place. If the place is taken, or the name is no valid slug, the copy that was
            // moved aside is deleted.
            if (_is_safe_slug(n.substr(14)) && !fs::exists(fs::symlink_status(home, ec))) fs::rename(e.path(), home, ec);
            else fs::remove_all(e.path(), ec);
        }
    }
}

// ---- registry --------------------------------------------------------------

Json ThemeLibrary::_load_registry() const {
    // A missing, unparsable or non-object file gives an empty object, so the rest of the class can
    // index _registry without checking its type. Packs on disk still show in installed_themes(),
    // which reads folders and not the registry.
    auto data = fs_util::try_read_file(registry_path);
    if (!data) return Json::object();
    auto v = json_text::try_parse(*data);
    if (v && v->is_object() && !v->empty()) return *v;
    return Json::object();
}

// A failed write is logged and not thrown: the install or removal stands in memory and on disk,
// and the file catches up at the next save that succeeds.
void ThemeLibrary::_save_registry() {
    std::lock_guard lock(mu_);
    try {
        json_text::DumpOptions o;
        o.indent = 2;
        o.sort_keys = true;
        o.ensure_ascii = true;
        fs_util::atomic_write(registry_path, json_text::dumps(_registry, o));
    } catch (const std::exception& e) {
        log().warning(std::string("theme_registry save failed: ") + e.what());
    }
}

// ---- drop zones --------------------------------------------------------------

bool ThemeLibrary::_is_primary_zone(const fs::path& zip_path) const {
    // Both sides are resolved before they are compared, and the parent must equal the themes
    // folder exactly, so an archive in a subfolder is not primary. An error also answers false,
    // which means the archive will be left where it lies.
    std::error_code ec;
    fs::path parent = fs::weakly_canonical(fs::absolute(zip_path, ec), ec).parent_path();
    if (ec) return false;
    fs::path root = fs::weakly_canonical(fs::absolute(themes_dir, ec), ec);
    return !ec && parent == root;
}

std::vector<std::string> ThemeLibrary::scan_drop_zone() {
    // The public methods lock mu_ and then call one another, as here with scan_primary_zone() and
    // further down _save_registry(). mu_ must therefore be a recursive mutex; a plain one would
    // deadlock.
    std::lock_guard lock(mu_);
    std::vector<std::string> installed = scan_primary_zone();
    for (auto& slug : scan_wider_zones()) installed.push_back(std::move(slug));
    return installed;
}

// Keeps no record of what it has seen, because a handled archive does not stay: install_read()
// deletes it after an install and refuse() renames it. One that could not be read keeps its name
// and is tried again at the next scan.
std::vector<std::string> ThemeLibrary::scan_primary_zone() {
    std::lock_guard lock(mu_);
    std::vector<std::string> installed;
    std::error_code ec;
    if (!fs::is_directory(drop_dirs.front(), ec)) return installed;
    for (const auto& e : sorted_entries(drop_dirs.front()))
        if (waiting_archive(e))
            if (auto slug = install_from_zone(e.path(), true)) installed.push_back(*slug);
    return installed;
}

std::vector<std::string> ThemeLibrary::scan_wider_zones() {
    std::lock_guard lock(mu_);
    std::vector<std::string> installed;
    bool changed = false;
    // The scan call stands to the left of ||, so it runs for each zone even when changed is
    // already true; swapped round, the zones after the first change would be skipped. The record
    // is then saved once for all the zones.
    for (std::size_t z = 1; z < drop_dirs.size(); ++z) changed = scan_wider_zone(drop_dirs[z], installed) || changed;
    if (changed) save_seen();
    return installed;
}

// Archives outside the themes folder stay where they are: each is looked at once, and again
// only when its size or time changes (dropped anew). A pack the user removed stays removed
// while its archive lies there unchanged. True when the record of archives looked at changed.
bool ThemeLibrary::scan_wider_zone(const fs::path& zone, std::vector<std::string>& installed) {
    std::error_code ec;
    // Returning before the clean-up loop keeps the records of a zone that is absent for now, such
    // as an unmounted drive, so its archives are not taken for new ones when it comes back.
    if (!fs::is_directory(zone, ec)) return false;
    bool changed = false;
    std::set<fs::path> present;
    for (const auto& e : sorted_entries(zone)) {
        if (!waiting_archive(e)) continue;
        // Noted before the archive is looked at, so an older record of a file that can't be read
        // just now is not dropped below.
        present.insert(e.path());
        Seen now{e.file_size(ec), static_cast<std::int64_t>(e.last_write_time(ec).time_since_epoch().count()), ""};
        auto it = seen_.find(e.path());
        // Also the reason a pack removed by uninstall_theme() does not come back: its archive
        // still matches its record and is passed over here.
        if (it != seen_.end() && it->second.same_file(now)) continue;
        auto looked = look_at(e.path(), now, installed);
        if (!looked) continue;  // unreadable: tried again at the next scan
        seen_[e.path()] = *looked;
        changed = true;
    }
    for (auto it = seen_.begin(); it != seen_.end();) {
        // seen_ holds the records of all the wider zones together, so the parent test limits the
        // clean-up to the zone just listed.
        bool gone = it->first.parent_path() == zone && !present.count(it->first);
        // erase() invalidates the iterator it is given, so the loop goes on from the one it
        // returns.
        it = gone ? seen_.erase(it) : std::next(it);
        changed = changed || gone;
    }
    return changed;
}

// Only an archive whose directory names a theme.yaml is hashed and extracted.
std::optional<ThemeLibrary::Seen> ThemeLibrary::look_at(const fs::path& zip_path, Seen now,
                                                        std::vector<std::string>& installed) {
    // Three results are told apart: nothing when the archive can't be read, so no record is made;
    // a record with an empty slug when it gave no pack; and a record with the slug when a pack was
    // installed or is already held.
    auto lists = _lists_theme_manifest(zip_path);
    if (!lists) {
        log().warning("zip unreadable " + zip_path.string() + ": cannot open the file");
        return std::nullopt;
    }
    if (!*lists) {
        // For a wider zone refuse() only logs. Returning the record keeps that warning from being
        // repeated at each scan.
        refuse(zip_path, false);
        return now;
    }
    auto digest = digest_of(zip_path);
    if (!digest) return std::nullopt;
    // The digest is handed on so that a large archive is hashed once and not again by
    // install_from_zone().
    if (auto slug = install_read(zip_path, false, *digest)) {
        installed.push_back(*slug);
        now.slug = *slug;
    } else {
        // install_read() returns nothing both for a pack already held and for a failed extraction.
        // Looking up the digest separates them: the first gives the holding slug, the second
        // usually an empty text.
        now.slug = slug_holding(*digest).value_or("");
    }
    return now;
}

void ThemeLibrary::load_seen() {
    // seen_path_ must be set before this runs, as the constructor does. A missing or malformed
    // file leaves seen_ empty, and the archives are then looked at afresh.
    fs_util::remove_stale_temp_siblings(seen_path_);  // left by a save that was killed
    auto data = fs_util::try_read_file(seen_path_);
    auto doc = data ? json_text::try_parse(*data) : std::nullopt;
    if (!doc || !doc->is_object()) return;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        const Json& v = it.value();
        // Each contains() comes before its [] because indexing a const Json needs the key to be
        // present, and the type tests keep get<>() from throwing. A bad row is skipped alone; its
        // archive is simply looked at again.
        if (!v.is_object() || !v.contains("size") || !v["size"].is_number_unsigned() || !v.contains("mtime") ||
            !v["mtime"].is_number_integer() || !v.contains("slug") || !v["slug"].is_string())
            continue;
        std::string slug = v["slug"].get<std::string>();
        // An empty slug is valid here: it marks an archive that was looked at and gave no pack.
        if (!slug.empty() && !_is_safe_slug(slug)) continue;
        seen_[fs::path(it.key())] = Seen{v["size"].get<std::uintmax_t>(), v["mtime"].get<std::int64_t>(), slug};
    }
}

// Takes no lock itself; scan_wider_zones() calls it with mu_ held. A failed save costs little,
// since after a restart the archives are looked at again and already_installed() stops packs that
// are still held.
void ThemeLibrary::save_seen() {
    Json doc = Json::object();
    for (const auto& [path, s] : seen_) doc[path.string()] = {{"size", s.size}, {"mtime", s.mtime}, {"slug", s.slug}};
    try {
        json_text::DumpOptions o;
        o.indent = 2;
        o.ensure_ascii = true;
        fs_util::atomic_write(seen_path_, json_text::dumps(doc, o));
    } catch (const std::exception& e) {
        log().warning(std::string("drop-zone record save failed: ") + e.what());
    }
}

std::optional<std::string> ThemeLibrary::_install_zip(const fs::path& zip_path) {
    std::lock_guard lock(mu_);
    // The zone is worked out from the path because callers hand in just a file.
    // install_portal_zip() relies on this: its temporary archive lies in the themes folder and so
    // follows the primary rules.
    return install_from_zone(zip_path, _is_primary_zone(zip_path));
}

bool ThemeLibrary::already_installed(const std::string& digest) const { return slug_holding(digest).has_value(); }

std::optional<std::string> ThemeLibrary::slug_holding(const std::string& digest) const {
    // A matching digest is not enough: the folder must still hold a theme.yaml, so a pack whose
    // folder was deleted by hand counts as not installed and can be installed again. The slug test
    // passes over the portal block, which is no pack.
    for (auto it = _registry.begin(); it != _registry.end(); ++it)
        if (it.value() == digest && _is_safe_slug(it.key()) && has_manifest(themes_dir / it.key())) return it.key();
    return std::nullopt;
}

void ThemeLibrary::refuse(const fs::path& zip_path, bool primary) {
    std::error_code ec;
    if (primary) {
        // "ocean.zip" becomes "ocean.bad.zip", which waiting_archive() skips. An older file of
        // that name is replaced. If the rename fails, the archive keeps its name and is tried
        // again at the next scan.
        fs::path bad = zip_path;
        bad.replace_extension(".bad.zip");
        fs::rename(zip_path, bad, ec);
    } else {
        log().warning("zip " + zip_path.string() + " is not a theme pack; leaving it in place");
    }
}

// Failing to read is kept apart from being no theme pack: the result is empty and refuse() is not
// called, so a file still being copied is not quarantined for that.
std::optional<std::string> ThemeLibrary::digest_of(const fs::path& zip_path) const {
    try {
        return crypto::md5_file_hex(zip_path.string());
    } catch (const std::exception& e) {
        log().warning("zip unreadable " + zip_path.string() + ": " + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> ThemeLibrary::install_from_zone(const fs::path& zip_path, bool primary) {
    auto digest = digest_of(zip_path);
    return digest ? install_read(zip_path, primary, *digest) : std::nullopt;
}

std::optional<std::string> ThemeLibrary::install_read(const fs::path& zip_path, bool primary, const std::string& digest) {
    // Archives in wider zones stay in place, so a pack already held is skipped here. In the themes
    // folder the same archive is extracted again, which lets a user restore a damaged pack by
    // dropping it once more.
    if (!primary && already_installed(digest)) return std::nullopt;
    auto slug = _extract_zip(zip_path, /*require_theme_named=*/!primary);
    if (!slug) {
        refuse(zip_path, primary);
        return std::nullopt;
    }
    auto it = _registry.find(*slug);
    // The registry is written only when the slug is new or its digest differs, so installing an
    // identical archive again causes no save and no log line.
    if (it == _registry.end() || *it != digest) {
        _registry[*slug] = digest;
        _save_registry();
        log().info("Theme installed: " + zip_path.filename().string() + " -> themes/" + *slug + "/");
    }
    // The archive goes last, after the save. If the process dies before this, the archive is still
    // there and the next scan installs it again.
    if (primary) {
        std::error_code ec;
        fs::remove(zip_path, ec);
    }
    return slug;
}

// ---- listing ------------------------------------------------------------------

std::vector<InstalledTheme> ThemeLibrary::installed_themes() const {
    std::vector<InstalledTheme> out;
    std::error_code ec;
    if (!fs::is_directory(themes_dir, ec)) return out;
    for (const auto& e : sorted_entries(themes_dir)) {
        const std::string slug = e.path().filename().string();
        if (!_is_safe_slug(slug) || !has_manifest(e.path())) continue;
        // The folder name stays as the label when theme.yaml can't be parsed or its name is
        // missing or empty, so a pack with a broken manifest can still be seen.
        std::string label = slug;
        try {
            Json doc = zandrel_config::parse_yaml_document(fs_util::read_file(e.path() / "theme.yaml"));
            if (doc.is_object() && doc.contains("name") && zandrel_config::truthy(doc["name"]))
                label = _text_form(doc["name"]);
        } catch (const std::exception&) {
        }
        out.push_back({slug, label, e.path()});
    }
    // Must wait until the list is complete, because it counts how often each label occurs.
    distinguish_labels(out);
    return out;
}

std::optional<fs::path> ThemeLibrary::theme_dir(const std::string& slug) const {
    // The name is checked before it is joined to themes_dir, so a value such as "../x" never
    // becomes a path.
    if (!_is_safe_slug(slug)) return std::nullopt;
    fs::path folder = themes_dir / slug;
    if (!has_manifest(folder)) return std::nullopt;
    return folder;
}

bool ThemeLibrary::holds_pack_settled(const fs::path& folder) const {
    // Installs hold mu_ while they work, so taking it here waits for a running one to finish; a
    // bare has_manifest() could look in the middle of a folder being replaced.
    std::lock_guard lock(mu_);
    return has_manifest(folder);
}

std::unique_ptr<Theme> ThemeLibrary::build_theme(const std::string& slug) const {
    // An unknown slug gives nullptr. A Theme built without a folder would instead be a usable
    // object with default values, and the caller couldn't tell the two apart.
    if (!theme_dir(slug)) return nullptr;
    return std::make_unique<Theme>(theme_dir(slug));
}

// ---- portal packs ---------------------------------------------------------------

Json& ThemeLibrary::_portal_map() {
    auto it = _registry.find(PORTAL_KEY);
    if (it != _registry.end() && it->is_object()) return *it;
    // With no block in the registry the caller gets an empty object that is not part of it. Edits
    // to that object are lost, so code that changes the block copies it and stores the copy under
    // PORTAL_KEY. The object is reset on each such call.
    detached_portal_ = Json::object();
    return detached_portal_;
}

std::set<std::string> ThemeLibrary::portal_slugs() {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    const Json& block = _portal_map();
    for (auto it = block.begin(); it != block.end(); ++it) out.insert(it.key());
    return out;
}

// packId and zipSum are read back later: record_for_row() finds a pack by its packId, and
// portal_diff() compares zipSum to notice an update.
Json ThemeLibrary::portal_record(const Json& pack, const std::string& slug) const {
    Json rec = Json::object();
    rec["name"] = field_or(pack, "name", slug);
    rec["packId"] = field_or(pack, "id", nullptr);
    rec["syncedAt"] = clock_util::utc_isoformat(clock_util::wall());
    rec["version"] = field_or(pack, "version", "");
    rec["zipSum"] = field_or(pack, "zipSum", "");
    return rec;
}

// Removes both names the archive can have: its own, if it could not be read, and the ".bad.zip"
// name that refuse() gives it. Removing a file that isn't there is no error, so this can run on
// each way out.
void ThemeLibrary::drop_portal_temp(const fs::path& tmp) {
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::path bad = tmp;
    bad.replace_extension(".bad.zip");
    fs::remove(bad, ec);
}

std::optional<std::string> ThemeLibrary::install_portal_zip(const Json& pack, const std::string& zip_bytes) {
    std::lock_guard lock(mu_);
    const std::string row_slug = pack.is_object() ? _text_form(field_or(pack, "slug", "")) : "";
    // _text_form() turns null into the text "None", which is not empty, so a null slug needs its
    // own test. A pack that is no object has already been stopped by the empty row_slug.
    if (row_slug.empty() || (pack.contains("slug") && pack["slug"].is_null())) {
        log().warning("Portal pack has no slug \u2014 skipping install");
        return std::nullopt;
    }
    // The name fits is_portal_temp(), so a scan does not take the archive for a user's drop and
    // sweep_leftovers() clears it after a crash.
    const fs::path tmp = themes_dir / (".portal_" + crypto::uuid4_hex().substr(0, 8) + ".zip");
    try {
        fs_util::write_file(tmp, zip_bytes);
    } catch (const std::exception& e) {
        drop_portal_temp(tmp);
        log().warning(std::string("Portal zip write failed: ") + e.what());
        return std::nullopt;
    }
    std::optional<std::string> slug;
    try {
        slug = _install_zip(tmp);
    } catch (...) {
        drop_portal_temp(tmp);
        throw;
    }
    drop_portal_temp(tmp);
    if (!slug) {
        log().warning("Portal pack " + text::repr(row_slug) + " failed the theme-library checks");
        return std::nullopt;
    }
    // The slug that extraction returned wins over the portal's, and the records below are stored
    // under it. portal_diff() later links the two through the pack id.
    if (*slug != row_slug)
        log().warning("Portal slug " + text::repr(row_slug) + " installed as " + text::repr(*slug) +
                      " \u2014 normalizing");
    // install_read() has just stored the archive's MD5 here; the row's zipSum now takes its place.
    _registry[*slug] = field_or(pack, "zipSum", "");
    Json block = _portal_map();
    block[*slug] = portal_record(pack, *slug);
    _registry[PORTAL_KEY] = std::move(block);
    _save_registry();
    log().info("Portal theme installed: " + *slug);
    return slug;
}

// The installed slug that a row's pack lives under: its own slug when that has a record,
// else the record that keeps the row's pack id (a pack whose manifest named it otherwise).
std::optional<std::string> ThemeLibrary::record_for_row(const Json& row, const std::set<std::string>& installed) {
    const Json& block = _portal_map();
    const std::string slug = _text_form(row["slug"]);
    if (block.contains(slug)) return slug;
    const Json id = field_or(row, "id", nullptr);
    // Without this stop, a row with no id would match a record whose packId is null, which is some
    // other pack.
    if (id.is_null()) return std::nullopt;
    for (auto it = block.begin(); it != block.end(); ++it)
        if (it->is_object() && it->value("packId", Json(nullptr)) == id) return it.key();
    return std::nullopt;
}

PortalDiff ThemeLibrary::portal_diff(const Json& assigned_packs) {
    std::lock_guard lock(mu_);
    // Accepts either a bare array of rows or an object that holds them under "themes". With no
    // rows at all, each slug in the portal block ends up in diff.remove.
    Json rows = assigned_packs.is_object() ? field_or(assigned_packs, "themes", Json::array()) : assigned_packs;
    if (!rows.is_array()) rows = Json::array();
    std::vector<std::pair<std::string, Json>> assigned;
    for (const auto& row : rows) {
        if (!row.is_object() || !row.contains("slug") || !zandrel_config::truthy(row["slug"])) continue;
        const std::string slug = _text_form(row["slug"]);
        // When a slug comes twice, the later row's data wins but keeps the first one's position,
        // so the order of installs follows the first mention.
        auto it = std::find_if(assigned.begin(), assigned.end(), [&](const auto& a) { return a.first == slug; });
        if (it == assigned.end()) assigned.emplace_back(slug, row);
        else it->second = row;
    }
    std::set<std::string> installed;
    for (const auto& t : installed_themes()) installed.insert(t.slug);
    const Json& block = _portal_map();
    PortalDiff diff;
    std::set<std::string> kept;
    for (const auto& [slug, row] : assigned) {
        // Both names are kept. If row "sea" was installed as "ocean" because of its manifest, home
        // and target are "ocean"; without keeping it, the pack would be listed for removal
        // although it is assigned.
        kept.insert(slug);
        auto home = record_for_row(row, installed);
        if (home) kept.insert(*home);
        const std::string target = home.value_or(slug);
        const Json record = home ? block[*home] : Json(nullptr);
        // The tests run from the strongest reason down: no folder, then a folder without a portal
        // record, then a differing zipSum. A row gets at most one entry, and none when all is in
        // step.
        if (!installed.count(target)) diff.install.emplace_back(row, "new assignment");
        else if (!zandrel_config::truthy(record)) diff.install.emplace_back(row, "present but unmanaged");
        else if (field_or(record, "zipSum", nullptr) != field_or(row, "zipSum", nullptr))
            diff.install.emplace_back(row, "remote updated");
    }
    // Only slugs in the portal block are considered, so packs that the user dropped in are never
    // offered for removal.
    for (auto it = block.begin(); it != block.end(); ++it)
        if (!kept.count(it.key())) diff.remove.push_back(it.key());
    return diff;
}

bool ThemeLibrary::uninstall_theme(const std::string& slug) {
    std::lock_guard lock(mu_);
    try {
        // Thrown inside the try on purpose: the handler below logs it and returns false, before a
        // folder or the registry is touched.
        if (!_is_safe_slug(slug)) throw std::runtime_error("not a pack name");
        std::error_code ec;
        const fs::path folder = themes_dir / slug;
        // symlink_status does not follow links, so a link standing in the pack's place is neither
        // followed nor deleted.
        if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
        _registry.erase(slug);
        // A copy is edited because _portal_map() may return the detached object. When the last
        // record goes, the key is removed and not left as an empty block.
        Json block = _portal_map();
        block.erase(slug);
        if (block.empty()) _registry.erase(PORTAL_KEY);
        else _registry[PORTAL_KEY] = std::move(block);
        _save_registry();
        log().info("Portal theme removed (assignment revoked): " + slug);
        return true;
    } catch (const std::exception& e) {
        log().warning("Failed to remove theme " + slug + ": " + e.what());
        return false;
    }
}

// ---- theme values ---------------------------------------------------------------

namespace {

// The installed pack folder a value names: a folder holding theme.yaml, else a slug of lib.
std::optional<fs::path> installed_folder(const std::string& value, const ThemeLibrary* lib) {
    // The value is tried as a path first. A relative one is taken from the working directory, so a
    // pack folder of that name there wins over a slug in the library.
    if (has_manifest(fs::path(value))) return fs::path(value);
    return lib ? lib->theme_dir(value) : std::nullopt;
}

}  // namespace

bool names_default_theme(const std::string& value) {
    // Trimmed and lower-cased, so " None " and "DEFAULT" mean the default as well as an empty
    // value does.
    const std::string key = text::lower(text::strip(value));
    return key.empty() || key == "none" || key == "default";
}

bool theme_value_installed(const std::string& value, const ThemeLibrary* lib) {
    return names_default_theme(value) || installed_folder(value, lib);
}

std::optional<fs::path> resolve_theme_value(const std::string& value, const ThemeLibrary* lib,
                                            const std::optional<fs::path>& default_dir) {
    // The default folder is checked like a chosen pack, so the result can be empty even here; the
    // caller then has no folder to load from.
    auto usable = [](const std::optional<fs::path>& d) { return d && has_manifest(*d) ? d : std::nullopt; };
    if (names_default_theme(value)) return usable(default_dir);
    if (auto d = installed_folder(value, lib)) return d;
    log().warning("Theme " + text::repr(value) + " is not installed; using the default theme");
    return usable(default_dir);
}

}  // namespace zandrel_theme
