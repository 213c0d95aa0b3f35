/*
 * Talks to the portal over HTTP for theme packs, models and backups. The DeviceManager constructor
 * settles the state folder, the base address and the stored credential, and the request paths then
 * depend on all three. Each of them asks refused_reason first, builds its request with
 * base_request, and turns a transport failure into a value: a marker record, an empty optional or
 * a failed result. The catalogue and backup calls sit on top, reducing the portal's record to the
 * fields callers need or checking bytes against a SHA-256 sum. The mutex guards the credential
 * alone and is not held during network traffic.
 */
#include "portal/zandrel_morvane.h"

#include "branding/zandrel_config.h"
#include "branding/zandrel_branding.h"
#include "platform/crypto.h"
#include "platform/logging.h"
#include "platform/url.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef ZANDREL_PORTAL_HOST
#define ZANDREL_PORTAL_HOST "portal.morvane.example"
#endif

namespace zandrel_morvane {

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Morvane"); }

using zandrel_config::truthy;

// Gives a JSON value as text for a log line. Strings come out without quotes, null and booleans as
// None, True and False, and numbers, arrays and objects as JSON.
std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return json_text::dumps(v);
}

// Request paths start with "/", so a base that kept its own slash would give "//" in the address.
// A value made only of slashes becomes empty, which _api_base_url takes as not set.
std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string trim_ws(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s.substr(a, b - a));
}

// Zero, negative and NaN inputs become 0.001 s, that is 1 ms. The test is written as !(seconds >
// 0) because a comparison with NaN is false, so "seconds <= 0" would let NaN through to llround.
std::chrono::milliseconds ms(double seconds) {
    if (!(seconds > 0)) seconds = 0.001;
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// The marker has no "_status", which is how callers tell it from an answer: the 401 test in
// theme_packs and the status test in backup_delete both fail on it.
Json local_marker(const std::string& why) {
    Json r = Json::object();
    r["success"] = false;
    r["error"] = "Could not reach the portal: " + why;
    r["_local"] = true;
    return r;
}

// The body as a record: an object as sent, any other JSON value under "data", else empty.
Json decode_record(const std::string& body) {
    // For example, the body [1,2] becomes {"data":[1,2]}, while an empty or unparsable body
    // becomes {}. Callers can therefore look up keys without checking the type first.
    Json record = Json::object();
    if (body.empty()) return record;
    Json v = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return record;
    if (v.is_object()) return v;
    record["data"] = std::move(v);
    return record;
}

// Checks the structure only: each lead byte must be followed by the right number of continuation
// bytes. An empty text passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // n is the number of continuation bytes that the lead byte calls for, 0 to 3; 9 marks a
        // byte that cannot start a character.
        std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
        // Refuses a sequence cut off by the end of the text, so the loop below stays in range.
        // With the two bytes E2 82, n is 2 and 0 + 2 >= 2 fails the text. For ASCII, n is 0 and
        // the added 1 keeps the last byte from being refused.
        if (n == 9 || i + n >= s.size() + (n ? 0 : 1)) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

// Installed by base_request as the redirect check, so that the address rule for the base also
// holds for the places a redirect leads to. An address that does not parse is refused.
bool redirect_allowed(const std::string& next_url) {
    auto parts = url_util::parse(next_url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && http::is_loopback_host(parts->host);
}

std::string error_text(const http::Response& resp) {
    if (!resp.error.empty()) return resp.error;
    return "no answer";
}

std::unique_ptr<DeviceManager> g_manager;

}  // namespace

std::string builtin_portal_host() { return ZANDREL_PORTAL_HOST; }

// Upper-case digits are refused because sums are compared as plain text with sha256_hex and with
// the portal's echo. The narrow alphabet also lets callers put the sum into a query string without
// escaping.
bool is_backup_sum(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The documents copy hides the install copy entirely: the loop stops at the first file found, and
// the two are not merged. An error while looking counts as the file being absent.
std::vector<fs::path> _config_candidates() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const fs::path& p : {zandrel_branding::documents_dir() / "config.yaml",
                              zandrel_branding::program_dir() / "config.yaml"}) {
        if (fs::exists(p, ec)) {
            out.push_back(p);
            break;
        }
    }
    return out;
}

