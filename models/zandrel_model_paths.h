// Model files left in the legacy per-user models folder: the checks that decide whether a
// copy can be trusted, and the copy (or, with the marker, move) into the shared models folder.
//
// copy_stranded_models() runs once at start-up on the calling thread. A copy is written to a
// hidden temporary sibling, checked (structure, a pinned digest where one is known, and the
// same size and SHA-256 as its source) and only then given its final name, never replacing
// a file there; only after that is a legacy source deleted, and only when asked. Each kept
// copy adds one line to logs/model_migration.jsonl beside the shared models folder.
// Stateless; the functions touch only the file system.
#pragma once

#include "platform/shared_data.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel_model_paths {

namespace fs = std::filesystem;

using LogFn = std::function<void(const std::string&)>;

inline constexpr std::string_view GGUF_MAGIC = shared_data::GGUF_MAGIC;
inline constexpr std::string_view WHISPER_MAGIC = "lmgg";
constexpr std::uintmax_t GGUF_MIN_BYTES = 1024;
constexpr std::uintmax_t WHISPER_MIN_BYTES = 100000000;

// File name -> lower-case hex SHA-256.
using DigestTable = std::map<std::string, std::string>;

// Digests pinned in the program: they win over any digest manifest on disk. Holds the
// default small model only when the build was given its released digest
// (ZANDREL_DEFAULT_MODEL_SHA256); empty otherwise.
const DigestTable& KNOWN_MODEL_SHA256();

struct VerifyResult {
    bool verified = false;
    std::string method;                 // "structural", "structural+sha-recorded", "structural+sha256"
    std::optional<std::string> sha256;  // digest of the copy, when computed
};

// Lower-case hex SHA-256 of a file read in 1 MiB chunks; throws std::system_error when the
// file cannot be opened or read.
std::string _sha256_file(const fs::path& path);
// The digest a model file must have: its pinned digest, else the first usable manifest
// (beside the source, then beside the copy), else no value.
std::optional<std::string> _expected_sha(const fs::path& source, const fs::path& destination,
                                         const std::string& name, const DigestTable& pinned = KNOWN_MODEL_SHA256());
// Cheap test of the copy at `destination` by the kind `name` gives it; never throws.
bool _structural_ok(const fs::path& source, const fs::path& destination, const std::string& name);
// Structural test, then the pinned digest, then the copy's digest. Read errors while hashing
// reach the caller.
VerifyResult _verify_copy(const fs::path& source, const fs::path& destination, const std::string& name,
                          const DigestTable& pinned = KNOWN_MODEL_SHA256());

// Appends one migration record to <parent of new_dir>/logs/model_migration.jsonl. Throws
// on failure.
void _append_record(const fs::path& new_dir, const std::string& name, const fs::path& source,
                    const fs::path& destination, std::uintmax_t size, const std::string& method,
                    const std::optional<std::string>& sha, bool moved);

// True for "*.gguf", "active_small.txt" and "ggml-*.bin" (exact, case-sensitive).
bool reusable(const std::string& name);

struct StrandedModels {
    std::vector<std::string> copied;         // in processing order
    std::vector<std::string> still_missing;  // GGUF names only in old_dir, sorted
};

// Never throws for file-system trouble: every problem is reported through the callbacks.
StrandedModels copy_stranded_models(const fs::path& old_dir, const fs::path& new_dir, LogFn log = nullptr,
                                    LogFn log_debug = nullptr, bool move_verified = false);

}  // namespace zandrel_model_paths
