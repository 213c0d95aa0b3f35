/*
 * Keeps the local wake-word model, its JSON sidecar and the configuration in step with what the
 * portal assigns to this device. sync_assigned_oww asks the portal through fetch_assigned and then
 * takes one of three paths: an error is returned and changes nothing, no assignment resets a
 * portal-installed model to the bundled default, and an assigned model goes to a SyncRun. That run
 * picks the file name, compares hashes, downloads when needed, and writes the sidecar before the
 * configuration. The sidecar is also read back later, to recover a digest and to tell portal
 * models from the user's own.
 */
#include "portal/zandrel_oww.h"

#include "branding/assistant_name.h"
#include "branding/zandrel_branding.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/url.h"
#include "portal/zandrel_morvane.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace zandrel_oww {

namespace {

logging::Logger& olog() { return logging::get_logger("Zandrel.OWW"); }

using zandrel_config::truthy;

// Rounds to the nearest whole millisecond: 8.0 gives 8000 and 0.0015 gives 2.
std::chrono::milliseconds ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// The text form of a value; an empty value (absent, null, false, 0, "", [] or {}) gives "".
std::string text_form(const Json& v) {
    // Testing for emptiness first means a missing key and an explicit "" compare equal everywhere
    // this is used. A non-empty string passes unquoted, true becomes "True", and the rest becomes
    // JSON text, so 7 gives "7".
    if (!truthy(v)) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return "True";
    return json_text::dumps(v);
}

// A lookup that never throws for a missing key: a non-object or an absent key gives null, which
// text_form turns into "" and truthy treats as false. Callers can therefore read portal answers
// and sidecars without checking their shape first.
Json member(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return Json(nullptr);
    return obj.at(key);
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A UTF-8 JSON file as an object; an empty object when it is missing, unreadable or no object.
Json read_json_object(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return Json::object();
    auto text = fs_util::try_read_file(path);
    if (!text) return Json::object();
    auto doc = json_text::try_parse(*text);
    if (!doc || !doc->is_object()) return Json::object();
    return *doc;
}

// True for http and https only. The scheme is handed back even on refusal, so that the caller can
// name it in its error text.
bool fetchable_scheme(const std::string& url, std::string* scheme_out) {
    auto parts = url_util::parse(url);
    std::string scheme = parts ? parts->scheme : "";
    if (!parts) {
        // When the URL does not parse, a scheme is still taken if a colon comes before the first
        // slash: "mailto:x" yields "mailto", while "a/b:c" yields "".
        auto colon = url.find(':');
        if (colon != std::string::npos && url.find('/') > colon) scheme = url_util::ascii_lower(url.substr(0, colon));
    }
    if (scheme_out) *scheme_out = scheme;
    return scheme == "http" || scheme == "https";
}

std::string status_error(int status, const std::string& url) {
    return "HTTP error " + std::to_string(status) + " for url: " + url;
}

// A GET without credentials whose every redirect hop keeps to http or https.
http::Request plain_get(const std::string& url, double timeout, std::string* refused_scheme) {
    http::Request req;
    req.url = url;
    req.connect_timeout = ms(timeout);
    req.read_timeout = ms(timeout);
    req.follow_redirects = true;
    req.verify_tls = true;
    // The check runs for each redirect target while the request is in progress and writes through
    // the captured pointer, so the caller's refused_scheme string must outlive the request. Its
    // value is what lets transport_error tell a refused hop from other redirect failures.
    req.redirect_check = [refused_scheme](const std::string& next) {
        std::string scheme;
        if (fetchable_scheme(next, &scheme)) return true;
        *refused_scheme = scheme;
        return false;
    };
    return req;
}

std::string transport_error(const http::Response& resp, const std::string& refused_scheme) {
    // A redirect failure with no refused scheme falls through to the client's own error text.
    if (resp.error_kind == http::ErrorKind::Redirect && !refused_scheme.empty())
        return "unsupported model URL scheme: " + refused_scheme;
    return resp.error.empty() ? "no answer" : resp.error;
}

bool inside(const fs::path& path, const fs::path& folder) {
    // Compares whole path components, not characters, so a folder "wake" does not contain
    // "wakeword/x.onnx". Reaching the end of the folder means all its components matched; a path
    // equal to the folder counts as inside. Both paths must already be in canonical form, since
    // ".." is not resolved here.
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end();
}

}  // namespace

// ---- folder, names, configuration rewrite -------------------------------------------------

std::string _safe_name(const std::string& value, const std::string& def) {
    std::string s = text::strip(value);
    std::string out;
    bool in_run = false;
    // Each run of disallowed bytes becomes a single "_", and the ends are trimmed afterwards:
    // "Hey, Bob!" becomes "Hey_Bob_" and then "Hey_Bob". Non-ASCII letters are handled byte by
    // byte and fall into such runs as well.
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (ok) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    // Trimming dots from the ends also turns ".." into an empty string, so a name that is only a
    // parent-folder reference ends up as the default.
    out = text::strip_chars(out, "._-");
    return out.empty() ? def : out;
}

std::string assistant_name_from_wakeword(const std::string& wakeword) {
    return zandrel_names::name_from_wake_word(wakeword);
}

bool _writable_dir(const fs::path& path) {
    try {
        fs::create_directories(path);
        // An existing folder may still refuse writes, so the test creates and deletes a real file.
        // A failure of either step counts as not writable.
        const fs::path probe = path / ".write-test";
        fs_util::write_file(probe, "");
        fs::remove(probe);
        return true;
    } catch (const std::exception& e) {
        olog().debug("OWW: " + path.string() + " is not writable: " + e.what());
        return false;
    }
}

fs::path wakeword_dir() {
    // The result may differ between calls if the rights on the shared folder change, so a run that
    // needs one consistent folder should call this once and keep the path, as SyncRun does.
    const fs::path preferred = zandrel_branding::programdata_dir() / "wakeword";
    if (_writable_dir(preferred)) return preferred;
    const fs::path fallback = zandrel_branding::appdata_dir_path() / "wakeword";
    fs::create_directories(fallback);
    olog().warning("OWW: shared wakeword dir not writable; using " + fallback.string());
    return fallback;
}

std::string _expand_config_path(const std::string& value) {
    std::string s = text::strip(value);
    if (s.empty()) return "";
    std::error_code ec;
    fs::path resource = fs::weakly_canonical(zandrel_branding::program_dir(), ec);
    // When the program folder cannot be resolved, its unresolved form is used rather than failing
    // the whole expansion.
    if (ec) resource = zandrel_branding::program_dir();
    const std::pair<const char*, std::string> tokens[] = {
        {"%APPDATA%", env_or_empty("APPDATA")},
        {"%PROGRAMDATA%", env_or_empty("PROGRAMDATA")},
        {"%USERPROFILE%", env_or_empty("USERPROFILE")},
        {"%DOCUMENTS_DIR%", zandrel_branding::documents_dir().string()},
        {"%RESOURCE_DIR%", resource.string()},
    };
    for (const auto& [token, replacement] : tokens) {
        // A token whose value is empty stays in the text. Replacing it with nothing would turn
        // "%APPDATA%/x" into "/x", a different place on the disk.
        if (!replacement.empty()) s = text::replace_all(s, token, replacement);
    }
    return s;
}

bool _write_config(const std::optional<fs::path>& config_path, ConfigRecord& config) {
    if (!config_path || config_path->empty()) return false;
    try {
        if (config_path->has_parent_path()) fs::create_directories(config_path->parent_path());
        const std::string text = zandrel_config::dump_yaml_record(config.snapshot());
        // Only the record's own file goes through the record's write-back; another path gets a
        // plain atomic write of the snapshot. Both failures end in the same catch, so callers see
        // just false.
        if (config.path() == *config_path) {
            // The record's own write-back: its lock keeps other writers of config.yaml apart.
            if (!config._persist_config()) throw std::runtime_error("the write-back through a temporary file failed");
        } else {
            fs_util::AtomicWriteOptions o;
            o.fixed_temp_name = config_path->filename().string() + ".tmp";
            fs_util::atomic_write(*config_path, text, o);
        }
        return true;
    } catch (const std::exception& e) {
        olog().warning("OWW: could not update " + config_path->string() + ": " + e.what());
        return false;
    }
}

// ---- download and sidecar ------------------------------------------------------------------

fs::path _sidecar_path(const fs::path& model) {
    fs::path p = model;
    p.replace_extension(".json");
    return p;
}

namespace {

// "<model>.part": the partial file of a download, beside the model (beside the file a linked
// model ends at).
std::string partial_name(const fs::path& dest) { return dest.filename().string() + ".part"; }

// The body of one model download streamed into the partial file, hashed and counted on the
// way. A body that never ends never stalls: only the bound on its length ends it. The partial
// file is removed on every exit that does not install it.
struct ModelStream {
    ModelStream(const fs::path& dest_path, std::int64_t max_bytes) : dest(dest_path), limit(max_bytes) {}

