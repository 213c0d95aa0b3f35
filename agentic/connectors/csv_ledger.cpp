#include "agentic/connectors/csv_ledger.h"

#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/os_layer.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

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

// The project's bounded reader: nesting deeper than its limit is bad input, not a crash.
std::optional<IndexJson> read_json(std::string_view text_in) {
    std::optional<Json> parsed = json_text::try_parse(text::sanitize_utf8(text_in));
    if (!parsed) return std::nullopt;
    return IndexJson(*parsed);
}

bool is_count(const IndexJson& intent, const char* key) {
    auto it = intent.find(key);
    return it != intent.end() && it->is_number_unsigned();
}

// An intent as the ledger writes it, or no value for anything else: one of the two size
// members, the tail's size and digest, and a receipt key with its record or neither.
std::optional<IndexJson> read_intent(std::string_view data) {
    std::optional<IndexJson> intent = read_json(data);
    if (!intent || !intent->is_object()) return std::nullopt;
    const bool append = is_count(*intent, "csv_size_before"), replace = is_count(*intent, "csv_size");
    if (append == replace || !is_count(*intent, "tail_size")) return std::nullopt;
    auto digest = intent->find("tail_sha256");
    if (digest == intent->end() || !digest->is_string()) return std::nullopt;
    auto key = intent->find("key");
    auto record = intent->find("record");
    const bool keyed = key != intent->end() && key->is_string() && record != intent->end() && record->is_object();
    if (!keyed && (key != intent->end() || record != intent->end())) return std::nullopt;
    // Written since the settling checks the file it meets: the rows themselves and, for an
    // append, the digest of the file they went after. An older intent has neither.
    auto prefix = intent->find("csv_sha256_before");
    if (prefix != intent->end() && !(append && prefix->is_string())) return std::nullopt;
    auto tail = intent->find("tail");
    if (tail == intent->end()) return intent;
    if (!tail->is_string()) return std::nullopt;
    const std::string& rows = tail->get_ref<const std::string&>();
    bool described = rows.size() == (*intent)["tail_size"].get<std::uint64_t>() &&
                     crypto::sha256_hex(rows) == digest->get<std::string>();
    if (!described) return std::nullopt;
    return intent;
}

// A test hook: ZANDREL_CSV_LEDGER_STOP_AT names a step of an add ("intent": the intent is on
// disk, the CSV untouched; "rows": the rows are in the CSV, the index not yet; "index": the
// index has the booking, the intent is still there) at which the process kills itself, as a
// crash landing there would. Unset, as in use, it does nothing.
void stop_point(std::string_view step) {
    static const std::optional<std::string> at = os_layer::getenv("ZANDREL_CSV_LEDGER_STOP_AT");
    if (at && *at == step) ::raise(SIGKILL);
}

// nlohmann's DOM builder for the key-sorted index type under the project reader's nesting
// bound: the insertion-ordered reader looks each key up linearly, which an index of many
// receipts cannot afford.
class BoundedIndexSax : public nlohmann::detail::json_sax_dom_parser<IndexJson> {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<IndexJson>;
    explicit BoundedIndexSax(IndexJson& out) : Dom(out, false) {}
    bool start_object(std::size_t n) { return deeper() && Dom::start_object(n); }
    bool end_object() { return shallower() && Dom::end_object(); }
    bool start_array(std::size_t n) { return deeper() && Dom::start_array(n); }
    bool end_array() { return shallower() && Dom::end_array(); }

private:
    bool deeper() { return ++depth_ <= json_text::kMaxParseDepth; }
    bool shallower() { return --depth_, true; }
    std::size_t depth_ = 0;
};

std::optional<IndexJson> read_index_json(std::string_view data) {
    IndexJson index;
    BoundedIndexSax sax(index);
    const std::string text = text::sanitize_utf8(data);
    if (!IndexJson::sax_parse(text, &sax) || sax.is_errored()) return std::nullopt;
    return index;
}

logging::Logger& ledger_log() { return logging::get_logger("Zandrel.Agentic"); }

// One member of the index file as index_text writes it inside the whole object.
std::string member_text(const std::string& key, const IndexJson& record) {
    IndexJson one = IndexJson::object();
    one[key] = record;
    std::string t = index_text(one);  // "{\n" member "\n}"
    return t.substr(2, t.size() - 4);
}

