// Quarantine of content that does not come from the user's own words (mail, web pages,
// receipts, connector output) before any model sees it.
//
// StagingArea::ingest copies a payload byte for byte into a fresh folder root/<id>/ and
// hashes it; StagingArea::sanitize decodes it, strips active content (script and style
// elements, comments, tags, invisible and control characters), normalises white space and
// writes root/<id>/sanitized.txt. sanitize_text also flags instruction-like text; flags
// never block, cut or rewrite anything.
//
// A payload's own name never reaches outside its item folder and never takes the name of
// the folder's sanitised file: a payload called "sanitized.txt" is stored as
// "payload-sanitized.txt"; a name with no usable final component becomes "payload.bin".
//
// Thread safety: the compiled patterns are immutable and shared; nothing takes a lock.
// Distinct items own distinct folders. File-system failures throw fs_util::FileError.
#pragma once

#include "platform/json_text.h"
#include "platform/regex.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agentic {

struct TrustTier {
    enum Value : int {
        USER = 0,
        LOCAL_PIM = 1,
        KNOWN_SENDER = 2,
        UNTRUSTED = 3,
        UNTRUSTED_CODE = 4,
    };
};

struct SuspiciousPattern {
    std::string name;
    regex::Regex pattern;
};

// Flag name -> pattern, in the order the flags are tested.
extern const std::vector<SuspiciousPattern> SUSPICIOUS_PATTERNS;

// Clean text and the sorted, distinct flag names. Invalid UTF-8 reads as U+FFFD.
std::pair<std::string, std::vector<std::string>> sanitize_text(std::optional<std::string_view> text);

// Longest error text from outside that reaches the screen, zandrel.log or the audit log.
inline constexpr std::size_t MAX_ERROR_TEXT = 2000;
// An error text a bridge or a loopback service sent, as one line fit for those places: its
// words unchanged, control characters, line breaks and bidirectional overrides blanked
// (text::blank_controls), white space at the ends dropped, cut to MAX_ERROR_TEXT code points.
std::string untrusted_error_text(std::string_view text);

// A quarantined copy of untrusted input plus its sanitized view.
struct StagedItem {
    std::string id;
    std::string source;
    int trust_tier = TrustTier::UNTRUSTED;
    std::string filename;
    std::filesystem::path raw_path;
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::filesystem::path> sanitized_path;
    std::vector<std::string> flags;
    Json metadata = Json::object();

    // Content of sanitized.txt (read anew each time); "" before sanitize or when it is gone.
    std::string sanitized_text() const;
};

struct IngestOptions {
    int trust_tier = TrustTier::UNTRUSTED;
    std::string filename = "payload.bin";
    Json metadata = nullptr;
};

// Filesystem quarantine for untrusted payloads.
class StagingArea {
public:
    static constexpr const char* SANITIZED_NAME = "sanitized.txt";

    explicit StagingArea(std::filesystem::path root);
    const std::filesystem::path& root() const { return root_; }

    // data: the payload's bytes (text payloads are their UTF-8 bytes).
    StagedItem ingest(std::string_view source, std::string_view data, const IngestOptions& options = {}) const;
    // Writes sanitized.txt beside the payload, merges the flags; updates item in place.
    StagedItem& sanitize(StagedItem& item) const;

private:
    std::filesystem::path root_;
};

// The stored name for a caller's file name (final component, confined to the item folder).
std::string staged_file_name(std::string_view filename);

}  // namespace agentic
