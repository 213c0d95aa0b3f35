#include "platform/fs_util.h"

#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fs_util {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw FileError(what + " " + path.string() + ": " + std::strerror(err));
}

// Writes all of data to fd; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Cuts fd back to size after a write that failed part-way; the write's own error is the one
// reported, so a failure here only leaves what it could not take back.
void take_back(int fd, off_t size) {
    while (::ftruncate(fd, size) != 0 && errno == EINTR) {
    }
}

void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void write_with_flags(const fs::path& path, std::string_view data, int flags, mode_t mode, const char* what) {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) fail(std::string("cannot ") + what, path, errno);
    int err = write_all(fd, data);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err) fail(std::string("cannot ") + what, path, err);
}

}  // namespace

int read_all(int fd, std::string& out, std::size_t max_bytes) {
    std::vector<char> buf(1 << 16);
    for (std::size_t got = 0;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        got += static_cast<std::size_t>(n);
        if (got > max_bytes) return EFBIG;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

int set_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

std::string read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read", path, errno);
    std::string out;
    const int err = read_all(fd, out);
    ::close(fd);
    if (err) fail("cannot read", path, err);
    return out;
}

std::optional<std::string> try_read_file(const fs::path& path) {
    try {
        return read_file(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

std::optional<std::string> try_read_plain_file(const fs::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= max_bytes) {
        out.emplace();
        if (read_all(fd, *out, max_bytes) != 0) out.reset();  // unreadable, or grown past the bound meanwhile
    }
    ::close(fd);
    return out;
}

namespace {

// The file-creation mask, read without changing it (umask() sets it process-wide, and a file
// another thread creates meanwhile would get mode 0666).
mode_t current_umask() {
    if (auto status = try_read_file("/proc/self/status")) {
        constexpr std::string_view kKey = "\nUmask:";
        if (auto at = status->find(kKey); at != std::string::npos)
            return static_cast<mode_t>(std::strtoul(status->c_str() + at + kKey.size(), nullptr, 8) & 0777);
    }
    return 022;
}

// The permissions the new file gets: owner-only when asked; else those of the file it replaces,
// so a file the user made private stays private; else the usual 0644 less the umask.
mode_t replacement_mode(const fs::path& path, bool owner_only, bool follow) {
    if (owner_only) return 0600;
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 0777;
    return 0644 & ~current_umask();
}

// True when path still names the file open on fd (it was not moved or removed meanwhile).
bool still_named(int fd, const fs::path& path, bool follow = true) {
    struct stat open_st{}, named_st{};
    const int rc = follow ? ::stat(path.c_str(), &named_st) : ::lstat(path.c_str(), &named_st);
    return ::fstat(fd, &open_st) == 0 && rc == 0 && open_st.st_dev == named_st.st_dev &&
           open_st.st_ino == named_st.st_ino;
}

// still_named for a name that is never followed.
bool name_holds(int fd, const fs::path& path) { return still_named(fd, path, false); }

// 0, or the errno of a failed flock (EWOULDBLOCK: someone else holds it).
int lock_file(int fd, bool wait) {
    while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Makes way for a new temporary at a fixed name: something else holds the name. A link or
// other non-file planted there is removed, never followed; a regular file is waited for while
// its writer holds its lock, and removed once it is a killed writer's leftover. 0, or errno.
int clear_fixed_temp(const fs::path& tmp) {
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(st.st_mode)) return ::unlink(tmp.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && errno == EACCES) fd = ::open(tmp.c_str(), O_WRONLY | kFlags);
    if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : errno;  // gone, or replaced by a link: look again
    // Without flock here nothing guards the name, as for the writer itself.
    lock_file(fd, true);
    // Still the name's file once its writer let go: nobody will rename or remove it.
    int err = 0;
    if (still_named(fd, tmp, false) && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) err = errno;
    ::close(fd);
    return err;
}

// Creates the file at a fixed name new (never an existing file, never through a link), open
// and locked: what holds the name is cleared first. A sweep or another writer may remove it
// between its creation and the lock: then a new one is made. Failures name `report`.
int create_fixed_locked(const fs::path& name, int access, mode_t mode, const fs::path& report) {
    for (;;) {
        int fd = ::open(name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) {
            if (int err = clear_fixed_temp(name)) fail("cannot make way for the temporary", name, err);
            continue;
        }
        if (fd < 0) fail("cannot write", report, errno);
        // A file system without flock still gets the write, only without the sweep's guard.
        if (lock_file(fd, true) == 0 && !still_named(fd, name, false)) {
            ::close(fd);
            continue;
        }
        return fd;
    }
}

// Creates the temporary for a replacement of target, new (never an existing file, never
// through a link), open for writing and locked.
int create_locked_temp(const fs::path& target, const AtomicWriteOptions& options, fs::path& tmp) {
    const fs::path dir = target.parent_path();
    if (!options.fixed_temp_name.empty()) {
        tmp = dir / options.fixed_temp_name;
        return create_fixed_locked(tmp, O_WRONLY, 0600, target);
    }
    for (;;) {
        std::string templ = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // created 0600
        if (fd < 0) fail("cannot write", target, errno);
        tmp = fs::path(buf.data());
        if (lock_file(fd, true) == 0 && !still_named(fd, tmp, false)) {
            ::close(fd);
            continue;
        }
        return fd;
    }
}

}  // namespace

fs::path replacement_target(const fs::path& path) {
    constexpr int kMostLinks = 40;  // the kernel's own bound on a chain
    fs::path at = path;
    for (int i = 0; i <= kMostLinks; ++i) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        fs::path next = fs::read_symlink(at, ec);
        if (ec) fail("cannot read link", at, ec.value());
        // Not normalised: ".." after a linked folder must mean what the kernel takes it for.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    fail("cannot replace", path, ELOOP);
}

ReplacementFile::ReplacementFile(const fs::path& path, AtomicWriteOptions options)
    : options_(std::move(options)), target_(options_.follow_link ? replacement_target(path) : path) {
    fd_ = create_locked_temp(target_, options_, tmp_);
    // A second descriptor keeps the lock until the rename, so closing fd_ still reports errors first.
    held_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    struct stat tmp_st {};
    const mode_t mode = replacement_mode(target_, options_.owner_only, options_.follow_link);
    if (::fstat(fd_, &tmp_st) == 0 && (tmp_st.st_mode & 07777) != mode) ::fchmod(fd_, mode);
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    if (held_ >= 0) ::close(held_);
    fd_ = held_ = -1;
    tmp_.clear();
}

void ReplacementFile::abandon(int err, const char* what) {
    discard();
    fail(what, target_, err);
}

void ReplacementFile::write(std::string_view data) {
    if (fd_ < 0) fail("cannot write", target_, EBADF);
    if (int err = write_all(fd_, data)) abandon(err, "cannot write");
}

void ReplacementFile::commit() {
    if (fd_ < 0) fail("cannot replace", target_, EBADF);
    if (options_.last_write_time) {
        std::error_code ec;
        fs::last_write_time(tmp_, *options_.last_write_time, ec);
        if (ec) abandon(ec.value(), "cannot set the time of");
    }
    if (options_.fsync && ::fsync(fd_) != 0) abandon(errno, "cannot write");
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) abandon(errno, "cannot write");
    if (options_.before_rename) options_.before_rename(tmp_);
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) abandon(errno, "cannot replace");
    tmp_.clear();
    if (held_ >= 0) ::close(held_);
    held_ = -1;
    if (options_.fsync) fsync_dir(target_.parent_path());
}

void atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
    ReplacementFile file(path, options);
    file.write(data);
    file.commit();
}

