// Encrypted backup of the user's memory: the backup key and its 24 recovery words, the
// sealed envelope (AES-256-GCM), the gzip/pax archive of the user folder, and the manager
// that makes, keeps, uploads, fetches and test-restores backups.
//
// A backup streams in bounded memory: the archive feeds the compressor, the compressor the
// sealer, the sealer a new file beside the final envelope (renamed once complete), and the
// upload reads that file. The compressed archive never reaches the disk unsealed; a database
// snapshot is made in a private temporary file in the backup folder and removed at once. A
// restore test opens the envelope into a private file in the backup folder and extracts it only
// after the tag verified (the file is removed in every case); restores go only into a staging
// folder and never write outside it.
//
// Thread safety: the free functions are pure. BackupManager serialises its state-changing
// operations with an internal mutex, so the worker thread, the backup button's thread and
// the window's thread may share one manager; backups and restore tests also hold a file lock
// in the backup folder, which keeps them apart from those of other managers and processes.
#pragma once

#include "branding/zandrel_config.h"
#include "platform/json_text.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

namespace zandrel_morvane {
class DeviceManager;
}

namespace zandrel_backup {

namespace fs = std::filesystem;

// Malformed backup data: key length, recovery words, envelope form, escaping archive member.
struct BackupDataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The envelope's authentication tag did not verify (wrong key or altered bytes).
struct EnvelopeAuthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The manager's own user-facing failures.
struct BackupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A requested stop ended a backup or restore test before it finished; nothing it was making
// was kept.
struct BackupStopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// No backup was made because the key file was damaged or missing: a new key was made, whose
// recovery words the user has yet to see and confirm.
struct BackupKeyReplaced : BackupError {
    using BackupError::BackupError;
};

inline constexpr std::string_view KEY_REPLACED_NOTICE =
    "the backup key file was damaged or missing, so a NEW backup key was made and no backup was taken. "
    "Your earlier recovery words do not open backups made from now on: get the new words with /backup seed, "
    "write them down, then run /backup confirm.";
// The key file is damaged or gone and no new key was made yet.
inline constexpr std::string_view KEY_LOST_NAG =
    "Your backup key was lost or damaged, so backups are paused. Run /backup setup to make a new key and write "
    "down its new recovery words; earlier words do not open new backups.";
inline constexpr std::string_view KEY_REPLACED_NAG =
    "Your backup key was replaced: earlier recovery words do not open new backups. Get the new words with "
    "/backup seed, then confirm with /backup confirm.";

// ---- key and recovery words ----

// 24 lower-case words joined by single spaces. Throws BackupDataError("key must be 32 bytes").
std::string key_to_seed(std::string_view key);
// The 32-byte key of a recovery seed (case and white space forgiven). Throws BackupDataError.
std::string seed_to_key(std::string_view seed);
std::string _to_bits(std::string_view nbytes);
std::string _from_bits(std::string_view bits);

// ---- envelope ----

inline constexpr std::string_view ENVELOPE_MAGIC = "KLVBAK01";
inline constexpr std::uint8_t ENVELOPE_VERSION = 1;
extern const bool _CRYPTO_AVAILABLE;

// magic | version | 12-byte nonce | ciphertext | 16-byte tag
std::string encrypt_bytes(std::string_view key, std::string_view plaintext);
// Throws BackupDataError (malformed) or EnvelopeAuthError (tag mismatch).
std::string decrypt_bytes(std::string_view key, std::string_view envelope);
// SHA-256 as 64 lower-case hex digits.
std::string file_sum(std::string_view data);

// ---- archive ----

inline constexpr std::array<std::string_view, 3> _SUB_DIRS = {"conversations", "memory", "vector_db"};
inline constexpr std::array<std::string_view, 2> _SUB_FILES = {"ambience.yaml", "config.yaml"};

// Extra archived folders: a folder kept elsewhere (a relocated conversations or vector store)
// stored under the member prefix it has under the user root.
struct ArchiveSource {
    std::string name;  // member prefix, e.g. "conversations"
    fs::path folder;   // where the files really are
};

// Receives archive bytes as they are produced.
using ArchiveSink = std::function<void(std::string_view chunk)>;

// A linked file whose content the backup could not read (its target is missing or may not be
// opened): the archive holds only the link, and the restore names it as a file it cannot bring
// back. Likewise a folder the backup could not list: it is stored empty.
struct LeftOutFile {
    std::string member;  // e.g. "memory/notes.md"
    std::string target;  // what the link names (empty for a folder)
    std::string reason;  // why it could not be read, e.g. "No such file or directory"
    bool folder = false;
};

// The gzip-compressed (level 9) pax tar of the user root's archived folders and files.
// `relocated` replaces the folder of the same name under the user root. Folders go in with
// their mode and time (so empty ones come back too). SQLite databases are taken from a
// consistent snapshot (their -wal/-shm/-journal companions are then left out). A linked file
// that cannot be read goes in as its link alone and is added to `left_out` (when given) and
// logged. A stop requested on `stop` throws BackupStopped.
std::string build_archive(const fs::path& user_root, const std::vector<ArchiveSource>& relocated = {});
void build_archive_to(const fs::path& user_root, const ArchiveSink& sink,
                      const std::vector<ArchiveSource>& relocated = {}, std::stop_token stop = {},
                      std::vector<LeftOutFile>* left_out = nullptr);

// Checks every member, then writes them below dest. Throws BackupDataError("archive member
// escapes restore dir: <name>") before writing anything when a member would land outside dest;
// throws std::runtime_error for an unreadable archive. Links are restored as copies of the
// member they name within the archive, with that member's mode and time (a link naming
// nothing in the archive is passed over); set-uid/set-gid/sticky bits are dropped; devices
// and pipes are passed over. Folders get their mode (always with the owner's rwx, so the
// restored copy can be replaced and removed) and, once filled, their time.
void extract_archive(std::string_view gz_bytes, const fs::path& dest);

// ---- manager ----

// Progress sink: receives each finished message.
using ProgressLog = std::function<void(const std::string& message)>;

struct BackupSummary {
    std::string sum;
    std::uint64_t bytes = 0;
    bool uploaded = false;
    // Linked files whose content is not in the backup.
    std::vector<LeftOutFile> left_out;
};

// The line that tells a user of a linked file left out: "NOT backed up: <member> — a link to
// <target>, which could not be read (<reason>)." or of a folder: "NOT backed up: <member>/ —
// a folder that could not be read (<reason>); nothing in it is in the backup."
std::string left_out_line(const LeftOutFile& f);
// Gives `say` one "Backup: " line per file the backup left out.
void tell_left_out(const BackupSummary& s, const std::function<void(const std::string&)>& say);

struct RestoreTestReport {
    std::string sum;
    std::string staging;
    std::vector<std::string> files;
    // What the backup names but does not hold: a link whose file was not stored, as
    // "<member> (a link to <target>)", or a folder stored without its content, as
    // "<member>/ (a folder the backup could not read: <reason>)".
    std::vector<std::string> missing;
    // An earlier restored copy of the same backup, left as it was (the user may have changed
    // it): this copy then went beside it, into "<sum>-2" or the next free number. Empty when
    // there was none.
    std::string kept_earlier;
};

// What a restore from the portal fetched, before it was opened.
struct DownloadedBackup {
    std::string sum;
    std::uint64_t bytes = 0;
};

inline constexpr std::string_view _KEY_NAME = "backup.key";
inline constexpr std::string_view _STATE_NAME = "backup_state.json";
inline constexpr std::string_view _BACKUPS_DIR = "backups";

class BackupManager {
public:
    // Creates user_root/backup and user_root/backup/backups (throws filesystem_error on failure)
    // and removes what a killed backup or restore test left there.
    // config is held by reference and read afresh at every call; no config: an empty record.
    // The config keys conversations_dir / vector_db_dir, when they name a folder other than the
    // one under user_root, are archived from where they are.
    explicit BackupManager(fs::path user_root, const zandrel_config::ConfigRecord* config = nullptr,
                           zandrel_morvane::DeviceManager* portal = nullptr);
    BackupManager(fs::path user_root, const zandrel_config::ConfigRecord& config,
                  zandrel_morvane::DeviceManager* portal = nullptr)
        : BackupManager(std::move(user_root), &config, portal) {}

