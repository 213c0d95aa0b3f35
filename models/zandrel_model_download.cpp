/*
 * Downloads one file over HTTP into a partial file beside its destination and renames it into
 * place once length and digest agree with what is known. ModelDownload::run checks the address,
 * takes up or discards an earlier partial, then calls send, whose callbacks take_headers and
 * take_body open the partial and pass the bytes to a HashingWriter; check_transfer turns failures
 * into exceptions and install finishes. resumed_, received_ and digest_ describe the same file and
 * must be reset together. partial_ holds the lock on the partial until it is installed or
 * discarded. A JSON sidecar records which release the partial belongs to.
 */
#include "models/zandrel_model_download.h"

#include "models/hashing_writer.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "platform/url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace zandrel_model_download {

namespace {

// Measures with a first snprintf call, then prints into a string of that length; the second call's
// closing NUL lands on the string's own terminator. The arguments go through C varargs, so text
// must be passed as c_str().
std::string printf_str(const char* fmt, auto... args) {
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

std::string lower_ascii_trimmed(const std::string& s) {
    return url_util::ascii_lower(text::strip(s));
}

// Integer numeral with optional sign and surrounding white space, as int() reads it.
std::optional<std::int64_t> parse_int_text(const std::string& raw) {
    std::string s = text::strip(raw);
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_' && i + 1 < s.size() && s[i + 1] != '_' && s[i - 1] >= '0' && s[i - 1] <= '9') continue;
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before the multiplication, which could otherwise overflow. The magnitude is built
        // as a positive number, so the range is symmetric: -9223372036854775807 is read and
        // -9223372036854775808 is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return neg ? -value : value;
}

std::optional<double> parse_float_text(const std::string& raw) {
    std::string s = text::strip(raw);
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The whole text must be the number: for "12 MB" strtod stops at the space and there is no
    // value.
    if (end != s.c_str() + s.size()) return std::nullopt;
    // strtod takes hexadecimal forms that a decimal reader refuses.
    if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
    return v;
}

std::optional<std::int64_t> trunc_double(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    double t = std::trunc(v);
    // Just inside the int64 range (about 9.223e18), because converting a double outside it is
    // undefined behaviour.
    if (t >= 9.2e18 || t <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::string http_reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // check_transfer passes only statuses from 400 to 599, so one split is enough: 418 gives
        // "Client Error", 507 "Server Error".
        default: return status < 500 ? "Client Error" : "Server Error";
    }
}

void default_log(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, since stdout into a pipe or file is otherwise buffered in blocks and
    // progress would show up late.
    std::fflush(stdout);
}

// Feeds the whole open file (path names it in errors) into digest; false when a stop came
// first (the digest is then partial).
bool _hash_fd(int fd, const fs::path& path, crypto::Hasher& digest, const std::stop_token& stop) {
    std::vector<char> buf(4 * CHUNK_SIZE);
    for (off_t at = 0;;) {
        // Looked at before each block, so a stop waits for at most one block to be read and
        // hashed.
        if (stop.stop_requested()) return false;
        // Reads by offset, so the descriptor's own position neither matters nor moves.
        const ssize_t got = ::pread(fd, buf.data(), buf.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        if (got == 0) return true;
        digest.update(buf.data(), static_cast<std::size_t>(got));
        at += got;
    }
}

bool _hash_existing(const fs::path& path, crypto::Hasher& digest, const std::stop_token& stop) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    // _hash_fd throws on a read error, so the descriptor has to be closed on both ways out.
    try {
        const bool whole = _hash_fd(fd, path, digest, stop);
        ::close(fd);
        return whole;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// Address rules of a model download, applied to the first address and to every redirect hop:
// http or https only, a host and no credentials, never from https down to http, and plain
// http only when a digest will vouch for the bytes.
std::optional<std::string> refuse_address(const std::string& url, bool have_digest, bool started_https) {
    // A returned text is the reason for the refusal and ends up in the error message; no value
    // means the address may be fetched.
    auto parts = url_util::parse(url);
    if (!parts) return "not a valid URL";
    const std::string& scheme = parts->scheme;
    if (scheme != "http" && scheme != "https") return "only http and https addresses are fetched";
    if (parts->host.empty()) return "the address names no host";
    if (parts->has_credentials()) return "addresses with credentials are refused";
    // Holds even with a digest and for loopback hosts: once the first address was https, no hop
    // may be http.
    if (scheme == "http" && started_https) return "refusing a redirect from https to http";
    // Loopback traffic never crosses a network, so nobody can alter it on the way.
    if (scheme == "http" && !have_digest && !http::is_loopback_host(parts->host))
        return "plain http without a sha256 digest is refused";
    return std::nullopt;
}

}  // namespace

// Joins the name to models_dir only if it is a single path component: "a/b", "..", "c:x", an empty
// name and names with control characters give no value, while "a..b" passes.
std::optional<fs::path> model_destination(const fs::path& models_dir, const std::string& file_name) {
    if (file_name.empty() || file_name == "." || file_name == "..") return std::nullopt;
    for (char c : file_name) {
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return std::nullopt;
    }
    return models_dir / file_name;
}

Json ModelDownloadResult::to_json() const {
    Json j = Json::object();
    j["size"] = size;
    j["sha256"] = sha256;
    j["elapsed"] = elapsed;
    j["resumed_from"] = resumed_from;
    return j;
}

// Takes numbers, booleans and numeric strings, and gives "?" for null, negative or unreadable
// input. 1023 becomes "1023 B" and 1536 "1.5 KB"; TB is the last unit, so larger values just grow,
// as in "2048.0 TB".
std::string format_bytes(const Json& value) {
    std::optional<double> v;
    if (value.is_null()) return "?";
    if (value.is_boolean()) v = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_number()) v = value.get<double>();
    else if (value.is_string()) v = parse_float_text(value.get<std::string>());
    if (!v || std::isnan(*v) || *v < 0) return "?";
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double x = *v;
    int unit = 0;
    while (x >= 1024.0 && unit < 4) {
        x /= 1024.0;
        ++unit;
    }
    if (unit == 0) {
        auto t = trunc_double(x);
        if (!t) return "?";
        return std::to_string(*t) + " B";
    }
    return printf_str("%.1f %s", x, units[unit]);
}

// Shows at most two units: 3725 gives "1h02m", 65 "1m05s" and 42 "42s"; the fraction of a
// floating-point number is cut off. Null, negative or unreadable input gives "?", which is how
// log_progress shows an unknown remaining time.
std::string format_eta(const Json& seconds) {
    std::optional<std::int64_t> v;
    if (seconds.is_null()) return "?";
    if (seconds.is_boolean()) v = seconds.get<bool>() ? 1 : 0;
    else if (seconds.is_number_integer()) v = seconds.get<std::int64_t>();
    else if (seconds.is_number()) v = trunc_double(seconds.get<double>());
    else if (seconds.is_string()) v = parse_int_text(seconds.get<std::string>());
    if (!v || *v < 0) return "?";
    std::int64_t hours = *v / 3600, rest = *v % 3600, minutes = rest / 60, secs = rest % 60;
    if (hours) return printf_str("%lldh%02lldm", static_cast<long long>(hours), static_cast<long long>(minutes));
    if (minutes) return printf_str("%lldm%02llds", static_cast<long long>(minutes), static_cast<long long>(secs));
    return printf_str("%llds", static_cast<long long>(secs));
}

// "m.onnx.download" becomes "m.onnx.download.json"; += extends the file name, where / would add a
// directory level.
fs::path _meta_path(const fs::path& tmp) {
    fs::path p = tmp;
    p += ".json";
    return p;
}

// Whatever goes wrong, from a missing file to JSON that is not an object, gives an empty object;
// take_existing_partial takes that for an unknown release and discards the partial.
Json _read_meta(const fs::path& tmp) {
    // Never through a link: one planted at the name could lead to a device that never ends.
    constexpr std::size_t kLargestSidecar = 64 * 1024;
    auto text = fs_util::try_read_plain_file(_meta_path(tmp), kLargestSidecar);
    if (!text) return Json::object();
    auto parsed = json_text::try_parse(*text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return *parsed;
}

// Called before the request with the expected size and again from take_headers with the total
// known by then. Resuming compares url and sha256; an unknown size is stored as null.
void _write_meta(const fs::path& tmp, const std::string& url, const std::string& sha256,
                 std::optional<std::int64_t> size) {
    Json j = Json::object();
    j["url"] = url;
    j["sha256"] = sha256;
    j["size"] = size ? Json(*size) : Json(nullptr);
    try {
        // Replaced whole, a link at the name included, never written through.
        const fs::path meta = _meta_path(tmp);
        fs_util::AtomicWriteOptions o;
        o.fixed_temp_name = meta.filename().string() + ".tmp";
        o.follow_link = false;
        fs_util::atomic_write(meta, json_text::dumps(j), o);
    } catch (...) {
        // A partial file without a readable sidecar is simply not resumed later.
    }
}

void _remove_stale(const fs::path& tmp) {
    // Errors are dropped, since either file may already be missing.
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::remove(_meta_path(tmp), ec);
}

bool _partial_has_bytes(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link at the name counts as no partial even if
    // its target has bytes.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return false;
    auto n = fs::file_size(path, ec);
    return !ec && n > 0;
}

std::optional<std::int64_t> _content_range_total(const std::optional<std::string>& value) {
    const std::string s = value.value_or("");
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (s.size() < 5 || url_util::ascii_lower(s.substr(0, 5)) != "bytes") return std::nullopt;
    std::size_t i = 5;
    std::size_t mark = i;
    while (i < s.size() && is_ws(s[i])) ++i;
    if (i == mark) return std::nullopt;
    mark = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == mark || i >= s.size() || s[i] != '-') return std::nullopt;
    mark = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == mark || i >= s.size() || s[i] != '/') return std::nullopt;
    mark = ++i;
    std::int64_t total = 0;
    while (i < s.size() && is_digit(s[i])) {
        // A total too large for int64 counts as not announced.
        if (total > (std::numeric_limits<std::int64_t>::max() - (s[i] - '0')) / 10) return std::nullopt;
        total = total * 10 + (s[i] - '0');
        ++i;
    }
    if (i == mark) return std::nullopt;
    return total;
}

// Null, booleans and other types mean that no size is expected; 12.7 becomes 12, and a string must
// hold an integer.
std::optional<std::int64_t> _normalise_size(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return trunc_double(value.get<double>());
    if (value.is_string()) return parse_int_text(value.get<std::string>());
    return std::nullopt;
}

namespace {

// The client's callbacks can answer only true or false, so they leave the reason for breaking off
// here, and run and check_transfer act on it. None does not mean success: a refused redirect or a
// lost connection shows in the response instead.
enum class Stop { None, Restart416, ErrorStatus, SizeMismatch, WriteError };

// The state of one request of a download.
struct Attempt {
    Stop stop = Stop::None;
    bool accepted = false;  // the final response's headers were taken
    int status = 0;
    // Starts as the expected size, or else becomes the one the server announces; with neither,
    // install has no length to check.
    std::optional<std::int64_t> total;  // the length the file must reach
    std::optional<std::int64_t> server_total;
    std::unique_ptr<HashingWriter> writer;
    std::string write_error;
    double last_line = 0.0;
    // The percentage at which the next progress line is due; log_progress moves it on.
    double threshold = PROGRESS_PERCENT_STEP;
};

// One call of download_model_file, step by step.
class ModelDownload {
public:
    // The partial's name is the destination's with ".download" added, so both lie in one folder
    // and the final rename need not cross file systems. An empty log falls back to stdout; an
    // empty log_debug just drops the debug line.
    ModelDownload(const std::string& url, const fs::path& dest, const std::string& expected_sha256,
                  const Json& expected_size, LogFn log, LogFn log_debug, double progress_interval,
                  const TransferTimeouts& timeouts, std::stop_token stop)
        : url_(url), dest_(dest), sha_(lower_ascii_trimmed(expected_sha256)), size_(_normalise_size(expected_size)),
          name_(dest.filename().string()), tmp_(fs::path(dest) += ".download"), log_(log ? std::move(log) : default_log),
          log_debug_(std::move(log_debug)), progress_interval_(progress_interval), timeouts_(timeouts),
          stop_(std::move(stop)) {}

