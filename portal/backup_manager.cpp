// The backup manager: key file, state file, schedule, local envelopes, upload, restore test
// and the reminder texts.
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "portal/backup_internal.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_morvane.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <system_error>

namespace zandrel_backup {

namespace {

logging::Logger& blog() { return logging::get_logger("Zandrel.Backup"); }

ProgressLog sink_or_default(const ProgressLog& log) {
    if (log) return log;
    return [](const std::string& m) { blog().info(m); };
}

bool state_flag(const Json& state, const char* key) {
    return state.contains(key) && zandrel_config::truthy(state[key]);
}

double number_or_zero(const Json& v) {
    if (!zandrel_config::truthy(v)) return 0.0;
    if (v.is_number()) return v.get<double>();
    if (auto d = zandrel_config::to_float(v)) return *d;
    return 0.0;
}

std::string describe(const std::exception& e) { return e.what(); }

constexpr const char* kRestoreTestStopped = "the restore test was stopped before it finished; nothing of it was kept";

// Where each restore test unpacks its backup, under the backup folder: "<this>/<sum>".
constexpr const char* kRestoreTestDir = "restore_test";

// Held by a backup or a restore test, so that another process's run never has its temporary
// files swept while it works.
constexpr const char* kOperationLock = ".operation.lock";

// What the state records of the user's steps with one key.
constexpr const char* kConfirmations[] = {"seed_confirmed",     "seed_confirmed_utc",       "restore_tested",
                                          "restore_tested_utc", "restore_test_failed_utc", "restore_test_error"};

constexpr const char* kRestoreStopped = "the restore was stopped before it finished; nothing of it was kept";

// A downloaded envelope, removed when the restore is done with it.
struct IncomingFile {
    fs::path path;
    ~IncomingFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Reads an envelope file in chunks.
std::function<std::size_t(char*, std::size_t)> file_reader(std::FILE* f, const fs::path& path) {
    return [f, path](char* buf, std::size_t n) {
        std::size_t got = std::fread(buf, 1, n, f);
        if (got == 0 && std::ferror(f)) {
            throw fs::filesystem_error("cannot read backup", path, std::error_code(EIO, std::generic_category()));
        }
        return got;
    };
}

// A folder that is removed with its contents unless it was put in place.
struct IncomingFolder {
    fs::path path;
    ~IncomingFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The sweep matches only the exact names this manager gives its temporary files: a user's
// ".partial-notes" or ".opened-x" in the backup folder is not its to remove.
constexpr std::size_t kTokenDigits = 2 * internal::kTempTokenBytes;

// prefix + the random token + suffix.
bool is_token_name(std::string_view n, std::string_view prefix, std::string_view suffix) {
    return n.size() == prefix.size() + kTokenDigits + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix) &&
           crypto::is_lower_hex(n.substr(prefix.size(), kTokenDigits));
}

// An envelope being sealed (seal_envelope).
bool is_partial_envelope(std::string_view n) { return is_token_name(n, ".partial-", ".kelvabak"); }

// The named form of a restore test's opened archive (internal::OpenedArchiveFile).
bool is_opened_archive(std::string_view n) { return is_token_name(n, ".opened-", ".tar.gz"); }

// A restore folder being extracted beside its "<sum>" folder: "." + sum + ".partial-" + token.
bool is_incoming_name(std::string_view n) {
    constexpr std::size_t kSum = 64;
    return n.size() > 1 + kSum && n[0] == '.' && zandrel_morvane::is_backup_sum(n.substr(1, kSum)) &&
           is_token_name(n.substr(1 + kSum), ".partial-", "");
}

// A database snapshot (mkstemp's ".db-snapshot-XXXXXX", six letters or digits) or one of the
// companions SQLite may leave beside it.
bool is_db_snapshot(std::string_view n) {
    constexpr std::string_view kPrefix = ".db-snapshot-";
    constexpr std::size_t kUnique = 6;
    if (!n.starts_with(kPrefix) || n.size() < kPrefix.size() + kUnique) return false;
    const std::string_view unique = n.substr(kPrefix.size(), kUnique);
    const std::string_view tail = n.substr(kPrefix.size() + kUnique);
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return std::all_of(unique.begin(), unique.end(), alnum) &&
           (tail.empty() || tail == "-journal" || tail == "-wal" || tail == "-shm");
}

}  // namespace

BackupManager::BackupManager(fs::path user_root_in, const zandrel_config::ConfigRecord* config,
                             zandrel_morvane::DeviceManager* portal_in)
    : now([] { return clock_util::wall(); }),
      user_root(std::move(user_root_in)),
      root(user_root / "backup"),
      roots(root / std::string(_BACKUPS_DIR)),
      key_file(root / std::string(_KEY_NAME)),
      state_file(root / std::string(_STATE_NAME)),
      _config(config ? config : &own_config_),
      portal(portal_in) {
    fs::create_directories(root);
    fs::create_directories(roots);
    sweep_when_idle();
}

void BackupManager::sweep_when_idle() const {
    // What a killed run left (a partial envelope, a database snapshot, a half-extracted
    // restore folder of plaintext files) goes when the service starts, not only at the next
    // backup command. A run of another process at work in the folder now keeps its files.
    try {
        if (auto idle = fs_util::FileLock::try_lock(root / kOperationLock)) sweep_leftovers();
    } catch (const std::exception& e) {
        blog().debug(std::string("backup: leftovers not swept: ") + e.what());
    }
}

// ---- key ----

bool BackupManager::has_key() const {
    std::error_code ec;
    if (!fs::is_regular_file(key_file, ec)) return false;
    auto size = fs::file_size(key_file, ec);
    return !ec && size == 32;
}

void BackupManager::persist_key(const std::string& key, const char* warning_prefix) {
    try {
        fs_util::AtomicWriteOptions opt;
        opt.owner_only = true;  // the temporary file is 0600 before the key goes in
        fs_util::atomic_write(key_file, key, opt);
        key_unsaved_.reset();
    } catch (const std::exception& e) {
        key_unsaved_ = describe(e);
        blog().warning(std::string(warning_prefix) + describe(e));
    }
}

std::string BackupManager::ensure_key() {
    std::lock_guard lock(mu_);
    if (_key) return *_key;
    if (has_key()) {
        std::string k = fs_util::read_file(key_file);
        if (k.size() != 32) throw BackupError("The backup key file changed while it was read.");
        _key = std::move(k);
        key_held_ = true;
        return *_key;
    }
    const bool damaged = key_file_damaged();
    const bool replacing = key_lost();
    {
        auto bytes = crypto::random_bytes(32);
        _key = std::string(bytes.begin(), bytes.end());
        key_held_ = true;
    }
    persist_key(*_key, "backup: could not persist key file: ");
    if (!replacing) {
        if (!key_unsaved_) blog().info("backup: new backup key created");
        return *_key;
    }
    // Words confirmed or a restore tested for an earlier key say nothing about this one; the
    // replacement is recorded until the new words are confirmed, so every screen can say so.
    Json state = _load_state();
    for (const char* k : kConfirmations) state.erase(k);
    state["key_replaced_utc"] = now();
    _save_state(state);
    blog().warning("backup: a new backup key was made" +
                   std::string(damaged ? " (the key file was missing its 32 bytes)" : "") +
                   "; earlier recovery words do not open new backups. Write down the new words "
                   "(/backup seed), confirm them (/backup confirm) and run /backup test again.");
    return *_key;
}

// A key file that is there but not 32 bytes (a folder in its place is not a key file).
bool BackupManager::key_file_damaged() const {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(key_file, ec);
    return fs::is_regular_file(st) || fs::is_symlink(st);
}

bool BackupManager::key_lost() const {
    // Without the manager's lock: the status line asks while a backup holds it.
    if (key_held_ || has_key()) return false;
    if (key_file_damaged()) return true;
    const Json state = _load_state();
    return std::any_of(std::begin(kConfirmations), std::end(kConfirmations),
                       [&state](const char* k) { return state.contains(k); });
}

std::string BackupManager::seed() { return key_to_seed(ensure_key()); }

std::string BackupManager::seed_of_kept_key() {
    std::lock_guard lock(mu_);
    const bool held_before = key_held_;
    const std::string key = ensure_key();
    // A key held from an earlier failed write gets another try (space may have been freed).
    if (key_unsaved_ && held_before) persist_key(key, "backup: could not persist key file: ");
    if (key_unsaved_) {
        const std::string why = *key_unsaved_;
        // Nothing was sealed with it: backups refuse a key that is not on disk.
        _key.reset();
        key_held_ = false;
        key_unsaved_.reset();
        // The line names the file (the write error mostly does already).
        const std::string where = why.find(key_file.string()) == std::string::npos ? " in " + key_file.string() : "";
        throw BackupError("could not save the backup key" + where + " (" + why +
                          "), so nothing was set up and no recovery words are shown. Make room there, then run "
                          "/backup setup again.");
    }
    return key_to_seed(key);
}

bool BackupManager::set_key_from_seed(std::string_view words) {
    std::lock_guard lock(mu_);
    std::string key;
    try {
        key = seed_to_key(words);
    } catch (const BackupDataError& e) {
        blog().warning(std::string("backup: seed rejected: ") + e.what());
        return false;
    }
    _key = key;
    key_held_ = true;
    persist_key(key, "backup: could not write key file: ");
    return !key_unsaved_;
}

// ---- settings ----

Json BackupManager::cfg(const std::string& key, const Json& def) const { return _config->cfg(key, def); }

bool BackupManager::enabled() const {
    // Lenient rule: "false", "no", "off", "0" and "" (quoted or not) switch backups off.
    return _config->_cfg_bool("backup_enabled", true);
}

double BackupManager::interval_days_raw() const {
    Json v = cfg("backup_interval_days", 7);
    if (!zandrel_config::truthy(v)) return 7.0;
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (auto d = zandrel_config::to_float(v)) return *d;
    throw BackupError("backup_interval_days must be a number of days, not " + json_text::dumps(v) + ".");
}

double BackupManager::interval_seconds() const { return std::max(1.0, interval_days_raw()) * 86400.0; }

long long BackupManager::keep() const {
    Json v = cfg("backup_keep", 3);
    long long n = 3;
    if (zandrel_config::truthy(v)) {
        if (v.is_boolean()) {
            n = 1;
        } else if (v.is_number_unsigned()) {
            // Beyond the range of the count: as good as "keep everything".
            const auto u = v.get<unsigned long long>();
            n = u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                    ? std::numeric_limits<long long>::max()
                    : static_cast<long long>(u);
        } else if (v.is_number_integer()) {
            n = v.get<long long>();
        } else if (v.is_number_float()) {
            const double d = std::trunc(v.get<double>());
            if (std::isnan(d)) throw BackupError("backup_keep must be a whole number, not " + json_text::dumps(v) + ".");
            n = std::isfinite(d) && std::fabs(d) < 9.0e18 ? static_cast<long long>(d)
                : d > 0                                 ? std::numeric_limits<long long>::max()
                                                        : 1;
        } else if (v.is_string()) {
            std::string t = v.get<std::string>();
            auto b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
            t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
            std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
            bool ok = t.size() > i && std::all_of(t.begin() + static_cast<long>(i), t.end(),
                                                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
            if (!ok) throw BackupError("backup_keep must be a whole number, not " + json_text::dumps(v) + ".");
            try {
                n = std::stoll(t);
            } catch (const std::out_of_range&) {
                n = t[0] == '-' ? 1 : std::numeric_limits<long long>::max();
            }
        } else {
            throw BackupError("backup_keep must be a whole number, not " + json_text::dumps(v) + ".");
        }
    }
    return std::max(1LL, n);
}

// ---- state ----

Json BackupManager::_load_state() const {
    auto text = fs_util::try_read_file(state_file);
    if (!text) return Json::object();
    auto parsed = json_text::try_parse(*text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return *parsed;
}

void BackupManager::_save_state(const Json& state) const {
    try {
        fs_util::atomic_write(state_file, json_text::dumps_pretty(state));
    } catch (const std::exception& e) {
        blog().warning(std::string("backup: could not write state: ") + e.what());
    }
}

bool BackupManager::seed_confirmed() const { return state_flag(_load_state(), "seed_confirmed"); }
bool BackupManager::key_replaced() const { return _load_state().contains("key_replaced_utc"); }
namespace {

// A restore test recorded as passed, and no failed one since. A state written before failures
// were recorded has no failure key and reads as it always did.
bool last_test_passed(const Json& state) {
    return state_flag(state, "restore_tested") && !state.contains("restore_test_failed_utc");
}

}  // namespace

bool BackupManager::restore_tested() const { return state_flag(_load_state(), "restore_tested"); }

std::optional<std::string> BackupManager::restore_test_failure() const {
    const Json s = _load_state();
    if (!s.contains("restore_test_failed_utc")) return std::nullopt;
    const Json err = s.value("restore_test_error", Json(""));
    return err.is_string() ? err.get<std::string>() : json_text::dumps(err);
}

void BackupManager::confirm_seed() {
    std::lock_guard lock(mu_);
    Json s = _load_state();
    s["seed_confirmed"] = true;
    s["seed_confirmed_utc"] = now();
    s.erase("key_replaced_utc");
    _save_state(s);
}

void BackupManager::mark_restore_tested() {
    std::lock_guard lock(mu_);
    Json s = _load_state();
    s["restore_tested"] = true;
    s["restore_tested_utc"] = now();
    s.erase("restore_test_failed_utc");
    s.erase("restore_test_error");
    _save_state(s);
}

void BackupManager::mark_restore_failed(const std::string& error) {
    std::lock_guard lock(mu_);
    Json s = _load_state();
    s["restore_test_failed_utc"] = now();
    s["restore_test_error"] = error;
    _save_state(s);
}

bool BackupManager::due_now() const {
    if (!enabled()) return false;
    if (!has_key()) return false;
    if (!seed_confirmed() || !restore_tested()) return false;
    Json s = _load_state();
    double last = s.contains("last_backup_utc") ? number_or_zero(s["last_backup_utc"]) : 0.0;
    return now() - last >= interval_seconds();
}

std::vector<ArchiveSource> BackupManager::relocated_sources() const {
    std::vector<ArchiveSource> out;
    for (const char* name : {"conversations", "vector_db"}) {
        const std::string key = std::string(name) + "_dir";
        std::string where;
        try {
            where = _config->cfg_str(key, "");
        } catch (...) {
            where.clear();
        }
        if (where.empty()) continue;
        std::error_code ec;
        fs::path configured = fs::weakly_canonical(fs::absolute(fs::path(where), ec), ec);
        fs::path usual = fs::weakly_canonical(user_root / name, ec);
        if (configured.empty() || configured == usual) continue;
        if (fs::is_directory(configured, ec)) {
            out.push_back({name, configured});
        } else {
            blog().warning("backup: " + key + " names " + configured.string() +
                           ", which is not a folder; the backup takes " + name + "/ under the user folder");
        }
    }
    return out;
}

// ---- backups ----

BackupSummary BackupManager::create_and_push(const ProgressLog& log_in) {
    std::lock_guard lock(mu_);
    fs_util::FileLock across_processes(root / kOperationLock);
    const long long keep_n = checked_settings();
    sweep_leftovers();
    return create_locked(sink_or_default(log_in), keep_n);
}

std::optional<BackupSummary> BackupManager::create_and_push_if_due(const std::function<void()>& starting,
                                                                   const ProgressLog& log_in) {
    std::lock_guard lock(mu_);
    fs_util::FileLock across_processes(root / kOperationLock);
    if (!due_now()) return std::nullopt;
    // A setting that stops the backup stops it before it is announced.
    const long long keep_n = checked_settings();
    if (starting) starting();
    sweep_leftovers();
    return create_locked(sink_or_default(log_in), keep_n);
}

long long BackupManager::checked_settings() const {
    if (!_CRYPTO_AVAILABLE) throw BackupError("Encryption is unavailable on this build.");
    return keep();
}

void BackupManager::sweep_leftovers() const {
    // Only the names this manager itself gives its temporary files: a partial envelope, the
    // opened (plaintext) archive of a restore test, a database snapshot with its companions,
    // and the temporary siblings of the state and key files.
    using fs_util::remove_leftover_files;
    remove_leftover_files(roots, is_partial_envelope);
    remove_leftover_files(root / kRestoreTestDir, is_opened_archive);
    remove_leftover_files(root, is_db_snapshot);
    remove_incoming_folders(root / kRestoreTestDir);
    fs_util::remove_stale_temp_siblings(state_file);
    fs_util::remove_stale_temp_siblings(key_file);
}

void BackupManager::remove_incoming_folders(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
        if (!is_incoming_name(it->path().filename().string())) continue;
        fs::remove_all(it->path(), e2);
    }
}

void BackupManager::reached(std::string_view step) const {
    if (on_step) on_step(step);
}

BackupSummary BackupManager::create_locked(const ProgressLog& log, long long keep_n) {
    // keep_n comes from checked_settings, read before anything is written: a bad setting must
    // not leave a sealed envelope behind that is never pruned or uploaded.
    throw_if_stopped("the backup was stopped before it began");
    if (key_lost()) {
        // Nothing is sealed under words the user has never seen.
        ensure_key();
        throw BackupKeyReplaced(std::string(KEY_REPLACED_NOTICE));
    }
    std::string key = ensure_key();
    if (key_unsaved_) {
        persist_key(key, "backup: could not persist key file: ");
        if (key_unsaved_) {
            throw BackupError("Could not save the backup key (" + *key_unsaved_ +
                              "); no backup was made, since the recovery words could not open it later.");
        }
    }
    std::vector<ArchiveSource> relocated = relocated_sources();
    for (const ArchiveSource& r : relocated) {
        log("backup: " + r.name + "/ is taken from " + r.folder.string());
    }
    const Sealed sealed = seal_envelope(key, relocated);
    const double created = now();
    reached("sealed");
    const fs::path local = put_in_place(sealed);

    // Recorded before the upload and before anything is pruned: a run stopped from here on
    // leaves a state that names the new envelope, and the next backup prunes from it.
    Json state = _load_state();
    Json& list = state["backups"];
    if (!list.is_array()) list = Json::array();
    Json rec = Json::object();
    rec["sum"] = sealed.sum;
    rec["date"] = created;
    rec["bytes"] = sealed.bytes;
    record_newest(list, std::move(rec));
    _save_state(state);
    reached("recorded");

    bool uploaded = false;
    if (portal) {
        Json up = portal->backup_upload_file(sealed.sum, local, created, keep_n, 300.0, stop_);
        if (up.value("success", Json(false)) == Json(true)) {
            uploaded = true;
            log("backup: uploaded " + sealed.sum.substr(0, 12) + ".kelvabak (sha256 " + sealed.sum + ") to the portal");
            state["last_upload_utc"] = now();
        } else {
            std::string err = "unknown";
            if (up.contains("error")) err = up["error"].is_string() ? up["error"].get<std::string>() : json_text::dumps(up["error"]);
            log("backup: local backup saved but UPLOAD failed: " + err);
        }
    }
    state["last_backup_utc"] = now();
    state["last_sum"] = sealed.sum;
    _save_state(state);
    reached("uploaded");
    prune_recorded(state, keep_n);
    return BackupSummary{sealed.sum, sealed.bytes, uploaded, sealed.left_out};
}

BackupManager::Sealed BackupManager::seal_envelope(const std::string& key, const std::vector<ArchiveSource>& relocated) {
    // archive -> compressor -> sealer -> a new file beside the final one, renamed when complete.
    Sealed out;
    out.partial = roots / (".partial-" + crypto::token_hex(internal::kTempTokenBytes) + ".kelvabak");
    try {
        internal::EnvelopeFileWriter writer(key, out.partial);
        build_archive_to(user_root, [&writer](std::string_view chunk) { writer.write(chunk); }, relocated, stop_,
                         &out.left_out);
        out.sum = writer.finish();
        out.bytes = writer.size();
    } catch (const internal::SaveError& e) {
        throw BackupError(std::string("Could not save the local backup: ") + e.what());
    }
    return out;
}

fs::path BackupManager::put_in_place(const Sealed& sealed) const {
    const fs::path local = roots / (sealed.sum + ".kelvabak");
    std::error_code rename_ec;
    fs::rename(sealed.partial, local, rename_ec);
    if (rename_ec) {
        std::error_code ignored;
        fs::remove(sealed.partial, ignored);
        throw BackupError("Could not save the local backup: " + rename_ec.message());
    }
    // The new name must be on disk before a state naming it is.
    int dir = ::open(roots.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return local;
}

void BackupManager::sort_newest_first(Json& list) {
    std::vector<Json> entries(list.begin(), list.end());
    auto date_of = [](const Json& e) {
        return (e.is_object() && e.contains("date")) ? number_or_zero(e["date"]) : 0.0;
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Json& a, const Json& b) { return date_of(a) > date_of(b); });
    list = Json::array();
    for (Json& e : entries) list.push_back(std::move(e));
}

void BackupManager::record_newest(Json& list, Json rec) {
    // The backup just made heads the list even when earlier ones carry later dates (a clock
    // set back since): it is the one the state names, the one the next restore test opens,
    // and pruning keeps the head of the list.
    sort_newest_first(list);
    list.insert(list.begin(), std::move(rec));
}

void BackupManager::prune_recorded(Json& state, long long keep_n) const {
    // Files first, then the shorter list: a run stopped in between leaves entries that the
    // next backup prunes again, never an envelope that no list names.
    Json& list = state["backups"];
    const std::size_t n = static_cast<std::size_t>(keep_n);
    if (!list.is_array() || list.size() <= n) return;
    for (std::size_t i = n; i < list.size(); ++i) {
        const Json& e = list[i];
        // Only a well-formed sum may name a file to delete.
        if (!e.is_object() || !e.contains("sum") || !e["sum"].is_string()) continue;
        const std::string old = e["sum"].get<std::string>();
        if (!zandrel_morvane::is_backup_sum(old)) continue;
        std::error_code ec;
        fs::remove(roots / (old + ".kelvabak"), ec);
        // The restore tests' unencrypted copies of it go too (a link there is removed, not followed).
        remove_restored_copies(old);
    }
    reached("pruned");
    list.erase(list.begin() + static_cast<long>(n), list.end());
    _save_state(state);
}

void BackupManager::remove_restored_copies(const std::string& sum) const {
    const fs::path dir = root / kRestoreTestDir;
    std::error_code ec;
    fs::remove_all(dir / sum, ec);
    const std::string numbered = sum + "-";
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.size() <= numbered.size() || !n.starts_with(numbered)) continue;
        // Only the names put_restored_copy gives ("-2", "-3", ...): "<sum>-1" or "<sum>-02" is
        // someone else's folder.
        const std::string_view tail = std::string_view(n).substr(numbered.size());
        if (tail.front() == '0' || tail == "1" ||
            !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::error_code e2;
        fs::remove_all(it->path(), e2);
    }
}

Json BackupManager::local_backups() const {
    Json state = _load_state();
    Json out = Json::array();
    if (!state.contains("backups") || !state["backups"].is_array()) return out;
    for (const Json& e : state["backups"]) {
        if (!e.is_object()) continue;
        Json c = e;
        bool present = false;
        if (e.contains("sum") && e["sum"].is_string() && zandrel_morvane::is_backup_sum(e["sum"].get<std::string>())) {
            std::error_code ec;
            present = fs::is_regular_file(roots / (e["sum"].get<std::string>() + ".kelvabak"), ec);
        }
        c["local"] = present;
        out.push_back(std::move(c));
    }
    return out;
}

std::optional<fs::path> BackupManager::latest_local() const {
    Json list = local_backups();
    if (list.empty()) return std::nullopt;
    const Json& first = list[0];
    if (!first.value("local", false)) return std::nullopt;
    return roots / (first["sum"].get<std::string>() + ".kelvabak");
}

std::string BackupManager::download_latest() {
    const std::string sum = newest_remote_sum();
    std::optional<std::string> data = portal->backup_download(sum);
    if (!data) throw BackupError("Could not download the latest remote backup.");
    return std::move(*data);
}

std::string BackupManager::newest_remote_sum() const {
    if (!portal) throw BackupError("No portal connection: remote backups are unavailable.");
    Json listing = portal->backup_list(stop_);
    throw_if_stopped(kRestoreStopped);
    const bool ok = listing.value("success", Json(false)) == Json(true);
    if (!ok || !listing.contains("sums") || !listing["sums"].is_array() || listing["sums"].empty()) {
        std::string err;
        if (listing.contains("error") && zandrel_config::truthy(listing["error"])) {
            err = listing["error"].is_string() ? listing["error"].get<std::string>() : json_text::dumps(listing["error"]);
        }
        throw BackupError(err.empty() ? "No remote backups found." : err);
    }
    const Json& first = listing["sums"][0];
    if (!first.is_string()) throw BackupError("Could not download the latest remote backup.");
    return first.get<std::string>();
}

RestoreTestReport BackupManager::restore_latest(const std::function<void(const DownloadedBackup&)>& downloaded,
                                                const ProgressLog& log_in) {
    std::lock_guard lock(mu_);
    fs_util::FileLock across_processes(root / kOperationLock);
    sweep_leftovers();
    throw_if_stopped(kRestoreStopped);
    const ProgressLog log = sink_or_default(log_in);
    const std::string key = ensure_key();
    const std::string sum = newest_remote_sum();
    // Under the name of a partial envelope: a run killed midway leaves what the next start sweeps.
    IncomingFile file{roots / (".partial-" + crypto::token_hex(internal::kTempTokenBytes) + ".kelvabak")};
    const zandrel_morvane::BackupDownloadResult got = portal->backup_download_file(sum, file.path, 300.0, stop_);
    throw_if_stopped(kRestoreStopped);
    if (!got.ok) throw BackupError("Could not download the latest remote backup: " + got.error + ".");
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(file.path, ec);
    if (downloaded) downloaded(DownloadedBackup{sum, ec ? 0 : static_cast<std::uint64_t>(bytes)});
    std::FILE* f = std::fopen(file.path.c_str(), "rb");
    if (!f) throw fs::filesystem_error("cannot read backup", file.path, std::error_code(errno, std::generic_category()));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, &std::fclose);
    try {
        return restore_envelope(key, file_reader(f, file.path), log);
    } catch (const BackupStopped&) {
        throw BackupStopped(kRestoreStopped);
    }
}

std::string BackupManager::verify_bytes(std::string_view envelope, const std::optional<std::string>& expected) const {
    std::string actual = file_sum(envelope);
    if (expected && !expected->empty() && *expected != actual) {
        throw BackupError("Backup hash mismatch: local " + actual + " vs expected " + *expected);
    }
    return actual;
}

RestoreTestReport BackupManager::test_restore(const std::optional<std::string>& envelope_in, const ProgressLog& log_in) {
    std::lock_guard lock(mu_);
    fs_util::FileLock across_processes(root / kOperationLock);
    sweep_leftovers();
    throw_if_stopped("the restore test was stopped before it began");
    const ProgressLog log = sink_or_default(log_in);
    std::optional<fs::path> local;
    if (!envelope_in) {
        local = latest_local();
        if (!local) {
            const long long keep_n = checked_settings();
            log("backup: no local backup yet \u2014 creating one before the restore test");
            create_locked(log, keep_n);
            local = latest_local();
            if (!local) throw BackupError("No local backup to test against.");
        }
    }
    const std::string key = ensure_key();
    if (envelope_in) {
        std::string_view rest(*envelope_in);
        return restore_envelope(
            key,
            [&rest](char* buf, std::size_t n) {
                n = std::min(n, rest.size());
                std::memcpy(buf, rest.data(), n);
                rest.remove_prefix(n);
                return n;
            },
            log);
    }
    std::FILE* f = std::fopen(local->c_str(), "rb");
    if (!f) throw fs::filesystem_error("cannot read backup", *local, std::error_code(errno, std::generic_category()));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, &std::fclose);
    return restore_envelope(key, file_reader(f, *local), log);
}