std::unique_ptr<ResumableFile> ResumableFile::open_existing(const fs::path& path) {
    for (;;) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return nullptr;
        int fd = S_ISREG(st.st_mode) ? ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
        // Only a file this user made and nobody else names: writes then reach no other file.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
                        set_blocking(fd) != 0)) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            ::unlink(path.c_str());  // the link or stranger itself, never what it leads to
            return nullptr;
        }
        // Another run writing it may go on for hours, and a wait on a lock cannot be stopped.
        const int lock_err = lock_file(fd, false);
        if (lock_err == EWOULDBLOCK) {
            ::close(fd);
            throw FileError(path.string() + " is being written by another run of the program");
        }
        if (lock_err == 0 && !name_holds(fd, path)) {
            ::close(fd);  // renamed or removed just now: look again
            continue;
        }
        return std::unique_ptr<ResumableFile>(new ResumableFile(path, fd));
    }
}

std::unique_ptr<ResumableFile> ResumableFile::create(const fs::path& path, unsigned mode) {
    return std::unique_ptr<ResumableFile>(
        new ResumableFile(path, create_fixed_locked(path, O_RDWR, static_cast<mode_t>(mode), path)));
}

ResumableFile::~ResumableFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ResumableFile::still_named() const { return name_holds(fd_, path_); }