    // Meant for one call per object, since the state it builds up is not reset at the start. It
    // returns either from a partial that was already complete or from install; failures leave as
    // exceptions.
    ModelDownloadResult run() {
        if (dest_.has_parent_path()) fs::create_directories(dest_.parent_path());
        refuse_first_address();
        take_existing_partial();
        throw_if_stopped();
        if (auto done = install_complete_partial()) return *done;
        http::Request req = request();
        // Written before the first byte arrives, so that a transfer cut off later can be
        // recognised and resumed.
        _write_meta(tmp_, url_, sha_, size_);
        start_ = clock_util::wall();
        // Must exist before announce, which feeds it the bytes already on disk.
        digest_ = std::make_unique<crypto::Hasher>();
        announce();
        // Counts from the start of the file, resumed bytes included, so that install can compare
        // it with the full length.
        received_ = resumed_;
        // Two rounds at most: restart_after_416 sets resumed_ to 0, and take_headers asks for a
        // restart only while it is above 0. A 416 in the second round is an ordinary HTTP error.
        for (bool restarted_416 = false;;) {
            Attempt a;
            http::Response resp = send(req, a);
            if (a.stop == Stop::Restart416 && !restarted_416) {
                restarted_416 = true;
                restart_after_416();
                continue;
            }
            std::string digest_hex = check_transfer(a, resp);
            return install(a, digest_hex);
        }
    }

private:
    // Builds the exception for the caller to throw and tells it whether a partial with bytes
    // remains; an empty one is removed here with its sidecar. Call it after the writer is gone, so
    // that the size on disk is final.
    ModelDownloadError fail(const std::string& message) {
        bool kept = _partial_has_bytes(tmp_);
        if (!kept) discard_partial();
        return ModelDownloadError(message, kept);
    }