// Sources are tried in order, and one that is empty after trimming gives way to the next.
// KELVA_API_URL and api_base_url replace the whole base including its path, whereas KELVA_API_HOST
// replaces the host alone and keeps https and _API_PATH.
std::string _api_base_url() {
    if (const char* env = std::getenv("KELVA_API_URL")) {
        std::string v = strip_trailing_slashes(env);
        if (!v.empty()) return v;
    }
    for (const fs::path& p : _config_candidates()) {
        try {
            std::ifstream in(p, std::ios::binary);
            if (!in) break;
            std::stringstream ss;
            ss << in.rdbuf();
            YAML::Node doc = YAML::Load(ss.str());
            if (!doc.IsMap()) break;  // empty document: an empty mapping, no key either
            YAML::Node v = doc["api_base_url"];
            if (v && v.IsScalar()) {
                std::string s = strip_trailing_slashes(trim_ws(v.Scalar()));
                if (!s.empty()) return s;
            }
        } catch (...) {
            // Unreadable or not YAML: this step yields nothing, silently.
        }
        // A config file that gives no usable address leads on to the host default, not to another
        // config file.
        break;
    }
    std::string host = builtin_portal_host();
    if (const char* env = std::getenv("KELVA_API_HOST")) host = env;
    return "https://" + host + std::string(_API_PATH);
}

bool _base_url_allowed(std::string_view base) {
    auto parts = url_util::parse(base);
    if (!parts || parts->host.empty()) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && http::is_loopback_host(parts->host);
}