std::string joined_members(const std::map<std::string, std::string>& members) {
    if (members.empty()) return "{}";
    std::size_t size = 4;
    for (const auto& [key, text] : members) size += text.size() + 2;
    std::string out;
    out.reserve(size);
    out += "{\n";
    for (const auto& [key, text] : members) {
        if (out.size() > 2) out += ",\n";
        out += text;
    }
    out += "\n}";
    return out;
}

CsvRow header_row() { return CsvRow(GnuCashCsvLedger::HEADER.begin(), GnuCashCsvLedger::HEADER.end()); }

// The header, also behind the byte-order mark a spreadsheet's "CSV UTF-8" save puts first.
bool is_header(const CsvRow& r) {
    static const CsvRow header = header_row();
    if (r.size() != header.size() || !std::equal(r.begin() + 1, r.end(), header.begin() + 1)) return false;
    std::string_view first = r[0];
    if (text::starts_with(first, kBom)) first.remove_prefix(kBom.size());
    return first == header[0];
}

// The file the rewrite writes: the header, then every kept record.
std::string csv_text(const std::vector<CsvRow>& kept) {
    std::string out;
    append_csv_record(out, header_row());
    for (const CsvRow& r : kept) append_csv_record(out, r);
    return out;
}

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
    explicit AppendFile(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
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

// The records of a text as a spreadsheet reader takes them: a double quote opens a quoted
// field only at the start of the field (elsewhere it is a character of the field). A
// byte-order mark at the start of a record is a character of its first field that does not
// start it, so that a spreadsheet's quoted header after its mark still reads as the header.
std::vector<CsvRow> read_records(std::string_view s) {
    std::vector<CsvRow> out;
    CsvRow row;
    std::string field;
    bool quoted = false, any = false, started = false;  // started: the field has begun
    auto end_field = [&] {
        row.push_back(std::move(field));
        field.clear();
        started = false;
    };
    auto end_record = [&] {
        if (any || started || !field.empty()) row.push_back(std::move(field));
        out.push_back(std::move(row));
        row.clear();
        field.clear();
        any = started = false;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < s.size() && s[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (!started && row.empty() && field.empty() && s.substr(i, kBom.size()) == kBom) {
            field += kBom;
            any = true;
            i += kBom.size() - 1;
        } else if (c == '"' && !started) {
            quoted = any = started = true;
        } else if (c == ',') {
            end_field();
            any = true;
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            end_record();
        } else {
            field += c;
            any = started = true;
        }
    }
    if (any || !field.empty() || !row.empty()) end_record();
    return out;
}

}  // namespace

std::vector<CsvRow> parse_csv(std::string_view s) {
    if (text::starts_with(s, kBom)) s.remove_prefix(kBom.size());
    return read_records(s);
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
    return {true,
            static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec};
}

// The index file, reread only when it changed behind our back; a journal of an older version
// is folded into it first.
const IndexJson& GnuCashCsvLedger::loaded_index() {
    FileStamp stamp = stamp_of(index_path_);
    if (!cached_ || stamp != index_stamp_) {
        cached_ = false;
        std::optional<std::string> data = fs_util::try_read_file(index_path_);
        if (!data) throw FileNotFoundError("ledger index not found: " + index_path_.string());
        std::optional<IndexJson> index = read_index_json(*data);
        if (!index) throw ValueError("ledger index is not valid JSON: " + index_path_.string());
        if (!index->is_object()) throw ValueError("ledger index must hold a JSON object: " + index_path_.string());
        index_ = std::move(*index);
        members_current_ = false;
        index_stamp_ = stamp;
        cached_ = true;
    }
    if (fs::exists(journal_path_)) fold_journal();
    return index_;
}

// An older version kept bookings in "<name>.index.journal", one JSON line each: they join the
// index file, which then holds every booking, and the journal goes. A line of the wrong shape
// is damaged and dropped; a last line cut short by a kill belongs to an intent still on disk.
void GnuCashCsvLedger::fold_journal() {
    std::optional<std::string> data = fs_util::try_read_file(journal_path_);
    if (!data) return;
    std::size_t whole = data->rfind('\n') == std::string::npos ? 0 : data->rfind('\n') + 1;
    std::size_t damaged = 0;
    for (const std::string& line : text::split(std::string_view(*data).substr(0, whole), "\n")) {
        if (line.empty()) continue;
        std::optional<IndexJson> change = read_json(line);
        bool usable = change && change->is_object() && change->contains("key") && (*change)["key"].is_string() &&
                      change->contains("record") && (*change)["record"].is_object();
        if (!usable) {
            ++damaged;
            continue;
        }
        index_[(*change)["key"].get<std::string>()] = (*change)["record"];
    }
    members_current_ = false;
    if (damaged)
        ledger_log().warning("CSV ledger: dropped " + std::to_string(damaged) + " damaged line(s) of " +
                             journal_path_.string());
    write_index();
    fs::remove(journal_path_);
}

// The index file's text is kept member by member, so that a booking costs the writing of its
// own member and not of every other; joined, the members are index_text of the whole index.
void GnuCashCsvLedger::write_index() {
    if (!members_current_) {
        index_members_.clear();
        for (const auto& [key, record] : index_.items()) index_members_.emplace(key, member_text(key, record));
        members_current_ = true;
    }
    replace_file(index_path_, joined_members(index_members_));
    index_stamp_ = stamp_of(index_path_);
}

void GnuCashCsvLedger::_write_rows(const std::vector<CsvRow>& rows) { replace_file(path_, csv_text(rows)); }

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
    IndexJson intent = IndexJson::object();
    if (!entry.receipt_id.empty()) {
        intent["key"] = reconciliation_key(source, entry.receipt_id);
        intent["record"] = {{"date", entry.date},
                            {"description", entry.description},
                            {"receipt_source", source},
                            {"transaction_id", entry.id}};
    }
    if (std::optional<std::vector<CsvRow>> kept = records_to_rewrite())
        rewrite_booking(*kept, fresh_text, std::move(intent));
    else
        append_booking(fresh_text, std::move(intent));
    return entry;
}