    // A reference, not a copy: the path given to the constructor must outlive this object.
    const fs::path& dest;
    std::int64_t limit;
    // Covers the bytes that were written to the partial file. After an overrun it lacks the last
    // chunk, so it must not be compared before the size has been tested.
    crypto::Hasher digest;
    std::int64_t count = 0;
    bool over_limit = false;
    int final_status = 0;
    std::string write_error;
    std::optional<fs_util::ReplacementFile> out;

    // The file is opened only once the status has passed.
    bool on_headers(int status, const http::Headers& headers) {
        // A redirect response carries no model, so no file is opened for it and final_status keeps
        // its value until the final answer arrives.
        if (status >= 300 && status < 400 && headers.get("Location")) return true;  // a hop
        final_status = status;
        if (status >= 400) return false;
        try {
            // Any earlier partial file is released before a new one is opened, because both would
            // use the same fixed name.
            out.reset();
            fs_util::AtomicWriteOptions o;
            o.fixed_temp_name = partial_name(dest);
            out.emplace(dest, std::move(o));
        } catch (const fs_util::FileError& e) {
            write_error = e.what();
            return false;
        }
        return true;
    }

    bool on_body(std::string_view chunk) {
        // A body of exactly the limit passes; one byte more stops the transfer. The refused chunk
        // is counted but neither written nor hashed, so that the later size error can show how far
        // the body had got.
        if (count + static_cast<std::int64_t>(chunk.size()) > limit) {
            count += static_cast<std::int64_t>(chunk.size());
            over_limit = true;
            return false;
        }
        if (!out) {  // a body before a status that passed
            write_error = "cannot write " + dest.string() + ".part: no file open";
            return false;
        }
        // Writes at most _CHUNK_SIZE bytes at a time: a chunk of 600000 bytes goes out as 262144,
        // 262144 and 75712.
        for (std::size_t at = 0; at < chunk.size(); at += _CHUNK_SIZE) {
            std::string_view piece = chunk.substr(at, _CHUNK_SIZE);
            try {
                out->write(piece);
            } catch (const fs_util::FileError& e) {
                write_error = e.what();
                return false;
            }
            // Hash and count advance only after the write has succeeded, which keeps both in line
            // with the file's content.
            digest.update(piece);
            count += static_cast<std::int64_t>(piece.size());
        }
        return true;
    }
};

// The failure of the transfer itself, thrown.
void check_transfer(ModelStream& m, const http::Response& resp, const std::string& url, std::int64_t expected_size,
                    const std::string& refused_scheme) {
    // The order of these tests decides which cause is reported. A callback that returns false also
    // ends the transfer, so the local causes, a failed write or an overrun, are looked at before
    // the transport's own error.
    if (!m.write_error.empty()) throw OwwDownloadError(m.write_error);
    if (m.over_limit && expected_size <= 0)
        throw OwwDownloadError("model larger than " + std::to_string(_MAX_UNSIZED_BYTES) + " bytes without a declared size");
    if (m.final_status >= 400)
        throw OwwDownloadError(status_error(m.final_status, resp.effective_url.empty() ? url : resp.effective_url));
    // An overrun of a declared size is let through here on purpose: check_content then reports it
    // as a size mismatch. With 1000 bytes declared and a chunk that brings the count to 1200, the
    // text is "size mismatch (1200 != 1000)".
    if (!resp.answered() && !m.over_limit) throw OwwDownloadError(transport_error(resp, refused_scheme));
}

// The size test, then the digest test; the digest of the bytes when both pass.
std::string check_content(ModelStream& m, const std::string& expected_sha, std::int64_t expected_size) {
    const std::string hex = m.digest.hex_digest();
    // A size of 0 means that none was declared and skips this test, just as an empty expected
    // digest skips the next one. The expected digest is lower-cased because hex_digest is compared
    // as lower-case text.
    if (expected_size != 0 && m.count != expected_size)
        throw OwwDownloadError("size mismatch (" + std::to_string(m.count) + " != " + std::to_string(expected_size) + ")");
    if (!expected_sha.empty() && url_util::ascii_lower(expected_sha) != hex) throw OwwDownloadError("sha256 mismatch");
    // An empty body is never a model: a working one stays in place.
    if (m.count == 0) throw OwwDownloadError("empty model file received");
    return hex;
}

}  // namespace

DownloadResult _download(const std::string& url, const fs::path& dest, const std::string& expected_sha,
                         std::int64_t expected_size, double timeout) {
    std::string scheme;
    if (!fetchable_scheme(url, &scheme)) throw OwwDownloadError("unsupported model URL scheme: " + scheme);
    fs_util::remove_stale_temp_siblings(dest, partial_name(dest));  // left by a download that was killed
    // The limit is the declared size when there is one, otherwise 64 MiB (67108864 bytes).
    ModelStream m(dest, expected_size > 0 ? expected_size : _MAX_UNSIZED_BYTES);

    std::string refused_scheme;
    http::Request req = plain_get(url, timeout, &refused_scheme);
    req.decode_content = true;
    http::HttpSession session;
    // The header callback opens the partial file and the body callback fills it. Neither throws
    // for a file error: they store the text in m and return false, and check_transfer raises it
    // once the stream has returned.
    http::Response resp = session.stream(
        req, [&m](std::string_view chunk) { return m.on_body(chunk); },
        [&m](int status, const http::Headers& headers) { return m.on_headers(status, headers); });
    check_transfer(m, resp, url, expected_size, refused_scheme);
    const std::string hex = check_content(m, expected_sha, expected_size);
    // A link to the model stays a link: the file it leads to gets the new model.
    try {
        if (!m.out) throw fs_util::FileError("cannot write " + (dest.string() + ".part") + ": nothing received");
        // Until this commit the old model is untouched. Every check has to stay above it, since
        // afterwards the new file is in place and there is no way back to the old one.
        m.out->commit();
    } catch (const fs_util::FileError& e) {
        throw OwwDownloadError(e.what());
    }
    return DownloadResult{hex, m.count};
}

std::string _absolute_url(const Json& url, const std::string& base) {
    // A value that is not a string goes through text_form, so null or a missing metadataUrl gives
    // "" and means no document at all.
    const std::string u = url.is_string() ? url.get<std::string>() : text_form(url);
    if (u.empty()) return "";
    auto b = url_util::parse(base);
    // A "//host/path" reference borrows only the scheme of the base, or https when the base has
    // none.
    if (text::starts_with(u, "//")) return (b && !b->scheme.empty() ? b->scheme : std::string("https")) + ":" + u;
    if (text::starts_with(u, "/")) {
        if (!b || b->host.empty()) return u;
        // Scheme and authority of the base as written: everything before its path.
        const std::size_t authority = base.find("//");
        // The search starts after the "//" so that the slashes of the scheme are not taken for the
        // start of the path. A base without a path gives npos, and substr then keeps all of it.
        // Port and user part survive because the text is cut, not rebuilt.
        const std::size_t path_at = base.find_first_of("/?#", authority == std::string::npos ? 0 : authority + 2);
        return base.substr(0, path_at) + u;
    }
    // Absolute URLs come back unchanged, and so do relative ones without a leading slash: those
    // are not joined to the base.
    return u;
}

Json _fetch_sidecar(const Json& url, const std::string& base) {
    const std::string target = _absolute_url(url, base);
    if (target.empty()) return Json::object();
    try {
        std::string scheme;
        // Errors inside this block are thrown only to reach the single handler below, which logs
        // at debug level and returns an empty object. Metadata just fills gaps in the names, so
        // its loss must not stop a sync.
        if (!fetchable_scheme(target, &scheme)) throw std::runtime_error("unsupported metadata URL scheme: " + scheme);
        std::string refused_scheme;
        http::Request req = plain_get(target, _SIDECAR_TIMEOUT, &refused_scheme);
        req.max_body_bytes = _SIDECAR_MAX_BYTES;
        http::HttpSession session;
        http::Response resp = session.request(req);
        if (!resp.answered()) throw std::runtime_error(transport_error(resp, refused_scheme));
        if (resp.status >= 400) throw std::runtime_error(status_error(resp.status, resp.effective_url));
        Json doc = json_text::parse(resp.body);
        return doc.is_object() ? doc : Json::object();
    } catch (const std::exception& e) {
        olog().debug(std::string("OWW: sidecar fetch failed: ") + e.what());
        return Json::object();
    }
}

bool _write_sidecar(const fs::path& sidecar, const Json& payload) {
    try {
        if (sidecar.has_parent_path()) fs::create_directories(sidecar.parent_path());
        fs_util::AtomicWriteOptions o;
        o.fixed_temp_name = sidecar.filename().string() + ".tmp";
        fs_util::atomic_write(sidecar, json_text::dumps_pretty(payload) + "\n", o);
        return true;
    } catch (const std::exception& e) {
        olog().warning("OWW: could not write sidecar " + sidecar.string() + ": " + e.what());
        return false;
    }
}

// Changes only the source field and keeps the others. The comparison ignores case and surrounding
// blanks, so a sidecar already marked is not rewritten at each start.
void _mark_sidecar_portal(const fs::path& sidecar) {
    try {
        std::error_code ec;
        if (!fs::is_regular_file(sidecar, ec)) return;
        auto doc = json_text::try_parse(fs_util::read_file(sidecar));
        if (!doc || !doc->is_object()) return;
        if (url_util::ascii_lower(text::strip(text_form(member(*doc, "source")))) == "portal") return;
        (*doc)["source"] = "portal";
        _write_sidecar(sidecar, *doc);
    } catch (const std::exception&) {
    }
}

std::string _file_sha256(const fs::path& path) {
    try {
        // Reads the whole file into memory before hashing. An unreadable file gives "", which
        // never equals a real digest, so with an expected hash it leads to a new download.
        return crypto::sha256_hex(fs_util::read_file(path));
    } catch (const std::exception&) {
        return "";
    }
}

// ---- reset ---------------------------------------------------------------------------------

OwwSyncResult _reset_to_default_oww(ConfigRecord& config, const std::optional<fs::path>& config_path,
                                    const LogFn& log_fn, const std::string& reason) {
    const std::pair<const char*, const char*> targets[] = {
        {"wake_word", DEFAULT_WAKE_WORD},
        {"ai_name", DEFAULT_AI_NAME},
        {"oww_model_path", DEFAULT_OWW_MODEL_PATH},
        {"oww_model_sha256", ""},
        {"oww_model_synced_at", ""},
    };
    bool changed = false;
    for (const auto& [key, value] : targets) {
        // An absent key and "" have the same text form, so a record without oww_model_sha256
        // counts as already reset and does not cause a write.
        if (text_form(config.raw(key).value_or(Json(nullptr))) != value) {
            config.set(key, value);
            changed = true;
        }
    }
    if (changed) _write_config(config_path, config);
    log_fn("OWW: " + reason + "; reverted to bundled Hey Tavio.");
    // "changed" describes the live record. A failed write of the file is logged by _write_config
    // and does not alter this result.
    return Json{{"status", "reset"}, {"changed", changed}};
}

OwwSyncResult force_default_oww(ConfigRecord& config, const std::optional<fs::path>& config_path, LogFn log_fn) {
    if (!log_fn) log_fn = [](const std::string& m) { olog().info(m); };
    return _reset_to_default_oww(config, config_path, log_fn, "local default wake word selected");
}

// Decides whether a withdrawn assignment may reset the configuration. A wrong true would discard a
// model the user chose, so the bundled default and a model without any trace of a sync both give
// false.
bool _is_portal_managed(const ConfigRecord& config) {
    const std::string configured = text::strip(text_form(config.raw("oww_model_path").value_or(Json(nullptr))));
    if (configured.empty() || configured == DEFAULT_OWW_MODEL_PATH) return false;
    const fs::path model = _expand_config_path(configured);
    const Json sidecar = read_json_object(_sidecar_path(model));
    if (url_util::ascii_lower(text::strip(text_form(member(sidecar, "source")))) == "portal") return true;
    // Either URL is enough as a mark, because record_and_configure writes them into the sidecars
    // of the models it installs.
    if (truthy(member(sidecar, "sourceUrl")) || truthy(member(sidecar, "metadataUrl"))) return true;
    // Without a usable sidecar the configuration's own sync keys are consulted. One of the two
    // suffices, but the model must then also lie inside the wake-word folder.
    if (!truthy(config.raw("oww_model_synced_at").value_or(Json(nullptr))) &&
        !truthy(config.raw("oww_model_sha256").value_or(Json(nullptr))))
        return false;
    try {
        // Both sides are made absolute and resolved, because inside compares components literally
        // and would be misled by ".." or links.
        const fs::path resolved_model = fs::weakly_canonical(fs::absolute(model));
        const fs::path resolved_dir = fs::weakly_canonical(fs::absolute(wakeword_dir()));
        return inside(resolved_model, resolved_dir);
    } catch (const std::exception&) {
        return false;
    }
}

// ---- lookup --------------------------------------------------------------------------------

OwwAssignment fetch_assigned(const zandrel_morvane::DeviceManager& manager) {
    Json reply = manager._request("GET", "/oww/device.php", std::nullopt, _DESCRIPTOR_TIMEOUT);
    if (!truthy(member(reply, "success"))) {
        const std::string why = reply.contains("error") ? text_form(reply["error"]) : "unknown error";
        // The three cases differ in log level and wording only; the returned status is "error" for
        // each. An unreachable portal stays at debug level, so starting offline does not fill the
        // log with warnings.
        if (member(reply, "_status") == Json(401)) {
            olog().warning("OWW: device credential rejected (401); skipping sync");
        } else if (truthy(member(reply, "_local"))) {
            olog().debug("OWW: portal unreachable; skipping sync: " + why);
        } else {
            olog().warning("OWW: portal lookup failed: " + why);
        }
        Json out{{"status", "error"}};
        out["error"] = reply.contains("error") ? reply["error"] : Json("portal lookup failed");
        out["httpStatus"] = member(reply, "_status");
        return out;
    }
    Json data = member(reply, "data");
    // Empty data, such as null or [], is read as a successful answer without an assignment. Only a
    // non-empty value of another type is treated as a broken reply.
    if (!truthy(data)) data = Json::object();
    if (!data.is_object()) throw std::runtime_error("portal answer 'data' is not an object");
    Json model = member(data, "model");
    if (model.is_object()) return Json{{"status", "assigned"}, {"model", model}};
    // "none" must be returned only after a successful reply, because the sync answers it by
    // resetting a portal model. Failed lookups return "error" above and so leave the installed
    // model alone.
    return Json{{"status", "none"}};
}

// ---- sync ----------------------------------------------------------------------------------

namespace {

// Integer value of fileSize: numbers cut toward zero, decimal integer texts; empty gives 0.
std::int64_t file_size_value(const Json& v) {
    // Examples: null and "" give 0, 2048.9 gives 2048, " 2048 " gives 2048 and true gives 1. Other
    // texts throw, and as this is not an OwwDownloadError the exception ends the whole sync in
    // sync_assigned_oww.
    if (!truthy(v)) return 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        // The bound lies just under the largest 64-bit value, about 9.22e18, because converting a
        // double outside that range to an integer is undefined.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw std::invalid_argument("fileSize out of range");
        return static_cast<std::int64_t>(d);
    }
    if (v.is_boolean()) return 1;
    long long n = 0;
    if (v.is_string() && text::parse_int(text::strip(v.get<std::string>()), n)) return n;
    throw std::invalid_argument("invalid literal for int(): " + text::repr(text_form(v)));
}

// Step 8: the local file name of the model.
std::string model_file_name(const Json& descriptor) {
    std::string raw = text::strip(text_form(member(descriptor, "modelFile")));
    if (raw.empty()) raw = text::strip(text_form(member(descriptor, "modelName"))) + ".onnx";
    std::string trimmed = raw;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    // Only the part after the last slash or backslash is kept, so the portal cannot choose a
    // folder: "models/Hey Bob.onnx" becomes "Hey_Bob.onnx". "../.." leaves "..", which _safe_name
    // replaces with its default, giving "oww_model.onnx".
    std::string last = trimmed.substr(trimmed.find_last_of("/\\") == std::string::npos ? 0 : trimmed.find_last_of("/\\") + 1);
    std::string name = _safe_name(last.empty() ? raw : last);
    if (!text::ends_with(url_util::ascii_lower(name), ".onnx")) name += ".onnx";
    return name;
}

// One pass over one assigned model. The steps in apply fill the fields in sequence and later steps
// depend on earlier ones, so their order matters. The configuration, path and log callback are
// held by reference and must outlive the object; use each object for a single apply.
class SyncRun {
public:
    SyncRun(ConfigRecord& config, const std::optional<fs::path>& config_path, const LogFn& log_fn)
        : config_(config), config_path_(config_path), log_(log_fn) {}

