/*
 * Indexes conversation logs in an SQLite FTS5 table and searches them. ingest_conversations()
 * stores the messages found past each file's saved byte offset, and a trigger feeds them to the
 * index. search() ranks with document lengths kept in memory and checks the winners against the
 * engine's bm25; a mismatch leads to the engine's own ranking, and a failed or empty search to a
 * LIKE scan. Each thread gets its own connection from conn(), which also makes the schema ready,
 * while the document lengths are shared and have to be refreshed before ranking.
 */
#include "memory/zandrel_fts.h"

#include "memory/conversation_log.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace zandrel_memory {

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Memory"); }

// One prepared statement; finalised with the object.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) throw FtsError(sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    void bind(int i, std::string_view v) {
        // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so callers can pass
        // temporaries such as the result of to_like_pattern().
        check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    void bind(int i, std::int64_t v) { check(sqlite3_bind_int64(st_, i, v)); }
    // True while a row is ready.
    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw FtsError(sqlite3_errmsg(db_));
    }
    // A stepped statement must be reset before it takes new values. Clearing the bindings sets
    // them to NULL, so a forgotten bind cannot reuse the previous row's value.
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    std::string text(int col) {
        // The text call comes first because it may convert the value, and the byte count must
        // describe the converted form. Taking the length from SQLite keeps text with NUL bytes
        // whole; NULL becomes an empty string.
        const unsigned char* p = sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                 : std::string();
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(st_, col); }
    sqlite3_stmt* raw() { return st_; }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw FtsError(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw FtsError(msg);
    }
}

// Rolls back unless committed.
class Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not at the first INSERT.
    explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Plain sqlite3_exec, since exec() can throw and an exception leaving a destructor ends
        // the program.
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec(db_, "COMMIT");
        done_ = true;
    }

private:
    sqlite3* db_;
    bool done_ = false;
};

// messages holds the text and messages_fts just the index over it, joined by id = rowid. The
// trigger covers inserts alone: code that updates or deletes a message has to maintain the index
// itself.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  session_date TEXT NOT NULL,
  session_timestamp TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  source_file TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session_date, session_timestamp);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  content, content='messages', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS messages_after_insert AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TABLE IF NOT EXISTS ingested_files(
  fingerprint TEXT PRIMARY KEY,
  file_name TEXT NOT NULL,
  byte_offset INTEGER NOT NULL,
  messages INTEGER NOT NULL,
  updated_at TEXT NOT NULL);
)SQL";

// SQLite varint (big-endian groups of 7 bits, a ninth byte of 8); false when cut short.
bool get_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
    // p moves past the bytes used, so calls can be chained. Bytes 0x81 0x00 give 1, then (1 << 7)
    // | 0 = 128; the clear top bit of the second byte ends the value.
    v = 0;
    for (int i = 0; i < 9; ++i) {
        if (p >= end) return false;
        unsigned char b = *p++;
        if (i == 8) {
            v = (v << 8) | b;
            return true;
        }
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80)) return true;
    }
    return true;
}

// Total tokens of a docsize blob (one varint per column).
std::optional<std::uint64_t> doc_tokens(const void* blob, int n) {
    auto* p = static_cast<const unsigned char*>(blob);
    const unsigned char* end = p + std::max(n, 0);
    std::uint64_t total = 0;
    while (p < end) {
        std::uint64_t v = 0;
        if (!get_varint(p, end, v)) return std::nullopt;
        total += v;
    }
    return total;
}

// Per-query figures of bm25: the idf of each phrase and the mean document length.
struct RankData {
    double avgdl = 0;
    std::vector<double> idf;
    std::vector<double> freq;
};

// xQueryPhrase calls this once per row that contains the phrase, so it counts rows, not
// occurrences.
int count_hit(const Fts5ExtensionApi*, Fts5Context*, void* n) {
    ++*static_cast<sqlite3_int64*>(n);
    return SQLITE_OK;
}

