#include "agentic/audit.h"

#include "agentic/audit_scan.h"
#include "agentic/errors.h"
#include "agentic/timestamp.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/regex.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agentic {

namespace fs = std::filesystem;

const std::vector<std::string> _SECRET_KEY_HINTS = {
    "token",  "secret", "password", "authorization", "api_key", "apikey",
    "credential", "passwd", "auth", "cookie", "session",
};

namespace {

const std::string kRedacted = "[redacted]";

// "Bearer <credential>" anywhere in a text keeps the scheme word and loses the credential;
// the system's own bearer-token forms (device and task tokens) go whole.
const regex::Regex& bearer_re() {
    static const regex::Regex re(R"((?i)\b(bearer)\s+[A-Za-z0-9._~+/\-]+=*)");
    return re;
}
const regex::Regex& own_token_re() {
    static const regex::Regex re(R"(\b(?:pldev_[0-9a-fA-F]{64}|kelva_task_[A-Za-z0-9_\-]{32})(?![A-Za-z0-9_\-]))");
    return re;
}

std::string scrub_text(const std::string& s) {
    // Cheap pre-test: most detail texts carry neither form.
    bool maybe_bearer = false;
    static constexpr std::string_view kWord = "bearer";
    for (std::size_t i = 0; i + kWord.size() <= s.size() && !maybe_bearer; ++i) {
        std::size_t k = 0;
        while (k < kWord.size() && (s[i + k] | 0x20) == kWord[k]) ++k;
        maybe_bearer = k == kWord.size();
    }
    bool maybe_own = s.find("pldev_") != std::string::npos || s.find("kelva_task_") != std::string::npos;
    if (!maybe_bearer && !maybe_own) return s;
    // The matcher needs valid UTF-8; the canonical writer would replace bad bytes anyway.
    std::string out = text::is_valid_utf8(s) ? s : text::sanitize_utf8(s);
    if (maybe_bearer) out = bearer_re().sub("\\1 " + kRedacted, out);
    if (maybe_own) out = own_token_re().sub(kRedacted, out);
    return out;
}

bool key_is_secret(const std::string& key) {
    std::string lowered = text::lower(key);
    for (const auto& hint : _SECRET_KEY_HINTS)
        if (lowered.find(hint) != std::string::npos) return true;
    return false;
}

bool is_empty_detail(const Json& d) {
    switch (d.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return true;
        case Json::value_t::boolean: return !d.get<bool>();
        case Json::value_t::number_integer: return d.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return d.get<std::uint64_t>() == 0;
        case Json::value_t::number_float: return d.get<double>() == 0.0;
        case Json::value_t::string:
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary: return d.empty() || (d.is_string() && d.get_ref<const std::string&>().empty());
    }
    return false;
}

std::string member_text(const Json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return json_text::dumps(*it);
}

void check_utf8(const std::string& content, const fs::path& path) {
    if (!text::is_valid_utf8(content))
        throw ValueError("audit log is not valid UTF-8: " + path.string());
}

bool read_range(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
    out.resize(length);
    std::uint64_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs_util::FileError("cannot write audit log " + path.string() + ": " + std::strerror(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Whole-file read into a buffer sized once (the general reader grows its buffer as it goes).
std::string read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fs_util::read_file(path);  // its error
    struct stat sb {};
    std::string out;
    bool ok = ::fstat(fd, &sb) == 0 && read_range(fd, 0, static_cast<std::uint64_t>(sb.st_size), out);
    ::close(fd);
    // Shrunk or unreadable meanwhile, or grown since (a writer appending): read it plainly.
    std::error_code ec;
    if (!ok || fs::file_size(path, ec) != out.size() || ec) return fs_util::read_file(path);
    return out;
}

}  // namespace

std::string _utcnow() { return utcnow_iso(); }

std::string _canonical(const Json& value) { return json_text::dumps_canonical(value); }

Json _redact(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (key_is_secret(it.key()))
                out[it.key()] = kRedacted;
            else
                out[it.key()] = _redact(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(_redact(item));
        return out;
    }
    if (value.is_string()) return scrub_text(value.get_ref<const std::string&>());
    return value;
}

AuditLog::AuditLog(fs::path path) : path_(std::move(path)) {
    fs::path parent = path_.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec && !fs::is_directory(parent))
            throw fs_util::FileError("cannot create folder " + parent.string() + ": " + ec.message());
    }
    _last_hash = _read_last_hash();
}

