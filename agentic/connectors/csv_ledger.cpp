#include "agentic/connectors/csv_ledger.h"

#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <cstdio>

namespace agentic::connectors::gnucash {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

void replace_file(const fs::path& path, std::string_view data) {
    fs_util::AtomicWriteOptions o;
    o.fixed_temp_name = path.filename().string() + ".tmp";
    fs_util::atomic_write(path, data, o);
}

std::string source_or_default(const std::string& source) { return source.empty() ? "paperless" : source; }

template <class J>
std::string value_text(const J& split, const char* key) {
    auto it = split.find(key);
    if (it == split.end() || it->is_null()) return "";
    return it->is_string() ? it->template get<std::string>() : json_text::text_form(Json(*it));
}

// Sorted keys, two-space indent, ASCII escapes: the form of every ledger file.
std::string index_text(const IndexJson& index) { return index.dump(2, ' ', true); }

bool is_header(const CsvRow& row) {
    if (row.size() != GnuCashCsvLedger::HEADER.size()) return false;
    for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i] != GnuCashCsvLedger::HEADER[i]) return false;
    return true;
}

CsvRow header_row() { return CsvRow(GnuCashCsvLedger::HEADER.begin(), GnuCashCsvLedger::HEADER.end()); }

// The (source, receipt id) a member of the index stands for.
std::pair<std::string, std::string> member_identity(const std::string& name, const IndexJson& record) {
    std::string source = "paperless";
    if (record.is_object() && record.contains("receipt_source")) source = value_text(record, "receipt_source");
    std::string prefix = source + ":";
    if (text::starts_with(name, prefix)) return {source, name.substr(prefix.size())};
    return {source, name};
}

bool index_holds(const IndexJson& index, const std::string& source, const std::string& receipt_id) {
    for (const auto& [name, record] : index.items())
        if (member_identity(name, record) == std::make_pair(source, receipt_id)) return true;
    return false;
}

}  // namespace

std::vector<CsvRow> parse_csv(std::string_view s) {
    if (text::starts_with(s, kBom)) s.remove_prefix(kBom.size());
    std::vector<CsvRow> out;
    CsvRow row;
    std::string field;
    bool quoted = false, any = false;
    auto end_record = [&] {
        if (any || !field.empty()) row.push_back(std::move(field));
        out.push_back(std::move(row));
        row.clear();
        field.clear();
        any = false;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < s.size() && s[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            any = true;
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            end_record();
        } else {
            field += c;
            any = true;
        }
    }
    if (any || !field.empty() || !row.empty()) end_record();
    return out;
}

void append_csv_record(std::string& out, const CsvRow& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out += ',';
        const std::string& f = row[i];
        bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (row.size() == 1 && f.empty());
        if (!quote) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += "\r\n";
}

std::string GnuCashCsvLedger::reconciliation_key(const std::string& source, const std::string& receipt_id) {
    return source_or_default(source) + ":" + receipt_id;
}

GnuCashCsvLedger::GnuCashCsvLedger(fs::path path) : path_(std::move(path)) {
    index_path_ = fs::path(path_).replace_extension(".index.json");
    pending_path_ = fs::path(path_).replace_extension(".pending.json");
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    if (!fs::exists(path_)) _write_rows({});
    if (!fs::exists(index_path_)) replace_file(index_path_, "{}");
}

std::string GnuCashCsvLedger::_money(long long cents) {
    unsigned long long a = cents < 0 ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%02llu", a / 100, a % 100);
    return buf;
}

IndexJson GnuCashCsvLedger::_index() {
    std::optional<std::string> data = fs_util::try_read_file(index_path_);
    if (!data) throw FileNotFoundError("ledger index not found: " + index_path_.string());
    IndexJson index = IndexJson::parse(text::sanitize_utf8(*data), nullptr, false);
    if (index.is_discarded()) throw ValueError("ledger index is not valid JSON: " + index_path_.string());
    if (!index.is_object()) throw ValueError("ledger index must hold a JSON object: " + index_path_.string());
    return index;
}

void GnuCashCsvLedger::write_index(const IndexJson& index) { replace_file(index_path_, index_text(index)); }

void GnuCashCsvLedger::_write_rows(const std::vector<CsvRow>& rows) {
    std::string out;
    append_csv_record(out, header_row());
    for (const CsvRow& r : rows) append_csv_record(out, r);
    replace_file(path_, out);
}

std::vector<CsvRow> GnuCashCsvLedger::kept_records() const {
    std::optional<std::string> data = fs_util::try_read_file(path_);
    if (!data) throw FileNotFoundError("ledger file not found: " + path_.string());
    std::vector<CsvRow> kept;
    for (CsvRow& r : parse_csv(*data))
        if (!r.empty() && !is_header(r)) kept.push_back(std::move(r));
    return kept;
}

