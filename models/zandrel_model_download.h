// Resumable, verified download of one large model file.
//
// download_model_file() streams a URL into "<dest>.download" (with a "<dest>.download.json"
// sidecar naming the release), resumes a partial file of the same release with a range
// request, hashes the bytes while they arrive, and installs the file with one atomic rename
// only when its length and SHA-256 match what the caller expects. It blocks the calling
// thread; two calls for the same destination at once are not guarded against.
#pragma once

#include "platform/json_text.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace zandrel_model_download {

namespace fs = std::filesystem;

constexpr std::size_t CHUNK_SIZE = 1048576;
constexpr double PROGRESS_INTERVAL = 10.0;
constexpr double PROGRESS_PERCENT_STEP = 5.0;
inline constexpr const char* _USER_AGENT = "KELVA-AI-model-downloader";

using LogFn = std::function<void(const std::string&)>;

class ModelDownloadError : public std::runtime_error {
public:
    explicit ModelDownloadError(const std::string& message, bool partial_kept = false)
        : std::runtime_error(message), partial_kept(partial_kept) {}
    bool partial_kept;
};

struct ModelDownloadResult {
    std::int64_t size = 0;
    std::string sha256;
    double elapsed = 0.0;
    std::int64_t resumed_from = 0;
    // The record as the key/value mapping {"size", "sha256", "elapsed", "resumed_from"}.
    Json to_json() const;
};

// Connection and per-wait limits of the transfer (the defaults are the production values;
// tests shorten the read wait to exercise a stalled server).
struct TransferTimeouts {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds read{120000};
};

// expected_size: an integer (a real number is cut toward zero), a text holding an integer
// numeral, or anything else (null, "", "abc") for unknown. log defaults to a line on stdout.
// A stop requested on `stop` ends the transfer at once (also a stalled one) with a
// ModelDownloadError that keeps the partial file for the next call, and installs nothing
// after it. Throws ModelDownloadError for a failed transfer; creating the destination folder, reading
// or hashing an existing partial file and the final rename throw std::filesystem_error or
// std::system_error unchanged.
ModelDownloadResult download_model_file(const std::string& url, const fs::path& dest,
                                        const std::string& expected_sha256 = "",
                                        const Json& expected_size = nullptr, LogFn log = nullptr,
                                        LogFn log_debug = nullptr,
                                        double progress_interval = PROGRESS_INTERVAL,
                                        const TransferTimeouts& timeouts = {}, std::stop_token stop = {});

// Lower-case hex SHA-256 of the file, or no value when a stop on `stop` came first (checked
// between chunks, so a large file gives way at once). Throws std::system_error when the file
// cannot be opened or read.
std::optional<std::string> sha256_file_unless_stopped(const fs::path& path, const std::stop_token& stop);

// The destination for a model file named by a catalogue entry: models_dir / file_name when the
// name is a plain file name (no folder part, no "/" or "\\", not "." or "..", no control
// characters), else no value, so that a hostile name can never point outside the folder.
std::optional<fs::path> model_destination(const fs::path& models_dir, const std::string& file_name);

// "?" for no value, a negative one or one that is not a number; else "N B" or "%.1f UNIT".
std::string format_bytes(const Json& value);
// The destination for a model file named by a catalogue entry: models_dir / file_name when the
// name is a plain file name (no folder part, no "/" or "\\", not "." or "..", no control
// characters), else no value, so that a hostile name can never point outside the folder.
std::optional<fs::path> model_destination(const fs::path& models_dir, const std::string& file_name);

// "?" for no value, a negative one or one that is not an integer; else "1h02m", "3m12s", "5s".
std::string format_eta(const Json& seconds);

// Internal steps, exposed for the tests.
fs::path _meta_path(const fs::path& tmp);
Json _read_meta(const fs::path& tmp);
void _write_meta(const fs::path& tmp, const std::string& url, const std::string& sha256,
                 std::optional<std::int64_t> size);
void _remove_stale(const fs::path& tmp);
bool _partial_has_bytes(const fs::path& path);
std::optional<std::int64_t> _content_range_total(const std::optional<std::string>& value);
// Normalised expected size (see download_model_file).
std::optional<std::int64_t> _normalise_size(const Json& value);

}  // namespace zandrel_model_download