// No value when the CSV is byte for byte what a rewrite would write, so that appending the new
// rows in place gives the rewrite's very file; otherwise the records a rewrite keeps. While the
// file keeps the stamp of our last look, the answer is known without reading it.
std::optional<std::vector<CsvRow>> GnuCashCsvLedger::records_to_rewrite() {
    FileStamp stamp = stamp_of(path_);
    if (!stamp.exists) throw FileNotFoundError("ledger file not found: " + path_.string());
    if (stamp == csv_stamp_ && csv_canonical_) return std::nullopt;
    std::optional<std::string> data = fs_util::try_read_file(path_);
    if (!data) throw FileNotFoundError("ledger file not found: " + path_.string());
    std::vector<CsvRow> kept;
    for (CsvRow& r : read_records(*data))
        if (!r.empty() && !is_header(r)) kept.push_back(std::move(r));
    csv_canonical_ = csv_text(kept) == *data;
    csv_stamp_ = stamp;
    csv_digest_.reset();
    if (csv_canonical_) {
        csv_digest_ = std::make_unique<crypto::Hasher>("sha256");
        csv_digest_->update(*data);
        return std::nullopt;
    }
    return kept;
}

// The file is already the rewrite's: the rows go at its end. The synced append is the commit
// point; the intent written before it lets a later add finish or undo a kill on either side.
void GnuCashCsvLedger::append_booking(const std::string& tail, IndexJson intent) {
    AppendFile csv(path_);
    intent["csv_size_before"] = csv.size();
    intent["csv_sha256_before"] = csv_digest().hex_digest_so_far();
    describe_tail(intent, tail);
    replace_file(pending_path_, index_text(intent));
    stop_point("intent");
    csv.append_synced(tail);
    csv_digest_->update(tail);
    csv_stamp_ = stamp_of(path_);
    stop_point("rows");
    finish_booking(intent);
}

// A hand-edited file is written anew as the rewrite writes it, through its temporary sibling;
// taking the new file's name is the commit point.
void GnuCashCsvLedger::rewrite_booking(const std::vector<CsvRow>& kept, const std::string& tail, IndexJson intent) {
    std::string out = csv_text(kept) + tail;
    intent["csv_size"] = out.size();
    describe_tail(intent, tail);
    replace_file(pending_path_, index_text(intent));
    stop_point("intent");
    replace_file(path_, out);
    csv_stamp_ = stamp_of(path_);
    csv_canonical_ = true;
    csv_digest_.reset();  // hashed when an append needs it
    stop_point("rows");
    finish_booking(intent);
}