// bm25 exactly as FTS5 computes it (k1 = 1.2, b = 0.75, every column weighted 1), with the
// document length taken from the in-memory docsize copy where it holds the row. The
// operations and their order follow the engine's, so the doubles come out identical (this
// file is compiled without floating-point contraction).
void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
    const double k1 = 1.2;
    const double b = 0.75;
    // Null on the first row of a query; the whole-index figures are worked out then and reused for
    // the rows that follow.
    auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
    if (!data) {
        auto fresh = std::make_unique<RankData>();
        int phrases = api->xPhraseCount(fts);
        sqlite3_int64 rows = 0, tokens = 0;
        int rc = api->xRowCount(fts, &rows);
        if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
        if (rc == SQLITE_OK) fresh->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
        for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
            sqlite3_int64 hits = 0;
            rc = api->xQueryPhrase(fts, i, &hits, count_hit);
            // Rare phrases weigh more: 4 hits in 100 rows give log(96.5 / 4.5), about 3.07. At 5
            // of 10 the logarithm is 0 and beyond that negative, so the floor of 1e-6 keeps a
            // common phrase from lowering a score.
            double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
            if (idf <= 0.0) idf = 1e-6;
            fresh->idf.push_back(idf);
        }
        if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
        fresh->freq.resize(fresh->idf.size());
        // The raw pointer is taken before release() hands ownership to FTS5, which runs the
        // deleter when the query ends or when storing fails.
        data = fresh.get();
        rc = api->xSetAuxdata(fts, fresh.release(), [](void* p) { delete static_cast<RankData*>(p); });
        if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    }
    std::fill(data->freq.begin(), data->freq.end(), 0.0);
    int inst = 0;
    int rc = api->xInstCount(fts, &inst);
    for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
        int phrase = 0, col = 0, off = 0;
        rc = api->xInst(fts, i, &phrase, &col, &off);
        if (rc == SQLITE_OK && phrase >= 0 && static_cast<std::size_t>(phrase) < data->freq.size())
            data->freq[static_cast<std::size_t>(phrase)] += 1.0;
    }
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    // Reads the shared sizes without locking: search_fast() holds sizes_.mu while the ranking
    // statement runs, and another query using zandrel_rank would have to do the same.
    const auto* sizes = static_cast<const ZandrelFTS::DocSizes*>(api->xUserData(fts));
    sqlite3_int64 id = api->xRowid(fts);
    double D = 0;
    // UINT32_MAX marks an unknown length. Such rows, and those added since the last refresh, take
    // their length from FTS5 instead.
    if (id >= 0 && static_cast<std::uint64_t>(id) < sizes->by_id.size() &&
        sizes->by_id[static_cast<std::size_t>(id)] != UINT32_MAX) {
        D = static_cast<double>(sizes->by_id[static_cast<std::size_t>(id)]);
    } else {
        int n = 0;
        rc = api->xColumnSize(fts, -1, &n);
        if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
        D = static_cast<double>(n);
    }
    double score = 0.0;
    // With D equal to avgdl, one hit gives 2.2 / 2.2 = 1 times the idf and three give 6.6 / 4.2,
    // about 1.57; more hits approach 2.2. Regrouping the terms could change the last bits and fail
    // the comparison in search_fast().
    for (std::size_t i = 0; i < data->idf.size(); ++i)
        score += data->idf[i] * ((data->freq[i] * (k1 + 1.0)) / (data->freq[i] + k1 * (1 - b + b * D / data->avgdl)));
    // Negated so that ascending order puts the best match first.
    sqlite3_result_double(ctx, -1.0 * score);
}

// Registers rank_function as zandrel_rank() on db.
void register_rank(sqlite3* db, ZandrelFTS::DocSizes* sizes) {
    // FTS5 hands out its API by writing through the bound pointer when the statement steps, so api
    // stays null where FTS5 is not available. sizes is kept as a raw pointer and must outlive db.
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    if (!api || api->xCreateFunction(api, "zandrel_rank", sizes, rank_function, nullptr) != SQLITE_OK)
        throw FtsError("cannot register the ranking function");
}

// read_hits() takes these by position, 0 to 5, and search_fast() appends the engine's score as
// column 6; a new order has to be carried through both.
const char* kHitColumns =
    "SELECT m.id, m.session_date, m.role, m.content, m.session_timestamp, "
    "snippet(messages_fts, 0, '>>>', '<<<', '...', 40)";

// keep(row) false leaves a row out.
std::vector<TranscriptHit> read_hits(Stmt& st, bool with_snippet,
                                     const std::function<bool(Stmt&)>& keep = nullptr) {
    std::vector<TranscriptHit> hits;
    while (st.step()) {
        if (keep && !keep(st)) continue;
        TranscriptHit h;
        h.id = st.integer(0);
        h.session_date = st.text(1);
        h.role = st.text(2);
        h.content = st.text(3);
        h.session_timestamp = st.text(4);
        h.snippet = with_snippet ? st.text(5) : h.content;
        hits.push_back(std::move(h));
    }
    return hits;
}

}  // namespace

