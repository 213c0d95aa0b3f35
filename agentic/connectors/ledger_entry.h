// The double-entry transaction record of the file ledgers, its balance test, and the JSON
// test ledger that keeps all entries as one array in a file.
//
// LedgerEntry::balanced() answers true only for at least two splits whose whole-cent values
// (integers, booleans, fractions cut toward zero, decimal integer texts) sum to zero; a value
// that is no whole number makes it false, a split that is not a mapping throws TypeError.
//
// JsonLedger rewrites its whole file on every add through a temporary sibling, so a crash
// leaves either the old or the new list. It takes no lock: one writer at a time.
// Errors: ValueError (unbalanced entry, unreadable JSON), TypeError (malformed element),
// FileNotFoundError (the file has gone), fs_util::FileError (a failed write).
#pragma once

#include "agentic/connectors/errors.h"
#include "platform/json_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agentic::connectors::gnucash {

inline constexpr const char* kUnbalancedMessage = "double-entry splits must sum to zero and contain at least two splits";

// 12 lower-case hexadecimal digits of a fresh random UUID.
std::string new_entry_id();

// The whole number a split's value_cents stands for; no value when it is none.
std::optional<long long> _whole_cents(const Json& value);

struct LedgerEntry {
    std::string date;
    std::string description;
    Json splits = Json::array();
    std::string receipt_id = "";
    std::string receipt_source = "paperless";
    std::string id = new_entry_id();

    bool balanced() const;
    // The six fields by name, in field order, with a copy of the splits.
    Json to_json() const;
};

// Serialised form of the file ledgers: sorted keys, two-space indent, ASCII escapes.
std::string ledger_json_text(const Json& value);

// Reads a whole ledger or index file as JSON: FileNotFoundError when missing, ValueError when
// it is not JSON.
Json read_json_file(const std::filesystem::path& path);

class JsonLedger {
public:
    explicit JsonLedger(std::filesystem::path path);
    const std::filesystem::path& path() const { return path_; }

    std::vector<LedgerEntry> entries() const;
    const LedgerEntry& add(const LedgerEntry& entry);
    std::vector<LedgerEntry> by_receipt(const std::string& receipt_id) const;

private:
    std::filesystem::path path_;
};

}  // namespace agentic::connectors::gnucash
