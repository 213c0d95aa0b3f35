// File helpers: whole-file reads, the "temporary sibling then replace" writer, owner-only
// files and folders, an exclusive advisory lock on a file, and the locked line append of
// line-per-record logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs_util {

namespace fs = std::filesystem;

struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whole file as bytes; throws FileError on failure.
std::string read_file(const fs::path& path);
// Appends the rest of what fd holds to out; 0, or the errno of a failed read (EFBIG once
// more than max_bytes came).
int read_all(int fd, std::string& out, std::size_t max_bytes = SIZE_MAX);
// Clears O_NONBLOCK on fd (opened without waiting, so that a FIFO planted at its name could
// not hold the open; reads must then wait for what a writer still sends). 0, or errno.
int set_blocking(int fd);
// No value when the file is missing or cannot be read.
std::optional<std::string> try_read_file(const fs::path& path);
// The file at path itself, read only when it is a regular file of at most max_bytes: a link
// is not followed, a device or pipe never read. No value otherwise or when it cannot be read.
std::optional<std::string> try_read_plain_file(const fs::path& path, std::size_t max_bytes);
// The last n lines of a text file (invalid UTF-8 replaced), for showing the end of a log;
// none when the file is missing, unreadable or empty.
std::vector<std::string> last_lines(const fs::path& path, std::size_t n);

struct AtomicWriteOptions {
    // The new file has mode 0600 from its creation. Otherwise it takes the permissions of the
    // file it replaces, and a file that is new gets 0644 less the umask.
    bool owner_only = false;
    bool fsync = true;         // flush file and folder before and after the rename
    // Fixed sibling name (e.g. "config.yaml.tmp"); empty: a unique "<name>.tmp-XXXXXX". Either
    // is created new, never opened through a link: what holds the fixed name (a link, a
    // killed writer's leftover) is removed first, once a live writer of it has finished.
    std::string fixed_temp_name;
    // False: a link at path is itself replaced by the new file and what it leads to stays
    // untouched (a name of the writer's own, where a planted link must lead nowhere).
    bool follow_link = true;
    // Modification time given to the new file before it takes the target's name.
    std::optional<fs::file_time_type> last_write_time;
    // Called with the written temporary (its lock held) just before it takes the target's
    // name: lets a test hold a write open.
    std::function<void(const fs::path&)> before_rename;
};

// Writes data to a temporary sibling in the same folder and renames it over path.
// A path that is a symbolic link (or a chain of them) is replaced at the file it ends at: the
// temporary is made beside that file and takes its name and mode, and the links stay. A
// dangling link gets its target created (its folder must exist).
// The temporary is locked (flock) by its writer from creation to rename, so the sweeps below
// never take a live write's temporary.
// On failure the temporary file is removed, the target is untouched, and FileError is thrown,
// naming the target (the file a user would free space for).
void atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options = {});

// atomic_write for data that arrives in pieces (a download): the constructor makes the locked
// temporary beside the file a replacement of path writes (FileError when it cannot), write()
// adds to it, commit() gives it the target's name. Left uncommitted, or after any failure,
// the temporary is removed and the target is untouched. Not for use by several threads.
class ReplacementFile {
public:
    explicit ReplacementFile(const fs::path& path, AtomicWriteOptions options = {});
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    void write(std::string_view data);
    void commit();
    // The file that commit() replaces (the end of path's chain of links).
    const fs::path& target() const { return target_; }
    // The temporary being written; empty once committed or abandoned.
    const fs::path& temp_path() const { return tmp_; }

private:
    void discard();
    [[noreturn]] void abandon(int err, const char* what);

    AtomicWriteOptions options_;
    fs::path target_;
    fs::path tmp_;
    int fd_ = -1;
    int held_ = -1;
};

// A file a writer keeps under a fixed name of its own and continues in a later run (the
// partial file of a resumable download), open for reading and writing and locked (flock)
// while the object lives; never opened through a link.
class ResumableFile {
public:
    // What an earlier run left at path, when it is a regular file of this user's that no other
    // name shares (a hard link would carry the writes to another file). Anything else there (a
    // link, a hard link, another user's file) is removed, never followed; no value then, nor
    // for a missing file. A file a live writer holds locked throws FileError, without waiting.
    static std::unique_ptr<ResumableFile> open_existing(const fs::path& path);
    // A new, empty file at path (O_CREAT|O_EXCL|O_NOFOLLOW, mode less the umask), made as a
    // fixed temporary is: what holds the name is removed first, a regular file once its writer
    // let go. Throws FileError.
    static std::unique_ptr<ResumableFile> create(const fs::path& path, unsigned mode = 0644);
    ~ResumableFile();
    ResumableFile(const ResumableFile&) = delete;
    ResumableFile& operator=(const ResumableFile&) = delete;
    int fd() const { return fd_; }
    // Whether path still names this file (nothing moved it or took its name).
    bool still_named() const;

private:
    ResumableFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    fs::path path_;
    int fd_ = -1;
};