std::string AuditLog::last_hash() const {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _last_hash;
}

AuditLog::FileState AuditLog::scan_file(bool strict) const {
    FileState st;
    struct stat sb {};
    if (::stat(path_.c_str(), &sb) != 0) {
        if (errno == ENOENT) {
            st.valid = true;
            st.head = std::string(ZERO_HASH);
        }
        return st;  // missing: empty chain; other errors: unreadable
    }
    std::optional<std::string> content;
    try {
        content = read_whole(path_);
    } catch (const fs_util::FileError&) {
        return st;
    }
    check_utf8(*content, path_);
    if (strict) {
        audit_scan::HeadScan scan = audit_scan::scan_head(*content);
        if (scan.non_object_line)
            throw ValueError("audit log line " + std::to_string(scan.non_object_line) + " is not a JSON object: " +
                             path_.string());
        st.count = scan.count;
        st.head = scan.head;
    } else {
        // Counting needs no parsing; the head is found from the end.
        st.count = audit_scan::count_lines(*content);
        st.head = audit_scan::newest_head(*content).head;
    }
    st.valid = true;
    st.dev = sb.st_dev;
    st.ino = sb.st_ino;
    st.size = static_cast<std::uint64_t>(sb.st_size);
    if (st.head.empty()) st.head = std::string(ZERO_HASH);
    return st;
}

namespace {

// Where whole lines begin in bytes read from `start` of a file: after the first line end,
// unless they begin the file. No value when the bytes hold no line end.
std::optional<std::size_t> first_whole_line(std::string_view bytes, std::uint64_t start) {
    if (start == 0) return 0;
    std::size_t at = bytes.find_first_of("\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at + 1;
}

}  // namespace

// Reads backwards from the end, in growing steps, only as far as the newest readable record.
// A tail that is not valid UTF-8 or holds a JSON line that is not an object is left to the
// whole-file reading, whose error names the line.
std::string AuditLog::_read_last_hash() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string(ZERO_HASH);  // missing or unreadable
    struct stat sb {};
    std::optional<std::string> head;
    if (::fstat(fd, &sb) == 0) {
        const auto size = static_cast<std::uint64_t>(sb.st_size);
        std::string bytes;
        for (std::uint64_t step = 64 << 10;; step *= 4) {
            const std::uint64_t start = size > step ? size - step : 0;
            if (!read_range(fd, start, size - start, bytes)) break;
            auto from = first_whole_line(bytes, start);
            if (!from) continue;  // one line longer than the step
            const std::string_view lines = std::string_view(bytes).substr(*from);
            if (!text::is_valid_utf8(lines)) break;
            audit_scan::TailHead tail = audit_scan::newest_head(lines);
            if (tail.non_object_line) break;
            if (!tail.head.empty() || start == 0) {
                head = tail.head.empty() ? std::string(ZERO_HASH) : tail.head;
                break;
            }
        }
    }
    ::close(fd);
    if (head) return *head;
    FileState st = scan_file(true);
    return st.valid ? st.head : std::string(ZERO_HASH);
}

long long AuditLog::_count() const {
    if (!fs::exists(path_)) return 0;
    auto content = fs_util::try_read_file(path_);
    if (!content) return 0;
    check_utf8(*content, path_);
    return audit_scan::count_lines(*content);
}