RestoreTestReport BackupManager::restore_envelope(const std::string& key,
                                                  const std::function<std::size_t(char*, std::size_t)>& read,
                                                  const ProgressLog& log) {
    // The envelope is opened into a private file beside the staging folders; only once its
    // tag verified is it extracted. The file goes away in every case.
    const fs::path tests_dir = root / kRestoreTestDir;
    fs::create_directories(tests_dir);
    internal::OpenedArchiveFile plain_file(tests_dir);
    const std::string sum = internal::open_envelope_to_file(
        key,
        [this, &read](char* buf, std::size_t n) {
            throw_if_stopped(kRestoreTestStopped);
            return read(buf, n);
        },
        plain_file);
    reached("opened");
    fs::path staging, kept;
    std::vector<std::string> missing = extract_staged(plain_file.path(), tests_dir, sum, staging, kept, log);
    std::error_code ec;
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2) && !it->is_symlink(e2)) files.push_back(it->path().lexically_relative(staging).string());
    }
    std::sort(files.begin(), files.end());
    log("backup: restore test OK \u2014 " + std::to_string(files.size()) + " files under " + staging.string() +
        (missing.empty() ? "" : "; " + std::to_string(missing.size()) + " file(s) or folder(s) not in the backup"));
    return RestoreTestReport{sum, staging.string(), std::move(files), std::move(missing), kept.string()};
}

