#include "agentic/connectors/csv_ledger.h"

#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

CsvRow header_row() { return CsvRow(GnuCashCsvLedger::HEADER.begin(), GnuCashCsvLedger::HEADER.end()); }

// The (source, receipt id) a member of the index stands for.
std::pair<std::string, std::string> member_identity(const std::string& name, const IndexJson& record) {
    std::string source = "paperless";
    if (record.is_object() && record.contains("receipt_source")) source = value_text(record, "receipt_source");
    std::string prefix = source + ":";
    if (text::starts_with(name, prefix)) return {source, name.substr(prefix.size())};
    return {source, name};
}

// Only two members can stand for a receipt: "<source>:<id>" and the older bare "<id>".
bool index_holds(const IndexJson& index, const std::string& source, const std::string& receipt_id) {
    for (const std::string& name : {source + ":" + receipt_id, receipt_id}) {
        auto it = index.find(name);
        if (it != index.end() && member_identity(name, *it) == std::make_pair(source, receipt_id)) return true;
    }
    return false;
}

// A file grown only at its end, each growth synced before it counts.
class AppendFile {
public:
    AppendFile(const fs::path& path, bool create) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
        if (fd_ < 0 && errno == ENOENT) throw FileNotFoundError("ledger file not found: " + path.string());
        if (fd_ < 0) fail("cannot open");
    }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { ::close(fd_); }

    std::uint64_t size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail("cannot stat");
        return static_cast<std::uint64_t>(st.st_size);
    }
    char last_byte() const { return read_at(size() - 1, 1).at(0); }
    std::string read_at(std::uint64_t offset, std::uint64_t n) const {
        std::string out(n, '\0');
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail("cannot read");
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        out.resize(done);
        return out;
    }
    // One write at the end, then fdatasync.
    void append_synced(std::string_view data) {
        std::uint64_t at = size();
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t put = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) fail("cannot write");
            done += static_cast<std::size_t>(put);
        }
        sync();
    }
    void truncate_synced(std::uint64_t size) {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail("cannot truncate");
        sync();
    }

private:
    void sync() const {
        if (::fdatasync(fd_) != 0) fail("cannot sync");
    }
    [[noreturn]] void fail(const char* what) const {
        throw fs_util::FileError(std::string(what) + " " + path_.string() + ": " + std::strerror(errno));
    }
    fs::path path_;
    int fd_ = -1;
};

