#include "memory/zandrel_fts.h"

#include "memory/conversation_log.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <sqlite3.h>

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
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    std::string text(int col) {
        const unsigned char* p = sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                 : std::string();
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(st_, col); }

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
    explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
    ~Transaction() {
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

std::vector<TranscriptHit> read_hits(Stmt& st, bool with_snippet) {
    std::vector<TranscriptHit> hits;
    while (st.step()) {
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
    for (auto& [id, db] : conns_) sqlite3_close_v2(db);
}

sqlite3* ZandrelFTS::conn() {
    sqlite3* db = nullptr;
    {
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
        std::string fingerprint = crypto::md5_hex(lines.front().text);
        std::int64_t offset = 0;
        {
            Stmt st(db, "SELECT byte_offset FROM ingested_files WHERE fingerprint = ?");
            st.bind(1, fingerprint);
            if (st.step()) offset = st.integer(0);
        }
        if (static_cast<std::size_t>(offset) >= lines.back().end) continue;

        Transaction tx(db);
        Stmt ins(db,
                 "INSERT INTO messages(session_date, session_timestamp, role, content, source_file) "
                 "VALUES (?, ?, ?, ?, ?)");
        std::string name = file.filename().string();
        std::int64_t added = 0;
        for (const auto& line : complete_lines(*data, static_cast<std::size_t>(offset))) {
            if (line.text.find_first_not_of(" \t") == std::string_view::npos) continue;
            auto turn = parse_log_line(line.text);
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
    auto words = text::split_ws(query);
    auto quote = [](const std::string& w) { return "\"" + text::replace_all(w, "\"", "\"\"") + "\""; };
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        bool is_or = words[i] == "OR" && !out.empty() && i + 1 < words.size() && words[i + 1] != "OR";
        if (!out.empty()) out += ' ';
        out += is_or ? std::string("OR") : quote(words[i]);
    }
    return out;
}

std::string ZandrelFTS::to_like_pattern(std::string_view query) {
    std::string out = "%";
    for (char c : query) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

std::vector<TranscriptHit> ZandrelFTS::search(std::string_view query, int limit) {
    std::string q = text::strip(query);
    if (q.empty() || limit <= 0) return {};
    sqlite3* db = conn();
    try {
        Stmt st(db,
                "SELECT m.id, m.session_date, m.role, m.content, m.session_timestamp, "
                "snippet(messages_fts, 0, '>>>', '<<<', '...', 40) "
                "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
                "WHERE messages_fts MATCH ? ORDER BY rank LIMIT ?");
        st.bind(1, to_fts5_query(q));
        st.bind(2, static_cast<std::int64_t>(limit));
        auto hits = read_hits(st, true);
        if (!hits.empty()) return hits;
    } catch (const FtsError& e) {
        log().debug(text::format("FTS5 query failed (%s), falling back to LIKE", e.what()));
    }
    Stmt st(db,
            "SELECT id, session_date, role, content, session_timestamp FROM messages "
            "WHERE content LIKE ? ESCAPE '\\' "
            "ORDER BY session_date DESC, session_timestamp DESC, id DESC LIMIT ?");
    st.bind(1, to_like_pattern(q));
    st.bind(2, static_cast<std::int64_t>(limit));
    return read_hits(st, false);
}

}  // namespace zandrel_memory
