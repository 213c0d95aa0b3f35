// The backup archive: a gzip (level 9) pax tar of the user's memory folders, built in memory,
// and its checked extraction into a restore folder.
#include "platform/cpu_count.h"
#include "platform/logging.h"
#include "platform/archive_names.h"
#include "portal/backup_internal.h"
#include "portal/zandrel_backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>

namespace zandrel_backup {

namespace {

logging::Logger& blog() { return logging::get_logger("Zandrel.Backup"); }

constexpr std::size_t kChunk = 256 * 1024;
// Marks a folder entry whose content the backup could not read; the value is the reason.
constexpr const char* kUnreadFolder = "zandrel.unread";

struct ArchiveWriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using WritePtr = std::unique_ptr<struct archive, ArchiveWriteDeleter>;
using ReadPtr = std::unique_ptr<struct archive, ArchiveReadDeleter>;
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

std::string archive_err(struct archive* a, const char* what) {
    const char* s = archive_error_string(a);
    return std::string(what) + ": " + (s ? s : "archive error");
}

// A consistent copy of a live SQLite database, taken through the online backup API into a
// private temporary file (0600) in `tmp_dir`, so a large database never sits in memory. The
// file is removed when the snapshot goes out of scope. No value when the copy fails.
class SqliteSnapshot {
public:
    static std::optional<SqliteSnapshot> take(const fs::path& path, const fs::path& tmp_dir) {
        std::string tmpl = (tmp_dir / ".db-snapshot-XXXXXX").string();
        int fd = ::mkstemp(tmpl.data());
        if (fd < 0) return std::nullopt;
        ::fchmod(fd, 0600);
        ::close(fd);
        SqliteSnapshot snap(tmpl);
        sqlite3* src = nullptr;
        sqlite3* dst = nullptr;
        bool ok = false;
        if (sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_open_v2(tmpl.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(src, 5000);
            if (sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main")) {
                int rc = sqlite3_backup_step(b, -1);
                int frc = sqlite3_backup_finish(b);
                ok = rc == SQLITE_DONE && frc == SQLITE_OK;
            }
        }
        if (src) sqlite3_close(src);
        if (dst && sqlite3_close(dst) != SQLITE_OK) ok = false;
        if (!ok) return std::nullopt;
        return snap;
    }
    SqliteSnapshot(SqliteSnapshot&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    SqliteSnapshot& operator=(SqliteSnapshot&& o) noexcept {
        std::swap(path_, o.path_);
        return *this;
    }
    ~SqliteSnapshot() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
            for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
        }
    }
    const std::string& path() const { return path_; }

private:
    explicit SqliteSnapshot(std::string p) : path_(std::move(p)) {}
    std::string path_;
};

bool has_sqlite_header(const fs::path& p) {
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return false;
    char head[16];
    return ::read(f.fd, head, sizeof head) == 16 && std::memcmp(head, "SQLite format 3\0", 16) == 0;
}

// One gzip member (level 9) compressed on several threads: the stream is cut into blocks,
// each block deflated with the previous block's last 32 KiB as its dictionary and ended on a
// byte boundary (sync flush), the last one finished; the CRC is combined in order. The result
// is a single ordinary deflate stream. Output reaches the sink in order. A fixed ring of
// block buffers and a fixed set of workers (each reusing its compressor) are made up front
// and reused, so memory is the same whatever the archive's size. Level 9 is what bounds a
// backup's speed, so every CPU the process may use gets a worker, and the ring holds two
// blocks per worker: a slow block at the head (incompressible data takes longest) does not
// leave the others idle.
class ParallelGzip {
public:
    explicit ParallelGzip(const ArchiveSink& sink) : sink_(sink) {
        const unsigned workers = internal::gzip_workers();
        slots_.resize(2 * workers);
        // Header: no file name, no time stamp, "maximum compression", Unix.
        static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
        sink_(std::string_view(reinterpret_cast<const char*>(header), sizeof header));
        slots_[cur_].in.reserve(kBlock);
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }

    void feed(const char* p, std::size_t n) {
        while (n > 0) {
            std::string& in = slots_[cur_].in;
            std::size_t take = std::min(n, kBlock - in.size());
            in.append(p, take);
            p += take;
            n -= take;
            if (in.size() == kBlock) submit(false);
        }
    }

    void finish() {
        submit(true);
        while (queued_ > 0) drain_one();
        unsigned char trailer[8];
        for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
        for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(total_ >> (8 * i));
        sink_(std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer));
    }

    ~ParallelGzip() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

private:
    // Memory: about 2 * kBlock per ring slot and 400 KiB per compressor, at most ~40 MiB.
    static constexpr std::size_t kBlock = 512 << 10;
    static constexpr std::size_t kDict = 32 << 10;

    struct Slot {
        std::string in, dict, out;
        uLong crc = 0;
        bool last = false;
        bool done = false;
        std::exception_ptr error;
    };

