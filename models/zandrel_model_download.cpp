#include "models/zandrel_model_download.h"

#include "models/hashing_writer.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "platform/url.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace zandrel_model_download {

namespace {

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
    if (end != s.c_str() + s.size()) return std::nullopt;
    // strtod takes hexadecimal forms that a decimal reader refuses.
    if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
    return v;
}

std::optional<std::int64_t> trunc_double(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    double t = std::trunc(v);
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
        default: return status < 500 ? "Client Error" : "Server Error";
    }
}

void default_log(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void _hash_existing(const fs::path& path, crypto::Hasher& digest) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot open " + path.string());
    }
    std::vector<char> buf(4 * CHUNK_SIZE);
    while (true) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize got = in.gcount();
        if (got > 0) digest.update(buf.data(), static_cast<std::size_t>(got));
        if (!in) {
            if (in.eof()) break;
            throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
        }
    }
}

// Address rules of a model download, applied to the first address and to every redirect hop:
// http or https only, a host and no credentials, never from https down to http, and plain
// http only when a digest will vouch for the bytes.
std::optional<std::string> refuse_address(const std::string& url, bool have_digest, bool started_https) {
    auto parts = url_util::parse(url);
    if (!parts) return "not a valid URL";
    const std::string& scheme = parts->scheme;
    if (scheme != "http" && scheme != "https") return "only http and https addresses are fetched";
    if (parts->host.empty()) return "the address names no host";
    if (parts->has_credentials()) return "addresses with credentials are refused";
    if (scheme == "http" && started_https) return "refusing a redirect from https to http";
    // Loopback traffic never crosses a network, so nobody can alter it on the way.
    if (scheme == "http" && !have_digest && !http::is_loopback_host(parts->host))
        return "plain http without a sha256 digest is refused";
    return std::nullopt;
}

}  // namespace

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

fs::path _meta_path(const fs::path& tmp) {
    fs::path p = tmp;
    p += ".json";
    return p;
}

Json _read_meta(const fs::path& tmp) {
    auto text = fs_util::try_read_file(_meta_path(tmp));
    if (!text) return Json::object();
    auto parsed = json_text::try_parse(*text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return *parsed;
}

void _write_meta(const fs::path& tmp, const std::string& url, const std::string& sha256,
                 std::optional<std::int64_t> size) {
    Json j = Json::object();
    j["url"] = url;
    j["sha256"] = sha256;
    j["size"] = size ? Json(*size) : Json(nullptr);
    try {
        fs_util::write_file(_meta_path(tmp), json_text::dumps(j));
    } catch (...) {
        // A partial file without a readable sidecar is simply not resumed later.
    }
}

void _remove_stale(const fs::path& tmp) {
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::remove(_meta_path(tmp), ec);
}

bool _partial_has_bytes(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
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
        if (total > (std::numeric_limits<std::int64_t>::max() - (s[i] - '0')) / 10) return std::nullopt;
        total = total * 10 + (s[i] - '0');
        ++i;
    }
    if (i == mark) return std::nullopt;
    return total;
}

std::optional<std::int64_t> _normalise_size(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return trunc_double(value.get<double>());
    if (value.is_string()) return parse_int_text(value.get<std::string>());
    return std::nullopt;
}