namespace {

// Removes a leftover unless a writer holds its lock; only a regular file, never what a link
// leads to.
bool remove_if_abandoned(const fs::path& path) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), O_RDONLY | kFlags);
    // A temporary that took a write-only mode from its target can still be locked.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | kFlags);
    if (fd < 0) return false;
    struct stat st {};
    const bool abandoned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_file(fd, false) == 0 &&
                           still_named(fd, path, false);
    // Removed while the lock is held: a writer that gets it next sees its file gone.
    const bool removed = abandoned && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

std::size_t remove_leftover_files(const fs::path& dir, const std::function<bool(std::string_view)>& is_leftover) {
    std::error_code ec;
    std::size_t removed = 0;
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!is_leftover(it->path().filename().string()) || it->is_symlink(sec) || !it->is_regular_file(sec)) continue;
        if (remove_if_abandoned(it->path())) ++removed;
    }
    return removed;
}

std::size_t remove_stale_temp_files(const fs::path& dir, const std::function<bool(std::string_view)>& is_target) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr std::size_t kUnique = 6;  // the XXXXXX of mkstemp
    return remove_leftover_files(dir, [&](std::string_view name) {
        if (name.size() <= kMark.size() + kUnique) return false;
        const std::size_t at = name.size() - kUnique - kMark.size();
        if (name.substr(at, kMark.size()) != kMark) return false;
        const std::string_view unique = name.substr(at + kMark.size());
        if (!std::all_of(unique.begin(), unique.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
            return false;
        return is_target(name.substr(0, at));
    });
}

std::size_t remove_stale_temp_siblings(const fs::path& path, std::string_view fixed_temp_name) {
    auto sweep = [&](const fs::path& file) {
        const std::string target = file.filename().string();
        if (!fixed_temp_name.empty())
            return remove_leftover_files(file.parent_path(), [&](std::string_view name) { return name == fixed_temp_name; });
        return remove_stale_temp_files(file.parent_path(), [&](std::string_view name) { return name == target; });
    };
    // Beside the link too: a writer that replaced the link itself left its temporary there.
    std::size_t removed = sweep(path);
    try {
        if (const fs::path target = replacement_target(path); target.parent_path() != path.parent_path() ||
                                                              (fixed_temp_name.empty() && target != path))
            removed += sweep(target);
    } catch (const FileError&) {
    }
    return removed;
}

void write_owner_only(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write", path, errno);
    // An existing file keeps its old mode through O_CREAT: tighten it before writing.
    ::fchmod(fd, 0600);
    int err = write_all(fd, data);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err) fail("cannot write", path, err);
}

void write_file(const fs::path& path, std::string_view data) {
    write_with_flags(path, data, O_CREAT | O_TRUNC, 0666, "write");
}

std::vector<std::string> last_lines(const fs::path& path, std::size_t n) {
    auto raw = try_read_file(path);
    if (!raw) return {};
    auto lines = text::splitlines(text::sanitize_utf8(*raw));
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

void append_file(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot append to", path, errno);
    // Under the lock the end is ours, so a failed write can be taken back to it.
    lock_file(fd, true);
    const off_t before = ::lseek(fd, 0, SEEK_END);
    int err = before < 0 ? errno : write_all(fd, data);
    if (err && before >= 0) take_back(fd, before);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err) fail("cannot append to", path, err);
}

