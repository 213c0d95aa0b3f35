/*
 * Fetches a JSON release manifest over HTTP, checks it field by field, and decides whether it
 * describes a newer version than the running one. UpdateChecker::check() applies the on/off switch
 * and the interval, then calls fetch_latest(), which holds each address to an AddressPolicy, caps
 * the body size and hands the parsed JSON to validate_release(). is_newer() has the last word.
 * Failures along the way come back as no value, with details of fetch failures in the debug log.
 * The last-check time is read and written under a mutex, because it changes after construction.
 */
#include "models/zandrel_update.h"

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "platform/url.h"

#include <algorithm>
#include <cmath>
#include <limits>

#ifndef ZANDREL_UPDATE_HOST
// Both hosts can be set by the build; these values apply only when it defines none.
#define ZANDREL_UPDATE_HOST "downloads.kelva.example"
#endif
#ifndef ZANDREL_UPDATE_FILE_HOST
#define ZANDREL_UPDATE_FILE_HOST "files.kelva.example"
#endif

namespace zandrel_update {

// Constants in one source file are initialised from top to bottom, so PUBLIC_BASE has to stay
// above the three built from it.
const std::string PUBLIC_BASE = std::string("https://") + ZANDREL_UPDATE_HOST + "/pub/parlena/";
const std::string DEFAULT_UPDATE_URL = PUBLIC_BASE + STABLE_CHANNEL + "/latest.json";
const std::string DEVELOPMENT_URL = PUBLIC_BASE + DEVELOPMENT_CHANNEL + "/latest.json";
const std::string DOWNLOAD_BASE = PUBLIC_BASE;

// A function-local static is built on the first call, so the set is ready even for code that runs
// before main().
const std::set<std::string>& ALLOWED_HOSTS() {
    static const std::set<std::string> hosts = {ZANDREL_UPDATE_HOST, ZANDREL_UPDATE_FILE_HOST};
    return hosts;
}

namespace {

logging::Logger& module_log() { return logging::get_logger("Zandrel.Update"); }

// The match is exact and case-sensitive. channel_from_url() lowers its text first, while
// validate_release() does not, so a manifest must spell the channel exactly.
bool is_channel(const std::string& s) { return s == CHANNELS[0] || s == CHANNELS[1]; }

// Allows ASCII letters, digits, dot, underscore and hyphen. A name holding '/', '?', '#', '%' or a
// space is refused, which matters because download_url() appends it to the base address unescaped.
bool is_safe_file(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes either letter case; validate_release() lowers the digest when it stores it.
bool is_sha256_text(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!is_hex(c)) return false;
    return true;
}

bool blank(const std::string& s) { return text::strip(s).empty(); }

// Reads a run of ASCII digits at s[i...]; no value on an empty run or an overflow.
std::optional<std::uint64_t> read_digits(const std::string& s, std::size_t& i) {
    std::size_t start = i;
    std::uint64_t v = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        auto d = static_cast<std::uint64_t>(s[i] - '0');
        // This is v * 10 + d > max rearranged so that the test itself cannot overflow. With v at
        // 1844674407370955161, a next digit of 5 gives exactly the largest 64-bit value and is
        // accepted, while 6 sets the flag.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else v = v * 10 + d;
        ++i;
    }
    if (i == start || overflow) return std::nullopt;
    return v;
}


}  // namespace

// The keys match those validate_release() reads, and download_url() takes "file" from this form,
// so a renamed key has to change in each place.
Json ReleaseInfo::to_json() const {
    Json j = Json::object();
    j["version"] = version;
    j["file"] = file;
    j["size"] = size;
    j["sha256"] = sha256;
    j["date"] = date;
    j["product"] = product;
    j["channel"] = channel;
    j["notes"] = notes;
    return j;
}

// The first path segment that names a channel wins, in any letter case. An address that does not
// parse or has no such segment gives no value.
std::optional<std::string> channel_from_url(const std::optional<std::string>& url) {
    auto parts = url_util::parse(url.value_or(""));
    if (!parts) return std::nullopt;
    for (const auto& segment : text::split(parts->path, "/")) {
        std::string s = text::lower(segment);
        if (is_channel(s)) return s;
    }
    return std::nullopt;
}