DeviceManager::DeviceManager(std::optional<fs::path> dir) {
    config_dir = dir ? *dir : zandrel_branding::documents_dir() / std::string(_STATE_DIR_NAME);
    // The folder must exist before the credential is looked for in it. Setting the owner-only mode
    // afterwards reports into ec, so a file system that cannot do it does not stop construction.
    fs::create_directories(config_dir);  // throws: construction fails
    std::error_code ec;
    fs::permissions(config_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    _credential_file = config_dir / "credential";
    _api_base = _api_base_url();
    // The verdict is kept in base_ok_ and read by refused_reason before each request. A bad
    // address therefore does not make construction throw; it makes the later calls fail with a
    // reason.
    base_ok_ = _base_url_allowed(_api_base);
    if (!base_ok_) {
        log().warning("Portal address refused: the portal is reached over https only "
                      "(plain http is accepted for loopback hosts alone).");
    }
    _load_device_state();
}

void DeviceManager::_load_device_state() {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link goes on to the read and its
    // warning instead of passing for a missing file. A file that is really absent is the normal
    // state of a device without a credential, and is not logged.
    if (!fs::exists(fs::symlink_status(_credential_file, ec))) return;
    std::ifstream in(_credential_file, std::ios::binary);
    std::stringstream ss;
    bool ok = false;
    // Opening a directory for reading can succeed on some platforms, so that case is ruled out
    // separately.
    if (in && !fs::is_directory(_credential_file, ec)) {
        ss << in.rdbuf();
        ok = !in.bad();
    }
    std::string text = ss.str();
    if (!ok || !valid_utf8(text)) {
        log().warning("Could not read credential file");
        return;
    }
    // The lock is taken only for the assignment, after the file work. Trimming removes the newline
    // that a text file usually ends with, which must not end up in the Authorization header.
    std::lock_guard lock(mu_);
    _credential = trim_ws(text);
}

std::optional<std::string> DeviceManager::credential() const {
    std::lock_guard lock(mu_);
    return _credential;
}

std::map<std::string, std::string> DeviceManager::_headers() const {
    std::map<std::string, std::string> h;
    h["Content-Type"] = "application/json";
    std::lock_guard lock(mu_);
    // An empty credential file loads as an empty string, not as no value, so both cases are
    // tested; otherwise a bare "Bearer " would be sent.
    if (_credential && !_credential->empty()) h["Authorization"] = "Bearer " + *_credential;
    return h;
}

// Drops the credential from memory whatever happens to the file, so later requests go out without
// it. If the rename fails, the file stays in place and the next _load_device_state reads it again.
// The mutex is not recursive, so nothing called in here may use credential() or _headers().
void DeviceManager::_clear_credential() {
    std::lock_guard lock(mu_);
    try {
        std::error_code ec;
        // Only a regular file is moved; a symbolic link or a directory under that name is left as
        // it is.
        if (fs::is_regular_file(fs::symlink_status(_credential_file, ec))) {
            // Kept aside rather than deleted: it may be the device's only copy.
            fs::path aside = config_dir / std::string(_REJECTED_NAME);
            fs::rename(_credential_file, aside, ec);
            if (!ec) {
                log().warning("The portal rejected the device credential; it was moved to " +
                              aside.string() + " and requests now go without it.");
            }
        }
    } catch (...) {
    }
    _credential.reset();
}

std::optional<std::string> DeviceManager::refused_reason() const {
    if (base_ok_) return std::nullopt;
    return std::string("the portal address must use https (plain http only for loopback hosts)");
}

// Shared start of all requests: credential, timeouts, redirect rule and TLS checking are set here,
// and callers add the body, size limit and stop token. The connect and read limits each get the
// full timeout, so a call can last longer than that value.
http::Request DeviceManager::base_request(const std::string& method, const std::string& url,
                                          double timeout) const {
    http::Request req;
    req.method = method;
    req.url = url;
    for (const auto& [k, v] : _headers()) req.headers.set(k, v);
    req.connect_timeout = ms(timeout);
    req.read_timeout = ms(timeout);
    req.follow_redirects = true;
    req.redirect_check = redirect_allowed;
    req.verify_tls = true;
    return req;
}

// Yields either the portal's record with "_status" added or the local marker, and turns exceptions
// into the marker as well. Outside 2xx it makes sure that "error" is truthy and "success" is
// present, so callers can test those keys without looking at the status.
PortalReply DeviceManager::_request(const std::string& method, const std::string& path,
                                    const std::optional<Json>& data, double timeout, std::stop_token stop) const {
    try {
        if (auto why = refused_reason()) {
            log().debug("API " + method + " " + path + " failed: " + *why);
            return local_marker(*why);
        }
        http::Request req = base_request(method, _api_base + path, timeout);
        if (data) req.body = json_text::dumps(*data);
        req.max_body_bytes = _MAX_JSON_BYTES;
        req.stop = std::move(stop);
        http::HttpSession session;
        http::Response resp = session.request(req);
        if (!resp.answered()) {
            std::string why = error_text(resp);
            log().debug("API " + method + " " + path + " failed: " + why);
            return local_marker(why);
        }
        Json record = decode_record(resp.body);
        // Written after decoding, so the real HTTP status replaces any "_status" that the portal's
        // own JSON contained.
        record["_status"] = resp.status;
        if (resp.status < 200 || resp.status >= 300) {
            std::string err = record.contains("error") ? text_of(record["error"]) : "";
            if (record.contains("error") && record["error"].is_null()) err = "";
            log().debug("API " + method + " " + path + " \u2192 HTTP " + std::to_string(resp.status) + " " + err);
            // A missing, null or otherwise falsy error is replaced by the status: a 500 answer
            // with {"error":null} becomes {"error":"HTTP 500","success":false,"_status":500}.
            if (!record.contains("error") || !truthy(record["error"])) {
                record["error"] = "HTTP " + std::to_string(resp.status);
            }
            if (!record.contains("success")) record["success"] = false;
        }
        return record;
    } catch (const std::exception& e) {
        log().debug("API " + method + " " + path + " failed: " + e.what());
        return local_marker(e.what());
    } catch (...) {
        return local_marker("unknown error");
    }
}

// For bodies that are not JSON. Refusal, transport failure and a status outside 2xx all come back
// as an empty optional, and the reason goes only to the debug log. Checking the content against a
// sum is left to the callers.
std::optional<PortalDownload> DeviceManager::_download(const std::string& path, double timeout) const {
    try {
        if (auto why = refused_reason()) {
            log().debug("API GET " + path + " failed: " + *why);
            return std::nullopt;
        }
        http::Request req = base_request("GET", _api_base + path, timeout);
        http::HttpSession session;
        http::Response resp = session.request(req);
        if (!resp.answered()) {
            log().debug("API GET " + path + " failed: " + error_text(resp));
            return std::nullopt;
        }
        if (resp.status < 200 || resp.status >= 300) {
            log().debug("API GET " + path + " \u2192 HTTP " + std::to_string(resp.status));
            return std::nullopt;
        }
        PortalDownload d;
        d.status = resp.status;
        d.headers = std::move(resp.headers);
        d.body = std::move(resp.body);
        return d;
    } catch (const std::exception& e) {
        log().debug("API GET " + path + " failed: " + e.what());
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// ---- catalogue calls ----

Json DeviceManager::theme_packs(const std::string& search) {
    // Keeps "themes" present as an empty array on failure, so a caller can loop over it without
    // testing for an error first.
    auto failure = [](const std::string& error) {
        Json r = Json::object();
        r["themes"] = Json::array();
        r["error"] = error;
        return r;
    };
    std::string path = "/themes.php";
    if (!search.empty()) {
        std::string kept;
        for (char c : search) {
            unsigned char u = static_cast<unsigned char>(c);
            // Only characters that need no escaping are kept, apart from the space, which is
            // encoded below. "a&b c" is kept as "ab c" and sent as "ab%20c", so the text cannot
            // add a query parameter of its own.
            if (u < 0x80 && (std::isalnum(u) || c == ' ' || c == '_' || c == '-')) kept += c;
        }
        // The cut is made before encoding, so it cannot split a "%20". The encoded query may
        // therefore be longer than 64 characters.
        if (kept.size() > 64) kept.resize(64);
        std::string q;
        for (char c : kept) q += (c == ' ') ? std::string("%20") : std::string(1, c);
        path += "?search=" + q;
    }
    Json reply = _request("GET", path);
    if (truthy(reply.value("success", Json(nullptr)))) {
        Json data = reply.contains("data") ? reply["data"] : Json::object();
        if (data.is_object()) return data;
        return failure("Malformed theme list response.");
    }
    // This must come before the general error branch: _request gives every 401 record an "error",
    // so that branch would catch it and the credential would stay in use. "revoked" lets the
    // caller tell this case apart.
    if (reply.contains("_status") && reply["_status"] == 401) {
        log().warning("Credential rejected (401) \u2014 clearing local copy.");
        _clear_credential();
        Json r = failure("Device credential revoked.");
        r["revoked"] = true;
        return r;
    }
    if (reply.contains("error")) {
        Json r = Json::object();
        r["themes"] = Json::array();
        r["error"] = reply["error"];
        return r;
    }
    // Reached by a 2xx answer that has neither a truthy "success" nor an "error", such as one
    // whose body was not JSON.
    return failure("Theme list failed.");
}

std::optional<std::string> DeviceManager::theme_download(const Json& pack_id, const std::string& expected) {
    long long id = 0;
    if (pack_id.is_number_integer()) {
        id = pack_id.get<long long>();
    } else if (pack_id.is_string()) {
        std::string t = trim_ws(pack_id.get<std::string>());
        // One leading sign is skipped so that the loop sees digits only. An empty text and a lone
        // sign both fail the length test on the next line, before stoll could see them.
        std::size_t start = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        if (t.size() <= start) throw std::invalid_argument("pack id is not a whole number");
        for (std::size_t i = start; i < t.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(t[i]))) throw std::invalid_argument("pack id is not a whole number");
        }
        id = std::stoll(t);
    } else {
        throw std::invalid_argument("pack id is not a whole number");
    }
    // The address is built from the parsed number, not from the caller's text: " +007 " is sent as
    // id=7.
    const std::string ids = std::to_string(id);
    auto dl = _download("/themes.zip.php?id=" + ids);
    if (!dl) {
        log().warning("Theme download failed (settings/transport) for pack " + ids);
        return std::nullopt;
    }
    if (!expected.empty()) {
        // The header is compared first because that is cheaper than hashing the body. A missing
        // header reads as "" and counts as a mismatch, since expected is not empty here.
        if (dl->headers.get("X-Theme-Zip-Sum").value_or("") != expected) {
            log().warning("Theme pack " + ids + " zip-sum header mismatch");
            return std::nullopt;
        }
        if (crypto::sha256_hex(dl->body) != expected) {
            log().warning("Theme pack " + ids + " failed sha256 verification");
            return std::nullopt;
        }
    }
    return std::move(dl->body);
}

// "ok" in the result tells a failed fetch from an empty list, as "models" is an array in both
// cases. A missing "data" counts as an empty object, giving no models and a null "assigned";
// "data" of another type throws.
Json DeviceManager::get_models(std::stop_token stop) {
    Json reply = _request("GET", "/models.php", std::nullopt, _API_TIMEOUT, std::move(stop));
    if (!truthy(reply.value("success", Json(nullptr)))) {
        Json r = Json::object();
        r["ok"] = false;
        r["models"] = Json::array();
        r["error"] = reply.contains("error") ? reply["error"] : Json("Models fetch failed.");
        return r;
    }
    Json data = reply.contains("data") ? reply["data"] : Json::object();
    if (!data.is_object()) throw std::runtime_error("Malformed models response.");
    Json r = Json::object();
    r["ok"] = true;
    r["models"] = data.contains("models") ? data["models"] : Json::array();
    r["assigned"] = data.contains("assigned") ? data["assigned"] : Json(nullptr);
    return r;
}

// ---- backup storage ----

Json DeviceManager::backup_upload(const std::string& summ, std::string_view data, double created_utc,
                                  long long keep, double timeout) {
    // The view is copied into the request body while upload_backup runs, so the caller's bytes
    // need to live only until this call returns.
    return upload_backup(summ, [data](http::Request& req) { req.body = std::string(data); }, created_utc, keep, timeout);
}

Json DeviceManager::backup_upload_file(const std::string& summ, const fs::path& file, double created_utc,
                                       long long keep, double timeout, std::stop_token stop) {
    // Capturing file and stop by reference is sound because upload_backup calls the function
    // before it returns and does not store it.
    return upload_backup(
        summ,
        [&file, &stop](http::Request& req) {
            req.body_file = file;
            req.stop = stop;
        },
        created_utc, keep, timeout);
}

// Common to both upload forms, which differ only in what set_body puts into the request. Success
// rests on the portal naming the same sum it was sent; a 2xx status alone is not enough.
Json DeviceManager::upload_backup(const std::string& summ, const std::function<void(http::Request&)>& set_body,
                                  double created_utc, long long keep, double timeout) {
    auto fail = [](const std::string& error) {
        Json r = Json::object();
        r["success"] = false;
        r["error"] = error;
        return r;
    };
    if (!is_backup_sum(summ)) return fail("Bad backup sum.");
    try {
        if (auto why = refused_reason()) {
            log().debug("backup upload failed: " + *why);
            return local_marker(*why);
        }
        http::Request req = base_request(
            "PUT", _api_base + "/backup.php?sum=" + summ + "&keep=" + std::to_string(keep), timeout);
        // The fraction is dropped, so 1700000000.9 is sent as 1700000000.
        double whole = std::trunc(created_utc);
        req.headers.set("X-Backup-Created", std::to_string(static_cast<long long>(whole)));
        // Replaces the JSON content type that base_request took from _headers, so it has to be set
        // after that call.
        req.headers.set("Content-Type", "application/octet-stream");
        set_body(req);
        req.max_body_bytes = _MAX_JSON_BYTES;
        http::HttpSession session;
        http::Response resp = session.request(req);
        if (!resp.answered()) {
            std::string why = error_text(resp);
            log().debug("backup upload failed: " + why);
            return local_marker(why);
        }
        Json body = decode_record(resp.body);
        if (resp.status < 200 || resp.status >= 300) {
            if (body.contains("error") && truthy(body["error"])) {
                Json r = Json::object();
                r["success"] = false;
                r["error"] = body["error"];
                return r;
            }
            return fail("HTTP " + std::to_string(resp.status));
        }
        // The sum may sit under "data" or at the top level. If "data" is missing or not an object,
        // the record itself is searched.
        const Json& stored = (body.contains("data") && body["data"].is_object()) ? body["data"] : body;
        if (!stored.contains("sum") || stored["sum"].is_null()) {
            return fail("Server response missing the stored backup hash.");
        }
        if (!stored["sum"].is_string() || stored["sum"].get<std::string>() != summ) {
            return fail("Server stored hash does not match local hash.");
        }
        Json r = Json::object();
        r["success"] = true;
        r["sum"] = stored["sum"];
        return r;
    } catch (const std::exception& e) {
        log().debug(std::string("backup upload failed: ") + e.what());
        return local_marker(e.what());
    } catch (...) {
        return local_marker("unknown error");
    }
}

Json DeviceManager::backup_list(std::stop_token stop) {
    Json reply = _request("GET", "/backup.php", std::nullopt, _API_TIMEOUT, std::move(stop));
    if (!truthy(reply.value("success", Json(nullptr)))) {
        Json r = Json::object();
        r["success"] = false;
        r["error"] = reply.contains("error") ? reply["error"] : Json("Backup list failed.");
        return r;
    }
    Json data = reply.contains("data") ? reply["data"] : Json::object();
    if (!data.is_object()) throw std::runtime_error("Malformed backup list response.");
    Json backups = data.contains("backups") ? data["backups"] : Json::array();
    if (!backups.is_array()) throw std::runtime_error("Malformed backup list response.");
    // "sums" takes only entries with a truthy sum, while "backups" keeps them all. With two
    // entries, one of them having a null sum, the result has one sum and two backups, so the
    // arrays cannot be paired by index.
    Json sums = Json::array();
    for (const Json& b : backups) {
        if (!b.is_object()) throw std::runtime_error("Malformed backup list response.");
        if (b.contains("sum") && truthy(b["sum"])) sums.push_back(b["sum"]);
    }
    Json r = Json::object();
    r["success"] = true;
    r["sums"] = std::move(sums);
    r["backups"] = std::move(backups);
    return r;
}

// Reads the whole backup into memory before hashing it; backup_download_file does the same check
// while writing to disk. An invalid sum, a failed request and a hash mismatch all return an empty
// optional.
std::optional<std::string> DeviceManager::backup_download(const std::string& summ, double timeout) {
    if (!is_backup_sum(summ)) return std::nullopt;
    auto dl = _download("/backup.php?sum=" + summ, timeout);
    if (!dl) return std::nullopt;
    if (crypto::sha256_hex(dl->body) != summ) {
        log().warning("backup " + summ.substr(0, 12) + " failed sha256 verification");
        return std::nullopt;
    }
    return std::move(dl->body);
}

namespace {

// A download's file: made new, owner-only; removed unless kept. `error` is the errno of
// the step that failed, taken before anything else can change it.
class DownloadFile {
public:
    // The file is created with mode 0600 in the same step that opens it, so other users have no
    // moment in which to open it. O_CLOEXEC keeps the descriptor out of programs this process
    // executes.
    explicit DownloadFile(const fs::path& path)
        : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ < 0) error_ = errno;
    }
    ~DownloadFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    // Two copies would own one descriptor and one path, and each would try to close and remove
    // them.
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    bool opened() const { return fd_ >= 0; }
    int error() const { return error_; }
    // write may take only part of a chunk: if 4 of 10 bytes go out, the loop continues with the
    // remaining 6. A signal interruption is retried, and a result of 0, which sets no errno, is
    // recorded as EIO so that the loop ends with a reason.
    bool write(std::string_view chunk) {
        while (!chunk.empty()) {
            ssize_t w = ::write(fd_, chunk.data(), chunk.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error_ = w < 0 ? errno : EIO;
                return false;
            }
            chunk.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }
    // fd_ is cleared before closing so that the destructor does not close the same number again,
    // which another thread may have been given by then. Some write errors show up only at close,
    // so the file counts as kept only if that succeeds. Call it once, on an open file.
    bool keep() {
        const int fd = fd_;
        fd_ = -1;
        kept_ = ::close(fd) == 0;
        if (!kept_) error_ = errno;
        return kept_;
    }

private:
    fs::path path_;
    int fd_ = -1;
    int error_ = 0;
    bool kept_ = false;
};

// "<reason> (<doing> <file>)", as the user is told it.
std::string file_failure(const DownloadFile& out, const char* doing, const fs::path& file) {
    return std::string(std::strerror(out.error())) + " (" + doing + " " + file.string() + ")";
}

BackupDownloadResult download_failed(std::string why) { return {false, std::move(why)}; }

}  // namespace