void GnuCashCsvLedger::describe_tail(IndexJson& intent, const std::string& tail) {
    intent["tail"] = tail;
    intent["tail_size"] = tail.size();
    intent["tail_sha256"] = crypto::sha256_hex(tail);
}

// The digest of the CSV as of csv_stamp_, carried along by the appends.
crypto::Hasher& GnuCashCsvLedger::csv_digest() {
    if (!csv_digest_) {
        std::optional<std::string> data = fs_util::try_read_file(path_);
        if (!data) throw FileNotFoundError("ledger file not found: " + path_.string());
        csv_digest_ = std::make_unique<crypto::Hasher>("sha256");
        csv_digest_->update(*data);
    }
    return *csv_digest_;
}

// After the commit: the index file takes the booking, then the intent goes.
void GnuCashCsvLedger::finish_booking(const IndexJson& intent) {
    if (intent.contains("key")) index_booking(intent["key"].get<std::string>(), intent["record"]);
    stop_point("index");
    fs::remove(pending_path_);
}

void GnuCashCsvLedger::index_booking(const std::string& key, const IndexJson& record) {
    loaded_index();  // current before the record joins it
    index_[key] = record;
    if (members_current_) index_members_[key] = member_text(key, record);
    write_index();
}

void GnuCashCsvLedger::settle_pending() {
    std::optional<std::string> data = fs_util::try_read_file(pending_path_);
    if (!data) return;
    // An intent that never became whole was written before the CSV was touched.
    if (std::optional<IndexJson> intent = read_intent(*data)) {
        if (intent->contains("csv_size_before")) settle_append(*intent);
        else settle_replace(*intent);
    } else {
        ledger_log().warning("CSV ledger: dropped a damaged intent " + pending_path_.string());
    }
    fs::remove(pending_path_);
}

namespace {

// What an interrupted append left: nothing of its rows, a part of them, all of them, or a
// file that is not the one the intent describes (edited since, or an older intent that
// recorded too little to tell).
enum class AppendLeft { nothing, torn, whole, other };

AppendLeft append_left(const IndexJson& intent, std::string_view csv) {
    const auto before = intent["csv_size_before"].get<std::uint64_t>();
    const auto tail_size = intent["tail_size"].get<std::uint64_t>();
    if (!intent.contains("csv_sha256_before") || !intent.contains("tail")) {
        bool whole = csv.size() == before + tail_size &&
                     crypto::sha256_hex(csv.substr(before)) == intent["tail_sha256"].get<std::string>();
        return whole ? AppendLeft::whole : AppendLeft::other;
    }
    const bool same_prefix = csv.size() >= before &&
                             crypto::sha256_hex(csv.substr(0, before)) == intent["csv_sha256_before"].get<std::string>();
    if (!same_prefix) return AppendLeft::other;
    std::string_view rest = csv.substr(before), tail = intent["tail"].get_ref<const std::string&>();
    if (rest.empty()) return AppendLeft::nothing;
    if (text::starts_with(rest, tail)) return AppendLeft::whole;
    if (rest.size() < tail.size() && text::starts_with(tail, rest)) return AppendLeft::torn;
    return AppendLeft::other;
}

}  // namespace

// An interrupted in-place append: rows written whole are indexed, a part of them is cut off.
// Only bytes known to be the intent's own are ever cut: a file changed since is left as it is.
void GnuCashCsvLedger::settle_append(const IndexJson& intent) {
    std::optional<std::string> csv = fs_util::try_read_file(path_);
    if (!csv) return;  // no rows to settle
    const auto before = intent["csv_size_before"].get<std::uint64_t>();
    switch (append_left(intent, *csv)) {
        case AppendLeft::nothing: return;
        case AppendLeft::torn: return AppendFile(path_).truncate_synced(before);
        case AppendLeft::whole: return index_settled(intent);
        case AppendLeft::other: return settle_from_contents(intent, *csv);
    }
}