// Accepts three dotted numbers with an optional leading "v" and an optional "-<count>-g<hex>"
// tail. "v1.4.2-17-g3fa9c" gives base 1, 4, 2 and count 17; "1.4.2" gives the same base without a
// count; "1.4" and "1.4.2-rc1" do not parse.
ParsedVersion parse_version(const std::optional<std::string>& tag) {
    const std::string s = text::strip(tag.value_or(""));
    // Failures return this untouched value rather than `out`, which may already hold some of the
    // numbers.
    ParsedVersion none;
    std::size_t i = 0;
    if (i < s.size() && s[i] == 'v') ++i;
    ParsedVersion out;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (i >= s.size() || s[i] != '.') return none;
            ++i;
        }
        auto v = read_digits(s, i);
        if (!v) return none;
        out.base[static_cast<std::size_t>(k)] = *v;
    }
    if (i == s.size()) return out;
    if (s[i] != '-') return none;
    ++i;
    auto count = read_digits(s, i);
    if (!count) return none;
    // Checks the length before looking two characters ahead, so text that ends right after the
    // count is refused without reading past it.
    if (i + 1 >= s.size() || s[i] != '-' || s[i + 1] != 'g') return none;
    i += 2;
    std::size_t hex_start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    // Needs at least one hex digit and nothing after the run, so a tail such as "-dirty" makes the
    // whole text unparsable.
    if (i == hex_start || i != s.size()) return none;
    out.count = count;
    return out;
}

// The base decides when it differs: 1.5.0 is newer than 1.4.2-17-gabc. With equal bases both sides
// need a count, so 1.4.2-20-gabc beats 1.4.2-17-gdef but is not newer than plain 1.4.2.
bool is_newer(const std::string& remote, const std::string& local) {
    ParsedVersion r = parse_version(remote), l = parse_version(local);
    if (r.base != l.base) return r.base > l.base;
    if (!r.count || !l.count) return false;
    return *r.count > *l.count;
}

// One bad field rejects the whole manifest, so a caller that gets a ReleaseInfo can rely on each
// field having passed its test.
std::optional<ReleaseInfo> validate_release(const Json& payload, const std::string& product,
                                            const std::optional<std::string>& expected_channel) {
    if (!payload.is_object()) return std::nullopt;
    // Makes a missing key and an explicit null look the same to the tests below.
    auto member = [&](const char* key) -> Json { return payload.contains(key) ? payload[key] : Json(nullptr); };

    Json prod = member("product");
    std::string prod_text;
    if (prod.is_string()) prod_text = prod.get<std::string>();
    else if (!prod.is_null()) return std::nullopt;
    // A missing product leaves prod_text blank, which then fails against any product name that is
    // not blank.
    if (prod_text != product) return std::nullopt;

    Json ch = member("channel");
    std::string channel;
    // A manifest that names no channel counts as the default one, and can still be refused below
    // if another channel was expected.
    if (ch.is_null() || (ch.is_string() && ch.get<std::string>().empty())) channel = DEFAULT_CHANNEL;
    else if (ch.is_string()) channel = ch.get<std::string>();
    else return std::nullopt;
    if (!is_channel(channel)) return std::nullopt;
    if (expected_channel && channel != *expected_channel) return std::nullopt;

    Json ver = member("version");
    // Only blank text is refused here. The version's format is not tested until is_newer() parses
    // it.
    if (!ver.is_string() || blank(ver.get<std::string>())) return std::nullopt;

    Json file = member("file");
    if (!file.is_string()) return std::nullopt;
    const std::string file_text = file.get<std::string>();
    std::string lowered = url_util::ascii_lower(file_text);
    // The suffix is compared in lower case, so "Setup.EXE" passes and keeps its spelling. The
    // length test guards the subtraction in substr() against wrapping.
    if (!is_safe_file(file_text) || lowered.size() < 4 || lowered.substr(lowered.size() - 4) != ".exe")
        return std::nullopt;

    Json size = member("size");
    if (!size.is_number_integer()) return std::nullopt;
    std::int64_t size_value;
    if (size.is_number_unsigned()) {
        auto u = size.get<std::uint64_t>();
        // A larger unsigned value would not fit the signed size field and could turn negative in
        // the cast.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        size_value = static_cast<std::int64_t>(u);
    } else {
        size_value = size.get<std::int64_t>();
    }
    if (size_value <= 0) return std::nullopt;

    Json sha = member("sha256");
    if (!sha.is_string() || !is_sha256_text(sha.get<std::string>())) return std::nullopt;

    Json date = member("date");
    if (!date.is_string() || blank(date.get<std::string>())) return std::nullopt;

    Json notes = member("notes");
    std::string notes_text;
    if (notes.is_string()) notes_text = notes.get<std::string>();
    else if (!notes.is_null()) return std::nullopt;

    ReleaseInfo r;
    r.version = text::strip(ver.get<std::string>());
    r.file = file_text;
    r.size = size_value;
    // One letter case in the result lets it be compared as text with a lower-case digest.
    r.sha256 = url_util::ascii_lower(sha.get<std::string>());
    r.date = text::strip(date.get<std::string>());
    r.product = product;
    r.channel = channel;
    r.notes = notes_text;
    return r;
}