namespace {

// Offset just past the last line feed of the first `size` bytes of fd (0 when there is
// none), read backwards; no value on a read error (errno set).
std::optional<off_t> end_of_last_line(int fd, off_t size) {
    std::vector<char> buf(1 << 16);
    off_t end = size;
    while (end > 0) {
        const off_t start = std::max<off_t>(0, end - static_cast<off_t>(buf.size()));
        ssize_t n;
        do {
            n = ::pread(fd, buf.data(), static_cast<std::size_t>(end - start), start);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        for (ssize_t i = n; i-- > 0;)
            if (buf[static_cast<std::size_t>(i)] == '\n') return start + i + 1;
        end = start;
    }
    return 0;
}

// The bytes of fd from begin to end, or nothing when they cannot be read.
std::optional<std::string> read_tail(int fd, off_t begin, off_t end) {
    std::string out(static_cast<std::size_t>(end - begin), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, begin + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace

bool is_whole_json_record(std::string_view text) {
    return !text.empty() && text.front() == '{' && nlohmann::json::accept(text);
}

void append_line(const fs::path& path, std::string_view line) {
    std::string record;
    record.reserve(line.size() + 1);
    record.append(line);
    record += '\n';
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) fail("cannot append to", path, errno);
        auto give_up = [&](int err) {
            ::close(fd);  // also drops the lock
            fail("cannot append to", path, err);
        };
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) give_up(errno);
        // A reader that archives the file moves it away under this lock: write to the new one.
        if (!still_named(fd, path)) {
            ::close(fd);
            continue;
        }
        // Under the lock the end of the file is final: bytes after the last line end are the
        // unfinished line of a writer that died, and would leave a line no reader can parse.
        // A whole JSON record that only lacks its line end (a hand edit) is kept and ended.
        struct stat st{};
        if (::fstat(fd, &st) != 0) give_up(errno);
        auto keep = end_of_last_line(fd, st.st_size);
        if (!keep) give_up(errno);
        if (*keep < st.st_size) {
            constexpr off_t kLongestRecordKept = 16 << 20;
            auto tail = st.st_size - *keep <= kLongestRecordKept ? read_tail(fd, *keep, st.st_size) : std::string();
            if (!tail) give_up(errno);
            if (is_whole_json_record(*tail)) {
                if (int err = write_all(fd, "\n")) give_up(err);
            } else if (::ftruncate(fd, *keep) != 0) {
                give_up(errno);
            }
        }
        const off_t before = ::lseek(fd, 0, SEEK_END);
        if (before < 0) give_up(errno);
        // A record written in part (a full disk) is taken back: the file stays as it was.
        if (int err = write_all(fd, record)) {
            take_back(fd, before);
            give_up(err);
        }
        if (::close(fd) != 0) fail("cannot append to", path, errno);
        return;
    }
}

void make_private_dir(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path)) fail("cannot create folder", path, ec ? ec.value() : ENOTDIR);
    if (::chmod(path.c_str(), 0700) == 0) return;
    const int err = errno;
    // A folder that is already the owner's only needs no change (a read-only mount).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0) return;
    fail("cannot close to other users (0700) the folder", path, err);
}

void make_new_private_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) fail("cannot create folder", path, errno);
}

namespace {

// Whether another account has this group as its primary group (such users are not listed as
// the group's members, as everyone in a shared "users" group is not).
bool primary_group_of_another(gid_t gid, uid_t uid) {
    static std::mutex enumeration;  // the passwd walk keeps one cursor per process
    std::lock_guard lock(enumeration);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    bool another = false;
    ::setpwent();
    while (!another && ::getpwent_r(&pw, buf.data(), buf.size(), &found) == 0 && found)
        another = pw.pw_gid == gid && pw.pw_uid != uid;
    ::endpwent();
    return another;
}

// The user's own group: the primary group of this user alone, with no other listed members
// and no other account whose primary group it is.
bool group_of_this_user_only(gid_t gid, uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pw_found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pw_found) != 0 || !pw_found || pw.pw_gid != gid) return false;
    const std::string me = pw.pw_name;
    std::vector<char> gbuf(65536);
    group gr{};
    group* gr_found = nullptr;
    if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &gr_found) != 0 || !gr_found) return false;
    for (char** m = gr.gr_mem; m && *m; ++m)
        if (me != *m) return false;
    return !primary_group_of_another(gid, uid);
}

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A POSIX access list as the kernel keeps it in "system.posix_acl_access": a little-endian
// version word (2), then 8-byte entries of tag, permission bits and user or group id.
struct AccessList {
    bool masked = false;  // a mask entry: it limits the group and the named entries
    unsigned mask = 07;
    unsigned group_obj = 0;
    struct Named {
        bool user;
        std::uint32_t id;
        unsigned perm;
    };
    std::vector<Named> named;
};

