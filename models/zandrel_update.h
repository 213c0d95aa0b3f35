// Notify-only update check: the release channels, strict validation of a channel manifest
// (latest.json) into a ReleaseInfo, the order of build tags, the allow-listed HTTPS fetch of
// the manifest, and UpdateChecker, which throttles checks by the time of the last one.
//
// The free functions are pure and never throw. fetch_latest() and UpdateChecker::check()
// block for the fetch (run them off the window thread) and never throw; every failure is one
// debug line on "Zandrel.Update". UpdateChecker's settings may be read and changed from
// other threads while a check runs; two checks may overlap.
#pragma once

#include "platform/json_text.h"
#include "platform/logging.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace zandrel_update {

inline constexpr const char* STABLE_CHANNEL = "stable-experimental";
inline constexpr const char* DEVELOPMENT_CHANNEL = "development";
inline const std::array<std::string, 2> CHANNELS = {STABLE_CHANNEL, DEVELOPMENT_CHANNEL};
inline constexpr const char* DEFAULT_CHANNEL = STABLE_CHANNEL;

inline constexpr const char* SAFE_FILE_RE = "^[A-Za-z0-9._-]+$";
inline constexpr const char* SHA256_RE = "^[0-9a-fA-F]{64}$";
inline constexpr const char* VERSION_RE = "^v?(\\d+)\\.(\\d+)\\.(\\d+)(?:-(\\d+)-g[0-9a-fA-F]+)?$";

// The maker's download server (a build setting).
extern const std::string PUBLIC_BASE;
extern const std::string DEFAULT_UPDATE_URL;
extern const std::string DEVELOPMENT_URL;
extern const std::string DOWNLOAD_BASE;
const std::set<std::string>& ALLOWED_HOSTS();
constexpr std::size_t MAX_MANIFEST_BYTES = 1048576;

struct ReleaseInfo {
    std::string version;
    std::string file;
    std::int64_t size = 0;
    std::string sha256;
    std::string date;
    std::string product;
    std::string channel;
    std::string notes;
    // The record under the key names "version", "file", "size", "sha256", "date", "product",
    // "channel", "notes", in that order.
    Json to_json() const;
};

struct ParsedVersion {
    std::array<std::uint64_t, 3> base{0, 0, 0};
    std::optional<std::uint64_t> count;
};

std::optional<std::string> channel_from_url(const std::optional<std::string>& url);
ParsedVersion parse_version(const std::optional<std::string>& tag);
bool is_newer(const std::string& remote, const std::string& local);
std::optional<ReleaseInfo> validate_release(const Json& payload, const std::string& product = "parlena",
                                            const std::optional<std::string>& expected_channel = std::nullopt);

// Which addresses may be fetched: HTTPS to an allow-listed host without user information.
// The production policy is fixed; tests of the fetch against a loopback server widen it.
struct AddressPolicy {
    std::set<std::string> hosts;
    bool require_https = true;
    static AddressPolicy production();
};

bool _safe_url(const std::string& url);
bool _safe_url(const std::string& url, const AddressPolicy& policy);

struct FetchTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds read{10000};
};

std::optional<ReleaseInfo> fetch_latest(const std::string& url = DEFAULT_UPDATE_URL, const FetchTimeouts& timeout = {},
                                        const std::optional<std::string>& expected_channel = std::nullopt);
std::optional<ReleaseInfo> fetch_latest(const std::string& url, const FetchTimeouts& timeout,
                                        const std::optional<std::string>& expected_channel,
                                        const AddressPolicy& policy);

// DOWNLOAD_BASE + file, or "" when the record is not an object or its "file" is not a plain
// file name.
std::string download_url(const Json& release);
std::string download_url(const ReleaseInfo& release);

class UpdateChecker {
public:
    // interval_hours: an integer, a real number (cut toward zero) or a text holding a decimal
    // integer; below 1 gives 1, anything unreadable 24. An empty url gives DEFAULT_UPDATE_URL,
    // an empty current_version "dev", a channel outside CHANNELS DEFAULT_CHANNEL; no logger
    // means "Zandrel.Update". Makes no network call.
    explicit UpdateChecker(bool enabled = false, const std::string& url = "", const Json& interval_hours = 24,
                           const std::string& current_version = "", const std::string& last_check_iso = "",
                           logging::Logger* logger = nullptr, const std::string& channel = DEFAULT_CHANNEL);

    std::atomic<bool> enabled;
    std::atomic<int> interval_hours;
    const std::string url;
    const std::string channel;
    const std::string current_version;
    logging::Logger* log;

    std::string last_check_iso() const;
    void set_last_check_iso(const std::string& value);

    void set_enabled(bool value) { enabled.store(value); }

    // A newer release, or nothing. Unforced checks run only when enabled and at least
    // interval_hours after last_check_iso; every completed fetch updates last_check_iso.
    std::optional<ReleaseInfo> check(bool force = false);

    // Test seams: the clock (seconds since the epoch) and the address policy of the fetch.
    std::function<double()> now_fn;
    AddressPolicy policy = AddressPolicy::production();
    FetchTimeouts timeouts;

private:
    mutable std::mutex mu_;
    std::string last_check_iso_;
};

}  // namespace zandrel_update