AddressPolicy AddressPolicy::production() { return AddressPolicy{ALLOWED_HOSTS(), true}; }

bool _safe_url(const std::string& url) { return _safe_url(url, AddressPolicy::production()); }

// Needs a parsable address with a host on the policy's list and no user name or password. Plain
// http passes only when the policy does not require https, and other schemes are refused. A
// subdomain of a listed host is not a match.
bool _safe_url(const std::string& url, const AddressPolicy& policy) {
    auto parts = url_util::parse(url);
    if (!parts) return false;
    const std::string& scheme = parts->scheme;
    if (scheme != "https" && !(scheme == "http" && !policy.require_https)) return false;
    if (parts->host.empty()) return false;
    if (parts->has_credentials()) return false;
    return policy.hosts.count(parts->host) > 0;
}

std::optional<ReleaseInfo> fetch_latest(const std::string& url, const FetchTimeouts& timeout,
                                        const std::optional<std::string>& expected_channel) {
    return fetch_latest(url, timeout, expected_channel, AddressPolicy::production());
}

std::optional<ReleaseInfo> fetch_latest(const std::string& url, const FetchTimeouts& timeout,
                                        const std::optional<std::string>& expected_channel,
                                        const AddressPolicy& policy) {
    auto& log = module_log();
    // The channel comes from the caller, else from the address, else from the default. It is later
    // passed to validate_release(), so a manifest for another channel is refused.
    std::string channel = expected_channel ? *expected_channel : channel_from_url(url).value_or(DEFAULT_CHANNEL);
    if (!_safe_url(url, policy)) {
        log.debug("Refusing update URL outside the allow-list: " + url);
        return std::nullopt;
    }

    http::Request req;
    req.method = "GET";
    req.url = url;
    req.connect_timeout = timeout.connect;
    req.read_timeout = timeout.read;
    req.follow_redirects = true;
    req.max_redirects = 10;
    // Remembers which hop the check turned down, so the code after the transfer can tell that case
    // from other redirect errors and log the address.
    std::string refused_hop;
    // Every hop is held to the same rules as the first address, before it is requested.
    req.redirect_check = [&](const std::string& next) {
        if (_safe_url(next, policy)) return true;
        refused_hop = next;
        return false;
    };

    // The callbacks end the transfer by returning false, and this records why. It is looked at
    // before the general error test, which would otherwise hide the reason.
    enum class Stop { None, Status, TooLargeAnnounced, TooLargeRead };
    Stop stop = Stop::None;
    int status = 0;
    std::string announced;
    std::string body;
    auto on_headers = [&](int st, const http::Headers& headers) {
        status = st;
        if (st >= 400) {
            stop = Stop::Status;
            return false;
        }
        if (auto cl = headers.get("Content-Length")) {
            const std::string& v = *cl;
            // A Content-Length that is not all digits is ignored here; the count kept in on_body()
            // still applies the cap.
            if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) {
                // Drops leading zeros but keeps at least one digit: "0001500" becomes "1500" and
                // "000" becomes "0".
                std::string digits = v.substr(std::min(v.find_first_not_of('0'), v.size() - 1));
                // The digit count is tested first, so stoull() sees at most seven digits and
                // cannot overflow.
                if (digits.size() > 7 || std::stoull(digits) > MAX_MANIFEST_BYTES) {
                    announced = v;
                    stop = Stop::TooLargeAnnounced;
                    return false;
                }
            }
        }
        return true;
    };
    auto on_body = [&](std::string_view piece) {
        while (!piece.empty()) {
            // Appending in steps of 8,192 bytes with a test after each keeps the body from passing
            // the cap by more than one step, however large a piece arrives.
            std::size_t take = std::min<std::size_t>(piece.size(), 8192);
            body.append(piece.data(), take);
            piece.remove_prefix(take);
            if (body.size() > MAX_MANIFEST_BYTES) {
                stop = Stop::TooLargeRead;
                return false;
            }
        }
        return true;
    };

    http::HttpSession session;
    http::Response resp = session.stream(req, on_body, on_headers);
    if (resp.error_kind == http::ErrorKind::Redirect && !refused_hop.empty()) {
        log.debug("Refusing redirected update URL: " + refused_hop);
        return std::nullopt;
    }
    if (stop == Stop::Status || (resp.error_kind == http::ErrorKind::None && resp.status >= 400)) {
        log.debug("Update manifest fetch failed: HTTP " + std::to_string(status ? status : resp.status) +
                  " for url: " + (resp.effective_url.empty() ? url : resp.effective_url));
        return std::nullopt;
    }
    if (stop == Stop::TooLargeAnnounced) {
        log.debug("Update manifest too large: " + announced + " bytes");
        return std::nullopt;
    }
    if (stop == Stop::TooLargeRead) {
        log.debug("Update manifest exceeded size cap");
        return std::nullopt;
    }
    if (resp.error_kind != http::ErrorKind::None) {
        log.debug("Update manifest fetch failed: " + (resp.error.empty() ? std::string("no response") : resp.error));
        return std::nullopt;
    }
    // The address that finally answered is tested once more, independently of the per-hop check,
    // before any of the body is used.
    if (!resp.effective_url.empty() && !_safe_url(resp.effective_url, policy)) {
        log.debug("Refusing redirected update URL: " + resp.effective_url);
        return std::nullopt;
    }
    // Unlike the digest manifests for model files, where a byte order mark is dropped, one here
    // rejects the whole manifest.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) {
        log.debug("Update manifest fetch failed: Unexpected UTF-8 BOM (decode using utf-8-sig)");
        return std::nullopt;
    }
    if (!text::is_valid_utf8(body)) {
        log.debug("Update manifest fetch failed: 'utf-8' codec can't decode the manifest");
        return std::nullopt;
    }
    Json parsed;
    try {
        parsed = json_text::parse(body);
    } catch (const std::exception& e) {
        log.debug(std::string("Update manifest fetch failed: ") + e.what());
        return std::nullopt;
    }
    return validate_release(parsed, "parlena", channel);
}