// The file a replacement of path writes: path itself, or the end of its chain of symbolic
// links (each relative target taken from its link's folder); it may be missing. Throws
// FileError on a chain that loops or a link that cannot be read.
fs::path replacement_target(const fs::path& path);

// Removes the temporaries that an atomic_write of path killed mid-way left beside path and
// beside its link target when path is a link: the unique siblings ("<name>.tmp-XXXXXX",
// regular files of exactly that pattern), or, for a writer that gives a fixed_temp_name, the
// regular file of that name. A temporary whose writer still holds its lock is left alone;
// errors are ignored. Returns how many were removed.
std::size_t remove_stale_temp_siblings(const fs::path& path, std::string_view fixed_temp_name = {});

// The same for every file of dir whose target name ("<target>.tmp-XXXXXX") is_target accepts.
std::size_t remove_stale_temp_files(const fs::path& dir, const std::function<bool(std::string_view)>& is_target);

// Removes the regular files (never links or folders) of dir whose name is_leftover accepts:
// the files a writer killed mid-way leaves under names of its own. A file whose lock (flock)
// someone holds, a write still under way, is left alone. Errors are ignored.
std::size_t remove_leftover_files(const fs::path& dir, const std::function<bool(std::string_view)>& is_leftover);

// Creates (or truncates) a file readable by the owner only and writes data (in place).
void write_owner_only(const fs::path& path, std::string_view data);

// Plain in-place write (truncate and write); throws FileError.
void write_file(const fs::path& path, std::string_view data);
// Appends data; throws FileError.
void append_file(const fs::path& path, std::string_view data);

// Appends one record line of a line-per-record log: `line` (without a line end) and "\n" go out
// in ONE write while an exclusive lock (flock) on the file itself is held, so lines of
// writers in other processes never interleave. A last line left unfinished by a killed
// writer is cut back first, so every line of the file is one whole record. A file moved away
// while the call waited for its lock is not written: the line goes to the file that then has
// the name (created when missing). Throws FileError.
void append_line(const fs::path& path, std::string_view line);
// Whether text (one line, without its line end) is a whole JSON object: the records of those
// logs; an unfinished last line that is one only lacks its line end (a hand edit).
bool is_whole_json_record(std::string_view text);

// Creates the folder with parents; then restricts it to the owner (0700). Throws FileError
// when the folder cannot be created, or when it stays open to others (its mode cannot be set).
void make_private_dir(const fs::path& path);
// Creates one new folder (its parent must exist) that only its owner may enter, 0700 from
// its creation. Throws FileError when it cannot, or when the name already exists.
void make_new_private_dir(const fs::path& path);
// Sets 0600 on a file; returns false on failure.
bool restrict_to_owner(const fs::path& path);

// Why another user could change what the existing file at path says, for a file whose
// contents decide what runs as this user: the file, or a folder the name passes through (the
// folders that hold its links and those their targets lead through included), is owned by
// someone other than this user or root, or may be written by other users, by its mode or by
// an access-list entry; or a link on the way lies in a folder others may write and is another
// user's (who may swap it at any moment). A folder anyone may write but with the sticky bit
// (as /tmp) counts as safe, since others cannot replace this user's entries in it. Group
// write counts only for a group that holds more than this user. No value when only this user
// and root can change the file.
// With fd, the file judged is the one open as fd (opened from path), so a name swapped
// between the check and the read cannot slip another file in: read from fd. The way the name
// takes when judged must still lead to that file, else the name was changed meanwhile and
// that is the reason given.
std::optional<std::string> writable_by_others(int fd, const fs::path& path);
std::optional<std::string> writable_by_others(const fs::path& path);

// A unique, exclusively created path inside dir ("<prefix>XXXXXX<suffix>"), created empty.
fs::path make_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix);
// A fresh private temporary folder (0700).
fs::path make_temp_dir(std::string_view prefix = "zandrel-");

// Advisory lock (flock) held for the object's lifetime. By default exclusive, on a file that
// is created when missing; `shared` takes a shared lock, `create` false opens an existing
// file only (FileError when it is missing).
struct FileLockOptions {
    bool shared = false;
    bool create = true;
};
class FileLock {
public:
    explicit FileLock(const fs::path& path, FileLockOptions options = {});
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int fd() const { return fd_; }
    // The exclusive lock when nobody holds the file's lock now; null when someone does.
    static std::unique_ptr<FileLock> try_lock(const fs::path& path);
    // The exclusive lock, waited for by polling until it is free; null once give_up() says to
    // wait no longer (a deadline passed, a stop asked for). give_up is asked between tries.
    static std::unique_ptr<FileLock> lock_unless(const fs::path& path, const std::function<bool()>& give_up);

private:
    FileLock() = default;
    int fd_ = -1;
};

}  // namespace fs_util