Json TranscriptHit::to_json() const {
    Json j;
    j["id"] = id;
    j["session_date"] = session_date;
    j["role"] = role;
    j["content"] = content;
    j["session_timestamp"] = session_timestamp;
    j["snippet"] = snippet;
    return j;
}

ZandrelFTS::ZandrelFTS(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
    if (db_path_.has_parent_path()) std::filesystem::create_directories(db_path_.parent_path());
}

ZandrelFTS::~ZandrelFTS() {
    // Closes the connections of all threads, so none may still be searching or ingesting. It runs
    // before sizes_ is destroyed, which the registered ranking functions point to.
    for (auto& [id, db] : conns_) sqlite3_close_v2(db);
}

sqlite3* ZandrelFTS::conn() {
    sqlite3* db = nullptr;
    {
        // mu_ covers the lookup and the opening; the schema step below has its own lock and does
        // its work until it has succeeded once.
        std::lock_guard lk(mu_);
        auto it = conns_.find(std::this_thread::get_id());
        if (it != conns_.end()) {
            db = it->second;
        } else {
            int rc = sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            if (rc != SQLITE_OK) {
                std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
                sqlite3_close_v2(db);
                throw FtsError("cannot open " + db_path_.string() + ": " + msg);
            }
            sqlite3_busy_timeout(db, 5000);
            // WAL keeps the file consistent with NORMAL sync; memory-mapped reads and a 64 MB
            // page cache keep searches over a large history off the read() path.
            sqlite3_exec(db, "PRAGMA synchronous=NORMAL; PRAGMA mmap_size=268435456; PRAGMA cache_size=-65536",
                         nullptr, nullptr, nullptr);
            // SQL functions belong to one connection, so each new one registers its own. The
            // handle is not in conns_ yet, and the destructor would miss it if this threw.
            try {
                register_rank(db, &sizes_);
            } catch (...) {
                sqlite3_close_v2(db);
                throw;
            }
            conns_[std::this_thread::get_id()] = db;
        }
    }
    ensure_schema(db);
    return db;
}

void ZandrelFTS::ensure_schema(sqlite3* db) {
    std::lock_guard lk(schema_mu_);
    if (schema_ready_) return;
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, kSchema);
    // Set last, so a failed attempt is repeated by the next conn(). WAL mode is recorded in the
    // database file, so one connection switching it is enough.
    schema_ready_ = true;
}

