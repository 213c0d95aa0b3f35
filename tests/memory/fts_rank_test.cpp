// Search order and texts agree with FTS5's own "ORDER BY rank" on the same file, for corpora
// full of equal scores, long messages and rows written by another connection.
#include "memory/zandrel_fts.h"
#include "memtest_util.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <random>

using zandrel_memory::TranscriptHit;
using zandrel_memory::ZandrelFTS;

namespace {

namespace fs = std::filesystem;

struct Row {
    std::int64_t id;
    std::string content;
    std::string snippet;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.id << " [" << r.snippet << "]"; }

// What the engine's ranking gives for the same query on the same file.
std::vector<Row> engine_rank(const fs::path& db_path, const std::string& query, int limit) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT m.id, m.content, snippet(messages_fts, 0, '>>>', '<<<', '...', 40) "
                                 "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
                                 "WHERE messages_fts MATCH ? ORDER BY rank LIMIT ?",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::string q = ZandrelFTS::to_fts5_query(query);
    sqlite3_bind_text(st, 1, q.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, limit);
    std::vector<Row> rows;
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 2))});
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::vector<Row> ours(ZandrelFTS& fts, const std::string& query, int limit) {
    std::vector<Row> rows;
    for (const auto& h : fts.search(query, limit)) rows.push_back({h.id, h.content, h.snippet});
    return rows;
}

// A day of turns drawn from a small vocabulary: many messages share length and word counts,
// so equal scores are common; some messages run to hundreds of words, one may run to thousands.
std::string day_log(const std::string& day, unsigned seed, int turns, int longest = 300) {
    static const std::vector<std::string> vocab = {"apple", "bike",  "river", "tea",   "garden", "robot",
                                                   "piano", "cloud", "stone", "lemon", "train",  "paper"};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, vocab.size() - 1);
    std::uniform_int_distribution<int> len(1, 8);
    auto text = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? " " : "") + vocab[pick(rng)];
        return s;
    };
    std::string out;
    for (int t = 0; t < turns; ++t) {
        int n = t % 17 == 5 ? 300 : t == 7 ? longest : len(rng);
        out += memtest::log_line(day + "_1000" + std::to_string(10 + t % 50),
                                 {{"user", text(n)}, {"assistant", text(len(rng))}});
    }
    return out;
}

const std::vector<std::string> kQueries = {"apple", "bike tea", "river OR lemon", "stone stone", "piano OR cloud train",
                                           "paper garden robot", "robot OR bike OR tea", "nothingmatches"};

class FtsRankTest : public ::testing::Test {
protected:
    fs::path conv() const { return tmp.path() / "conversations"; }
    fs::path db() const { return tmp.path() / "memory" / "state.db"; }
    void ingest(ZandrelFTS& fts) { fts.ingest_conversations(conv(), nullptr); }
    void expect_engine_order(ZandrelFTS& fts) {
        for (const auto& q : kQueries)
            for (int limit : {1, 5, 60}) EXPECT_EQ(ours(fts, q, limit), engine_rank(db(), q, limit)) << q << " / " << limit;
        // The same results must come from the fast ranking, not from the fallback to the engine's.
        EXPECT_FALSE(log.contains("ranking shortcut disagrees"));
    }
    testsupport::TempDir tmp;
    memtest::LogCapture log;
};

TEST_F(FtsRankTest, OrderAndSnippetsMatchTheEngineRanking) {
    testsupport::write_text(conv() / "2026-12-01_training.jsonl", day_log("20261201", 1, 400, 17000));
    ZandrelFTS fts(db());
    ingest(fts);
    ASSERT_FALSE(ours(fts, "apple", 60).empty());
    expect_engine_order(fts);
}

TEST_F(FtsRankTest, RowsWrittenByAnotherConnectionAreRankedToo) {
    testsupport::write_text(conv() / "2026-12-01_training.jsonl", day_log("20261201", 2, 150));
    ZandrelFTS reader(db());
    ingest(reader);
    expect_engine_order(reader);
    // Another writer (the nightly indexer, another start) adds a day behind the reader's back.
    testsupport::write_text(conv() / "2026-12-02_training.jsonl", day_log("20261202", 3, 150));
    {
        ZandrelFTS writer(db());
        ingest(writer);
    }
    auto after = ours(reader, "apple", 500);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const Row& r) { return r.id > 300; }));
    expect_engine_order(reader);
}

}  // namespace