BackupDownloadResult DeviceManager::backup_download_file(const std::string& summ, const fs::path& file, double timeout,
                                                         std::stop_token stop) {
    if (!is_backup_sum(summ)) return download_failed("the portal named no valid backup");
    const std::string path = "/backup.php?sum=" + summ;
    try {
        if (auto why = refused_reason()) {
            log().debug("API GET " + path + " failed: " + *why);
            return download_failed(*why);
        }
        // Opened before the request, so a destination that cannot be written costs no transfer.
        // Once it is open, leaving the scope before keep() has succeeded, by return or by
        // exception, removes the file.
        DownloadFile out(file);
        if (!out.opened()) {
            const std::string why = file_failure(out, "creating", file);
            log().warning("backup download: " + why);
            return download_failed(why);
        }
        http::Request req = base_request("GET", _api_base + path, timeout);
        req.stop = std::move(stop);
        crypto::Hasher hash;
        bool write_failed = false;
        http::HttpSession session;
        http::Response resp = session.stream(
            req,
            [&](std::string_view chunk) {
                // Hashing each chunk as it arrives avoids reading the file back. Returning false
                // after a failed write ends the transfer.
                hash.update(chunk);
                write_failed = !out.write(chunk);
                return !write_failed;
            },
            [](int status, const http::Headers&) { return status >= 200 && status < 300; });
        // Tested before the response, because a transfer ended by our own callback would otherwise
        // be reported as a network failure instead of, say, a full disk.
        if (write_failed) {
            const std::string why = file_failure(out, "writing", file);
            log().warning("backup download: " + why);
            return download_failed(why);
        }
        if (!resp.ok()) {
            const std::string why = resp.answered() ? "HTTP " + std::to_string(resp.status) : error_text(resp);
            log().debug("API GET " + path + " failed: " + why);
            return download_failed(why);
        }
        // The digest is final only after the stream has ended well. keep() comes last, so a file
        // with the wrong content is not left behind.
        if (hash.hex_digest() != summ) {
            log().warning("backup " + summ.substr(0, 12) + " failed sha256 verification");
            return download_failed("what arrived does not match the backup's SHA-256 sum");
        }
        if (!out.keep()) {
            const std::string why = file_failure(out, "closing", file);
            log().warning("backup download: " + why);
            return download_failed(why);
        }
        return {true, ""};
    } catch (const std::exception& e) {
        log().debug("API GET " + path + " failed: " + e.what());
        return download_failed(e.what());
    }
}

bool DeviceManager::backup_delete(const std::string& summ, double timeout) {
    // The sum names what the portal deletes: only the exact form goes out.
    if (!is_backup_sum(summ)) return false;
    Json reply = _request("DELETE", "/backup.php?sum=" + summ, std::nullopt, timeout);
    // The local marker has no "_status", so a portal that could not be reached counts as not
    // deleted.
    if (!reply.contains("_status") || !reply["_status"].is_number_integer()) return false;
    int status = reply["_status"].get<int>();
    // Stricter than the truthy tests elsewhere: both a 2xx status and a JSON true are needed. A
    // 204 with an empty body returns false, because its record holds no "success".
    return status >= 200 && status < 300 && reply.value("success", Json(false)) == Json(true);
}

DeviceManager& get_device_manager() {
    if (!g_manager) g_manager = std::make_unique<DeviceManager>();
    return *g_manager;
}

}  // namespace zandrel_morvane
