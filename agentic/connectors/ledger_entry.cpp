/*
 * Converts double-entry records to JSON and back and keeps them as one array in a file. An add
 * runs balanced() first, then reads and converts the whole stored list, appends the new entry and
 * replaces the file, so an unbalanced entry or a malformed stored element stops it before anything
 * is written. The ledger object holds only the path, so each read sees the file as it stands. Two
 * overlapping adds would each write back the list they had read, and one entry would be lost.
 */
#include "agentic/connectors/ledger_entry.h"

#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <cmath>
#include <limits>

namespace agentic::connectors::gnucash {

namespace fs = std::filesystem;

std::string new_entry_id() { return crypto::uuid4_hex().substr(0, 12); }

// Texts are stripped and may carry one sign: " -250 " gives -250, while "12.50", "+" and "" give
// no value. true counts as 1, false as 0.
std::optional<long long> _whole_cents(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_unsigned()) {
        auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The bound lies just under the largest long long (about 9.223e18), so the cast below is
        // defined. trunc cuts toward zero: -12.9 becomes -12.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (value.is_string()) {
        std::string t = text::strip(value.get<std::string>());
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        if (i >= t.size()) return std::nullopt;
        for (std::size_t k = i; k < t.size(); ++k)
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
        long long out = 0;
        if (!text::parse_int(t, out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

bool LedgerEntry::balanced() const {
    if (!splits.is_array()) return false;
    long long sum = 0;
    bool whole = true;
    for (const Json& split : splits) {
        if (!split.is_object()) throw TypeError("each split must be a mapping");
        auto it = split.find("value_cents");
        // A split without value_cents counts as 0. Values 1250 and -1250 balance; 1250 and -1249
        // leave 1 and do not.
        std::optional<long long> cents = it == split.end() ? std::optional<long long>(0) : _whole_cents(*it);
        if (!cents) {
            // The loop goes on after a bad value so that a later split that is no mapping still
            // throws.
            whole = false;
            continue;
        }
        if (__builtin_add_overflow(sum, *cents, &sum)) whole = false;
    }
    return whole && sum == 0 && splits.size() >= 2;
}

Json LedgerEntry::to_json() const {
    return Json{{"date", date},           {"description", description},       {"splits", splits},
                {"receipt_id", receipt_id}, {"receipt_source", receipt_source}, {"id", id}};
}

std::string ledger_json_text(const Json& value) {
    json_text::DumpOptions o;
    o.indent = 2;
    o.sort_keys = true;
    o.ensure_ascii = true;
    return json_text::dumps(value, o);
}

Json read_json_file(const fs::path& path) {
    std::optional<std::string> data = fs_util::try_read_file(path);
    if (!data) {
        // Asked only after the read has failed, to tell a missing file from one that exists but
        // cannot be read.
        if (!fs::exists(path)) throw FileNotFoundError("ledger file not found: " + path.string());
        throw OSError("cannot read ledger file: " + path.string());
    }
    auto parsed = json_text::try_parse(text::sanitize_utf8(*data));
    if (!parsed) throw ValueError("ledger file is not valid JSON: " + path.string());
    return *parsed;
}

namespace {

void write_ledger_file(const fs::path& path, const std::string& data) {
    fs_util::AtomicWriteOptions o;
    o.fixed_temp_name = path.filename().string() + ".tmp";
    fs_util::atomic_write(path, data, o);
}

std::string member_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json_text::text_form(v); }

// An unknown key throws, because add() rewrites stored entries from these six fields and would
// otherwise drop the extra data silently. Absent optional members keep LedgerEntry's defaults.
LedgerEntry entry_from_json(const Json& element) {
    if (!element.is_object()) throw TypeError("ledger element must be an object");
    if (!element.contains("date") || !element.contains("description"))
        throw TypeError("ledger element needs date and description");
    LedgerEntry e;
    for (const auto& [key, value] : element.items()) {
        if (key == "date") e.date = member_text(value);
        else if (key == "description") e.description = member_text(value);
        else if (key == "splits") e.splits = value;
        else if (key == "receipt_id") e.receipt_id = member_text(value);
        else if (key == "receipt_source") e.receipt_source = member_text(value);
        else if (key == "id") e.id = member_text(value);
        else throw TypeError("unexpected ledger member: " + key);
    }
    return e;
}

}  // namespace

JsonLedger::JsonLedger(fs::path path) : path_(std::move(path)) {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    // A new ledger starts as an empty array so that entries() can parse it; an existing file is
    // not checked until it is read.
    if (!fs::exists(path_)) write_ledger_file(path_, "[]");
}

std::vector<LedgerEntry> JsonLedger::entries() const {
    Json doc = read_json_file(path_);
    if (!doc.is_array()) throw TypeError("ledger file must hold a JSON array");
    std::vector<LedgerEntry> out;
    out.reserve(doc.size());
    for (const Json& element : doc) out.push_back(entry_from_json(element));
    return out;
}

// The returned reference is the caller's own argument, so it lives only as long as that does.
const LedgerEntry& JsonLedger::add(const LedgerEntry& entry) {
    if (!entry.balanced()) throw ValueError(kUnbalancedMessage);
    Json all = Json::array();
    for (const LedgerEntry& e : entries()) all.push_back(e.to_json());
    all.push_back(entry.to_json());
    write_ledger_file(path_, ledger_json_text(all));
    return entry;
}

// Matches come back in file order; an empty receipt_id finds the entries stored with an empty one.
std::vector<LedgerEntry> JsonLedger::by_receipt(const std::string& receipt_id) const {
    std::vector<LedgerEntry> out;
    for (LedgerEntry& e : entries())
        if (e.receipt_id == receipt_id) out.push_back(std::move(e));
    return out;
}

}  // namespace agentic::connectors::gnucash