    OwwSyncResult apply(const Json& descriptor) {
        read_descriptor(descriptor);
        if (public_url_.empty()) {
            olog().warning("OWW: assigned model has no publicUrl; skipping");
            return error("missing publicUrl");
        }
        choose_destination(descriptor);
        // Needs sidecar_ from choose_destination, and has to come before the comparison below,
        // which uses the digest it may fill in.
        settle_expected_hash();
        local_hash_ = is_file(dest_) ? _file_sha256(dest_) : "";
        // With no digest from the portal or the sidecar, a file of the right name is accepted as
        // it is.
        const bool model_right = is_file(dest_) && (expected_hash_.empty() || local_hash_ == expected_hash_);
        // A correct model with a differing configuration skips the download but still goes on to
        // rewrite the sidecar and the keys, and ends as "updated".
        if (model_right && configuration_right()) return confirm_current();
        if (!model_right) {
            log_("OWW: downloading wake-word model " + file_name_ + "...");
            try {
                local_hash_ = _download(public_url_, dest_, expected_hash_, expected_size_).sha256;
            } catch (const OwwDownloadError& e) {
                olog().warning(std::string("OWW: download failed: ") + e.what());
                // Leaves before the sidecar or the configuration is touched, so the previously
                // configured model stays active.
                return error(e.what());
            }
        }
        fill_names_from_metadata(descriptor);
        return record_and_configure(descriptor);
    }

