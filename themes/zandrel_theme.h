// Theme packs: the theme.yaml manifest read into a Theme (colours, fonts, asset files,
// placement), the safe extraction of pack archives, and the user's theme library (pack
// folders, drop zones, theme_registry.json, and the packs that the portal assigns).
//
// Nothing that a pack holds makes a Theme or the library fail: each problem is one log line on
// "Zandrel.Theme" and a default or an absent result.
//
// Toolkit: this library does not know the window's toolkit. A Theme resolves its asset files
// (always inside the pack folder) and hands their bytes to an ImageFactory that the window
// supplies; the images it makes are owned by the Theme.
//
// Threads: a Theme is built and its images loaded on the window's thread, then only read.
// ThemeLibrary serialises every operation that reads or changes the registry or the pack
// folders on one re-entrant lock (sync_lock): a drop-zone scan waits for it, the portal sync
// tick takes it without waiting and skips its pass when it is held. Listing and resolving read
// the disk and may run on any thread.
#pragma once

#include "platform/json_text.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_theme {

namespace fs = std::filesystem;

// Archive caps: a value equal to the cap passes.
inline constexpr std::size_t _MAX_ZIP_MEMBERS = 200;
inline constexpr std::uint64_t _MAX_MEMBER_BYTES = 15728640;
inline constexpr std::uint64_t _MAX_TOTAL_BYTES = 62914560;
// Bomb guard: the declared total may not exceed this multiple of the archive file's size once
// it is past _RATIO_FLOOR_BYTES (images barely compress; a bomb's ratio is in the thousands).
inline constexpr std::uint64_t _MAX_RATIO = 100;
inline constexpr std::uint64_t _RATIO_FLOOR_BYTES = 1u << 20;

inline constexpr const char* REGISTRY_FILE = "theme_registry.json";
inline constexpr const char* PORTAL_KEY = "_portal";
// The archives of the wider drop zones already looked at (path, size, time, pack), kept in
// the themes folder so that a start does not read them again.
inline constexpr const char* SEEN_FILE = ".drop_zones_seen.json";

// Colour keys with their defaults (null: the window's own), and font keys with theirs.
const Json& _DEFAULT_COLORS();
const Json& _DEFAULT_FONTS();

// "#rgb" / "#rrggbb" after stripping (#rgb doubled to #rrggbb), else def with a warning; null
// gives def silently.
std::optional<std::string> _sanitize_color(const Json& value, const std::optional<std::string>& def);

// The slug rule: runs of anything but ASCII letters and digits become "_", "_" trimmed at both
// ends, lower case; "theme" when nothing is left.
std::string _slugify(const Json& value);
std::string _slugify(const std::string& text);

// A slug usable as a pack folder name: not empty, not "_portal" or "..", no leading ".", no
// path separator or drive colon.
bool _is_safe_slug(const std::string& slug);

// A parsed manifest's `name`, trimmed: empty when absent, null, a list or a mapping.
std::string _manifest_name(const Json& doc);

// Text form of a manifest value ("True", "12", "1.5"; lists and mappings as JSON).
std::string _text_form(const Json& value);

// An image made by the window's toolkit from a pack asset; `name` is what the toolkit draws it by.
class ThemeImage {
public:
    virtual ~ThemeImage() = default;
    virtual const std::string& name() const = 0;
};
// Makes an image from an asset file's bytes; throws to refuse the bytes.
using ImageFactory = std::function<std::unique_ptr<ThemeImage>(const std::string& bytes)>;

class Theme {
public:
    // No folder (or an empty one): the built-in defaults, nothing read.
    explicit Theme(const std::optional<fs::path>& theme_dir = std::nullopt);
    Theme(const Theme&) = delete;
    Theme& operator=(const Theme&) = delete;

    std::optional<fs::path> dir;
    std::optional<std::string> name = "";
    std::optional<std::string> author = "";
    std::optional<std::string> version = "";
    std::optional<std::string> description = "";
    Json colors;         // the ten colour keys -> text or null
    Json fonts;          // the six font keys -> family text, size integer, or what the manifest gave
    Json asset_paths;    // the manifest's assets block as given
    Json character_cfg;  // anchor, x_offset, y_offset (+ the manifest's own keys)
    Json accent_cfg;     // position (+ the manifest's own keys)
    std::unique_ptr<ThemeImage> bg_image, char_image, accent_image, icon_image;

    // Loads background, character, accent and icon through make_image; never throws.
    void load_images(const ImageFactory& make_image);
    std::optional<std::string> color(const std::string& key) const;
    // (family, size); ("TkDefaultFont", 10) for keys that fonts lacks; null for a null value.
    std::pair<Json, Json> font(const std::string& family_key, const std::string& size_key) const;
    bool has_images() const { return bg_image || char_image || accent_image; }
    // The asset's file: dir joined with its name, which must lie inside the pack folder. No
    // value when dir or the name is absent/empty; throws std::runtime_error for a name that is
    // not text or leads outside the folder.
    std::optional<fs::path> asset_file(const std::string& key) const;

private:
    void _load(const fs::path& theme_dir);
    void _apply_manifest(const Json& manifest);
    std::unique_ptr<ThemeImage>* image_field(const std::string& key);
};

// One pack of the library: slug (its folder name), label, folder.
struct InstalledTheme {
    std::string slug;
    std::string label;
    fs::path folder;
    bool operator==(const InstalledTheme&) const = default;
};

// The chosen manifest of an extracted archive.
struct ManifestFound {
    std::string slug;
    fs::path theme_root;
    fs::path manifest_path;
    bool theme_named = false;  // the file is theme.yaml / theme.yml
    std::string name;          // the manifest's name, trimmed; empty when it has none
};