// A new file's name is durable only once its folder is synced.
void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw fs_util::FileError("cannot open folder " + dir.string() + ": " + std::strerror(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) throw fs_util::FileError("cannot sync folder " + dir.string() + ": " + std::strerror(err));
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
    journal_path_ = fs::path(path_).replace_extension(".index.journal");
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

IndexJson GnuCashCsvLedger::_index() { return loaded_index(); }

GnuCashCsvLedger::FileStamp GnuCashCsvLedger::stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The index file with the journal's records applied, reread only when either file changed
// behind our back.
const IndexJson& GnuCashCsvLedger::loaded_index() {
    FileStamp index_stamp = stamp_of(index_path_), journal_stamp = stamp_of(journal_path_);
    if (cached_ && index_stamp == index_stamp_ && journal_stamp == journal_stamp_) return index_;
    cached_ = false;
    std::optional<std::string> data = fs_util::try_read_file(index_path_);
    if (!data) throw FileNotFoundError("ledger index not found: " + index_path_.string());
    IndexJson index = IndexJson::parse(text::sanitize_utf8(*data), nullptr, false);
    if (index.is_discarded()) throw ValueError("ledger index is not valid JSON: " + index_path_.string());
    if (!index.is_object()) throw ValueError("ledger index must hold a JSON object: " + index_path_.string());
    apply_journal(index);
    index_ = std::move(index);
    index_stamp_ = index_stamp;
    journal_stamp_ = stamp_of(journal_path_);
    cached_ = true;
    return index_;
}

// One line per booked receipt; a last line cut short by a kill is dropped (its intent is
// still on disk and books it again).
void GnuCashCsvLedger::apply_journal(IndexJson& index) {
    std::optional<std::string> data = fs_util::try_read_file(journal_path_);
    if (!data) return;
    std::size_t whole = data->rfind('\n') == std::string::npos ? 0 : data->rfind('\n') + 1;
    if (whole < data->size()) AppendFile(journal_path_, false).truncate_synced(whole);
    for (const std::string& line : text::split(std::string_view(*data).substr(0, whole), "\n")) {
        if (line.empty()) continue;
        IndexJson change = IndexJson::parse(text::sanitize_utf8(line), nullptr, false);
        if (!change.is_object() || !change.contains("key") || !change["key"].is_string() || !change.contains("record"))
            throw ValueError("ledger index journal holds a malformed line: " + journal_path_.string());
        index[change["key"].get<std::string>()] = change["record"];
    }
}

void GnuCashCsvLedger::journal_record(const std::string& key, const IndexJson& record) {
    loaded_index();  // the cache must be current before the record joins it
    IndexJson change = {{"key", key}, {"record", record}};
    bool created = !fs::exists(journal_path_);
    AppendFile(journal_path_, true).append_synced(change.dump(-1, ' ', true) + "\n");
    if (created) sync_folder(journal_path_.parent_path());
    index_[key] = record;
    journal_stamp_ = stamp_of(journal_path_);
}

void GnuCashCsvLedger::_write_rows(const std::vector<CsvRow>& rows) {
    std::string out;
    append_csv_record(out, header_row());
    for (const CsvRow& r : rows) append_csv_record(out, r);
    replace_file(path_, out);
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
    const IndexJson& index = loaded_index();
    const std::string source = source_or_default(entry.receipt_source);
    if (!entry.receipt_id.empty() && index_holds(index, source, entry.receipt_id))
        throw ValueError("receipt already reconciled: " + entry.receipt_id);
    std::string fresh_text;
    for (const CsvRow& r : transaction_rows(entry)) append_csv_record(fresh_text, r);
    IndexJson intent = {{"csv_size_before", 0}, {"tail_size", 0}, {"tail_sha256", ""}};
    if (!entry.receipt_id.empty()) {
        intent["key"] = reconciliation_key(source, entry.receipt_id);
        intent["record"] = {{"date", entry.date},
                            {"description", entry.description},
                            {"receipt_source", source},
                            {"transaction_id", entry.id}};
    }
    commit_booking(fresh_text, std::move(intent));
    return entry;
}

void GnuCashCsvLedger::commit_booking(std::string tail, IndexJson intent) {
    AppendFile csv(path_, false);
    std::uint64_t before = csv.size();
    // A hand-edited file may lack its header or its last line end.
    if (before == 0) {
        std::string header;
        append_csv_record(header, header_row());
        tail = header + tail;
    } else if (char last = csv.last_byte(); last != '\n' && last != '\r') {
        tail = "\r\n" + tail;
    }
    intent["csv_size_before"] = before;
    intent["tail_size"] = tail.size();
    intent["tail_sha256"] = crypto::sha256_hex(tail);
    replace_file(pending_path_, index_text(intent));
    csv.append_synced(tail);  // the commit point
    if (intent.contains("key")) journal_record(intent["key"].get<std::string>(), intent["record"]);
    fs::remove(pending_path_);
}

void GnuCashCsvLedger::settle_pending() {
    std::optional<std::string> data = fs_util::try_read_file(pending_path_);
    if (!data) return;
    IndexJson parsed = IndexJson::parse(*data, nullptr, false);
    // An intent that never became whole was written before the CSV was touched.
    if (parsed.is_object() && parsed.contains("csv_size_before")) {
        settle_append(parsed);
    } else if (parsed.is_object()) {
        settle_replace(parsed);
    }
    fs::remove(pending_path_);
}

// An interrupted in-place append: rows written whole are indexed, a partial tail is cut off.
void GnuCashCsvLedger::settle_append(const IndexJson& intent) {
    if (!fs::exists(path_)) return;  // no rows to settle
    auto before = intent.value("csv_size_before", std::uint64_t{0});
    auto tail = intent.value("tail_size", std::uint64_t{0});
    AppendFile csv(path_, false);
    std::uint64_t size = csv.size();
    bool whole = size >= before + tail && crypto::sha256_hex(csv.read_at(before, tail)) == intent.value("tail_sha256", "");
    if (!whole) {
        if (size > before) csv.truncate_synced(before);
        return;
    }
    if (size > before + tail) csv.truncate_synced(before + tail);
    if (intent.contains("key") && intent["key"].is_string() && intent.contains("record")) {
        std::string key = intent["key"].get<std::string>();
        if (!loaded_index().contains(key)) journal_record(key, intent["record"]);
    }
}

// An intent left by a whole-file replace: the record joins the index when the CSV is the new one.
void GnuCashCsvLedger::settle_replace(const IndexJson& intent) {
    if (!intent.contains("key") || !intent["key"].is_string() || !intent.contains("record")) return;
    std::optional<std::string> csv = fs_util::try_read_file(path_);
    auto size = intent.value("csv_size", std::uint64_t{0});
    auto tail = intent.value("tail_size", std::uint64_t{0});
    bool committed = csv && csv->size() == size && tail <= size &&
                     crypto::sha256_hex(std::string_view(*csv).substr(size - tail)) == intent.value("tail_sha256", "");
    std::string key = intent["key"].get<std::string>();
    if (committed && !loaded_index().contains(key)) journal_record(key, intent["record"]);
}

std::vector<LedgerEntry> GnuCashCsvLedger::by_receipt(const std::string& receipt_id, const std::optional<std::string>& source) {
    settle_pending();
    std::vector<LedgerEntry> out;
    if (receipt_id.empty()) return out;
    const IndexJson& index = loaded_index();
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