// Builds the link from the file name alone, so no address inside the release data is ever used. A
// missing or refused name gives an empty string, which callers must test for.
std::string download_url(const Json& release) {
    if (!release.is_object()) return "";
    if (!release.contains("file") || !release["file"].is_string()) return "";
    std::string file = release["file"].get<std::string>();
    if (!is_safe_file(file)) return "";
    return DOWNLOAD_BASE + file;
}

// Goes through JSON so that both overloads apply the same file name test.
std::string download_url(const ReleaseInfo& release) { return download_url(release.to_json()); }


namespace {

// Turns a loosely typed setting into whole hours from 1 to 1,073,741,824. Values it cannot read,
// such as null, a list or the text "1.5", give 24; readable ones out of range are clamped, so
// false, 0 and "-3" give 1.
int read_interval(const Json& v) {
    std::optional<long long> n;
    if (v.is_boolean()) n = v.get<bool>() ? 1 : 0;
    else if (v.is_number_integer()) n = v.is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 30)) : v.get<long long>();
    else if (v.is_number_float()) {
        double d = v.get<double>();
        // Clamping comes before the cast because converting an out-of-range double is undefined.
        // 7.9 becomes 7, while NaN and infinity leave n unset and so end as 24.
        if (std::isfinite(d)) n = static_cast<long long>(std::clamp(std::trunc(d), -1e9, 1e9));
    } else if (v.is_string()) {
        std::string s = text::strip(v.get<std::string>());
        std::size_t i = 0;
        bool neg = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            neg = s[0] == '-';
            i = 1;
        }
        auto d = read_digits(s, i);
        // The digits must reach the end of the text, so "12h" is not read as 12. The cap is
        // applied while the value is still unsigned, which keeps the cast and the negation in
        // range.
        if (d && i == s.size()) n = neg ? -static_cast<long long>(std::min<std::uint64_t>(*d, 1u << 30))
                                        : static_cast<long long>(std::min<std::uint64_t>(*d, 1u << 30));
    }
    if (!n) return 24;
    return static_cast<int>(std::clamp<long long>(*n, 1, 1 << 30));
}

}  // namespace