    struct Deflater {
        z_stream z{};
        bool ready = false;
        ~Deflater() {
            if (ready) deflateEnd(&z);
        }
    };

    static void compress(Deflater& d, Slot& s) {
        s.crc = crc32(0L, reinterpret_cast<const Bytef*>(s.in.data()), static_cast<uInt>(s.in.size()));
        z_stream& z = d.z;
        if (!d.ready) {
            if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
                throw std::runtime_error("cannot start the gzip compressor");
            }
            d.ready = true;
        } else if (deflateReset(&z) != Z_OK) {
            throw std::runtime_error("gzip compression failed");
        }
        if (!s.dict.empty()) {
            deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(s.dict.data()), static_cast<uInt>(s.dict.size()));
        }
        s.out.resize(deflateBound(&z, static_cast<uLong>(s.in.size())) + 64);
        z.next_in = reinterpret_cast<Bytef*>(s.in.data());
        z.avail_in = static_cast<uInt>(s.in.size());
        z.next_out = reinterpret_cast<Bytef*>(s.out.data());
        z.avail_out = static_cast<uInt>(s.out.size());
        const int flush = s.last ? Z_FINISH : Z_SYNC_FLUSH;
        int rc;
        do {
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) break;
            if (z.avail_out == 0) {
                std::size_t used = s.out.size();
                s.out.resize(used * 2);
                z.next_out = reinterpret_cast<Bytef*>(s.out.data() + used);
                z.avail_out = static_cast<uInt>(s.out.size() - used);
                continue;
            }
        } while (s.last ? rc != Z_STREAM_END : z.avail_in != 0);
        s.out.resize(s.out.size() - z.avail_out);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip compression failed");
    }

    void work() {
        Deflater d;
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mu_);
                work_cv_.wait(lock, [this] { return stop_ || !todo_.empty(); });
                if (stop_) return;
                i = todo_.front();
                todo_.pop_front();
            }
            Slot& s = slots_[i];
            try {
                compress(d, s);
            } catch (...) {
                s.error = std::current_exception();
            }
            {
                std::lock_guard lock(mu_);
                s.done = true;
            }
            done_cv_.notify_all();
        }
    }

    void submit(bool last) {
        Slot& s = slots_[cur_];
        s.dict = prev_tail_;
        if (s.in.size() >= kDict) {
            prev_tail_.assign(s.in.data() + s.in.size() - kDict, kDict);
        } else {
            prev_tail_ += s.in;
            if (prev_tail_.size() > kDict) prev_tail_.erase(0, prev_tail_.size() - kDict);
        }
        s.last = last;
        s.done = false;
        s.error = nullptr;
        {
            std::lock_guard lock(mu_);
            todo_.push_back(cur_);
        }
        work_cv_.notify_one();
        ++queued_;
        cur_ = (cur_ + 1) % slots_.size();
        // The next buffer is free once the oldest block is out.
        if (queued_ == slots_.size()) drain_one();
        slots_[cur_].in.clear();
        slots_[cur_].in.reserve(kBlock);
    }

    void drain_one() {
        Slot& s = slots_[head_];
        {
            std::unique_lock lock(mu_);
            done_cv_.wait(lock, [&s] { return s.done; });
        }
        head_ = (head_ + 1) % slots_.size();
        --queued_;
        if (s.error) std::rethrow_exception(s.error);
        crc_ = crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.in.size()));
        total_ += s.in.size();
        if (!s.out.empty()) sink_(s.out);
    }

    const ArchiveSink& sink_;
    std::vector<Slot> slots_;
    std::size_t cur_ = 0, head_ = 0, queued_ = 0;
    std::string prev_tail_;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::size_t> todo_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
    uLong crc_ = crc32(0L, Z_NULL, 0);
    std::uint64_t total_ = 0;
};

}  // namespace

unsigned internal::gzip_workers() {
    constexpr unsigned kMaxWorkers = 16;
    return std::clamp(os_layer::usable_cpus(), 1u, kMaxWorkers);
}

namespace {

class TarWriter {
public:
    TarWriter(const ArchiveSink& sink, std::stop_token stop)
        : sink_(sink), stop_(std::move(stop)), gz_(sink), a_(archive_write_new()) {
        if (!a_) throw std::runtime_error("cannot create archive writer");
        // The tar stream itself is padded to whole 10240-byte records, then compressed.
        if (archive_write_set_format_pax(a_.get()) != ARCHIVE_OK ||
            archive_write_set_bytes_per_block(a_.get(), 10240) != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(a_.get(), 10240) != ARCHIVE_OK) {
            throw std::runtime_error(archive_err(a_.get(), "archive set-up failed"));
        }
        if (archive_write_open(a_.get(), this, nullptr, &TarWriter::on_write, nullptr) != ARCHIVE_OK) {
            throw std::runtime_error(archive_err(a_.get(), "archive set-up failed"));
        }
    }