    static OwwSyncResult error(const std::string& why) { return Json{{"status", "error"}, {"error", why}}; }

private:
    static bool is_file(const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
    }
    std::string cfg_text(const char* key) const { return text_form(config_.raw(key).value_or(Json(nullptr))); }

    // Step 7 and 9.
    void read_descriptor(const Json& d) {
        public_url_ = text::strip(text_form(member(d, "publicUrl")));
        wakeword_ = text::lower(text::strip(text_form(member(d, "wakeword"))));
        name_ = text::strip(text_form(member(d, "assistantName")));
        // An explicit assistantName wins; otherwise the name is derived from the wake phrase. Both
        // may still be empty here, and fill_names_from_metadata tries again later.
        if (name_.empty()) name_ = assistant_name_from_wakeword(wakeword_);
        expected_hash_ = url_util::ascii_lower(text::strip(text_form(member(d, "fileHash"))));
        expected_size_ = file_size_value(member(d, "fileSize"));
    }

    // Step 8.
    void choose_destination(const Json& d) {
        file_name_ = model_file_name(d);
        dest_ = wakeword_dir() / file_name_;
        sidecar_ = _sidecar_path(dest_);
    }

    // Step 10: the digest the last sync recorded, when the portal names none.
    void settle_expected_hash() {
        if (!expected_hash_.empty() || !is_file(sidecar_)) return;
        // The recorded digest then serves twice: it detects a local file that has changed since
        // the last sync, and it is what a new download has to match.
        expected_hash_ = text::lower(text_form(member(read_json_object(sidecar_), "sha256")));
    }

