#include "assistant/custom_models.h"

#include "assistant/app.h"
#include "branding/zandrel_branding.h"
#include "models/zandrel_model_download.h"
#include "models/zandrel_model_paths.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/shared_data.h"
#include "platform/text.h"
#include "platform/url.h"
#include "portal/zandrel_morvane.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace zandrel_custom_models {

namespace fs = std::filesystem;
using zandrel_app::App;

namespace {

// Text form of a catalogue value; absent or null counts as empty text.
std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "";
    const Json& v = obj[key];
    return v.is_string() ? v.get<std::string>() : json_text::text_form(v);
}

bool sync_enabled(const zandrel_config::ConfigRecord& config) {
    const Json v = config.cfg("custom_models_sync_enabled", true);
    if (!v.is_string()) return zandrel_config::truthy(v);
    const std::string t = text::lower(text::strip(v.get<std::string>()));
    return t != "0" && t != "false" && t != "no" && t != "off";
}

// The last component of a name that may carry a folder part in either separator style.
std::string last_component(const std::string& name) {
    const std::size_t cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool is_sha256_hex(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

// https, or plain http to this machine (a portal and file server on loopback).
bool download_address_allowed(const std::string& url) {
    if (text::starts_with(url, "https://")) return true;
    if (!text::starts_with(url, "http://")) return false;
    auto parts = url_util::parse(url);
    return parts && http::is_loopback_host(parts->host);
}

// An integer, or text that reads as a decimal integer once trimmed; else none (null).
Json expected_size(const Json& entry) {
    if (!entry.contains("size")) return nullptr;
    const Json& v = entry["size"];
    if (v.is_number_integer() || v.is_number_unsigned()) return v;
    if (!v.is_string()) return nullptr;
    long long n = 0;
    if (!text::parse_int(text::strip(v.get<std::string>()), n)) return nullptr;
    return n;
}

// What the catalogue says about the one assigned model, once it passed every check.
struct Assignment {
    std::string file_name;  // last component of the assigned name
    std::string url;
    std::string sha256;     // 64 lower-case hex digits
    std::string tier;       // lower case; "small" when not given
    Json size;              // bytes, or null
};

class CustomModelInstall {
public:
    CustomModelInstall(App& app, fs::path models_dir)
        : app_(app), models_dir_(std::move(models_dir)), stop_(app.stop_source.get_token()) {}

    void run() {
        if (!sync_enabled(app_.config) || !app_.morvane_manager) return;
        std::optional<Json> catalog = fetch_catalog(*app_.morvane_manager);
        if (stopped("during the portal lookup") || !catalog) return;
        std::optional<Assignment> a = assignment(*catalog);
        if (!a || stop_.stop_requested()) return;
        const fs::path dest = models_dir_ / a->file_name;
        fs::create_directories(dest.parent_path());
        remove_legacy_partial(dest);
        if (installed_already(*a, dest) || stopped("while checking the installed file")) return;
        download(*a, dest);
    }

private:
    std::optional<Json> fetch_catalog(zandrel_morvane::DeviceManager& portal) {
        Json catalog;
        try {
            catalog = portal.get_models(stop_);
        } catch (const std::exception& e) {
            catalog = Json{{"ok", false}, {"error", e.what()}};
        }
        if (catalog.is_object() && catalog.value("ok", Json(false)) == Json(true)) return catalog;
        if (stop_.stop_requested()) return std::nullopt;
        const std::string error = text_of(catalog, "error");
        if (!error.empty()) app_.logd("Custom model: portal lookup failed: " + error);
        return std::nullopt;
    }

    std::optional<Assignment> assignment(const Json& catalog) {
        const std::string assigned = text::strip(text_of(catalog, "assigned"));
        if (assigned.empty()) return std::nullopt;
        const Json* entry = catalog_entry(catalog, assigned);
        if (!entry) {
            app_.log("Custom model: portal assigned '" + assigned + "', but that file is not in the catalog; skipping.");
            return std::nullopt;
        }
        Assignment a;
        a.file_name = last_component(assigned);
        if (!text::ends_with(text::lower(a.file_name), ".gguf") ||
            !zandrel_model_download::model_destination(models_dir_, a.file_name)) {
            app_.log("Custom model: assigned file '" + assigned + "' is not a .gguf; skipping.");
            return std::nullopt;
        }
        a.url = text::strip(text_of(*entry, "url"));
        if (!download_address_allowed(a.url)) {
            app_.log("Custom model: assigned model '" + a.file_name + "' has no usable URL" +
                     (text::starts_with(a.url, "http://") ? " (plain http; only https downloads are installed)" : "") +
                     "; skipping.");
            return std::nullopt;
        }
        a.sha256 = text::lower(text::strip(text_of(*entry, "sha256")));
        if (!is_sha256_hex(a.sha256)) {
            app_.log("Custom model: assigned model '" + a.file_name +
                     "' has no SHA-256 digest to verify it against; skipping.");
            return std::nullopt;
        }
        const std::string tier = text::lower(text::strip(text_of(*entry, "tier")));
        a.tier = tier.empty() ? "small" : tier;
        a.size = expected_size(*entry);
        return a;
    }

    // The first mapping whose file is exactly the assigned name.
    static const Json* catalog_entry(const Json& catalog, const std::string& assigned) {
        if (!catalog.contains("models") || !catalog["models"].is_array()) return nullptr;
        for (const Json& e : catalog["models"]) {
            if (e.is_object() && text_of(e, "file") == assigned) return &e;
        }
        return nullptr;
    }

    void remove_legacy_partial(const fs::path& dest) {
        fs::path part = dest;
        part += ".part";
        std::error_code ec;
        if (!fs::exists(part, ec)) return;
        app_.logd("Custom model: removing legacy partial " + part.filename().string());
        fs::remove(part, ec);
    }

    // True when dest already holds the assigned file (a small one is then pinned if needed);
    // a file with another digest is removed for a fresh download. A stop during the hashing
    // leaves the file as it is.
    bool installed_already(const Assignment& a, const fs::path& dest) {
        std::error_code ec;
        if (!fs::is_regular_file(dest, ec)) return false;
        try {
            const std::optional<std::string> digest = _custom_model_sha256(dest, stop_);
            if (!digest) return false;
            if (*digest == a.sha256) {
                app_.logd("Custom model: " + a.file_name + " already installed");
                if (a.tier == "small" && pinned_stem() != dest.stem().string()) _pin_custom_small_model(app_, models_dir_, dest);
                return true;
            }
            app_.log("Custom model: " + a.file_name + " hash mismatch; re-downloading.");
            fs::remove(dest, ec);
        } catch (const std::exception& e) {
            app_.logd("Custom model: could not hash " + dest.string() + ": " + e.what());
        }
        return false;
    }

    bool stopped(const char* when) {
        if (!stop_.stop_requested()) return false;
        app_.logd(std::string("Custom model: stopped ") + when + ".");
        return true;
    }

    std::string pinned_stem() const {
        return text::strip(fs_util::try_read_file(models_dir_ / shared_data::ACTIVE_SMALL_MARKER).value_or(""));
    }

    void download(const Assignment& a, const fs::path& dest) {
        try {
            zandrel_model_download::download_model_file(a.url, dest, a.sha256, a.size, app_.log_fn(), app_.logd_fn(),
                                                        zandrel_model_download::PROGRESS_INTERVAL, {}, stop_);
        } catch (const zandrel_model_download::ModelDownloadError& e) {
            if (!stop_.stop_requested()) warn_failed(dest, e.what(), e.partial_kept);
            else if (e.partial_kept)
                app_.logd(std::string("Custom model: download interrupted (") + e.what() +
                          "); partial kept for resume on the next launch.");
            else
                app_.logd(std::string("Custom model: download interrupted (") + e.what() +
                          "); nothing had arrived yet, it starts afresh on the next launch.");
            return;
        } catch (const std::exception& e) {
            warn_failed(dest, e.what(), false);
            return;
        }
        // A stop just after the install: the next start pins the file it finds in place.
        if (stop_.stop_requested()) return;
        if (a.tier == "small") _pin_custom_small_model(app_, models_dir_, dest);
        else app_.log("Custom model: installed; the bootstrapper will use it on the next launch if its routing supports it.");
    }

    // A download that failed on its own (a full disk, a cut connection, a wrong file) is the
    // user's to know of: the model stays missing until it is mended.
    void warn_failed(const fs::path& dest, const std::string& why, bool partial_kept) {
        const std::string line = "Custom model: could not download " + dest.filename().string() + " to " +
                                 dest.string() + ": " + why +
                                 (partial_kept ? "; the part received is kept and the download resumes on the next launch."
                                               : "; it is tried again on the next launch.");
        if (app_.logger) app_.logger->warning(line);
        else app_.log(line);
    }

    App& app_;
    fs::path models_dir_;
    // The program's stop (Ctrl+C, SIGTERM, the window closing): it ends the transfer at once.
    std::stop_token stop_;
};

}  // namespace

fs::path shared_models_dir() { return shared_data::models_dir(zandrel_branding::programdata_dir()); }

void _download_custom_models(App& app, const fs::path& models_dir) {
    // The worker goes on to listen whatever happens here (a models folder that cannot be made).
    try {
        CustomModelInstall(app, models_dir).run();
    } catch (const std::exception& e) {
        app.logd(std::string("Custom model: install skipped: ") + e.what());
    }
}

std::optional<std::string> _custom_model_sha256(const fs::path& path, const std::stop_token& stop) {
    return zandrel_model_download::sha256_file_unless_stopped(path, stop);
}

void _pin_custom_small_model(App& app, const fs::path& models_dir, const fs::path& dest) {
    const std::string stem = dest.stem().string();
    try {
        fs::create_directories(models_dir);
        fs_util::write_file(models_dir / shared_data::ACTIVE_SMALL_MARKER, stem);
        app.log("Custom model: pinned '" + stem + "' as the active small model; restart KELVA-AI to use it.");
    } catch (const std::exception& e) {
        app.logd("Custom model: could not pin " + stem + ": " + e.what());
    }
}

}  // namespace zandrel_custom_models