void ZandrelFTS::ingest_conversations(const std::filesystem::path& conversations_dir, const LogFn& log_fn) {
    auto report = [&](const std::string& s) {
        if (log_fn) log_fn(s);
    };
    std::error_code ec;
    if (!std::filesystem::is_directory(conversations_dir, ec)) return report("FTS: No conversations directory found.");
    auto files = list_conversation_logs(conversations_dir);
    auto archived = list_conversation_logs(conversations_dir / "archive");
    files.insert(files.end(), archived.begin(), archived.end());
    if (files.empty()) return report("FTS: No conversation logs found.");

    sqlite3* db = conn();
    std::int64_t total_messages = 0;
    int total_files = 0;
    for (const auto& file : files) {
        auto data = fs_util::try_read_file(file);
        if (!data) {
            log().debug("FTS: cannot read " + file.string());
            continue;
        }
        auto lines = complete_lines(*data);
        if (lines.empty()) continue;
        // The first line identifies the file, so a log that grows at the end or moves to the
        // archive keeps its saved offset. This holds as long as that line stays unchanged.
        std::string fingerprint = crypto::md5_hex(lines.front().text);
        std::int64_t offset = 0;
        {
            Stmt st(db, "SELECT byte_offset FROM ingested_files WHERE fingerprint = ?");
            st.bind(1, fingerprint);
            if (st.step()) offset = st.integer(0);
        }
        if (static_cast<std::size_t>(offset) >= lines.back().end) continue;

        // Messages and the new offset commit together per file: a failure undoes both, and files
        // committed earlier stay. tx is declared before the statements so that they are finalised
        // before it rolls back.
        Transaction tx(db);
        Stmt ins(db,
                 "INSERT INTO messages(session_date, session_timestamp, role, content, source_file) "
                 "VALUES (?, ?, ?, ?, ?)");
        std::string name = file.filename().string();
        std::int64_t added = 0;
        for (const auto& line : complete_lines(*data, static_cast<std::size_t>(offset))) {
            if (line.text.find_first_not_of(" \t") == std::string_view::npos) continue;
            auto turn = parse_log_line(line.text);
            // A skipped line is not tried again, since the offset saved below lies past it.
            if (!turn) {
                log().debug(text::format("FTS: skipped a line that is not JSON (%s, byte %zu)", name.c_str(),
                                         line.end - line.text.size() - 1));
                continue;
            }
            std::string date = session_date_of(file, turn->timestamp);
            for (const auto& m : turn->messages) {
                ins.reset();
                ins.bind(1, date);
                ins.bind(2, turn->timestamp);
                ins.bind(3, m.role);
                ins.bind(4, m.content);
                ins.bind(5, name);
                ins.step();
                ++added;
            }
        }
        std::int64_t end = static_cast<std::int64_t>(lines.back().end);
        // For a known fingerprint the offset is replaced while the count grows: 10 stored messages
        // and 3 new ones make 13.
        Stmt up(db,
                "INSERT INTO ingested_files(fingerprint, file_name, byte_offset, messages, updated_at) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT(fingerprint) DO UPDATE SET file_name = excluded.file_name, "
                "byte_offset = excluded.byte_offset, messages = messages + excluded.messages, "
                "updated_at = excluded.updated_at");
        up.bind(1, fingerprint);
        up.bind(2, name);
        up.bind(3, end);
        up.bind(4, added);
        up.bind(5, clock_util::utc_iso_z());
        up.step();
        tx.commit();
        total_messages += added;
        ++total_files;
    }
    if (total_files == 0) return report("FTS: Conversation index up to date.");
    report("FTS: Indexed " + std::to_string(total_messages) + " messages from " + std::to_string(total_files) +
           " new file(s).");
}

std::string ZandrelFTS::to_fts5_query(std::string_view query) {
    // FTS5 reads its query up to a NUL byte, so a NUL would cut a quoted word open; the index
    // takes NUL for a separator anyway.
    auto words = text::split_ws(text::replace_all(query, std::string_view("\0", 1), " "));
    if (words.size() > kMaxQueryWords) words.resize(kMaxQueryWords);
    // Quoting makes FTS5 take NEAR, * or - as text and not as syntax; an inner quote is doubled,
    // so a"b becomes "a""b". Quoted words with just a space between them must all match.
    auto quote = [](const std::string& w) { return "\"" + text::replace_all(w, "\"", "\"\"") + "\""; };
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // OR is an operator just between two terms; elsewhere it would break the syntax and is
        // quoted. In OR cats OR OR dogs the first two are quoted and the third, followed by dogs,
        // is the operator.
        bool is_or = words[i] == "OR" && !out.empty() && i + 1 < words.size() && words[i + 1] != "OR";
        if (!out.empty()) out += ' ';
        out += is_or ? std::string("OR") : quote(words[i]);
    }
    return out;
}