    // The partial file and its sidecar go; the lock on the partial is let go after, so that
    // another run never takes up a file that is being removed.
    void discard_partial() {
        _remove_stale(tmp_);
        partial_.reset();
    }

    // Replaces the destination by the partial file, once it is sure the name still holds the
    // regular file written here: the model never becomes a link or another file.
    void install_partial() {
        if (!partial_ || !partial_->still_named())
            throw ModelDownloadError("transfer interrupted: " + tmp_.filename().string() +
                                         " was replaced by something else during the download; nothing installed",
                                     false);
        // Within one folder, rename replaces an existing destination in one step, so a reader
        // finds the old model or the new one, not a mixture.
        fs::rename(tmp_, dest_);
        // Only the sidecar is left to remove: the partial's name may already be another run's.
        std::error_code ec;
        fs::remove(_meta_path(tmp_), ec);
        partial_.reset();
    }

    // The program is stopping: whatever arrived stays for the next call, nothing is installed.
    void throw_if_stopped() {
        if (!stop_.stop_requested()) return;
        throw ModelDownloadError("download stopped", _partial_has_bytes(tmp_));
    }

    // 1. The address itself.
    void refuse_first_address() {
        const auto first = url_util::parse(url_);
        // Remembered for redirect_check, which refuses a later hop to http.
        started_https_ = first && first->scheme == "https";
        if (auto why = refuse_address(url_, !sha_.empty(), false)) {
            // Nothing has been touched yet: a partial file of an earlier call stays as it is.
            throw ModelDownloadError("request failed: " + *why, _partial_has_bytes(tmp_));
        }
    }

