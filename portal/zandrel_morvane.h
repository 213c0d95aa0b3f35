// Client of the maker's portal (its device API under "/api/v1"): the stored bearer
// credential, the portal address, authenticated JSON requests and binary downloads that never
// throw, and the catalogue and backup-storage calls built on them.
//
// One instance per process (get_device_manager). Thread-safe: requests may run on several
// threads at once, each on its own connection; the credential is the only state that changes
// and is read and cleared under a mutex. The credential never appears in a log record.
//
// Address rule: the portal is reached over https only; a plain http address is accepted for
// loopback hosts alone (local test portals). Any other http address refuses every request
// with the "Could not reach the portal: " marker.
#pragma once

#include "platform/http_client.h"
#include "platform/json_text.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zandrel_morvane {

namespace fs = std::filesystem;

// The portal's JSON object plus "_status"; or the local marker {"success": false,
// "error": "Could not reach the portal: ...", "_local": true} when no answer arrived.
using PortalReply = Json;

// A 2xx answer of a binary GET, body read whole.
struct PortalDownload {
    int status = 0;
    http::Headers headers;  // case-insensitive lookup
    std::string body;
};

// How a backup download into a file ended: `error` says why when it is not ok.
struct BackupDownloadResult {
    bool ok = false;
    std::string error;
};

inline constexpr double _API_TIMEOUT = 15.0;
inline constexpr double _DOWNLOAD_TIMEOUT = 120.0;
inline constexpr std::string_view _API_PATH = "/api/v1";
// Name of the portal state folder under the documents root.
inline constexpr std::string_view _STATE_DIR_NAME = "portal";
// Where a credential the portal rejected is moved (never deleted: it may be the only copy).
inline constexpr std::string_view _REJECTED_NAME = "credential.rejected";
// JSON answers larger than this are treated as a transport failure.
inline constexpr std::size_t _MAX_JSON_BYTES = 16u * 1024 * 1024;

// The built-in portal host (a build setting).
std::string builtin_portal_host();

// KELVA_API_URL, else api_base_url of the config.yaml in effect, else
// "https://" + (KELVA_API_HOST or the built-in host) + "/api/v1". Never throws.
std::string _api_base_url();
// At most one path: documents-root config.yaml if it exists, else the install copy if it exists.
std::vector<fs::path> _config_candidates();
// True for https addresses and for http addresses of loopback hosts.
bool _base_url_allowed(std::string_view base);

class DeviceManager {
public:
    // No config_dir: the default portal state folder under the documents root.
    // Throws std::filesystem::filesystem_error when the folder cannot be created.
    explicit DeviceManager(std::optional<fs::path> config_dir = std::nullopt);

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    std::optional<std::string> credential() const;
    std::map<std::string, std::string> _headers() const;

    // A stop requested on `stop` ends the request (answered with the local marker).
    PortalReply _request(const std::string& method, const std::string& path,
                         const std::optional<Json>& data = std::nullopt,
                         double timeout = _API_TIMEOUT, std::stop_token stop = {}) const;
    std::optional<PortalDownload> _download(const std::string& path,
                                            double timeout = _DOWNLOAD_TIMEOUT) const;
    void _clear_credential();
    void _load_device_state();

    // Catalogue calls.
    Json theme_packs(const std::string& search = "");
    // pack_id: an integer, or a text of decimal digits; anything else throws
    // std::invalid_argument before any request.
    std::optional<std::string> theme_download(const Json& pack_id, const std::string& expected_zip_sum);
    // Throws std::runtime_error when "data" is present but not an object. A stop ends the request.
    Json get_models(std::stop_token stop = {});

    // Backup storage.
    Json backup_upload(const std::string& summ, std::string_view data, double created_utc,
                       long long keep = 3, double timeout = 300.0);
    // backup_upload of the envelope in `file`, read while it is sent; a stop requested on
    // `stop` ends the transfer (answered as a failed upload).
    Json backup_upload_file(const std::string& summ, const fs::path& file, double created_utc,
                            long long keep = 3, double timeout = 300.0, std::stop_token stop = {});
    // Throws std::runtime_error on a malformed "data"/"backups". A stop ends the request.
    Json backup_list(std::stop_token stop = {});
    std::optional<std::string> backup_download(const std::string& summ, double timeout = 300.0);
    // backup_download into `file`, made new and owner-only, hashed as it arrives: ok when
    // the whole envelope arrived and its SHA-256 is summ. Otherwise (a stop requested on
    // `stop` included) not ok, with the reason, and the file is gone.
    BackupDownloadResult backup_download_file(const std::string& summ, const fs::path& file, double timeout = 300.0,
                                              std::stop_token stop = {});
    bool backup_delete(const std::string& summ, double timeout = 60.0);

    fs::path config_dir;
    fs::path _credential_file;
    std::string _api_base;

private:
    http::Request base_request(const std::string& method, const std::string& url, double timeout) const;
    std::optional<std::string> refused_reason() const;
    Json upload_backup(const std::string& summ, const std::function<void(http::Request&)>& set_body,
                       double created_utc, long long keep, double timeout);

    mutable std::mutex mu_;
    std::optional<std::string> _credential;
    bool base_ok_ = true;
};

// The process-wide client, made with the default folder on first call. A failed
// construction throws and leaves no instance, so the next call tries again.
DeviceManager& get_device_manager();

// True when s is 64 lower-case hexadecimal digits.
bool is_backup_sum(std::string_view s);

}  // namespace zandrel_morvane
