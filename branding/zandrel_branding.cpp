/*
 * Serves branding names and folder paths from one cached JSON table. The first lookup copies the
 * built-in pairs into the table, lays the top-level entries of any branding.json over them and
 * stores the result; later lookups reuse it, so edits to the file have no effect on a running
 * process. The folder functions join an environment root to names taken from that table.
 */
#include "branding/zandrel_branding.h"

#include "platform/fs_util.h"
#include "platform/json_text.h"
#include "platform/os_layer.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zandrel_branding {

namespace {

const std::vector<std::pair<std::string, std::string>>& defaults() {
    static const std::vector<std::pair<std::string, std::string>> d = {
        {"app_name", "KELVA-AI"},
        {"app_display_name", "KELVA\u2122 AI"},
        {"company_full", "Morvane, Inc."},
        {"company_short", "MVQ"},
        {"company_dir", "Morvane"},
        {"app_dir", "KELVA-AI"},
        {"docs_dir", "KELVA-AI"},
        {"appdata_dir", "KELVA-AI"},
        {"app_exe", "KELVA-AI.exe"},
        {"app_setup_exe", "KELVA-AI_Setup.exe"},
        {"start_menu_group", "KELVA-AI"},
        {"scheduled_task", "KELVA-AI Memory Indexer"},
    };
    return d;
}

std::mutex g_mu;
// Guarded by g_mu; while it is empty, the next lookup builds the table.
std::optional<Json> g_loaded;

// Values in the file need not be strings: true comes back as the text "true".
std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return json_text::dumps(v);
}

// Callers read the returned reference after the lock is released. That relies on the stored table
// staying unchanged, so no lookup may overlap _reset_for_tests, which destroys it.
const Json& loaded() {
    std::lock_guard lock(g_mu);
    if (g_loaded) return *g_loaded;
    Json table = Json::object();
    for (const auto& [k, v] : defaults()) table[k] = v;
    // Runs with g_mu held, and the mutex is not recursive, so _branding_source must not call get
    // or any accessor built on it.
    if (auto src = _branding_source()) {
        try {
            std::string raw = fs_util::read_file(*src);
            // A byte-order mark makes the file invalid JSON, as strict readers see it.
            if (raw.rfind("\xEF\xBB\xBF", 0) == 0) throw std::runtime_error("byte-order mark");
            Json file = json_text::parse(raw);
            if (file.is_object()) {
                // Each key in the file replaces the default value whole, and unknown keys are
                // added.
                for (auto it = file.begin(); it != file.end(); ++it) table[it.key()] = it.value();
            }
        } catch (...) {
            // Unreadable or invalid branding.json: the defaults stand, silently.
        }
    }
    g_loaded = std::move(table);
    return *g_loaded;
}

fs::path env_root(const char* name, const fs::path& fallback) {
    if (auto v = os_layer::getenv(name)) return fs::path(*v);
    return fallback;
}

}  // namespace

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

std::optional<fs::path> _branding_source() {
    // The library is linked into the program, so its own folder is the program's folder.
    std::error_code ec;
    fs::path beside = program_dir() / "branding.json";
    // symlink_status does not follow links, so a dangling link counts as found and the working
    // directory is not tried.
    if (fs::exists(fs::symlink_status(beside, ec))) return beside;
    fs::path cwd = fs::absolute("branding.json", ec);
    if (!ec && fs::exists(fs::symlink_status(cwd, ec))) return cwd;
    return std::nullopt;
}

// def applies only to a key in neither defaults() nor the file; an empty string in the file is
// returned as it is.
std::string get(const std::string& key, const std::string& def) {
    const Json& t = loaded();
    auto it = t.find(key);
    if (it == t.end()) return def;
    return value_text(*it);
}

std::string app_name() { return get("app_name", "KELVA-AI"); }
std::string app_display_name() { return get("app_display_name", app_name()); }
std::string company_full() { return get("company_full", "Morvane, Inc."); }
std::string company_short() { return get("company_short", "MVQ"); }
std::string company_dir() { return get("company_dir", "Morvane"); }
std::string app_dir() { return get("app_dir", "KELVA-AI"); }
std::string docs_dir() { return get("docs_dir", "KELVA-AI"); }
std::string appdata_dir() { return get("appdata_dir", "KELVA-AI"); }
std::string scheduled_task() { return get("scheduled_task", "KELVA-AI Memory Indexer"); }

fs::path programdata_dir() {
    // With PROGRAMDATA=/data, company_dir "A" and app_dir "B" this gives /data/A/B. An absolute
    // name would replace everything to its left.
    return env_root("PROGRAMDATA", os_layer::default_program_data()) / company_dir() / app_dir();
}

fs::path appdata_dir_path() { return env_root("APPDATA", os_layer::default_appdata()) / appdata_dir(); }

fs::path documents_dir() {
    return env_root("USERPROFILE", os_layer::home_dir()) / "Documents" / docs_dir();
}

void _reset_for_tests() {
    std::lock_guard lock(g_mu);
    g_loaded.reset();
}

}  // namespace zandrel_branding