    // An archive left unfinished (a stop or a failure) is not completed on the way out: the
    // tar writer would otherwise pad the file in progress to its full size.
    ~TarWriter() { abandoned_ = true; }
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    void close() {
        if (archive_write_close(a_.get()) != ARCHIVE_OK) {
            check_sink();
            throw std::runtime_error(archive_err(a_.get(), "archive write failed"));
        }
        gz_.finish();
    }

    // Adds the file at `path` (a regular file, or a link to one: then the file it leads to,
    // with its content and mode) as `member`. Returns true when the file went in as a
    // database snapshot.
    bool add(const fs::path& path, const std::string& member, bool take_sqlite_snapshot) {
        throw_if_stopped();
        struct stat target{};
        if (::stat(path.c_str(), &target) != 0) throw_errno("cannot read file for backup", path, errno);
        EntryPtr e = new_entry(target, member);
        if (target.st_nlink > 1) {
            auto key = std::make_pair(target.st_dev, target.st_ino);
            auto it = links_.find(key);
            if (it != links_.end()) {
                archive_entry_copy_hardlink(e.get(), it->second.c_str());
                archive_entry_set_size(e.get(), 0);
                header(e.get());
                return false;
            }
            links_.emplace(key, member);
        }
        std::optional<SqliteSnapshot> snap;
        if (take_sqlite_snapshot && has_sqlite_header(path)) {
            snap = SqliteSnapshot::take(path, snapshot_dir_.empty() ? path.parent_path() : snapshot_dir_);
            if (!snap) blog().warning("backup: could not snapshot database " + member + "; copying the file as it is");
        }
        const fs::path source = snap ? fs::path(snap->path()) : path;
        Fd f(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (f.fd < 0) throw_errno("cannot open file for backup", source, errno);
        struct stat st{};
        if (::fstat(f.fd, &st) != 0) throw_errno("cannot read file for backup", path, errno);
        archive_entry_set_size(e.get(), st.st_size);
        header(e.get());
        std::string buf(kChunk, '\0');
        la_int64_t left = st.st_size;
        while (left > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<la_int64_t>(left, static_cast<la_int64_t>(kChunk)));
            ssize_t n = ::read(f.fd, buf.data(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot read file for backup", path, errno);
            }
            if (n == 0) throw_errno("file became shorter while it was backed up", path, EIO);
            throw_if_stopped();
            data(buf.data(), static_cast<std::size_t>(n));
            left -= n;
        }
        return snap.has_value();
    }

    // Adds the link at `path` as a link member holding `target`.
    void add_link(const fs::path& path, const std::string& member, const fs::path& target) {
        throw_if_stopped();
        struct stat lst{};
        if (::lstat(path.c_str(), &lst) != 0) throw_errno("cannot read link for backup", path, errno);
        EntryPtr e = new_entry(lst, member);
        archive_entry_copy_symlink(e.get(), target.string().c_str());
        archive_entry_set_size(e.get(), 0);
        header(e.get());
    }

    // Adds the folder at `path` (not a link) as a folder member with its mode and time.
    // A folder the walk could not read carries the reason, so the restore can name it.
    void add_folder(const fs::path& path, const std::string& member, const std::string& unread = {}) {
        throw_if_stopped();
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) throw_errno("cannot read folder for backup", path, errno);
        EntryPtr e = new_entry(st, member);
        archive_entry_set_size(e.get(), 0);
        if (!unread.empty()) archive_entry_xattr_add_entry(e.get(), kUnreadFolder, unread.data(), unread.size());
        header(e.get());
    }

    // Where database snapshots are made (default: beside the database).
    void set_snapshot_dir(fs::path dir) { snapshot_dir_ = std::move(dir); }

private:
    EntryPtr new_entry(const struct stat& st, const std::string& member) {
        EntryPtr e(archive_entry_new());
        archive_entry_copy_stat(e.get(), &st);
        // Only the modification time is kept (with its fraction, in a pax record).
        archive_entry_unset_atime(e.get());
        archive_entry_unset_ctime(e.get());
        archive_entry_unset_birthtime(e.get());
        archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        archive_entry_copy_pathname(e.get(), member.c_str());
        archive_entry_set_uname(e.get(), "");
        archive_entry_set_gname(e.get(), "");
        return e;
    }
    void throw_if_stopped() const {
        if (stop_.stop_requested()) throw BackupStopped("the backup was stopped before it finished; nothing of it was kept");
    }