    // Step 13.
    bool configuration_right() const {
        // Empty wake word or name means the portal gave none, and the configured value is then
        // accepted. Case is ignored here, while record_and_configure compares exactly and writes
        // the lower-case form.
        if (!wakeword_.empty() && text::lower(text::strip(cfg_text("wake_word"))) != wakeword_) return false;
        if (!name_.empty() && text::strip(cfg_text("ai_name")) != name_) return false;
        return text::strip(cfg_text("oww_model_path")) == dest_.string();
    }

    // Step 14.
    OwwSyncResult confirm_current() {
        olog().debug("OWW: model already current (" + dest_.string() + ")");
        _mark_sidecar_portal(sidecar_);
        return Json{{"status", "current"}, {"wakeword", wakeword_}, {"assistantName", name_}, {"path", dest_.string()}};
    }

    // Step 16.
    void fill_names_from_metadata(const Json& d) {
        Json doc = _fetch_sidecar(member(d, "metadataUrl"), public_url_);
        // The wake word is settled first because the name may be derived from it. Values from the
        // descriptor are never overwritten by the metadata.
        if (wakeword_.empty()) wakeword_ = text::lower(text::strip(text_form(member(doc, "wakeword"))));
        if (name_.empty()) {
            name_ = text::strip(text_form(member(doc, "assistantName")));
            if (name_.empty()) name_ = assistant_name_from_wakeword(wakeword_);
        }
    }