    // 2. An existing partial file of the same release is resumed; any other is discarded.
    // Only a regular file of this user's is taken, opened without following a link; anything
    // else planted at the name is removed, never written through.
    void take_existing_partial() {
        try {
            partial_ = fs_util::ResumableFile::open_existing(tmp_);
        } catch (const fs_util::FileError& e) {
            throw ModelDownloadError(e.what(), true);  // the other run's partial stays its own
        }
        // Nothing to take up: resumed_ stays 0 and open_partial creates the file.
        if (!partial_) return;
        struct stat st {};
        if (::fstat(partial_->fd(), &st) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot read the size of " + tmp_.string());
        const auto have = static_cast<std::int64_t>(st.st_size);
        Json meta = _read_meta(tmp_);
        auto text_member = [&](const char* key) -> std::optional<std::string> {
            if (meta.contains(key) && meta[key].is_string()) return meta[key].get<std::string>();
            return std::nullopt;
        };
        // Without an expected digest the address alone has to match; with one, the sidecar must
        // name the same digest too. A missing member is an empty optional, which equals no text.
        bool same_release = !meta.empty() && text_member("url") == url_ && (sha_.empty() || text_member("sha256") == sha_);
        // With 1000 bytes expected, 1200 on disk are discarded. 600 are resumed and exactly 1000
        // go on to install_complete_partial, both only for the same release.
        if (size_ && have > *size_) {
            log_("Custom model: partial " + name_ + " is larger than the portal size; discarding it.");
            discard_partial();
        } else if (same_release && have > 0) {
            resumed_ = have;
        } else {
            discard_partial();
        }
    }

    // 3. A complete partial file is verified and installed without a request.
    std::optional<ModelDownloadResult> install_complete_partial() {
        // partial_ is tested too, because an expected size of 0 equals resumed_ when there is no
        // file.
        if (!(size_ && resumed_ == *size_ && partial_)) return std::nullopt;
        log_("Custom model: verifying already-downloaded " + name_ + "...");
        crypto::Hasher h;
        _hash_fd(partial_->fd(), tmp_, h, stop_);
        // On a stop _hash_fd leaves a digest of only part of the file; this throws before it is
        // compared.
        throw_if_stopped();
        std::string digest = h.hex_digest();
        // Without an expected digest the matching size decides, and the computed digest is only
        // reported.
        if (sha_.empty() || digest == sha_) {
            install_partial();
            log_("Custom model: installed " + name_ + " (" + std::to_string(*size_) + " bytes, sha256 " +
                 digest.substr(0, 12) + "...).");
            // No transfer took place, so elapsed is 0 and resumed_from is the full size.
            return ModelDownloadResult{*size_, digest, 0.0, resumed_};
        }
        log_("Custom model: partial " + name_ + " failed sha256 verification; restarting the download.");
        discard_partial();
        // With partial_ gone and resumed_ at 0, run carries on with a full download.
        resumed_ = 0;
        return std::nullopt;
    }

    // 4. The request, with the address rules applied to every redirect hop.
    http::Request request() {
        http::Request req;
        req.method = "GET";
        req.url = url_;
        req.headers.set("User-Agent", _USER_AGENT);
        // Asks for the bytes as stored: a compressed body would not fit the byte ranges, the sizes
        // or the digest.
        req.headers.set("Accept-Encoding", "identity");
        req.connect_timeout = timeouts_.connect;
        req.read_timeout = timeouts_.read;
        req.follow_redirects = true;
        req.max_redirects = 10;
        req.stop = stop_;
        // The lambda captures this, so the request must not outlive the object. The refused target
        // and the reason are kept because check_transfer builds its message from them.
        req.redirect_check = [this](const std::string& next) {
            if (auto why = refuse_address(next, !sha_.empty(), started_https_)) {
                refused_hop_ = next;
                refused_reason_ = *why;
                return false;
            }
            return true;
        };
        return req;
    }

    // 6.-7. The announcement; a resumed download's digest starts with the bytes on disk.
    void announce() {
        if (resumed_ > 0) {
            std::string of;
            if (size_ && *size_ != 0) of = " of " + format_bytes(*size_);
            log_("Custom model: resuming " + name_ + " at " + format_bytes(resumed_) + of + "...");
            // The kept bytes are hashed again, so that the final digest covers the file from byte
            // 0 and not just the new part.
            _hash_fd(partial_->fd(), tmp_, *digest_, stop_);
            throw_if_stopped();
        } else if (size_ && *size_ != 0) {
            log_("Custom model: downloading " + name_ + " (" + format_bytes(*size_) + ")...");
        } else {
            log_("Custom model: downloading " + name_ + "...");
        }
    }

    // partial_ is left as it is: open_partial empties the file when it is still open and creates a
    // new one when it was discarded. The digest is replaced because it may already hold the old
    // bytes.
    void restart_from_zero() {
        resumed_ = 0;
        received_ = 0;
        digest_ = std::make_unique<crypto::Hasher>();
    }

    void restart_after_416() {
        log_("Custom model: server rejected resume range; discarding the partial and restarting.");
        // The sidecar goes as well; take_headers writes a new one in the second round.
        discard_partial();
        restart_from_zero();
    }

    // 9. One request, its body streamed into the partial file.
    http::Response send(http::Request& req, Attempt& a) {
        if (resumed_ > 0) {
            // With 1000 bytes on disk this asks for "bytes=1000-", from the first missing byte to
            // the end.
            req.headers.set("Range", "bytes=" + std::to_string(resumed_) + "-");
        } else {
            // The request is reused after a 416 and still carries the range of the first round.
            std::erase_if(req.headers.items, [](const auto& kv) { return url_util::ascii_lower(kv.first) == "range"; });
        }
        a.total = size_;
        auto on_headers = [&](int st, const http::Headers& headers) { return take_headers(a, st, headers); };
        auto on_body = [&](std::string_view piece) { return take_body(a, piece); };
        http::HttpSession session;
        http::Response resp = session.stream(req, on_body, on_headers);
        // take_headers also creates the writer, without which check_transfer could not finish an
        // empty file.
        if (!a.accepted && resp.answered() && a.stop == Stop::None) {
            // A client that reports the status only at the end (an empty body).
            if (take_headers(a, resp.status, resp.headers) && a.writer == nullptr) a.stop = Stop::WriteError;
        }
        return resp;
    }

    // Judges the final response before its body is stored; false breaks the transfer off, with the
    // reason in a.stop.
    bool take_headers(Attempt& a, int st, const http::Headers& headers) {
        if (st >= 300 && st < 400 && headers.get("Location")) return true;  // a hop, not the answer
        // A second report of the same answer must not open the partial again, since digest_ has
        // already moved into the writer.
        if (a.accepted) return true;
        a.accepted = true;
        a.status = st;
        if (st == 416 && resumed_ > 0) {
            a.stop = Stop::Restart416;
            return false;
        }
        // 10. The server ignored the range: start over, overwriting the partial file.
        if (resumed_ > 0 && st == 200) {
            // Has to come before take_totals, which adds resumed_ to Content-Length: with 400 of
            // 1000 bytes kept, a full answer would otherwise count as 1400.
            log_("Custom model: server does not support resume; restarting from zero.");
            restart_from_zero();
        }
        // 11. Error status.
        if (st >= 400 && st <= 599) {
            a.stop = Stop::ErrorStatus;
            return false;
        }
        // Checked before the partial is opened, so a wrong length neither empties nor creates a
        // file.
        if (!take_totals(a, st, headers)) return false;
        // 13. Second sidecar write.
        _write_meta(tmp_, url_, sha_, a.total);
        return open_partial(a);
    }

    // 12. The length the server announces must agree with the expected one.
    bool take_totals(Attempt& a, int st, const http::Headers& headers) {
        // In a 206 answer Content-Length covers just the part being sent, so the full length is
        // read from Content-Range.
        if (st == 206) {
            a.server_total = _content_range_total(headers.get("Content-Range").value_or(""));
        } else if (auto cl = headers.get("Content-Length")) {
            const std::string& v = *cl;
            // parse_int_text alone would also take a sign, which a length cannot have.
            bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
            if (digits) {
                if (auto n = parse_int_text(v)) a.server_total = resumed_ + *n;
            }
        }
        // Without an announced length, as with a chunked body, an expected size is still checked
        // by install.
        if (!a.server_total) return true;
        if (!size_) {
            a.total = a.server_total;
        } else if (*size_ != *a.server_total) {
            a.stop = Stop::SizeMismatch;
            return false;
        }
        return true;
    }

    // 14. The partial file, appended to when resuming, else emptied or made new (never
    // opened through what holds its name).
    bool open_partial(Attempt& a) {
        int fd = -1;
        try {
            // Emptied in place rather than created anew, so partial_ and its lock stay valid.
            if (resumed_ == 0 && partial_) {
                if (::ftruncate(partial_->fd(), 0) != 0) throw fs_util::FileError(std::strerror(errno));
            } else if (!partial_) {
                partial_ = fs_util::ResumableFile::create(tmp_);
            }
            // The writer owns a descriptor of its own; the lock stays with partial_.
            fd = ::fcntl(partial_->fd(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw fs_util::FileError(std::strerror(errno));
        } catch (const fs_util::FileError& e) {
            a.write_error = e.what();
            a.stop = Stop::WriteError;
            return false;
        }
        // digest_ is null from here on. The writer seeks to the end of the file, which is resumed_
        // when resuming and 0 otherwise, so the digest and the write position agree.
        a.writer = std::make_unique<HashingWriter>(fd, std::move(digest_), CHUNK_SIZE);
        // Makes the first timed line due one interval after the transfer starts.
        a.last_line = clock_util::wall();
        return true;
    }

    bool take_body(Attempt& a, std::string_view piece) {
        if (piece.empty()) return true;
        if (!a.writer) return false;  // body without accepted headers: nothing to write into
        if (!a.writer->write(piece)) {
            a.write_error = a.writer->error();
            a.stop = Stop::WriteError;
            return false;
        }
        // Counted after the write succeeded, so received_ does not run ahead of the file.
        received_ += static_cast<std::int64_t>(piece.size());
        log_progress(a);
        return true;
    }

    // A line every PROGRESS_PERCENT_STEP percent, or every progress interval.
    void log_progress(Attempt& a) {
        const double now = clock_util::wall();
        std::optional<double> percent;
        // An unknown or zero total has no percentage, which also avoids a division by zero.
        if (a.total && *a.total != 0) percent = 100.0 * static_cast<double>(received_) / static_cast<double>(*a.total);
        bool percent_due = percent && *percent >= a.threshold;
        // An interval of 0 or less makes a line due for every piece.
        bool time_due = now - a.last_line >= std::max(0.0, progress_interval_);
        if (!percent_due && !time_due) return;
        // The lower bound keeps the division for the speed finite when the first piece arrives at
        // once.
        double elapsed = std::max(now - start_, 0.001);
        // Only the bytes of this run count towards the speed. With 400 of 1000 bytes resumed and
        // 700 reached after 3 s, the line shows 70.0%, 100 B/s and an ETA of 3s.
        double speed = static_cast<double>(std::max<std::int64_t>(received_ - resumed_, 0)) / elapsed;
        if (a.total && *a.total != 0) {
            Json eta = speed > 0 ? Json(static_cast<double>(*a.total - received_) / speed) : Json(nullptr);
            log_(printf_str("Custom model: %.1f%% (%s / %s, %s/s, ETA %s)", *percent, format_bytes(received_).c_str(),
                            format_bytes(*a.total).c_str(), format_bytes(speed).c_str(), format_eta(eta).c_str()));
            while (a.threshold <= *percent) a.threshold += PROGRESS_PERCENT_STEP;
        } else {
            log_("Custom model: " + format_bytes(received_) + " downloaded (" + format_bytes(speed) + "/s)");
        }
        // Reset by both kinds of line, so a timed line comes only after a full interval without
        // one.
        a.last_line = now;
    }

    // The failures of a finished request, thrown; the digest of the bytes otherwise.
    std::string check_transfer(Attempt& a, const http::Response& resp) {
        // Looked at first, because a stopped transfer also looks like a broken one and would be
        // reported as an interruption. The writer is finished before the size on disk is read.
        if (stop_.stop_requested()) {
            if (a.writer) a.writer->finish();
            a.writer.reset();
            throw_if_stopped();
        }
        // No final answer arrived, so there is no writer to finish; a refused hop gets its own
        // message in place of the client's.
        if (!a.accepted) {
            std::string why = resp.error;
            if (resp.error_kind == http::ErrorKind::Redirect && !refused_hop_.empty())
                why = "redirect to " + refused_hop_ + " refused: " + refused_reason_;
            if (why.empty()) why = "no response";
            throw fail("request failed: " + why);
        }
        // take_headers broke off before opening the partial, so the bytes of an earlier run
        // survive a 503, for instance, and fail keeps them.
        if (a.stop == Stop::ErrorStatus || a.stop == Stop::Restart416)
            throw fail("HTTP error: " + std::to_string(a.status) + " " + http_reason(a.status) + " for url: " + url_);
        if (a.stop == Stop::SizeMismatch) {
            // The bytes on disk may belong to another release than the one now served, so they are
            // not kept for resuming.
            discard_partial();
            throw ModelDownloadError("portal size " + std::to_string(*size_) + " does not match server size " +
                                         std::to_string(*a.server_total) + "; refusing a possibly-changed file.",
                                     false);
        }
        // Waits for the hasher and closes the writer's descriptor; the digest covers the whole
        // file only if this succeeds.
        bool finished = a.writer && a.writer->finish();
        if (!finished && a.write_error.empty() && a.writer) a.write_error = a.writer->error();
        if (a.stop == Stop::WriteError || resp.error_kind != http::ErrorKind::None || !finished) {
            // Destroying the writer joins its thread and closes its descriptor before fail looks
            // at the file and perhaps removes it.
            a.writer.reset();
            std::string why = !a.write_error.empty() ? a.write_error : resp.error;
            if (why.empty()) why = "connection closed";
            throw fail("transfer interrupted: " + why);
        }
        std::string digest_hex = a.writer->hex_digest();
        a.writer.reset();
        return digest_hex;
    }

    // 15.-20. Length and digest, then the one rename that installs the file.
    ModelDownloadResult install(const Attempt& a, const std::string& digest_hex) {
        // A stop that arrives after the last byte still prevents the installation; the partial
        // stays for a later call.
        throw_if_stopped();
        const double elapsed = std::max(clock_util::wall() - start_, 0.001);
        // A short file is kept so that a later call can go on from there. Both numbers count from
        // the start of the file, resumed bytes included.
        if (a.total && received_ != *a.total) {
            throw ModelDownloadError("incomplete download: got " + std::to_string(received_) + " bytes, expected " +
                                         std::to_string(*a.total),
                                     _partial_has_bytes(tmp_));
        }
        if (!sha_.empty() && digest_hex != sha_) {
            log_("Custom model: sha256 mismatch for " + name_ + "; discarding the partial.");
            // Unlike a short file, one with wrong bytes cannot be completed by resuming, so it is
            // removed.
            discard_partial();
            throw ModelDownloadError("sha256 mismatch (expected " + sha_ + ", got " + digest_hex + "); partial discarded",
                                     false);
        }
        install_partial();
        const double speed = static_cast<double>(received_) / elapsed;
        log_("Custom model: installed " + name_ + " (" + std::to_string(received_) + " bytes, sha256 " +
             digest_hex.substr(0, 12) + "..., " + format_bytes(speed) + "/s).");
        if (log_debug_) {
            log_debug_("Custom model: download of " + name_ + " took " + format_eta(elapsed) + " (resumed from " +
                       format_bytes(resumed_) + ").");
        }
        return ModelDownloadResult{received_, digest_hex, elapsed, resumed_};
    }

    const std::string url_;
    const fs::path dest_;
    // Trimmed and lower-cased, because it is compared as text with a lower-case hex digest; empty
    // means that none is expected.
    const std::string sha_;
    const std::optional<std::int64_t> size_;
    const std::string name_;
    const fs::path tmp_;
    const LogFn log_;
    const LogFn log_debug_;
    const double progress_interval_;
    const TransferTimeouts timeouts_;
    const std::stop_token stop_;
    bool started_https_ = false;
    std::string refused_hop_, refused_reason_;
    std::int64_t resumed_ = 0;   // bytes of the partial file the transfer continues
    std::int64_t received_ = 0;  // bytes of the file so far
    double start_ = 0.0;
    // Covers the bytes so far until open_partial moves it into the writer; a restart needs a new
    // one.
    std::unique_ptr<crypto::Hasher> digest_;
    std::unique_ptr<fs_util::ResumableFile> partial_;  // the partial file, open and locked
};

}  // namespace

// Each call works on its own ModelDownload, a temporary that goes away with its hold on the
// partial, also when run throws.
ModelDownloadResult download_model_file(const std::string& url, const fs::path& dest,
                                        const std::string& expected_sha256, const Json& expected_size,
                                        LogFn log, LogFn log_debug, double progress_interval,
                                        const TransferTimeouts& timeouts, std::stop_token stop) {
    return ModelDownload(url, dest, expected_sha256, expected_size, std::move(log), std::move(log_debug),
                         progress_interval, timeouts, std::move(stop))
        .run();
}

// No value means stopped, not unreadable: a file that cannot be opened or read throws
// std::system_error.
std::optional<std::string> sha256_file_unless_stopped(const fs::path& path, const std::stop_token& stop) {
    crypto::Hasher h;
    if (!_hash_existing(path, h, stop)) return std::nullopt;
    return h.hex_digest();
}

}  // namespace zandrel_model_download