AuditRecord AuditLog::append(std::string_view actor, std::string_view action, const AuditAppend& options) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    Json detail = is_empty_detail(options.detail) ? Json::object() : _redact(options.detail);

    // Another object or process may have appended since our last write: take the file lock
    // and continue from what the file holds now.
    fs_util::FileLock file_lock(path_);
    struct stat sb {};
    FileState now;
    bool same_file = ::fstat(file_lock.fd(), &sb) == 0 && cache_.valid &&
                     cache_.dev == static_cast<std::uint64_t>(sb.st_dev) &&
                     cache_.ino == static_cast<std::uint64_t>(sb.st_ino);
    auto size = static_cast<std::uint64_t>(sb.st_size);
    std::string tail;
    // A line left unfinished by a writer that stopped half-way must not swallow ours.
    bool needs_break = false;
    if (!(same_file && size >= cache_.size) && size > 0) {
        char last = 0;
        needs_break = ::pread(file_lock.fd(), &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n' &&
                      last != '\r';
    }
    if (same_file && size == cache_.size) {
        now = cache_;
    } else if (same_file && size > cache_.size && read_range(file_lock.fd(), cache_.size, size - cache_.size, tail)) {
        if (tail.back() != '\n' && tail.back() != '\r') needs_break = true;
        // Only lines added by other writers since our last append need reading: the file
        // ended with our line break then.
        check_utf8(tail, path_);
        now = cache_;
        now.count += audit_scan::count_lines(tail);
        if (auto head = audit_scan::newest_head(tail).head; !head.empty()) now.head = head;
    } else {
        now = scan_file(false);
        if (!now.valid) {
            now.count = 0;
            now.head = _last_hash;
        }
    }

    AuditRecord rec = Json::object();
    rec["seq"] = now.count + 1;
    rec["ts"] = _utcnow();
    rec["actor"] = actor.empty() ? std::string("unknown") : std::string(actor);
    rec["action"] = action.empty() ? std::string("unknown") : std::string(action);
    rec["resource"] = options.resource;
    rec["decision"] = options.decision.empty() ? std::string("allow") : options.decision;
    rec["task_id"] = options.task_id;
    rec["detail"] = std::move(detail);
    rec["prev_hash"] = now.head;
    std::string hash = crypto::sha256_hex(_canonical(rec));
    rec["hash"] = hash;
    std::string line = needs_break ? "\n" : "";
    line += _canonical(rec);
    line += '\n';

    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw fs_util::FileError("cannot open audit log " + path_.string() + ": " + std::strerror(errno));
    try {
        write_all(fd, line, path_);
    } catch (...) {
        ::close(fd);
        cache_.valid = false;
        throw;
    }
    struct stat after {};
    bool stat_ok = ::fstat(fd, &after) == 0;
    if (::close(fd) != 0 && errno != EINTR) {
        cache_.valid = false;
        throw fs_util::FileError("cannot write audit log " + path_.string() + ": " + std::strerror(errno));
    }
    cache_.valid = stat_ok;
    cache_.dev = static_cast<std::uint64_t>(after.st_dev);
    cache_.ino = static_cast<std::uint64_t>(after.st_ino);
    cache_.size = static_cast<std::uint64_t>(after.st_size);
    cache_.count = now.count + 1;
    cache_.head = hash;
    _last_hash = hash;
    return rec;
}

std::vector<AuditRecord> AuditLog::entries() const {
    std::vector<AuditRecord> out;
    if (!fs::exists(path_)) return out;
    std::string content = fs_util::read_file(path_);
    check_utf8(content, path_);
    std::size_t index = 0;
    audit_scan::for_each_line(content, [&](std::string_view line) {
        ++index;
        Json rec = json_text::parse(line);
        if (!rec.is_object())
            throw ValueError("audit log line " + std::to_string(index) + " is not a JSON object: " + path_.string());
        out.push_back(std::move(rec));
    });
    return out;
}