    // Steps 17 to 23.
    OwwSyncResult record_and_configure(const Json& d) {
        const std::string synced_at = clock_util::strftime_utc("%Y-%m-%dT%H:%M:%SZ");
        const std::string sha = local_hash_.empty() ? expected_hash_ : local_hash_;
        std::error_code ec;
        const auto size = is_file(dest_) ? static_cast<std::int64_t>(fs::file_size(dest_, ec)) : 0;
        Json record = Json::object();
        record["formatVersion"] = 1;
        record["source"] = "portal";
        record["wakeword"] = wakeword_;
        record["assistantName"] = name_;
        record["modelName"] = text_form(member(d, "modelName"));
        record["modelFile"] = file_name_;
        record["sha256"] = sha;
        // file_size signals failure through ec and returns an unusable number, so 0 is recorded in
        // that case.
        record["fileSize"] = ec ? 0 : size;
        record["sourceUrl"] = public_url_;
        record["metadataUrl"] = _absolute_url(member(d, "metadataUrl"), public_url_);
        record["syncedAt"] = synced_at;
        // A failure here is logged but does not stop the run. The sync keys set below then still
        // let _is_portal_managed recognise the model by its folder.
        _write_sidecar(sidecar_, record);

        std::vector<std::pair<const char*, std::string>> updates = {
            {"oww_model_path", dest_.string()}, {"oww_model_sha256", sha}, {"oww_model_synced_at", synced_at}};
        // Empty names are not written, so an assignment without them keeps the wake word and name
        // already configured.
        if (!wakeword_.empty()) updates.emplace_back("wake_word", wakeword_);
        if (!name_.empty()) updates.emplace_back("ai_name", name_);
        bool changed = false;
        for (const auto& [key, value] : updates) {
            if (cfg_text(key) != value) {
                config_.set(key, value);
                changed = true;
            }
        }
        if (changed) _write_config(config_path_, config_);
        log_("OWW: active wake word " + text::repr(wakeword_) + " -> assistant " +
             text::repr(name_.empty() ? "(derived)" : name_) + " (" + dest_.string() + ")");
        return Json{{"status", "updated"}, {"wakeword", wakeword_}, {"assistantName", name_},
                    {"path", dest_.string()}, {"changed", changed}};
    }

