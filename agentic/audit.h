// Append-only audit trail in JSON Lines form with a SHA-256 hash chain.
//
// Each record is one line of canonical JSON (keys sorted at every depth, "," and ":" with no
// white space, UTF-8 kept) holding seq, ts, actor, action, resource, decision, task_id,
// detail, prev_hash and hash. hash is the SHA-256 of the canonical form of the record
// without its hash member; prev_hash links to the record before (64 zeros for the first).
// Details are redacted before hashing: values under secret-like keys become "[redacted]"
// and bearer-token-looking texts are masked wherever they appear.
//
// Thread safety: appends through one object are serialised by its own lock. Every append
// also takes an exclusive flock on the file and re-reads the chain head under it, so several
// objects or processes writing one file extend a single chain; a line left unfinished by a
// writer that stopped half-way is closed before the next record. entries() and verify()
// only read and take no lock.
//
// Errors: file-system failures throw fs_util::FileError; a file that is not valid UTF-8 or
// holds a line that is JSON but not an object throws agentic::ValueError; a malformed line
// makes entries()/verify() throw nlohmann::json::parse_error.
#pragma once

#include "platform/json_text.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agentic {

// A plain ordered map of the record's members.
using AuditRecord = Json;

// Named options of AuditLog::append.
struct AuditAppend {
    std::string resource = "";
    std::string decision = "allow";
    std::string task_id = "";
    Json detail = nullptr;  // any JSON value; null, false, 0, "", [] and {} become {}
};

class AuditLog {
public:
    static constexpr std::string_view ZERO_HASH =
        "0000000000000000000000000000000000000000000000000000000000000000";

    // Creates the file's folder (with parents), not the file; reads the chain head.
    explicit AuditLog(std::filesystem::path path);

    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Writes one record and returns it (members in record order, hash last).
    AuditRecord append(std::string_view actor, std::string_view action, const AuditAppend& options = {});
    // One record per non-blank line, in file order.
    std::vector<AuditRecord> entries() const;
    // (true, {}) when the chain is intact; otherwise the errors in the order found, each
    // naming the record's position among the non-blank lines ("record 2: hash mismatch").
    std::pair<bool, std::vector<std::string>> verify() const;

    const std::filesystem::path& path() const { return path_; }
    // Chain head this object will link its next record to.
    std::string last_hash() const;

    // Hash of the newest readable record (64 zeros when none), read from the end of the file.
    std::string _read_last_hash() const;
    // Number of non-blank lines; 0 when the file is missing or unreadable.
    long long _count() const;

private:
    struct FileState {
        bool valid = false;
        std::uint64_t dev = 0, ino = 0, size = 0;
        long long count = 0;
        std::string head;
    };
    // strict: a JSON line that is not an object is an error (else it is skipped).
    FileState scan_file(bool strict) const;

    std::filesystem::path path_;
    mutable std::recursive_mutex _lock;
    std::string _last_hash;
    FileState cache_;  // what the file held after this object's last append
};

// The record time stamp (UTC, microseconds, "Z").
std::string _utcnow();
// Redacted deep copy of a detail value.
Json _redact(const Json& value);
// Canonical text of a JSON value.
std::string _canonical(const Json& value);

// Lower-case key hints: a key containing one of them (case-blind) has its value redacted.
extern const std::vector<std::string> _SECRET_KEY_HINTS;

}  // namespace agentic