    static la_ssize_t on_write(struct archive* a, void* self, const void* buf, size_t len) {
        auto* w = static_cast<TarWriter*>(self);
        if (w->abandoned_) {
            archive_set_error(a, ECANCELED, "archive abandoned");
            return -1;
        }
        try {
            w->gz_.feed(static_cast<const char*>(buf), len);
        } catch (...) {
            w->sink_error_ = std::current_exception();
            return -1;
        }
        return static_cast<la_ssize_t>(len);
    }
    void check_sink() {
        if (sink_error_) std::rethrow_exception(sink_error_);
    }
    void header(archive_entry* e) {
        // Names are written as the UTF-8 pax records say, whatever the process locale; only a
        // name that is not UTF-8 at all goes in as its raw bytes (ARCHIVE_WARN).
        text::ArchiveNameCtype utf8(text::ArchiveNameCtype::Writing);
        if (archive_write_header(a_.get(), e) < ARCHIVE_WARN) {
            check_sink();
            throw std::runtime_error(archive_err(a_.get(), "archive write failed"));
        }
    }
    void data(const char* p, std::size_t n) {
        while (n > 0) {
            la_ssize_t w = archive_write_data(a_.get(), p, n);
            if (w <= 0) {
                check_sink();
                throw std::runtime_error(archive_err(a_.get(), "archive write failed"));
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    const ArchiveSink& sink_;
    std::stop_token stop_;
    bool abandoned_ = false;
    ParallelGzip gz_;
    WritePtr a_;
    std::exception_ptr sink_error_;
    std::map<std::pair<dev_t, ino_t>, std::string> links_;
    fs::path snapshot_dir_;
};

std::string member_name(const fs::path& rel) {
    std::string out;
    for (const auto& part : rel) {
        if (!out.empty()) out += '/';
        out += part.string();
    }
    return out;
}

bool inside(const fs::path& p, const fs::path& base) {
    auto b = base.begin(), pe = p.begin();
    for (; b != base.end(); ++b, ++pe) {
        if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
        if (pe == p.end() || *pe != *b) return false;
    }
    return true;
}

}  // namespace

namespace {

// A database's -wal/-shm/-journal companion: the database's snapshot already holds what it
// carries.
bool companion_of_db(const fs::path& f) {
    const std::string s = f.native();
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
        if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
            fs::path base(s.substr(0, s.size() - suffix.size()));
            std::error_code ec;
            return fs::is_regular_file(base, ec) && has_sqlite_header(base);
        }
    }
    return false;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// What the archive takes: the folders behind the member prefixes and the single files. Decides
// whether a link's target is inside it, that is, a file the walk itself archives under the
// member name the link's target names.
class ArchivedSet {
public:
    ArchivedSet(const fs::path& user_root, const std::vector<ArchiveSource>& relocated) : user_root_(user_root) {
        std::error_code ec;
        backup_dir_ = fs::weakly_canonical(user_root / "backup", ec);
        for (std::string_view name : _SUB_DIRS) {
            fs::path folder = user_root / std::string(name);
            for (const ArchiveSource& r : relocated) {
                if (r.name == name) folder = r.folder;
            }
            folders_.emplace_back(std::string(name), folder);
        }
    }

    const std::vector<std::pair<std::string, fs::path>>& folders() const { return folders_; }
    const fs::path& backup_dir() const { return backup_dir_; }
    bool is_backup_dir(const fs::path& dir) const {
        std::error_code ec;
        return !backup_dir_.empty() && fs::weakly_canonical(dir, ec) == backup_dir_;
    }

    // The link's target as a link member holds it, when the link at `path` (member `member`)
    // leads to a file that the archive takes under the name its target gives; else no value,
    // and the link goes in with the content of what it leads to. The restore makes such a
    // link a copy of that member.
    std::optional<fs::path> inside_target(const fs::path& path, const std::string& member) const {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec || target.empty() || target.is_absolute()) return std::nullopt;
        const fs::path named = (fs::path(member).parent_path() / target).lexically_normal();
        auto file = taken_file(named);
        if (!file || !same_file(path, *file)) return std::nullopt;
        return target;
    }

private:
    // The real file behind member name `m` when the walk archives it.
    std::optional<fs::path> taken_file(const fs::path& m) const {
        std::vector<std::string> parts;
        for (const auto& p : m) parts.push_back(p.string());
        if (parts.empty() || parts[0] == ".." || parts[0] == "." || parts.back().empty()) return std::nullopt;
        std::error_code ec;
        if (parts.size() == 1) {
            if (std::find(_SUB_FILES.begin(), _SUB_FILES.end(), parts[0]) == _SUB_FILES.end()) return std::nullopt;
            fs::path f = user_root_ / parts[0];
            if (!fs::is_regular_file(f, ec)) return std::nullopt;
            return f;
        }
        auto folder = std::find_if(folders_.begin(), folders_.end(), [&](const auto& n) { return n.first == parts[0]; });
        if (folder == folders_.end() || !fs::is_directory(folder->second, ec)) return std::nullopt;
        // The walk enters no link to a folder, nor the backup folder.
        fs::path f = folder->second;
        for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
            f /= parts[i];
            struct stat st{};
            if (::lstat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || is_backup_dir(f)) return std::nullopt;
        }
        f /= parts.back();
        if (!fs::is_regular_file(f, ec) || companion_of_db(f)) return std::nullopt;
        return f;
    }

