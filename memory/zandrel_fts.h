// Full-text store of past conversation messages: SQLite with FTS5 (state.db).
//
// Tables: `messages` (id, session_date, session_timestamp, role, content, source_file), its
// external-content FTS5 index `messages_fts` (unicode61, diacritics removed) kept by a
// trigger, and `ingested_files` (how far each log has been read).
//
// Ingestion reads "*_training.jsonl" in the conversations folder and in its "archive"
// subfolder (where the biography distiller moves processed logs). A log is known by the MD5
// of its first line, not by its name or folder, so a log that was moved, or that grew since
// the last start, is read on from the byte where the last ingestion stopped; only complete
// lines are read. Lines may end in LF or CRLF; a line that is not JSON is skipped with a debug
// record. Each log is ingested in one transaction.
//
// Search: every query text reaches SQLite as a bound parameter. For FTS5, each word of the
// query becomes a quoted FTS5 string (inner quotes doubled), so operators, column filters,
// NEAR and wildcards in the text are plain words; only an upper-case OR standing between two
// words stays the OR operator (the recall query joins its terms that way). Words are
// otherwise ANDed; only the first 64 words are used, and a NUL byte separates words. The LIKE
// fallback escapes "%", "_" and "\".
//
// Ranking: FTS5's bm25 with equal scores in message order. bm25 asks the docsize table for
// every match, which dominates a search over a large history; so each connection gets a twin
// of bm25 that reads the token counts from an in-memory copy of that table (rows are only
// ever appended, so the copy is topped up from the highest id it holds; ids it lacks are asked
// of FTS5). The winners' scores are checked against the engine's own bm25; any difference
// turns the twin off for good and the search runs on the engine's ORDER BY rank.
//
// Thread safety: one database connection per calling thread (WAL journal, 5 s busy time-out);
// the schema is created on first use under a lock. Connections close with the object.
#pragma once

#include "platform/json_text.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct sqlite3;

namespace zandrel_memory {

struct FtsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One matching message.
struct TranscriptHit {
    std::int64_t id = 0;
    std::string session_date;
    std::string role;
    std::string content;
    std::string session_timestamp;
    std::string snippet;  // FTS5: matched words between ">>>" and "<<<"; LIKE: the whole content

    Json to_json() const;
};

using LogFn = std::function<void(const std::string&)>;

class ZandrelFTS {
public:
    // Opens (creating its folder) the store at db_path. The database itself is opened on first use.
    explicit ZandrelFTS(std::filesystem::path db_path);
    ~ZandrelFTS();
    ZandrelFTS(const ZandrelFTS&) = delete;
    ZandrelFTS& operator=(const ZandrelFTS&) = delete;

    // Indexes what is new in the folder's logs and reports one of "FTS: No conversations
    // directory found.", "FTS: No conversation logs found.", "FTS: Conversation index up to
    // date." or "FTS: Indexed N messages from M new file(s).". Throws FtsError on database errors.
    void ingest_conversations(const std::filesystem::path& conversations_dir, const LogFn& log_fn);

    // At most `limit` hits, best first (FTS5), else newest session first (LIKE fallback).
    // Empty or blank query: no hits. Errors of the fallback query throw FtsError.
    std::vector<TranscriptHit> search(std::string_view query, int limit = 5);

    const std::filesystem::path& db_path() const { return db_path_; }

    // Words of a query that reach FTS5; later ones are left out (each word is a phrase that
    // the ranking looks up on its own, so thousands of them would take many seconds).
    static constexpr std::size_t kMaxQueryWords = 64;
    // The FTS5 query made of a user text (exposed for tests).
    static std::string to_fts5_query(std::string_view query);
    // The LIKE pattern matching the text as a substring, with "\" as the escape character.
    static std::string to_like_pattern(std::string_view query);

    // Token counts of the indexed messages by id (UINT32_MAX: not known).
    struct DocSizes {
        std::shared_mutex mu;
        std::vector<std::uint32_t> by_id;
        std::int64_t through = 0;  // highest id read
    };

private:
    void refresh_doc_sizes(sqlite3* db);
    std::optional<std::vector<TranscriptHit>> search_fast(sqlite3* db, const std::string& fts_query, int limit);

    sqlite3* conn();
    void ensure_schema(sqlite3* db);

    std::filesystem::path db_path_;
    std::mutex mu_;
    std::map<std::thread::id, sqlite3*> conns_;
    std::mutex schema_mu_;
    bool schema_ready_ = false;
    DocSizes sizes_;
    std::atomic<bool> fast_rank_{true};
};

}  // namespace zandrel_memory