    ConfigRecord& config_;
    const std::optional<fs::path>& config_path_;
    const LogFn& log_;
    std::string public_url_, wakeword_, name_, expected_hash_, local_hash_, file_name_;
    std::int64_t expected_size_ = 0;
    fs::path dest_, sidecar_;
};

}  // namespace

OwwSyncResult sync_assigned_oww(ConfigRecord& config, const std::optional<fs::path>& config_path, LogFn log_fn,
                                const zandrel_morvane::DeviceManager* manager) {
    // Calling an empty std::function would throw, so a missing callback is replaced before
    // anything can log through it.
    if (!log_fn) log_fn = [](const std::string& m) { olog().info(m); };
    try {
        const auto& portal = manager ? *manager : zandrel_morvane::get_device_manager();
        OwwAssignment assignment = fetch_assigned(portal);
        const std::string status = assignment["status"].get<std::string>();
        if (status == "none") {
            // A model the user configured is left alone when nothing is assigned; only one that
            // came from the portal is reset.
            if (_is_portal_managed(config)) return _reset_to_default_oww(config, config_path, log_fn);
            return Json{{"status", "none"}};
        }
        if (status != "assigned") {
            Json e = assignment.contains("error") ? assignment["error"] : Json("portal lookup failed");
            return Json{{"status", "error"}, {"error", e}};
        }
        return SyncRun(config, config_path, log_fn).apply(assignment["model"]);
    } catch (const std::exception& e) {
        olog().warning(std::string("OWW: sync failed: ") + e.what());
        return SyncRun::error(e.what());
    } catch (...) {
        olog().warning("OWW: sync failed: unknown error");
        return SyncRun::error("unknown error");
    }
}

}  // namespace zandrel_oww