AccessList parse_access_list(const std::string& raw) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i])); };
    auto u16 = [&](std::size_t i) { return byte(i) | byte(i + 1) << 8; };
    auto u32 = [&](std::size_t i) { return u16(i) | u16(i + 2) << 16; };
    AccessList acl;
    if (raw.size() < 4 || (raw.size() - 4) % 8 != 0 || u32(0) != 2) return acl;
    for (std::size_t at = 4; at < raw.size(); at += 8) {
        const std::uint32_t tag = u16(at), perm = u16(at + 2) & 07, id = u32(at + 4);
        if (tag == 0x10) acl.masked = true, acl.mask = perm;    // ACL_MASK
        else if (tag == 0x04) acl.group_obj = perm;             // ACL_GROUP_OBJ
        else if (tag == 0x02 || tag == 0x08) acl.named.push_back({tag == 0x02, id, perm});  // ACL_USER, ACL_GROUP
    }
    return acl;
}

// The raw access list, empty where there is none (or the file system keeps none).
template <class Get>
std::string read_access_list(Get get) {
    std::string raw(256, '\0');
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t n = get(raw.data(), raw.size());
        if (n >= 0) return raw.substr(0, static_cast<std::size_t>(n));
        if (errno != ERANGE) return "";
        const ssize_t need = get(nullptr, 0);
        if (need <= 0) return "";
        raw.assign(static_cast<std::size_t>(need), '\0');
    }
    return "";
}
std::string access_list_of(int fd) {
    return read_access_list([fd](char* b, std::size_t n) { return ::fgetxattr(fd, "system.posix_acl_access", b, n); });
}
std::string access_list_of(const fs::path& p) {
    return read_access_list(
        [&p](char* b, std::size_t n) { return ::lgetxattr(p.c_str(), "system.posix_acl_access", b, n); });
}

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Whether users other than this one may write the entry, by its mode or its access list.
std::optional<std::string> written_by_others(const struct stat& st, const std::string& raw_acl) {
    const uid_t me = ::geteuid();
    const AccessList acl = parse_access_list(raw_acl);
    // With a mask the mode's group bits show the mask, not what the owning group holds.
    const bool group_w = acl.masked ? (acl.group_obj & acl.mask & 02) != 0 : (st.st_mode & S_IWGRP) != 0;
    if ((st.st_mode & S_IWOTH) != 0 || (group_w && !group_of_this_user_only(st.st_gid, me)))
        return "mode " + octal_mode(st.st_mode);
    for (const auto& e : acl.named) {
        if ((e.perm & acl.mask & 02) == 0) continue;
        if (e.user ? trusted_owner(e.id) : group_of_this_user_only(e.id, me)) continue;
        return std::string("access list entry for ") + (e.user ? "user " : "group ") + std::to_string(e.id);
    }
    return std::nullopt;
}

std::optional<std::string> unsafe_entry(const fs::path& p, const struct stat& st, std::string_view what,
                                        const std::string& raw_acl) {
    const std::string named = std::string(what) + " '" + p.string() + "'";
    if (!trusted_owner(st.st_uid)) return named + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if (sticky_folder) return std::nullopt;
    if (auto how = written_by_others(st, raw_acl)) return named + " may be written by other users (" + *how + ")";
    return std::nullopt;
}

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p.relative_path()) out.push_back(c.string());
    return out;
}