// Blank or unknown arguments fall back to defaults: the default address, the default channel,
// "dev" as the version and the module's logger. The clock is held as a function, which check()
// calls for both the interval test and the new timestamp.
UpdateChecker::UpdateChecker(bool enabled_, const std::string& url_, const Json& interval_hours_,
                             const std::string& current_version_, const std::string& last_check_iso_,
                             logging::Logger* logger, const std::string& channel_)
    : enabled(enabled_),
      interval_hours(read_interval(interval_hours_)),
      url(url_.empty() ? DEFAULT_UPDATE_URL : url_),
      channel(is_channel(channel_) ? channel_ : std::string(DEFAULT_CHANNEL)),
      current_version(current_version_.empty() ? "dev" : current_version_),
      log(logger ? logger : &module_log()),
      now_fn([] { return clock_util::wall(); }),
      last_check_iso_(last_check_iso_) {}

std::string UpdateChecker::last_check_iso() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_check_iso_;
}

void UpdateChecker::set_last_check_iso(const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    last_check_iso_ = value;
}

// With force set, both the on/off switch and the interval are skipped, but the address, manifest
// and version tests still apply.
std::optional<ReleaseInfo> UpdateChecker::check(bool force) {
    if (!enabled.load() && !force) return std::nullopt;
    if (!force) {
        std::string last = last_check_iso();
        if (!last.empty()) {
            // A stored time that does not parse is treated like none at all, so the check goes
            // ahead. A time without a zone is read as UTC, which matches how it is written below.
            if (auto then = clock_util::parse_iso(last, {clock_util::NaiveTime::Utc})) {
                double hours = std::max(1, interval_hours.load());
                // With an interval of 24 hours, a check less than 86,400 seconds after the last
                // one stops here without any request.
                if (now_fn() - *then < hours * 3600.0) return std::nullopt;
            }
        }
    }
    auto release = fetch_latest(url, timeouts, channel, policy);
    // The time is stored even when the fetch failed, so an unreachable host is not asked again
    // until the interval has passed or a check is forced.
    set_last_check_iso(clock_util::utc_isoformat(now_fn()));
    if (!release) return std::nullopt;
    if (release->channel != channel) {
        log->debug("Refusing " + release->channel + " release on the " + channel + " auto-update channel");
        return std::nullopt;
    }
    if (is_newer(release->version, current_version)) return release;
    return std::nullopt;
}

}  // namespace zandrel_update