ModelDownloadResult download_model_file(const std::string& url, const fs::path& dest,
                                        const std::string& expected_sha256, const Json& expected_size,
                                        LogFn log, LogFn log_debug, double progress_interval,
                                        const TransferTimeouts& timeouts) {
    if (!log) log = default_log;

    // 1. Entry.
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
    const std::string sha = lower_ascii_trimmed(expected_sha256);
    const std::optional<std::int64_t> size = _normalise_size(expected_size);
    const std::string name = dest.filename().string();
    fs::path tmp = dest;
    tmp += ".download";
    std::int64_t R = 0;

    auto fail = [&](const std::string& message) -> ModelDownloadError {
        bool kept = _partial_has_bytes(tmp);
        if (!kept) _remove_stale(tmp);
        return ModelDownloadError(message, kept);
    };

    const auto first = url_util::parse(url);
    const bool started_https = first && first->scheme == "https";
    if (auto why = refuse_address(url, !sha.empty(), false)) {
        // Nothing has been touched yet: a partial file of an earlier call stays as it is.
        throw ModelDownloadError("request failed: " + *why, _partial_has_bytes(tmp));
    }

    // 2. Existing partial file.
    if (fs::exists(tmp)) {
        const auto L = static_cast<std::int64_t>(fs::file_size(tmp));
        Json meta = _read_meta(tmp);
        auto text_member = [&](const char* key) -> std::optional<std::string> {
            if (meta.contains(key) && meta[key].is_string()) return meta[key].get<std::string>();
            return std::nullopt;
        };
        bool same_release = !meta.empty() && text_member("url") == url &&
                            (sha.empty() || text_member("sha256") == sha);
        if (size && L > *size) {
            log("Custom model: partial " + name + " is larger than the portal size; discarding it.");
            _remove_stale(tmp);
        } else if (same_release && L > 0) {
            R = L;
        } else {
            _remove_stale(tmp);
        }
    }

    // 3. Complete partial file: verify and install without a request.
    if (size && R == *size && fs::exists(tmp)) {
        log("Custom model: verifying already-downloaded " + name + "...");
        crypto::Hasher h;
        _hash_existing(tmp, h);
        std::string digest = h.hex_digest();
        if (sha.empty() || digest == sha) {
            fs::rename(tmp, dest);
            _remove_stale(tmp);
            log("Custom model: installed " + name + " (" + std::to_string(*size) + " bytes, sha256 " +
                digest.substr(0, 12) + "...).");
            return ModelDownloadResult{*size, digest, 0.0, R};
        }
        log("Custom model: partial " + name + " failed sha256 verification; restarting the download.");
        _remove_stale(tmp);
        R = 0;
    }

    // 4.-5. Request headers and the first sidecar write.
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.headers.set("User-Agent", _USER_AGENT);
    req.headers.set("Accept-Encoding", "identity");
    req.connect_timeout = timeouts.connect;
    req.read_timeout = timeouts.read;
    req.follow_redirects = true;
    req.max_redirects = 10;
    std::string refused_hop;
    std::string refused_reason;
    req.redirect_check = [&](const std::string& next) {
        if (auto why = refuse_address(next, !sha.empty(), started_https)) {
            refused_hop = next;
            refused_reason = *why;
            return false;
        }
        return true;
    };
    _write_meta(tmp, url, sha, size);

    // 6.-7. Clock, digest, announcement.
    const double start = clock_util::wall();
    auto digest = std::make_unique<crypto::Hasher>();
    if (R > 0) {
        std::string of;
        if (size && *size != 0) of = " of " + format_bytes(*size);
        log("Custom model: resuming " + name + " at " + format_bytes(R) + of + "...");
        _hash_existing(tmp, *digest);
    } else if (size && *size != 0) {
        log("Custom model: downloading " + name + " (" + format_bytes(*size) + ")...");
    } else {
        log("Custom model: downloading " + name + "...");
    }

    // 8. Received count.
    std::int64_t S = R;

    enum class Stop { None, Restart416, ErrorStatus, SizeMismatch, WriteError };
    bool restarted_416 = false;
    while (true) {
        // 9. Request.
        if (R > 0) req.headers.set("Range", "bytes=" + std::to_string(R) + "-");
        else {
            auto& items = req.headers.items;
            std::erase_if(items, [](const auto& kv) { return url_util::ascii_lower(kv.first) == "range"; });
        }

        Stop stop = Stop::None;
        bool accepted = false;  // the final response's headers were taken
        int status = 0;
        std::optional<std::int64_t> T = size;
        std::optional<std::int64_t> server_total;
        std::unique_ptr<HashingWriter> writer;
        std::string write_error;
        double last_line = 0.0;
        double threshold = PROGRESS_PERCENT_STEP;

        auto on_headers = [&](int st, const http::Headers& headers) -> bool {
            if (st >= 300 && st < 400 && headers.get("Location")) return true;  // a hop, not the answer
            if (accepted) return true;
            accepted = true;
            status = st;
            if (st == 416 && R > 0) {
                stop = Stop::Restart416;
                return false;
            }
            // 10. The server ignored the range: start over, overwriting the partial file.
            if (R > 0 && st == 200) {
                log("Custom model: server does not support resume; restarting from zero.");
                R = 0;
                S = 0;
                digest = std::make_unique<crypto::Hasher>();
            }
            // 11. Error status.
            if (st >= 400 && st <= 599) {
                stop = Stop::ErrorStatus;
                return false;
            }
            // 12. Totals.
            if (st == 206) {
                server_total = _content_range_total(headers.get("Content-Range").value_or(""));
            } else if (auto cl = headers.get("Content-Length")) {
                const std::string& v = *cl;
                bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
                if (digits) {
                    if (auto n = parse_int_text(v)) server_total = R + *n;
                }
            }
            if (server_total) {
                if (!size) T = server_total;
                else if (*size != *server_total) {
                    stop = Stop::SizeMismatch;
                    return false;
                }
            }
            // 13. Second sidecar write.
            _write_meta(tmp, url, sha, T);
            // 14. Open the partial file.
            int flags = O_RDWR | O_CREAT | O_CLOEXEC | (R > 0 ? O_APPEND : O_TRUNC);
            int fd = ::open(tmp.c_str(), flags, 0644);
            if (fd < 0) {
                write_error = std::strerror(errno);
                stop = Stop::WriteError;
                return false;
            }
            writer = std::make_unique<HashingWriter>(fd, std::move(digest), CHUNK_SIZE);
            last_line = clock_util::wall();
            return true;
        };

        auto on_body = [&](std::string_view piece) -> bool {
            if (piece.empty()) return true;
            if (!writer) return false;  // body without accepted headers: nothing to write into
            if (!writer->write(piece)) {
                write_error = writer->error();
                stop = Stop::WriteError;
                return false;
            }
            S += static_cast<std::int64_t>(piece.size());
            const double now = clock_util::wall();
            std::optional<double> percent;
            if (T && *T != 0) percent = 100.0 * static_cast<double>(S) / static_cast<double>(*T);
            bool percent_due = percent && *percent >= threshold;
            bool time_due = now - last_line >= std::max(0.0, progress_interval);
            if (!percent_due && !time_due) return true;
            double elapsed = std::max(now - start, 0.001);
            double speed = static_cast<double>(std::max<std::int64_t>(S - R, 0)) / elapsed;
            if (T && *T != 0) {
                Json eta = speed > 0 ? Json(static_cast<double>(*T - S) / speed) : Json(nullptr);
                log(printf_str("Custom model: %.1f%% (%s / %s, %s/s, ETA %s)", *percent, format_bytes(S).c_str(),
                               format_bytes(*T).c_str(), format_bytes(speed).c_str(), format_eta(eta).c_str()));
                while (threshold <= *percent) threshold += PROGRESS_PERCENT_STEP;
            } else {
                log("Custom model: " + format_bytes(S) + " downloaded (" + format_bytes(speed) + "/s)");
            }
            last_line = now;
            return true;
        };

        http::HttpSession session;
        http::Response resp = session.stream(req, on_body, on_headers);
        if (!accepted && resp.answered() && stop == Stop::None) {
            // A client that reports the status only at the end (an empty body).
            if (on_headers(resp.status, resp.headers) && writer == nullptr) stop = Stop::WriteError;
        }

        if (stop == Stop::Restart416 && !restarted_416) {
            restarted_416 = true;
            log("Custom model: server rejected resume range; discarding the partial and restarting.");
            _remove_stale(tmp);
            R = 0;
            S = 0;
            digest = std::make_unique<crypto::Hasher>();
            continue;
        }
        if (!accepted) {
            std::string why = resp.error;
            if (resp.error_kind == http::ErrorKind::Redirect && !refused_hop.empty()) {
                why = "redirect to " + refused_hop + " refused: " + refused_reason;
            }
            if (why.empty()) why = "no response";
            throw fail("request failed: " + why);
        }
        if (stop == Stop::ErrorStatus || stop == Stop::Restart416) {
            throw fail("HTTP error: " + std::to_string(status) + " " + http_reason(status) + " for url: " + url);
        }
        if (stop == Stop::SizeMismatch) {
            _remove_stale(tmp);
            throw ModelDownloadError("portal size " + std::to_string(*size) + " does not match server size " +
                                         std::to_string(*server_total) + "; refusing a possibly-changed file.",
                                     false);
        }
        std::string digest_hex;
        bool finished = writer && writer->finish();
        if (!finished && write_error.empty() && writer) write_error = writer->error();
        if (stop == Stop::WriteError || resp.error_kind != http::ErrorKind::None || !finished) {
            writer.reset();
            std::string why = !write_error.empty() ? write_error : resp.error;
            if (why.empty()) why = "connection closed";
            throw fail("transfer interrupted: " + why);
        }
        digest_hex = writer->hex_digest();
        writer.reset();

        // 15.-16. Length.
        const double elapsed = std::max(clock_util::wall() - start, 0.001);
        if (T && S != *T) {
            throw ModelDownloadError("incomplete download: got " + std::to_string(S) + " bytes, expected " +
                                         std::to_string(*T),
                                     _partial_has_bytes(tmp));
        }
        // 17. Digest.
        if (!sha.empty() && digest_hex != sha) {
            log("Custom model: sha256 mismatch for " + name + "; discarding the partial.");
            _remove_stale(tmp);
            throw ModelDownloadError("sha256 mismatch (expected " + sha + ", got " + digest_hex + "); partial discarded",
                                     false);
        }
        // 18. Install.
        fs::rename(tmp, dest);
        _remove_stale(tmp);
        // 19.-20.
        const double speed = static_cast<double>(S) / elapsed;
        log("Custom model: installed " + name + " (" + std::to_string(S) + " bytes, sha256 " + digest_hex.substr(0, 12) +
            "..., " + format_bytes(speed) + "/s).");
        if (log_debug) {
            log_debug("Custom model: download of " + name + " took " + format_eta(elapsed) + " (resumed from " +
                      format_bytes(R) + ").");
        }
        return ModelDownloadResult{S, digest_hex, elapsed, R};
    }
}

}  // namespace zandrel_model_download