void BackupManager::throw_if_stopped(const char* what) const {
    if (stop_.stop_requested()) throw BackupStopped(what);
}

std::vector<std::string> BackupManager::extract_staged(const fs::path& gz_file, const fs::path& dir,
                                                      const std::string& sum, fs::path& staging, fs::path& kept,
                                                      const ProgressLog& log) const {
    // Extracted beside the target and moved into place only once the archive was read to its
    // end: a run killed midway leaves a hidden partial folder (swept at the next start or operation),
    // never a target that looks complete.
    IncomingFolder incoming{dir / ("." + sum + ".partial-" + crypto::token_hex(internal::kTempTokenBytes))};
    std::vector<internal::SkippedLink> skipped;
    try {
        skipped = internal::extract_archive_file(gz_file, incoming.path, [this] { reached("extracting"); }, stop_);
    } catch (const BackupStopped&) {
        throw BackupStopped(kRestoreTestStopped);
    }
    // A linked file that could not be read when the backup was made (or any, in backups made
    // before linked files were stored with their content) is there as its link only.
    std::vector<std::string> missing;
    for (const internal::SkippedLink& l : skipped) {
        if (!l.unread.empty()) {
            log("backup: the folder " + l.member + "/ could not be read when this backup was made (" + l.unread +
                "); what was in it is not in the restored copy");
            missing.push_back(l.member + "/ (a folder the backup could not read: " + l.unread + ")");
            continue;
        }
        log("backup: " + l.member + " is a link to " + l.target +
            ", which this backup does not hold; that file is not in the restored copy");
        missing.push_back(l.member + " (a link to " + l.target + ")");
    }
    staging = put_restored_copy(incoming.path, dir, sum);
    incoming.path.clear();
    if (staging.filename() != sum) kept = dir / sum;
    return missing;
}