    BackupManager(const BackupManager&) = delete;
    BackupManager& operator=(const BackupManager&) = delete;

    // A stop requested on this token ends a backup, an upload or a restore test in progress
    // (and any that starts after it) with BackupStopped. Set before the manager is shared.
    void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }
    // The same token, for the portal requests that callers make beside the manager's own.
    std::stop_token stop_token() const { return stop_; }

    // key
    bool has_key() const;
    std::string ensure_key();
    std::string seed();
    // seed() for a key that is kept: when the key file cannot be written, the key is not kept
    // in memory either (words of a key no later start can read would open nothing), and
    // BackupError names the file; nothing is set up.
    std::string seed_of_kept_key();
    bool set_key_from_seed(std::string_view seed);

    // settings
    Json cfg(const std::string& key, const Json& def) const;
    bool enabled() const;
    double interval_seconds() const;
    long long keep() const;

    // state
    Json _load_state() const;
    void _save_state(const Json& state) const;
    bool seed_confirmed() const;
    // A restore test passed with this key: scheduled backups are armed. A later failed test
    // (a damaged backup) leaves them armed, since fresh backups are what it calls for; the
    // status shows that failure.
    bool restore_tested() const;
    // The latest restore test failed: its message, else no value.
    std::optional<std::string> restore_test_failure() const;
    // A damaged or missing key file was replaced by a new key whose words are not confirmed yet.
    bool key_replaced() const;
    // The key file is not a key, yet a key was in use (the file is there, or words were
    // confirmed): the next key made replaces a lost one.
    bool key_lost() const;
    void confirm_seed();
    void mark_restore_tested();
    // Records that a restore test failed, with its message; the next passed test clears it.
    void mark_restore_failed(const std::string& error);
    bool due_now() const;