std::string ZandrelFTS::to_like_pattern(std::string_view query) {
    std::string out = "%";
    for (char c : query) {
        // The query 50% becomes %50\%%, so its own percent sign is matched literally. The escape
        // character has to agree with the ESCAPE clause in search().
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

void ZandrelFTS::refresh_doc_sizes(sqlite3* db) {
    std::unique_lock lk(sizes_.mu);
    std::int64_t top = 0;
    {
        // FTS5 keeps this table itself, one row per indexed document. New messages get higher ids,
        // so the highest one tells whether there is anything to read.
        Stmt st(db, "SELECT ifnull(max(id), 0) FROM messages_fts_docsize");
        if (st.step()) top = st.integer(0);
    }
    if (top == sizes_.through) return;
    if (top < sizes_.through) {  // not the store that was read: start over
        sizes_.by_id.clear();
        sizes_.through = 0;
    }
    Stmt st(db, "SELECT id, sz FROM messages_fts_docsize WHERE id > ? ORDER BY id");
    st.bind(1, sizes_.through);
    while (st.step()) {
        std::int64_t id = st.integer(0);
        if (id < 0 || id > (std::int64_t{1} << 32)) continue;  // left to FTS5
        auto n = doc_tokens(sqlite3_column_blob(st.raw(), 1), sqlite3_column_bytes(st.raw(), 1));
        // Gaps are filled as unknown: with 4 entries and id 6 the vector grows to 7, and entries 4
        // and 5 stay UINT32_MAX.
        if (static_cast<std::size_t>(id) >= sizes_.by_id.size())
            sizes_.by_id.resize(static_cast<std::size_t>(id) + 1, UINT32_MAX);
        sizes_.by_id[static_cast<std::size_t>(id)] =
            n && *n < UINT32_MAX ? static_cast<std::uint32_t>(*n) : UINT32_MAX;
        sizes_.through = std::max(sizes_.through, id);
    }
    // Ids skipped in the loop do not move through; without this line they would be read again on
    // later searches.
    sizes_.through = std::max(sizes_.through, top);
}

// Ranks with zandrel_rank, then reads rows and snippets of the winners only. No value when a
// winner's score differs from the engine's bm25.
std::optional<std::vector<TranscriptHit>> ZandrelFTS::search_fast(sqlite3* db, const std::string& fts_query,
                                                                  int limit) {
    // Has to come before the shared lock below: it takes the same mutex exclusively and would wait
    // for itself.
    refresh_doc_sizes(db);
    std::vector<std::pair<std::int64_t, double>> winners;
    {
        std::shared_lock lk(sizes_.mu);
        Stmt st(db,
                "SELECT rowid, zandrel_rank(messages_fts) AS score FROM messages_fts "
                "WHERE messages_fts MATCH ? ORDER BY score, rowid LIMIT ?");
        st.bind(1, fts_query);
        st.bind(2, static_cast<std::int64_t>(limit));
        while (st.step()) winners.emplace_back(st.integer(0), sqlite3_column_double(st.raw(), 1));
    }
    std::vector<TranscriptHit> hits;
    Stmt st(db, (std::string(kHitColumns) +
                 ", bm25(messages_fts) FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
                 "WHERE messages_fts MATCH ? AND messages_fts.rowid = ?")
                    .c_str());
    for (const auto& [id, score] : winners) {
        st.reset();
        st.bind(1, fts_query);
        st.bind(2, id);
        auto one = read_hits(st, true, [&](Stmt& row) {
            double engine = sqlite3_column_double(row.raw(), 6);
            // Bits are compared, with no tolerance, and a differing row is left out. That makes
            // the count below something other than 1 and gives up the whole fast result, not just
            // this hit.
            return std::memcmp(&engine, &score, sizeof engine) == 0;
        });
        if (one.size() != 1) return std::nullopt;
        hits.push_back(std::move(one.front()));
    }
    return hits;
}

std::vector<TranscriptHit> ZandrelFTS::search(std::string_view query, int limit) {
    std::string q = text::strip(query);
    if (q.empty() || limit <= 0) return {};
    sqlite3* db = conn();
    try {
        std::string fts_query = to_fts5_query(q);
        std::optional<std::vector<TranscriptHit>> hits;
        if (fast_rank_.load()) {
            hits = search_fast(db, fts_query, limit);
            if (!hits) {
                // Turns the shortcut off for later searches too; this one goes on with the
                // engine's ranking below.
                fast_rank_.store(false);
                log().warning("FTS: ranking shortcut disagrees with bm25 - using the engine's ranking");
            }
        }
        if (!hits) {
            Stmt st(db, (std::string(kHitColumns) +
                         " FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
                         "WHERE messages_fts MATCH ? ORDER BY rank LIMIT ?")
                            .c_str());
            st.bind(1, fts_query);
            st.bind(2, static_cast<std::int64_t>(limit));
            hits = read_hits(st, true);
        }
        // An empty result goes on to LIKE, which can match inside words: phon finds telephone,
        // which the word index does not.
        if (!hits->empty()) return std::move(*hits);
    } catch (const FtsError& e) {
        log().debug(text::format("FTS5 query failed (%s), falling back to LIKE", e.what()));
    }
    // The whole stripped query is one substring here, with no meaning given to OR. There is no
    // score, so the newest messages come first, and an error now reaches the caller.
    Stmt st(db,
            "SELECT id, session_date, role, content, session_timestamp FROM messages "
            "WHERE content LIKE ? ESCAPE '\\' "
            "ORDER BY session_date DESC, session_timestamp DESC, id DESC LIMIT ?");
    st.bind(1, to_like_pattern(q));
    st.bind(2, static_cast<std::int64_t>(limit));
    return read_hits(st, false);
}

}  // namespace zandrel_memory