// An interrupted rewrite: the record joins the index when the CSV is the new one.
void GnuCashCsvLedger::settle_replace(const IndexJson& intent) {
    if (!intent.contains("key")) return;
    std::optional<std::string> csv = fs_util::try_read_file(path_);
    if (!csv) return;
    const auto size = intent["csv_size"].get<std::uint64_t>();
    const auto tail = intent["tail_size"].get<std::uint64_t>();
    bool committed = csv->size() == size && tail <= size &&
                     crypto::sha256_hex(std::string_view(*csv).substr(size - tail)) == intent["tail_sha256"].get<std::string>();
    if (committed) index_settled(intent);
    else settle_from_contents(intent, *csv);
}

void GnuCashCsvLedger::index_settled(const IndexJson& intent) {
    if (!intent.contains("key")) return;
    const std::string key = intent["key"].get<std::string>();
    if (!loaded_index().contains(key)) index_booking(key, intent["record"]);
}

namespace {

// The length of the part of an append's rows that ends the file after a record of its own: what
// a torn write leaves (a proper prefix of the rows, never the whole of them). 0: none.
std::size_t torn_rows_at_end(std::string_view csv, std::string_view tail) {
    if (tail.empty()) return 0;
    for (std::size_t n = std::min(csv.size(), tail.size() - 1); n > 0; --n) {
        const std::size_t at = csv.size() - n;
        if (at > 0 && csv[at - 1] == '\n' && csv.substr(at) == tail.substr(0, n)) return n;
    }
    return 0;
}

// Whether the records of the file hold the recorded rows whole, one after another.
bool holds_rows(std::string_view csv, std::string_view tail) {
    std::vector<CsvRow> rows;
    for (CsvRow& r : read_records(csv))
        if (!r.empty() && !is_header(r)) rows.push_back(std::move(r));
    const std::vector<CsvRow> recorded = read_records(tail);
    if (recorded.empty()) return false;
    return std::search(rows.begin(), rows.end(), recorded.begin(), recorded.end()) != rows.end();
}

}  // namespace

// The CSV is not the file the intent describes: nothing of the user's is cut. Only a part of
// the rows that provably is the append's own (its very bytes, ending the file) goes, and the
// booking counts as made only when the file holds the recorded rows whole. An older intent,
// which recorded no rows, goes by the rows carrying the receipt's tag.
void GnuCashCsvLedger::settle_from_contents(const IndexJson& intent, std::string_view csv) {
    const bool keyed = intent.contains("key");
    const std::string key = keyed ? intent["key"].get<std::string>() : std::string();
    const std::string what = keyed ? "an interrupted add of " + key : std::string("an interrupted add");
    bool booked = false;
    std::string by;
    if (intent.contains("tail")) {
        const std::string& tail = intent["tail"].get_ref<const std::string&>();
        booked = holds_rows(csv, tail);
        // Only an append can be torn; a rewrite takes its file's name whole or not at all.
        const std::size_t torn = booked || !intent.contains("csv_size_before") ? 0 : torn_rows_at_end(csv, tail);
        if (torn) {
            AppendFile(path_).truncate_synced(csv.size() - torn);
            ledger_log().warning("CSV ledger: " + path_.string() + " changed since " + what +
                                 "; cut the part of its rows that ends the file, and the rows count as not written");
            return;
        }
        by = "its recorded rows";
    } else if (keyed) {
        auto [source, receipt_id] = member_identity(key, intent["record"]);
        const std::string tag = "[" + source + ":" + receipt_id + "]";
        auto tagged = [&](const CsvRow& r) {
            return std::any_of(r.begin(), r.end(), [&](const std::string& f) { return f.find(tag) != std::string::npos; });
        };
        const std::vector<CsvRow> records = read_records(csv);
        booked = std::any_of(records.begin(), records.end(), tagged);
        by = "the rows carrying " + tag;
    }
    if (!keyed) {
        ledger_log().warning("CSV ledger: " + path_.string() + " changed since " + what + "; left as it is");
        return;
    }
    ledger_log().warning("CSV ledger: " + path_.string() + " is not the file " + what +
                         " left; left as it is, and the receipt counts as " + (booked ? "booked" : "not booked") +
                         " by " + by);
    if (booked) index_settled(intent);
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