    fs::path user_root_;
    fs::path backup_dir_;
    std::vector<std::pair<std::string, fs::path>> folders_;
};

// Adds one file the walk met: a link to a file inside the archive as a link, anything else
// with its content. Returns true when it went in as a database snapshot.
bool add_found(TarWriter& tar, const ArchivedSet& set, const fs::path& f, const std::string& member, bool db) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(f, ec))) {
        if (auto target = set.inside_target(f, member)) {
            tar.add_link(f, member, *target);
            return false;
        }
    }
    return tar.add(f, member, db);
}

// Why the file a link leads to cannot be read, or no value when it can (or is no file).
std::optional<std::string> unreadable_link_target(const fs::path& link) {
    struct stat st{};
    if (::stat(link.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    Fd f(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (f.fd < 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

// What the walk does with one entry of an archived folder.
enum class Found { Skip, Folder, File, LeftOut };

// A link to a folder is not followed; a link whose file cannot be read is left out (its link
// alone goes in); devices, pipes and sockets are passed over.
Found classify(const fs::directory_entry& de, std::string& why) {
    std::error_code ec;
    const bool link = de.is_symlink(ec);
    if (de.is_directory(ec)) return link ? Found::Skip : Found::Folder;
    if (link) {
        if (auto reason = unreadable_link_target(de.path())) {
            why = *reason;
            return Found::LeftOut;
        }
    }
    return de.is_regular_file(ec) ? Found::File : Found::Skip;
}

// Why the walk cannot list the folder at `dir`, or no value when it can.
std::optional<std::string> unreadable_folder(const fs::path& dir) {
    Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

// Stores the folder without its content and records it as left out.
void leave_out_folder(TarWriter& tar, const fs::path& dir, const std::string& member, const std::string& why,
                      std::vector<LeftOutFile>* left_out) {
    tar.add_folder(dir, member, why);
    blog().warning("backup: the folder " + member + "/ could not be read (" + why +
                   "); the backup holds the folder only, not what is in it");
    if (left_out) left_out->push_back({member, "", why, true});
}

// Stores the link alone and records the file it leads to as left out.
void leave_out(TarWriter& tar, const fs::path& link, const std::string& member, const std::string& why,
               std::vector<LeftOutFile>* left_out) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    tar.add_link(link, member, target);
    blog().warning("backup: " + member + " is a link to " + target.string() + ", which could not be read (" + why +
                   "); the backup holds the link only, not the file");
    if (left_out) left_out->push_back({member, target.string(), why});
}

}  // namespace

void build_archive_to(const fs::path& user_root, const ArchiveSink& sink, const std::vector<ArchiveSource>& relocated,
                      std::stop_token stop, std::vector<LeftOutFile>* left_out) {
    TarWriter tar(sink, std::move(stop));
    const ArchivedSet set(user_root, relocated);
    std::error_code ec;
    // The backup folder is never archived: snapshots made there cannot end up in the archive.
    if (fs::is_directory(user_root / "backup", ec)) tar.set_snapshot_dir(user_root / "backup");
    for (const auto& [name, folder] : set.folders()) {
        if (!fs::is_directory(folder, ec)) continue;
        if (auto why = unreadable_folder(folder)) {
            leave_out_folder(tar, folder, name, *why, left_out);
            continue;
        }
        tar.add_folder(folder, name);
        // Files are archived as the walk meets them, so memory does not grow with the number
        // of files. A database's -wal/-shm/-journal companions are decided with the database.
        std::size_t count = 0;
        auto member_of = [&](const fs::path& f) { return name + "/" + member_name(f.lexically_relative(folder)); };
        auto add_one = [&](const fs::path& f, bool db) {
            bool snap = add_found(tar, set, f, member_of(f), db);
            ++count;
            return snap;
        };
        // A folder that cannot be listed is found before the walk would enter it, so any
        // error left is one that ends the walk: it fails the backup rather than cut it short.
        auto it = fs::recursive_directory_iterator(folder, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& de = *it;
            std::error_code e2;
            std::string why;
            const Found kind = classify(de, why);
            if (kind == Found::Folder) {
                // Never walk into the backup folder itself (key, state, envelopes).
                if (set.is_backup_dir(de.path())) {
                    it.disable_recursion_pending();
                } else if (auto unread = unreadable_folder(de.path())) {
                    it.disable_recursion_pending();
                    leave_out_folder(tar, de.path(), member_of(de.path()), *unread, left_out);
                } else {
                    tar.add_folder(de.path(), member_of(de.path()));
                }
                continue;
            }
            if (kind == Found::LeftOut) leave_out(tar, de.path(), member_of(de.path()), why, left_out);
            if (kind != Found::File) continue;
            const fs::path& f = de.path();
            if (companion_of_db(f)) continue;
            const bool db = has_sqlite_header(f);
            if (add_one(f, db) || !db) continue;
            // The snapshot failed: the raw file needs its companions beside it.
            for (const char* suffix : {"-wal", "-shm", "-journal"}) {
                fs::path c(f.native() + suffix);
                if (fs::is_regular_file(c, e2)) add_one(c, false);
            }
        }
        if (ec) throw fs::filesystem_error("cannot read folder for backup", folder, ec);
        if (count > 0) {
            blog().info("backup: included " + std::to_string(count) + " files from " + name + "/");
        } else {
            blog().info("backup: " + name + "/ present but empty");
        }
    }
    for (std::string_view name_sv : _SUB_FILES) {
        const std::string name(name_sv);
        fs::path p = user_root / name;
        std::error_code e2;
        if (!fs::exists(fs::symlink_status(p, e2))) continue;
        std::string why;
        const Found kind = classify(fs::directory_entry(p, e2), why);
        if (kind == Found::LeftOut) leave_out(tar, p, name, why, left_out);
        if (kind == Found::File) add_found(tar, set, p, name, false);
    }
    tar.close();
}

std::string build_archive(const fs::path& user_root, const std::vector<ArchiveSource>& relocated) {
    // Reserve the inputs' size (a bound on the compressed size, give or take the headers):
    // pages never written are never touched, and the buffer is not copied as it grows.
    std::uintmax_t bound = 1 << 20;
    std::error_code ec;
    for (std::string_view name : _SUB_DIRS) {
        fs::path folder = user_root / std::string(name);
        for (const ArchiveSource& r : relocated) {
            if (r.name == name) folder = r.folder;
        }
        auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code e2;
            if (it->is_regular_file(e2)) bound += it->file_size(e2) + 2048;
        }
        ec.clear();
    }
    for (std::string_view name : _SUB_FILES) {
        auto size = fs::file_size(user_root / std::string(name), ec);
        if (!ec) bound += size + 2048;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(bound + bound / 64));
    build_archive_to(user_root, [&out](std::string_view chunk) { out.append(chunk); }, relocated);
    return out;
}

// ---- extraction ----

namespace {

// Where the compressed archive comes from: bytes in memory or a file read in chunks; a stop
// requested on `stop` ends the reading.
struct GzSource {
    std::string_view mem;
    const fs::path* file = nullptr;
    std::stop_token stop;
};

void throw_if_stopped(const GzSource& src) {
    if (src.stop.stop_requested()) throw BackupStopped("the restore was stopped before it finished");
}

struct Inflater {
    z_stream z{};
    Inflater() {
        if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("cannot start the gzip reader");
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// Inflates the whole stream once, discarding the output, so that a truncated or damaged
// stream (checked against its CRC and length) is refused before anything is written.
void check_gzip(const GzSource& src) {
    Fd f(src.file ? ::open(src.file->c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (src.file && f.fd < 0) throw_errno("cannot open backup archive", *src.file, errno);
    std::string inbuf(src.file ? kChunk : 0, '\0');
    std::size_t mem_at = 0;
    // Next piece of input; empty at the end.
    auto next = [&]() -> std::string_view {
        if (!src.file) {
            std::size_t n = std::min<std::size_t>(src.mem.size() - mem_at, 1u << 30);
            std::string_view v = src.mem.substr(mem_at, n);
            mem_at += n;
            return v;
        }
        for (;;) {
            ssize_t n = ::read(f.fd, inbuf.data(), inbuf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno("cannot read backup archive", *src.file, errno);
            return std::string_view(inbuf.data(), static_cast<std::size_t>(n));
        }
    };
    std::string_view piece = next();
    if (piece.size() < 2 || static_cast<unsigned char>(piece[0]) != 0x1f || static_cast<unsigned char>(piece[1]) != 0x8b) {
        throw std::runtime_error("not a gzip-compressed archive");
    }
    Inflater inflater;
    z_stream& z = inflater.z;
    std::string out(kChunk, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    bool at_end = false;
    int rc;
    do {
        throw_if_stopped(src);
        if (z.avail_in == 0 && !at_end) {
            piece = next();
            if (piece.empty()) at_end = true;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            z.avail_in = static_cast<uInt>(piece.size());
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && !at_end) rc = Z_OK;
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) throw std::runtime_error("damaged or truncated backup archive (gzip stream)");
    // Zero padding after the stream (written by some tar tools) is accepted; anything else is not.
    std::string_view rest(reinterpret_cast<const char*>(z.next_in), z.avail_in);
    for (;;) {
        if (rest.find_first_not_of('\0') != std::string_view::npos) {
            throw std::runtime_error("unexpected data after the backup archive's gzip stream");
        }
        if (at_end) break;
        rest = next();
        if (rest.empty()) break;
    }
}

// A tar reader over a GzSource, fed in chunks by a callback that also sees a requested stop.
class Reader {
public:
    explicit Reader(const GzSource& src)
        : src_(src), fd_(src.file ? ::open(src.file->c_str(), O_RDONLY | O_CLOEXEC) : -1), a_(archive_read_new()) {
        if (src.file && fd_.fd < 0) throw_errno("cannot open backup archive", *src.file, errno);
        if (!a_) throw std::runtime_error("cannot create archive reader");
        if (src.file) buf_.resize(kChunk);
        archive_read_support_filter_gzip(a_.get());
        archive_read_support_format_tar(a_.get());
        if (archive_read_open(a_.get(), this, nullptr, &Reader::on_read, nullptr) != ARCHIVE_OK) fail();
    }
    struct archive* get() const { return a_.get(); }
    // After a failed read: BackupStopped when a stop ended it, else the reader's error.
    [[noreturn]] void fail() const {
        throw_if_stopped(src_);
        throw std::runtime_error(archive_err(a_.get(), "unreadable backup archive"));
    }

private:
    static la_ssize_t on_read(struct archive* a, void* self, const void** out) {
        auto* r = static_cast<Reader*>(self);
        if (r->src_.stop.stop_requested()) {
            archive_set_error(a, ECANCELED, "stopped");
            return -1;
        }
        if (!r->src_.file) {
            const std::size_t n = std::min(kChunk, r->src_.mem.size() - r->at_);
            *out = r->src_.mem.data() + r->at_;
            r->at_ += n;
            return static_cast<la_ssize_t>(n);
        }
        for (;;) {
            ssize_t n = ::read(r->fd_.fd, r->buf_.data(), r->buf_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                archive_set_error(a, errno, "cannot read backup archive %s", r->src_.file->c_str());
                return -1;
            }
            *out = r->buf_.data();
            return n;
        }
    }

    const GzSource& src_;
    Fd fd_;
    std::size_t at_ = 0;
    std::string buf_;
    ReadPtr a_;
};

// Resolved target of a member, or no value when it would land outside dest_res.
std::optional<fs::path> resolve_member(const fs::path& dest_res, const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return std::nullopt;
    std::error_code ec;
    fs::path p = fs::weakly_canonical(dest_res / fs::path(name), ec);
    if (ec) return std::nullopt;
    if (!inside(p, dest_res)) return std::nullopt;
    return p;
}

void write_all(int fd, const char* p, std::size_t n, const fs::path& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write restored file", path, errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Removes whatever non-folder sits at target (a stale file or a link) so nothing is written
// through a link.
void clear_target(const fs::path& target) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(target.c_str());
}

void finish_file(const fs::path& target, archive_entry* e) {
    mode_t mode = archive_entry_perm(e) & 0777;  // no set-uid, set-gid or sticky bits
    ::chmod(target.c_str(), mode);
    struct timespec ts[2];
    ts[0].tv_sec = archive_entry_atime_is_set(e) ? archive_entry_atime(e) : archive_entry_mtime(e);
    ts[0].tv_nsec = archive_entry_atime_is_set(e) ? archive_entry_atime_nsec(e) : archive_entry_mtime_nsec(e);
    ts[1].tv_sec = archive_entry_mtime(e);
    ts[1].tv_nsec = archive_entry_mtime_nsec(e);
    ::utimensat(AT_FDCWD, target.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// A restored folder's mode, always with the owner's rwx: the restored copy must stay
// fillable, replaceable and removable by the program that made it.
void set_folder_mode(const fs::path& target, archive_entry* e) {
    Fd d(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd < 0) throw_errno("cannot open restored folder", target, errno);
    if (::fchmod(d.fd, (archive_entry_perm(e) & 0777) | S_IRWXU) != 0) throw_errno("cannot set restored folder's mode", target, errno);
}

// A folder's time, set once nothing more is written into it.
void set_folder_time(const fs::path& target, archive_entry* e) {
    if (!archive_entry_mtime_is_set(e)) return;
    Fd d(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd < 0) return;
    const struct timespec ts[2] = {{archive_entry_mtime(e), archive_entry_mtime_nsec(e)},
                                   {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
    ::futimens(d.fd, ts);
}

// A link member becomes a copy of the file it names, with that file's mode and times: a
// symbolic link's own header carries 0777 and the link's time.
void copy_written(const fs::path& from, const fs::path& target) {
    fs::create_directories(target.parent_path());
    clear_target(target);
    fs::copy_file(from, target, fs::copy_options::overwrite_existing);
    struct stat st{};
    if (::stat(from.c_str(), &st) != 0) throw_errno("cannot read restored file", from, errno);
    ::chmod(target.c_str(), st.st_mode & 0777);
    const struct timespec ts[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, target.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

namespace {

// Why the backup could not read this folder entry, when it could not.
std::optional<std::string> unread_mark(archive_entry* e) {
    const char* name = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    archive_entry_xattr_reset(e);
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
        if (name && std::string_view(name) == kUnreadFolder) return std::string(static_cast<const char*>(value), size);
    }
    return std::nullopt;
}

std::vector<internal::SkippedLink> extract_from(const GzSource& gz_bytes, const fs::path& dest,
                                                const std::function<void()>& on_file = {}) {
    // Member names come back as the bytes they were written as (ARCHIVE_WARN says only that
    // they were not converted to the locale), so decomposed and composed names stay apart.
    text::ArchiveNameCtype raw(text::ArchiveNameCtype::Reading);
    fs::create_directories(dest);
    const fs::path dest_res = fs::weakly_canonical(fs::absolute(dest));

    // Check pass: the stream's integrity and every member's place, before anything is written.
    check_gzip(gz_bytes);
    {
        Reader a(gz_bytes);
        archive_entry* e = nullptr;
        int rc;
        while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
            throw_if_stopped(gz_bytes);
            const char* n = archive_entry_pathname(e);
            std::string name = n ? n : "";
            if (!resolve_member(dest_res, name)) throw BackupDataError("archive member escapes restore dir: " + name);
            if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) a.fail();
        }
        if (rc != ARCHIVE_EOF) a.fail();
    }

    // Extraction pass.
    Reader a(gz_bytes);
    archive_entry* e = nullptr;
    std::map<fs::path, fs::path> written;  // normalised member name -> file written
    struct Link {
        EntryPtr entry;
        fs::path target;
        fs::path names;  // the member it names, normalised
    };
    std::vector<Link> links;
    struct Folder {
        EntryPtr entry;
        fs::path target;
    };
    std::vector<Folder> folders;  // their times are set last, innermost first
    std::vector<internal::SkippedLink> unread;  // folders stored without their content
    std::string buf(kChunk, '\0');
    int rc;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        throw_if_stopped(gz_bytes);
        const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
        auto target_opt = resolve_member(dest_res, name);
        if (!target_opt) throw BackupDataError("archive member escapes restore dir: " + name);
        const fs::path target = *target_opt;
        const fs::path key = fs::path(name).lexically_normal();
        const char* hard = archive_entry_hardlink(e);
        const mode_t type = archive_entry_filetype(e);
        if (hard && archive_entry_size(e) <= 0) {
            links.push_back({EntryPtr(archive_entry_clone(e)), target, fs::path(hard).lexically_normal()});
            continue;
        }
        if (type == AE_IFLNK) {
            fs::path lt = archive_entry_symlink(e) ? fs::path(archive_entry_symlink(e)) : fs::path();
            fs::path names = lt.is_absolute() || lt.empty() ? fs::path() : (key.parent_path() / lt).lexically_normal();
            links.push_back({EntryPtr(archive_entry_clone(e)), target, names});
            continue;
        }
        if (type == AE_IFDIR) {
            if (target != dest_res) {
                clear_target(target);
                fs::create_directories(target);
                set_folder_mode(target, e);
                folders.push_back({EntryPtr(archive_entry_clone(e)), target});
            }
            if (auto why = unread_mark(e)) {
                std::string member = key.string();
                while (!member.empty() && member.back() == '/') member.pop_back();
                unread.push_back({member, "", *why});
            }
            continue;
        }
        if (type != AE_IFREG && !hard) continue;  // devices, pipes, sockets: passed over
        if (target == dest_res) continue;
        fs::create_directories(target.parent_path());
        // The folders just made must not have turned the target outside dest.
        if (!resolve_member(dest_res, name)) throw BackupDataError("archive member escapes restore dir: " + name);
        clear_target(target);
        Fd f(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.fd < 0) throw_errno("cannot create restored file", target, errno);
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
            if (n < 0) a.fail();
            if (n == 0) break;
            write_all(f.fd, buf.data(), static_cast<std::size_t>(n), target);
        }
        finish_file(target, e);
        written[key] = target;
        if (on_file) on_file();
    }
    if (rc != ARCHIVE_EOF) a.fail();

    // Links become copies of the member they name within the archive (which may itself be a
    // link restored in an earlier round); links naming nothing restorable are passed over.
    std::vector<bool> done(links.size(), false);
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < links.size(); ++i) {
            if (done[i]) continue;
            const Link& l = links[i];
            auto it = written.find(l.names);
            if (it == written.end()) continue;
            done[i] = true;
            progress = true;
            if (l.target == dest_res) continue;
            throw_if_stopped(gz_bytes);
            copy_written(it->second, l.target);
            written[fs::path(archive_entry_pathname(l.entry.get())).lexically_normal()] = l.target;
        }
    }
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) set_folder_time(f->target, f->entry.get());
    std::vector<internal::SkippedLink> skipped = std::move(unread);
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (done[i]) continue;
        archive_entry* l = links[i].entry.get();
        const char* to = archive_entry_symlink(l) ? archive_entry_symlink(l) : archive_entry_hardlink(l);
        skipped.push_back({archive_entry_pathname(l) ? archive_entry_pathname(l) : "", to ? to : "", ""});
    }
    return skipped;
}

}  // namespace

void extract_archive(std::string_view gz_bytes, const fs::path& dest) { extract_from(GzSource{gz_bytes, nullptr, {}}, dest); }

std::vector<internal::SkippedLink> internal::extract_archive_file(const fs::path& gz_file, const fs::path& dest,
                                                                  const std::function<void()>& on_file,
                                                                  std::stop_token stop) {
    return extract_from(GzSource{{}, &gz_file, std::move(stop)}, dest, on_file);
}

}  // namespace zandrel_backup