    BackupSummary create_and_push(const ProgressLog& log = {});
    // A backup only when one is due: the due test runs under the same locks as the backup,
    // so a backup that another caller (thread or process) finished meanwhile is seen and none
    // is repeated. `starting` runs once the backup is about to begin. No value: not due.
    std::optional<BackupSummary> create_and_push_if_due(const std::function<void()>& starting = {},
                                                        const ProgressLog& log = {});
    // Each entry: {"sum", "date", "bytes", "local"}.
    Json local_backups() const;
    std::optional<fs::path> latest_local() const;
    std::string download_latest();
    // Restores the newest remote backup into its staging folder, as test_restore does: the
    // envelope is downloaded into a file in the backups folder (checked against its sum as it
    // arrives), opened and extracted from there, and removed in every case, so memory does not
    // grow with the backup. `downloaded` runs once the download is complete and checked. A stop
    // ends the listing, the download or the extraction with BackupStopped.
    RestoreTestReport restore_latest(const std::function<void(const DownloadedBackup&)>& downloaded = {},
                                     const ProgressLog& log = {});
    std::string verify_bytes(std::string_view envelope, const std::optional<std::string>& expected_sum = std::nullopt) const;
    RestoreTestReport test_restore(const std::optional<std::string>& envelope = std::nullopt,
                                   const ProgressLog& log = {});
    // {"enabled","crypto","has_key","key_lost","seed_confirmed","restore_tested",
    //  "restore_test_failed","last_backup_utc","last_sum","backup_count","interval_days","keep"};
    // while the key is lost, neither confirmation of the old key is shown.
    Json status() const;
    std::string nag_message() const;

    // Clock used for every "now" (tests replace it).
    std::function<double()> now;
    // Called as a backup passes each of its steps ("sealed", "recorded", "uploaded",
    // "pruned"), when a restore test has opened its envelope ("opened") and after each file
    // it extracts ("extracting"); the crash tests stop a child process there.
    std::function<void(std::string_view step)> on_step;

    fs::path user_root;
    fs::path root;
    fs::path roots;
    fs::path key_file;
    fs::path state_file;

private:
    double interval_days_raw() const;
    std::vector<ArchiveSource> relocated_sources() const;
    void persist_key(const std::string& key, const char* warning_prefix);
    bool key_file_damaged() const;
    // The settings a backup needs (the cipher, backup_keep), checked: the keep count, or
    // BackupError before anything is announced or written.
    long long checked_settings() const;
    BackupSummary create_locked(const ProgressLog& log, long long keep_n);
    // A complete envelope under its temporary name.
    struct Sealed {
        fs::path partial;
        std::string sum;
        std::uint64_t bytes = 0;
        std::vector<LeftOutFile> left_out;
    };
    Sealed seal_envelope(const std::string& key, const std::vector<ArchiveSource>& relocated);
    fs::path put_in_place(const Sealed& sealed) const;
    static void sort_newest_first(Json& list);
    static void record_newest(Json& list, Json rec);
    void prune_recorded(Json& state, long long keep_n) const;
    // Removes the restored copies of one backup: "<sum>" and "<sum>-2", "<sum>-3", ...
    // under restore_test (the names a restore gives them).
    void remove_restored_copies(const std::string& sum) const;
    // Removes what a killed backup or restore test left behind.
    void sweep_leftovers() const;
    // The same at construction, unless a backup or restore test holds the folder's lock.
    void sweep_when_idle() const;
    void reached(std::string_view step) const;
    // Extracts into a new folder named for the sum under dir ("<sum>", else "<sum>-2", ...);
    // the folder it made goes into `staging`, an existing "<sum>" it left alone into `kept`.
    std::vector<std::string> extract_staged(const fs::path& gz_file, const fs::path& dir, const std::string& sum,
                                            fs::path& staging, fs::path& kept, const ProgressLog& log) const;
    // Gives the extracted folder `incoming` its name under dir, never over an existing one.
    static fs::path put_restored_copy(const fs::path& incoming, const fs::path& dir, const std::string& sum);
    // Lists the portal's backups and names the newest; BackupError when there is none.
    std::string newest_remote_sum() const;
    // Opens the envelope that `read` gives into a staging folder and reports what came back.
    RestoreTestReport restore_envelope(const std::string& key, const std::function<std::size_t(char*, std::size_t)>& read,
                                       const ProgressLog& log);
    void throw_if_stopped(const char* what) const;
    static void remove_incoming_folders(const fs::path& dir);

    zandrel_config::ConfigRecord own_config_;
    const zandrel_config::ConfigRecord* _config;
    zandrel_morvane::DeviceManager* portal;
    std::optional<std::string> _key;
    // Whether _key holds a key, readable without mu_.
    std::atomic<bool> key_held_{false};
    // Set when the key in memory could not be written to the key file.
    std::optional<std::string> key_unsaved_;
    std::stop_token stop_;
    mutable std::recursive_mutex mu_;
};

}  // namespace zandrel_backup