// Walks the name as the kernel resolves it: every folder entered (so also the folders that
// hold the links on the way and those that their targets pass through) must be safe, and a
// link in a sticky folder others may write must be this user's or root's, since its owner can
// swap it at any moment. `resolved` gets the path of what the name leads to; it stays empty
// where the walk cannot end (a name missing, a link unreadable or looping, a file as a folder).
std::optional<std::string> unsafe_resolution(const fs::path& name, fs::path& resolved) {
    resolved.clear();
    std::vector<std::string> todo = components(name);
    std::reverse(todo.begin(), todo.end());
    fs::path folder = "/";
    struct stat st {};
    if (::lstat("/", &st) == 0)
        if (auto why = unsafe_entry("/", st, "the folder", access_list_of(fs::path("/")))) return why;
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {  // a folder already entered
            folder = folder.parent_path();
            continue;
        }
        const fs::path next = folder / part;
        if (::lstat(next.c_str(), &st) != 0) return std::nullopt;  // the open reports it
        if (S_ISLNK(st.st_mode)) {
            struct stat holder {};
            if (::lstat(folder.c_str(), &holder) == 0 && (holder.st_mode & S_ISVTX) != 0 &&
                written_by_others(holder, access_list_of(folder)) && !trusted_owner(st.st_uid))
                return "the link '" + next.string() + "' is owned by another user (uid " + std::to_string(st.st_uid) + ")";
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec || ++links > 40) return std::nullopt;  // the open reports it
            if (target.is_absolute()) folder = "/";
            std::vector<std::string> more = components(target);
            todo.insert(todo.end(), more.rbegin(), more.rend());
            continue;
        }
        if (todo.empty()) {
            resolved = next;
            return std::nullopt;
        }
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        if (auto why = unsafe_entry(next, st, "the folder", access_list_of(next))) return why;
        folder = next;
    }
    resolved = folder;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> writable_by_others(int fd, const fs::path& path) {
    std::error_code ec;
    const fs::path given = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    fs::path resolved;
    if (auto why = unsafe_resolution(given, resolved)) return why;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "the file '" + given.string() + "' cannot be examined: " + std::strerror(errno);
    // The walk judged the way the name takes now; it must still lead to the file opened, or
    // someone changed the way between the open and the walk.
    struct stat named {};
    if (resolved.empty() || ::lstat(resolved.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
        return "the name '" + given.string() + "' was changed while it was checked";
    return unsafe_entry(resolved, st, "the file", access_list_of(fd));
}

std::optional<std::string> writable_by_others(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {  // unreadable (or a socket): judged by where its name leads
        fs::path resolved;
        std::error_code ec;
        if (auto why = unsafe_resolution(fs::absolute(path, ec), resolved)) return why;
        struct stat st {};
        if (resolved.empty() || ::lstat(resolved.c_str(), &st) != 0) return std::nullopt;
        return unsafe_entry(resolved, st, "the file", access_list_of(resolved));
    }
    auto why = writable_by_others(fd, path);
    ::close(fd);
    return why;
}

bool restrict_to_owner(const fs::path& path) { return ::chmod(path.c_str(), 0600) == 0; }

fs::path make_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    std::string templ = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) fail("cannot create file in", dir, errno);
    ::close(fd);
    return fs::path(buf.data());
}

fs::path make_temp_dir(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) fail("cannot create temporary folder in", base, errno);
    return fs::path(buf.data());
}

FileLock::FileLock(const fs::path& path, FileLockOptions options) {
    fd_ = options.create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open lock file", path, errno);
    while (::flock(fd_, options.shared ? LOCK_SH : LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        fail("cannot lock", path, e);
    }
}

std::unique_ptr<FileLock> FileLock::try_lock(const fs::path& path) {
    std::unique_ptr<FileLock> lock(new FileLock());
    lock->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock->fd_ < 0) fail("cannot open lock file", path, errno);
    while (::flock(lock->fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return nullptr;
        fail("cannot lock", path, errno);
    }
    return lock;
}

std::unique_ptr<FileLock> FileLock::lock_unless(const fs::path& path, const std::function<bool()>& give_up) {
    constexpr auto POLL = std::chrono::milliseconds(50);
    for (;;) {
        if (auto lock = try_lock(path)) return lock;
        if (give_up()) return nullptr;
        std::this_thread::sleep_for(POLL);
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace fs_util
