/*
 * Helpers for start-up that settle the models folder, derive the assistant's name, report the
 * models each server offers and read config values of a required type. They lean towards carrying
 * on: an unusable setting gives way to a default and a failed probe becomes a debug line. Log
 * callbacks may be empty, and the work is still done. The integer reader builds on the number
 * reader and adds truncation and a range check.
 */
#include "assistant/startup_services.h"

#include "branding/assistant_name.h"
#include "branding/zandrel_branding.h"
#include "llm/py_text.h"
#include "models/zandrel_model_paths.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/text.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zandrel_startup {

namespace {

// For comparison only: C:\Data\Models and c:/data/models become the same text.
std::string norm_path_text(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return text::lower(text::strip(s));
}

}  // namespace

void _migrate_models_dir(zandrel_config::ConfigRecord& config, const LogFn& log) {
    auto raw = config.raw("models_dir");
    std::string current;
    if (raw && !raw->is_null()) current = zandrel_tools::py_str(*raw);
    current = norm_path_text(current);
    const std::string old_token = norm_path_text("%APPDATA%/" + zandrel_branding::appdata_dir() + "/models");
    const std::string old_abs = norm_path_text((zandrel_branding::appdata_dir_path() / "models").string());
    // Two spellings of the old folder count, the unexpanded %APPDATA% form and the absolute path.
    // A custom folder or an empty setting is left alone.
    if (current.empty() || (current != old_token && current != old_abs)) return;
    const std::string new_value =
        "%PROGRAMDATA%/" + zandrel_branding::company_dir() + "/" + zandrel_branding::app_dir() + "/models";
    config.set("models_dir", new_value);
    // Reported as migrated only once config.yaml holds it; the write-back logs its own failure.
    const bool written = config._persist_config();
    if (!log) return;
    if (written)
        log("Models directory migrated to the shared data folder: " + new_value);
    else
        log("Models directory set to the shared data folder for this run only (config.yaml not written): " + new_value);
}

void _warn_stranded_models(const LogFn& log, const LogFn& logd) {
    const fs::path legacy = zandrel_branding::appdata_dir_path() / "models";
    const fs::path shared = zandrel_branding::programdata_dir();
    const fs::path shared_models = shared / "models";
    std::error_code ec;
    // The presence of this file turns on the move flag, whatever it contains; a file that cannot
    // be examined counts as absent.
    const bool move = fs::is_regular_file(shared / "move_legacy_models.txt", ec);
    auto res = zandrel_model_paths::copy_stranded_models(legacy, shared_models, log, logd, move);
    if (res.still_missing.empty() || !log) return;
    log("WARNING: model(s) in " + legacy.string() + " are not visible to the bootstrapper, which loads " +
        shared_models.string() + ": " + text::join(res.still_missing, ", "));
    log("Move them to " + shared_models.string() +
        ", then re-run the bootstrapper and choose the small/large model again.");
}

std::string title_case(const std::string& s) { return zandrel_names::title_case(s); }

std::string derive_ai_name(const std::string& ai_name_setting, const std::string& wake_word,
                           const std::string& app_name) {
    std::string set = text::strip(ai_name_setting);
    if (!set.empty()) return set;
    std::string name = zandrel_names::name_from_wake_word(wake_word);
    return name.empty() ? app_name : name;
}

// Addresses are compared as plain text, so the same server written with and without a trailing
// slash gives two targets. The primary is kept even when empty.
std::vector<std::pair<std::string, std::string>> probe_targets(const std::string& primary, const std::string& small) {
    std::vector<std::pair<std::string, std::string>> t = {{"primary", primary}};
    if (!small.empty() && small != primary) t.emplace_back("small", small);
    return t;
}

void _log_active_llm_model(const std::vector<std::pair<std::string, std::string>>& targets, const LogFn& log,
                           const LogFn& logd) {
    for (const auto& [label, base] : targets) {
        // The try sits inside the loop so that one server's failure does not keep the next from
        // being asked.
        try {
            // Trailing slashes go first, otherwise the appended path would start with a double
            // slash.
            std::string url = base;
            while (!url.empty() && url.back() == '/') url.pop_back();
            http::HttpSession session;
            http::Request req;
            req.url = url + "/v1/models";
            req.connect_timeout = std::chrono::milliseconds(3000);
            req.read_timeout = std::chrono::milliseconds(3000);
            req.max_body_bytes = 4 * 1024 * 1024;
            auto resp = session.request(req);
            if (!resp.answered()) throw std::runtime_error(resp.error.empty() ? "no answer" : resp.error);
            if (resp.status != 200) continue;
            auto doc = json_text::try_parse(resp.body);
            if (!doc) throw std::runtime_error("body is not JSON");
            if (!doc->is_object()) throw std::runtime_error("body is not an object");
            Json data = doc->value("data", Json());
            // A nonzero number or true is treated as an error, whereas null, 0, false, text or an
            // object just yields no names and no log line.
            if ((data.is_number() && data.get<double>() != 0) || (data.is_boolean() && data.get<bool>()))
                throw std::runtime_error("'data' is not iterable");
            std::vector<std::string> names;
            if (data.is_array()) {
                for (const auto& e : data) {
                    if (!e.is_object() || !e.contains("id") || !zandrel_config::truthy(e["id"])) continue;
                    // An entry without a usable id is skipped above, but an id of another type
                    // ends this server's probe and drops the names collected so far.
                    if (!e["id"].is_string()) throw std::runtime_error("model id is not text");
                    names.push_back(e["id"].get<std::string>());
                }
            }
            if (!names.empty() && log) log("Active LLM model (" + label + "): " + text::join(names, ", "));
        } catch (const std::exception& e) {
            if (logd) logd("LLM model probe (" + label + ") failed: " + e.what());
        }
    }
}

std::string cfg_text_or_default(const zandrel_config::ConfigRecord& config, const std::string& key,
                                const std::string& def, const LogFn& warn) {
    Json v = config.cfg(key, def);
    if (v.is_string()) return v.get<std::string>();
    if (warn) warn("Config value for '" + key + "' is not text (" + json_text::dumps(v) + "); using the default.");
    return def;
}

double cfg_number_or_default(const zandrel_config::ConfigRecord& config, const std::string& key, double def,
                             const LogFn& warn) {
    Json v = config.cfg(key, def);
    auto d = zandrel_config::to_float(v);
    // Booleans are refused even where to_float gives them a number, and NaN and infinities fail
    // the finite test.
    if (d && !v.is_boolean() && std::isfinite(*d)) return *d;
    if (warn) {
        const char* what = d && !v.is_boolean() ? "is not a finite number" : "is not a number";
        warn("Config value for '" + key + "' " + what + " (" + json_text::dumps(v) + "); using the default.");
    }
    return def;
}

int cfg_int_or_default(const zandrel_config::ConfigRecord& config, const std::string& key, int def,
                       const LogFn& warn) {
    // Truncation is towards zero, so 2.9 gives 2 and -2.9 gives -2. The range is checked while the
    // value is still a double, because converting one outside int is undefined; 2147483648 is one
    // too high and gives the default.
    double d = std::trunc(cfg_number_or_default(config, key, def, warn));
    if (d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) return static_cast<int>(d);
    if (warn) warn("Config value for '" + key + "' is out of range (" + json_text::dumps(config.cfg(key, def)) +
                   "); using the default.");
    return def;
}

}  // namespace zandrel_startup