std::vector<CsvRow> GnuCashCsvLedger::transaction_rows(const LedgerEntry& entry) const {
    std::string label = entry.description;
    if (!entry.receipt_id.empty())
        label = text::strip(entry.description + " [" + source_or_default(entry.receipt_source) + ":" + entry.receipt_id + "]");
    std::vector<CsvRow> rows;
    for (const Json& split : entry.splits) {
        auto it = split.find("value_cents");
        long long cents = it == split.end() ? 0 : _whole_cents(*it).value_or(0);
        std::string memo = value_text(split, "memo");
        std::string row_label = memo.empty() ? label : label + " \u2014 " + memo;
        std::string amount = _money(cents);
        rows.push_back({entry.date, row_label, value_text(split, "account"), cents > 0 ? amount : "", cents < 0 ? amount : ""});
    }
    return rows;
}

const LedgerEntry& GnuCashCsvLedger::add(const LedgerEntry& entry) {
    if (!entry.balanced()) throw ValueError(kUnbalancedMessage);
    settle_pending();
    IndexJson index = _index();
    const std::string source = source_or_default(entry.receipt_source);
    if (!entry.receipt_id.empty() && index_holds(index, source, entry.receipt_id))
        throw ValueError("receipt already reconciled: " + entry.receipt_id);
    std::vector<CsvRow> rows = kept_records();
    std::vector<CsvRow> fresh = transaction_rows(entry);
    std::string fresh_text;
    for (const CsvRow& r : fresh) append_csv_record(fresh_text, r);
    rows.insert(rows.end(), fresh.begin(), fresh.end());
    if (entry.receipt_id.empty()) {
        _write_rows(rows);
        return entry;
    }
    IndexJson record = {{"date", entry.date},
                   {"description", entry.description},
                   {"receipt_source", source},
                   {"transaction_id", entry.id}};
    commit_booking(rows, fresh_text, reconciliation_key(source, entry.receipt_id), record, std::move(index));
    return entry;
}

void GnuCashCsvLedger::commit_booking(const std::vector<CsvRow>& rows, const std::string& new_rows_text,
                                      const std::string& key, const IndexJson& record, IndexJson index) {
    std::string out;
    append_csv_record(out, header_row());
    for (const CsvRow& r : rows) append_csv_record(out, r);
    IndexJson intent = {{"key", key},
                   {"record", record},
                   {"csv_size", out.size()},
                   {"tail_size", new_rows_text.size()},
                   {"tail_sha256", crypto::sha256_hex(new_rows_text)}};
    replace_file(pending_path_, index_text(intent));
    replace_file(path_, out);  // the commit point
    index[key] = record;
    write_index(index);
    fs::remove(pending_path_);
}

void GnuCashCsvLedger::settle_pending() {
    std::optional<std::string> data = fs_util::try_read_file(pending_path_);
    if (!data) return;
    IndexJson parsed = IndexJson::parse(*data, nullptr, false);
    const IndexJson* intent = parsed.is_object() ? &parsed : nullptr;
    bool committed = false;
    if (intent && intent->contains("key") && (*intent)["key"].is_string() && intent->contains("record")) {
        std::optional<std::string> csv = fs_util::try_read_file(path_);
        auto size = intent->value("csv_size", std::uint64_t{0});
        auto tail = intent->value("tail_size", std::uint64_t{0});
        committed = csv && csv->size() == size && tail <= size &&
                    crypto::sha256_hex(std::string_view(*csv).substr(size - tail)) == intent->value("tail_sha256", "");
    }
    if (committed) {
        IndexJson index = _index();
        std::string key = (*intent)["key"].get<std::string>();
        if (!index.contains(key)) {
            index[key] = (*intent)["record"];
            write_index(index);
        }
    }
    fs::remove(pending_path_);
}

std::vector<LedgerEntry> GnuCashCsvLedger::by_receipt(const std::string& receipt_id, const std::optional<std::string>& source) {
    settle_pending();
    std::vector<LedgerEntry> out;
    if (receipt_id.empty()) return out;
    IndexJson index = _index();
    for (const auto& [name, record] : index.items()) {
        auto [actual, id] = member_identity(name, record);
        if (id != receipt_id || record.empty()) continue;
        if (source && *source != actual) continue;
        if (!record.is_object() || !record.contains("transaction_id") || !record.contains("date") ||
            !record.contains("description"))
            throw KeyError("ledger index record is incomplete: " + name);
        LedgerEntry e;
        e.id = value_text(record, "transaction_id");
        e.date = value_text(record, "date");
        e.description = value_text(record, "description");
        e.receipt_id = receipt_id;
        e.receipt_source = actual;
        e.splits = Json::array();
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace agentic::connectors::gnucash