fs::path BackupManager::put_restored_copy(const fs::path& incoming, const fs::path& dir, const std::string& sum) {
    // An earlier copy (or anything else) under a name is never replaced: the user may have
    // changed or added files there. The copy takes "<sum>", else the first free "<sum>-<n>".
    for (unsigned n = 1;; ++n) {
        const fs::path target = dir / (n == 1 ? sum : sum + "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the flag: the same, with a test first (one process at a
            // time works here, under the operation lock).
            std::error_code ec;
            if (fs::exists(fs::symlink_status(target, ec))) continue;
            if (::rename(incoming.c_str(), target.c_str()) == 0) return target;
            err = errno;
        }
        if (err != EEXIST && err != ENOTEMPTY) {
            throw fs::filesystem_error("cannot put the restored copy in place", target,
                                       std::error_code(err, std::generic_category()));
        }
    }
}

std::string left_out_line(const LeftOutFile& f) {
    if (f.folder)
        return "NOT backed up: " + f.member + "/ \u2014 a folder that could not be read (" + f.reason +
               "); nothing in it is in the backup.";
    return "NOT backed up: " + f.member + " \u2014 a link to " + f.target + ", which could not be read (" + f.reason + ").";
}

void tell_left_out(const BackupSummary& s, const std::function<void(const std::string&)>& say) {
    for (const LeftOutFile& f : s.left_out) say("Backup: " + left_out_line(f));
}