// Portal comparison: the rows to install with their reason, and the slugs to remove.
struct PortalDiff {
    std::vector<std::pair<Json, std::string>> install;
    std::vector<std::string> remove;
};

class ThemeLibrary {
public:
    // Loads the registry, creates themes_dir (throws std::filesystem::filesystem_error when it
    // cannot), computes the drop zones (themes_dir first) and logs them.
    explicit ThemeLibrary(fs::path themes_dir, const std::vector<fs::path>& drop_dirs = {});
    ThemeLibrary(const ThemeLibrary&) = delete;
    ThemeLibrary& operator=(const ThemeLibrary&) = delete;

    fs::path themes_dir;
    fs::path registry_path;
    std::vector<fs::path> drop_dirs;

    // Installs every archive waiting in the drop zones; the slugs installed, in scan order.
    std::vector<std::string> scan_drop_zone();
    // The two halves of a scan. The themes folder alone is quick (start-up waits for it). In
    // the wider zones an archive is read only when its directory names a theme.yaml, and each
    // is looked at once, across starts, until its size or time changes: a pack removed by
    // the user does not come back from the archive it came from.
    std::vector<std::string> scan_primary_zone();
    std::vector<std::string> scan_wider_zones();
    // Ordered by folder name; packs sharing a display name get their folder in the label.
    std::vector<InstalledTheme> installed_themes() const;
    std::optional<fs::path> theme_dir(const std::string& slug) const;
    // Whether folder holds a pack once any install under way has placed its new version (a
    // folder being replaced is away for a moment).
    bool holds_pack_settled(const fs::path& folder) const;
    std::unique_ptr<Theme> build_theme(const std::string& slug) const;

    // Portal side.
    std::set<std::string> portal_slugs();
    std::optional<std::string> install_portal_zip(const Json& pack, const std::string& zip_bytes);
    // assigned_packs: {"themes": [rows]} or the bare list of rows.
    PortalDiff portal_diff(const Json& assigned_packs);
    bool uninstall_theme(const std::string& slug);

    // The lock that keeps scans, installs and portal syncs apart (re-entrant).
    std::recursive_mutex& sync_lock() { return mu_; }

    // Steps, public for their tests.
    std::optional<std::string> _install_zip(const fs::path& zip_path);
    std::optional<std::string> _extract_zip(const fs::path& zip_path, bool require_theme_named = false);
    std::optional<ManifestFound> _read_manifest(const fs::path& staging) const;
    // Whether the archive's directory names a theme.yaml / theme.yml (among its first
    // _MAX_ZIP_MEMBERS files), read without hashing or extracting; no value when the file
    // cannot be opened. Anything that is no zip lists none.
    std::optional<bool> _lists_theme_manifest(const fs::path& zip_path) const;
    bool _is_primary_zone(const fs::path& zip_path) const;
    Json _load_registry() const;
    void _save_registry();
    Json& _portal_map();
    const Json& registry() const { return _registry; }

private:
    struct Seen {
        std::uintmax_t size = 0;
        std::int64_t mtime = 0;  // file time ticks
        std::string slug;        // the pack it installed or holds; empty: no theme pack
        bool same_file(const Seen& o) const { return size == o.size && mtime == o.mtime; }
    };
    struct Extraction;

    void add_zone(const fs::path& candidate);
    void sweep_leftovers();
    std::optional<std::string> digest_of(const fs::path& zip_path) const;  // streamed MD5; logs when unreadable
    std::optional<std::string> install_from_zone(const fs::path& zip_path, bool primary);
    std::optional<std::string> install_read(const fs::path& zip_path, bool primary, const std::string& digest);
    bool already_installed(const std::string& digest) const;
    std::optional<std::string> slug_holding(const std::string& digest) const;
    bool scan_wider_zone(const fs::path& zone, std::vector<std::string>& installed);
    std::optional<Seen> look_at(const fs::path& zip_path, Seen now, std::vector<std::string>& installed);
    void load_seen();
    void save_seen();
    void refuse(const fs::path& zip_path, bool primary);
    // Extraction steps.
    bool list_and_check(Extraction& x);
    bool write_members(Extraction& x);
    std::optional<std::string> place_pack(Extraction& x, const ManifestFound& found);
    bool swap_in(const fs::path& from, const fs::path& target);
    std::string stand_in_slug(const std::string& wanted, const std::string& name, const std::string& claimed) const;
    void normalise_manifest_name(const fs::path& pack, const fs::path& manifest_name);
    // Portal steps.
    Json portal_record(const Json& pack, const std::string& slug) const;
    void drop_portal_temp(const fs::path& tmp);
    std::optional<std::string> record_for_row(const Json& row, const std::set<std::string>& installed);

    Json _registry;
    Json detached_portal_;
    std::map<fs::path, Seen> seen_;  // archives outside the themes folder already dealt with
    fs::path seen_path_;
    mutable std::recursive_mutex mu_;
};

// The pack folder that a configured theme value (--theme, config.yaml, the theme choice) names:
// a folder holding theme.yaml, else an installed slug of lib; "", "none" and "default" (any
// letter case) select default_dir. A value that names nothing installed falls back to
// default_dir with the warning "Theme %r is not installed; using the default theme". No value
// when the chosen folder holds no theme.yaml (the window keeps its built-in look).
std::optional<fs::path> resolve_theme_value(const std::string& value, const ThemeLibrary* lib,
                                            const std::optional<fs::path>& default_dir);
// "", "none" and "default" in any letter case, blanks around: the default theme.
bool names_default_theme(const std::string& value);
// True when value names the default or an installed pack: resolve_theme_value paints it
// without a warning.
bool theme_value_installed(const std::string& value, const ThemeLibrary* lib);
// A folder holding a theme.yaml.
bool has_manifest(const fs::path& folder);

}  // namespace zandrel_theme