namespace {

// One stretch of whole lines of the file, checked on its own thread: each record's hash, the
// links between its own records, and what the link to the stretch before needs.
struct Stretch {
    std::string_view text;
    bool utf8_ok = true;
    std::size_t lines = 0;
    std::string first_expected;  // prev_hash of its first record
    std::string last_claimed;    // hash of its last record
    std::vector<std::pair<std::size_t, const char*>> errors;  // (record within, what), in order
    std::exception_ptr failure;  // the first record that cannot be read; checking stops there
};

// Start of the first line at or after pos (LF, CR LF and CR end lines).
std::size_t line_start_from(std::string_view c, std::size_t pos) {
    for (; pos > 0 && pos < c.size(); ++pos) {
        const char prev = c[pos - 1];
        if (prev == '\n' || (prev == '\r' && c[pos] != '\n')) return pos;
    }
    return std::min(pos, c.size());
}

// The chain fields of one record and whether its hash is right.
void check_record(std::string_view line, crypto::Hasher& h, std::string& expected, std::string& claimed,
                  bool& hash_ok) {
    audit_scan::FastRecord fast;
    std::string actual;
    h.reset();
    if (audit_scan::read_canonical_record(line, fast)) {
        // The line is byte-for-byte its own canonical form, so the hash input is the line
        // without its hash member.
        expected.assign(fast.prev_hash);
        claimed.assign(fast.hash);
        h.update(line.substr(0, fast.hash_member_begin));
        h.update(line.substr(fast.hash_member_end));
        actual = h.hex_digest();
    } else {
        Json rec = json_text::parse(line);
        if (!rec.is_object()) throw ValueError("not a JSON object");
        expected = member_text(rec, "prev_hash");
        claimed = member_text(rec, "hash");
        auto input = audit_scan::canonical_without_hash(line);
        if (!input) {
            rec.erase("hash");
            input = _canonical(rec);
        }
        h.update(*input);
        actual = h.hex_digest();
    }
    hash_ok = actual == claimed;
}

void check_stretch(Stretch& st) {
    st.utf8_ok = text::is_valid_utf8(st.text);
    if (!st.utf8_ok) return;
    std::string expected, claimed, previous;
    crypto::Hasher hasher;
    try {
        audit_scan::for_each_line(st.text, [&](std::string_view line) {
            bool hash_ok = false;
            try {
                check_record(line, hasher, expected, claimed, hash_ok);
            } catch (...) {
                st.failure = std::current_exception();
                throw;
            }
            if (st.lines == 0) {
                st.first_expected = expected;
            } else if (expected != previous) {
                st.errors.emplace_back(st.lines, "prev_hash mismatch");
            }
            if (!hash_ok) st.errors.emplace_back(st.lines, "hash mismatch");
            previous.swap(claimed);
            ++st.lines;
        });
    } catch (...) {
        if (!st.failure) st.failure = std::current_exception();
    }
    st.last_claimed = std::move(previous);
}

}  // namespace

std::pair<bool, std::vector<std::string>> AuditLog::verify() const {
    std::vector<std::string> errors;
    if (!fs::exists(path_)) return {true, errors};
    const std::string content = read_whole(path_);

    // Records hash independently: stretches of whole lines are checked on several threads,
    // and only the links across stretches are checked here, in file order.
    constexpr std::size_t kMinStretch = 1 << 20;
    unsigned hw = std::thread::hardware_concurrency();
    std::size_t parts = std::min<std::size_t>({hw ? hw : 1, 8, content.size() / kMinStretch + 1});
    std::vector<Stretch> stretches(parts);
    std::size_t from = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        std::size_t to = i + 1 == parts ? content.size() : line_start_from(content, content.size() * (i + 1) / parts);
        to = std::max(to, from);
        stretches[i].text = std::string_view(content).substr(from, to - from);
        from = to;
    }
    {
        std::vector<std::thread> workers;
        for (std::size_t i = 1; i < parts; ++i) workers.emplace_back(check_stretch, std::ref(stretches[i]));
        check_stretch(stretches[0]);
        for (auto& w : workers) w.join();
    }

    for (const Stretch& st : stretches)
        if (!st.utf8_ok) check_utf8(content, path_);
    std::string previous(ZERO_HASH);
    std::size_t index = 0;  // records before the stretch
    for (const Stretch& st : stretches) {
        if (st.lines > 0 && st.first_expected != previous)
            errors.push_back("record " + std::to_string(index + 1) + ": prev_hash mismatch");
        for (const auto& [at, what] : st.errors) errors.push_back("record " + std::to_string(index + at + 1) + ": " + what);
        if (st.failure) {
            try {
                std::rethrow_exception(st.failure);
            } catch (const ValueError&) {
                throw ValueError("audit log line " + std::to_string(index + st.lines + 1) +
                                 " is not a JSON object: " + path_.string());
            }
        }
        if (st.lines > 0) previous = st.last_claimed;
        index += st.lines;
    }
    return {errors.empty(), errors};
}

}  // namespace agentic