Json BackupManager::status() const {
    Json s = _load_state();
    double last = s.contains("last_backup_utc") ? number_or_zero(s["last_backup_utc"]) : 0.0;
    Json out = Json::object();
    out["enabled"] = enabled();
    out["crypto"] = _CRYPTO_AVAILABLE;
    out["has_key"] = has_key();
    // Confirmations recorded for a key that is gone say nothing about the next one.
    const bool lost = key_lost();
    out["key_lost"] = lost;
    out["seed_confirmed"] = !lost && state_flag(s, "seed_confirmed");
    out["restore_tested"] = !lost && last_test_passed(s);
    out["restore_test_failed"] = !lost && s.contains("restore_test_failed_utc");
    out["last_backup_utc"] = last != 0.0 ? Json(last) : Json(nullptr);
    out["last_sum"] = s.contains("last_sum") ? s["last_sum"] : Json(nullptr);
    out["backup_count"] = (s.contains("backups") && s["backups"].is_array()) ? s["backups"].size() : 0;
    out["interval_days"] = interval_days_raw();
    out["keep"] = keep();
    return out;
}

std::string BackupManager::nag_message() const {
    if (!enabled()) return "";
    if (!has_key()) {
        if (key_lost()) return std::string(KEY_LOST_NAG);
        return "Your conversations and memory are not protected yet. Run /backup setup to create your recovery seed.";
    }
    if (!seed_confirmed()) {
        if (key_replaced()) return std::string(KEY_REPLACED_NAG);
        return "Have you written down your recovery seed? Get it with /backup seed, then confirm with /backup confirm.";
    }
    if (!restore_tested()) {
        return "Your backup key is confirmed \u2014 now run a test recovery (/backup test) so we know you can get "
               "your memory back. Scheduled backups stay paused until then.";
    }
    return "";
}

}  // namespace zandrel_backup
