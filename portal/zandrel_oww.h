// Wake-word model provisioning: the portal-assigned openWakeWord model synced into the
// wake-word folder (verified download, sidecar record, configuration keys), and the reset to
// the installation's default wake word, name and model.
//
// Runs on the caller's thread (start-up, or the settings handler for the reset); starts no
// thread. The live configuration record is changed in place and config.yaml rewritten through
// the record's own write-back (its lock and a temporary sibling) only when a key changed.
// The model and its sidecar are replaced by one rename each, so a reader never sees a mixture.
// Logs on "Zandrel.OWW"; the lines that report a download or a change of the active wake word
// go through the caller's log callback.
#pragma once

#include "branding/zandrel_config.h"
#include "platform/json_text.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace zandrel_morvane {
class DeviceManager;
}

namespace zandrel_oww {

namespace fs = std::filesystem;
using LogFn = std::function<void(const std::string&)>;
using zandrel_config::ConfigRecord;

// {"status": "updated"|"current"|"reset"|"none"|"error", ...} (see sync_assigned_oww).
using OwwSyncResult = Json;
// {"status": "assigned", "model": {...}} | {"status": "none"} | {"status": "error", "error", "httpStatus"}.
using OwwAssignment = Json;

inline constexpr double _DESCRIPTOR_TIMEOUT = 8.0;
inline constexpr double _DOWNLOAD_TIMEOUT = 60.0;
inline constexpr double _SIDECAR_TIMEOUT = 8.0;
inline constexpr std::size_t _CHUNK_SIZE = 262144;
// A model without a declared size is refused beyond this; a declared size bounds it exactly.
inline constexpr std::int64_t _MAX_UNSIZED_BYTES = 64ll * 1024 * 1024;
// The metadata document is a few fields; anything larger is not one.
inline constexpr std::size_t _SIDECAR_MAX_BYTES = 1024 * 1024;
inline constexpr const char* DEFAULT_WAKE_WORD = "hey tavio";
inline constexpr const char* DEFAULT_AI_NAME = "Tavio";
inline constexpr const char* DEFAULT_OWW_MODEL_PATH = "%SCRIPT_DIR%/bin/wakeword/Hey_Tavio.onnx";

// A failed model download; what() is the text the sync reports.
struct OwwDownloadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DownloadResult {
    std::string sha256;  // lower-case hex of the bytes written
    std::int64_t size = 0;
};

// ---- folder, names, configuration rewrite ----

// Only A-Z a-z 0-9 . _ -, never beginning or ending with . _ -; `def` when nothing remains.
std::string _safe_name(const std::string& value, const std::string& def = "oww_model");
// The display name of a wake phrase (the start-up's rule); "" for an empty phrase.
std::string assistant_name_from_wakeword(const std::string& wakeword);
// The folder exists or was created, and a probe file could be written and deleted in it.
bool _writable_dir(const fs::path& path);
// "wakeword" in the shared data folder, else (with a warning) in the per-user folder, which is
// created. Probes at every call. Throws std::filesystem::filesystem_error when the fallback
// cannot be created.
fs::path wakeword_dir();
// %APPDATA%, %PROGRAMDATA%, %USERPROFILE%, %DOCUMENTS_DIR%, %RESOURCE_DIR% replaced when their
// value is not empty; %SCRIPT_DIR% is left in place. "" for blank text.
std::string _expand_config_path(const std::string& value);
// The whole record written to config_path through a temporary sibling; false (with the warning
// "OWW: could not update ...") on failure, false without a word for no path.
bool _write_config(const std::optional<fs::path>& config_path, ConfigRecord& config);

// ---- download and sidecar ----

// The model path with its last suffix replaced by ".json".
fs::path _sidecar_path(const fs::path& model);
// Streams url (http or https only, also for every redirect) into "<dest>.part", hashing while
// writing, and renames it over dest only after the size and digest tests pass. A gzip or
// deflate content encoding is asked for and undone. The transfer stops as soon as the body
// passes expected_size (or _MAX_UNSIZED_BYTES without one). An empty body never replaces a
// model. The partial file is gone on every exit. Throws OwwDownloadError.
DownloadResult _download(const std::string& url, const fs::path& dest, const std::string& expected_sha = "",
                         std::int64_t expected_size = 0, double timeout = _DOWNLOAD_TIMEOUT);
std::string _absolute_url(const Json& url, const std::string& base);
// The metadata document (a JSON object), or an empty object on any failure. No credential sent.
Json _fetch_sidecar(const Json& url, const std::string& base);
bool _write_sidecar(const fs::path& sidecar, const Json& payload);
// Sets "source": "portal" in an existing sidecar object whose source is anything else.
void _mark_sidecar_portal(const fs::path& sidecar);
// Lower-case hex SHA-256 of the file, "" when it cannot be read.
std::string _file_sha256(const fs::path& path);

// ---- sync and reset ----

// GET /oww/device.php through the portal client. Throws std::runtime_error when "data" is
// neither empty nor an object.
OwwAssignment fetch_assigned(const zandrel_morvane::DeviceManager& manager);
// True when the configured model was installed by the sync (sidecar mark, or sync markers
// with the model inside the wake-word folder).
bool _is_portal_managed(const ConfigRecord& config);
OwwSyncResult _reset_to_default_oww(ConfigRecord& config, const std::optional<fs::path>& config_path,
                                    const LogFn& log_fn, const std::string& reason = "no assigned model");
// The user's choice of the default wake word. Throws only when log_fn throws.
OwwSyncResult force_default_oww(ConfigRecord& config, const std::optional<fs::path>& config_path,
                                LogFn log_fn = {});
// Once per start: the assigned model installed or confirmed and the configuration following
// it; a removed assignment resets a synced model to the default. Never throws. `manager`
// absent: the process-wide portal client.
OwwSyncResult sync_assigned_oww(ConfigRecord& config, const std::optional<fs::path>& config_path,
                                LogFn log_fn = {}, const zandrel_morvane::DeviceManager* manager = nullptr);

}  // namespace zandrel_oww
