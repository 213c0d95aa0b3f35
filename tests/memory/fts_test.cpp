/*
 * Runs the transcript store end to end: JSONL logs are written into a temporary conversations
 * folder, ingested into a SQLite file and then searched. Ingestion is judged by its one-line
 * report and by what later searches find, so a log must be ingested before its text can be
 * expected as a hit. Searches go to the full-text index first and to a substring match when that
 * finds nothing. The tests of the query text call the static helpers directly and need no
 * database.
 */
#include "memory/zandrel_fts.h"
#include "memtest_util.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <thread>

using zandrel_memory::TranscriptHit;
using zandrel_memory::ZandrelFTS;
using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

// Collects the report lines of one ingest run. The callback holds a pointer to this object, so the
// object must outlive every use of it.
struct Reports {
    std::vector<std::string> lines;
    zandrel_memory::LogFn fn() {
        return [this](const std::string& s) { lines.push_back(s); };
    }
    std::string last() const { return lines.empty() ? "" : lines.back(); }
};

// Gives each test its own folder tree. Neither "conversations" nor "memory" is created up front:
// write_log makes the first when a test needs it, and the store makes the second.
class FtsTest : public ::testing::Test {
protected:
    fs::path conv() const { return tmp.path() / "conversations"; }
    fs::path db() const { return tmp.path() / "memory" / "state.db"; }
    void write_log(const std::string& name, const std::string& data) { testsupport::write_text(conv() / name, data); }
    // Runs one ingest and returns its report. Each run is expected to report exactly one line,
    // whether it indexed something, found nothing new or had no folder to read.
    std::string ingest(ZandrelFTS& fts) {
        Reports r;
        fts.ingest_conversations(conv(), r.fn());
        EXPECT_EQ(r.lines.size(), 1u);
        return r.last();
    }
    testsupport::TempDir tmp;
};

TEST_F(FtsTest, ReportsForMissingAndEmptyFolders) {
    ZandrelFTS fts(db());
    EXPECT_TRUE(fs::is_directory(db().parent_path()));
    EXPECT_EQ(ingest(fts), "FTS: No conversations directory found.");
    fs::create_directories(conv());
    // A file that is not a conversation log must not change the answer from "no logs" to
    // "indexed".
    testsupport::write_text(conv() / "notes.txt", "x");
    EXPECT_EQ(ingest(fts), "FTS: No conversation logs found.");
}

TEST_F(FtsTest, IngestsEachTurnOnceAndOnlyNewLogsLater) {
    std::string day1 = memtest::log_line("20261219_090000", {{"user", "My bike needs new tires"},
                                                             {"assistant", "Try the shop on Main Street."}});
    // The second line repeats the first turn as context and adds a new one. The two lines hold 2 +
    // 4 = 6 entries, but only the 4 distinct messages are indexed.
    day1 += memtest::log_line("20261219_091000", {{"user", "My bike needs new tires"},
                                                  {"assistant", "Try the shop on Main Street."},
                                                  {"user", "How much are 235 70R16 tires?"},
                                                  {"assistant", "About 150 dollars each."}});
    write_log("2026-12-19_training.jsonl", day1);
    ZandrelFTS fts(db());
    EXPECT_EQ(ingest(fts), "FTS: Indexed 4 messages from 1 new file(s).");
    EXPECT_EQ(ingest(fts), "FTS: Conversation index up to date.");

    write_log("2026-12-20_training.jsonl",
              memtest::log_line("20261220_200000", {{"user", "Tell me a bedtime story about a robot"},
                                                    {"assistant", "Once upon a time a robot..."}}));
    EXPECT_EQ(ingest(fts), "FTS: Indexed 2 messages from 1 new file(s).");

    auto hits = fts.search("tires", 10);
    ASSERT_EQ(hits.size(), 2u);  // the repeated first turn was indexed once
    EXPECT_EQ(hits[0].session_date, "2026-12-19");

    // A second store object on the same file sees the same state.
    ZandrelFTS again(db());
    EXPECT_EQ(ingest(again), "FTS: Conversation index up to date.");
}

TEST_F(FtsTest, CrlfDamagedLinesAndPartialLastLine) {
    memtest::LogCapture logs;
    std::string a = memtest::log_line("20261218_080000", {{"user", "alpha question"}, {"assistant", "alpha answer"}});
    std::string b = memtest::log_line("20261218_081000", {{"user", "beta question"}, {"assistant", "beta answer"}});
    // Puts "\r" in front of the final newline, which relies on log_line ending its text with "\n".
    a.insert(a.size() - 1, "\r");
    b.insert(b.size() - 1, "\r");
    // Has no newline and stops inside a string, like a line still being written. It must be
    // neither indexed nor counted as read, or the finished line would be missed on the next run.
    std::string partial = R"({"timestamp": "20261218_082000", "context": [{"role": "user", "content": "gamma)";
    write_log("2026-12-18_training.jsonl", a + "{this is not json\r\n" + "\r\n" + b + partial);
    ZandrelFTS fts(db());
    EXPECT_EQ(ingest(fts), "FTS: Indexed 4 messages from 1 new file(s).");
    EXPECT_TRUE(logs.contains("DEBUG FTS: skipped a line that is not JSON (2026-12-18_training.jsonl"));
    EXPECT_EQ(fts.search("beta answer", 5).at(0).content, "beta answer");  // no stray "\r"

    // The conversation core completes the line and goes on: only the new turns are read.
    std::string rest = memtest::log_line("20261218_082000", {{"user", "gamma question"}, {"assistant", "gamma answer"}});
    // Everything before the partial line stays byte for byte the same, so the second run should
    // add only the gamma turn. The search below then finds one question each for alpha, beta and
    // gamma.
    write_log("2026-12-18_training.jsonl", a + "{this is not json\r\n" + "\r\n" + b + rest);
    EXPECT_EQ(ingest(fts), "FTS: Indexed 2 messages from 1 new file(s).");
    EXPECT_EQ(fts.search("question", 10).size(), 3u);
}

TEST_F(FtsTest, ArchivedLogIsNotIndexedTwice) {
    std::string line = memtest::log_line("20261217_100000", {{"user", "the garden needs water"}, {"assistant", "ok"}});
    write_log("2026-12-17_training.jsonl", line);
    ZandrelFTS fts(db());
    EXPECT_EQ(ingest(fts), "FTS: Indexed 2 messages from 1 new file(s).");
    // The distiller moves it (and the session had one more turn before that).
    fs::create_directories(conv() / "archive");
    std::string more = memtest::log_line("20261217_110000", {{"user", "and the roses too"}, {"assistant", "sure"}});
    // The archived copy holds the old turn plus a new one under the same file name. Only the new
    // turn may be added: 2 messages, with "garden" still found once.
    testsupport::write_text(conv() / "archive" / "2026-12-17_training.jsonl", line + more);
    fs::remove(conv() / "2026-12-17_training.jsonl");
    EXPECT_EQ(ingest(fts), "FTS: Indexed 2 messages from 1 new file(s).");
    EXPECT_EQ(fts.search("garden", 10).size(), 1u);
    EXPECT_EQ(fts.search("roses", 10).size(), 1u);
}

// Starts every test with two ingested logs that hold six stored messages. The expected hit counts
// below depend on exactly these texts, so changing a word here can change them.
class FtsSearch : public FtsTest {
protected:
    void SetUp() override {
        std::string d1 = memtest::log_line("20261210_090000", {{"user", "What are bike prices like this year?"},
                                                               {"assistant", "Road bike prices start near 900 dollars."}});
        std::string d2 = memtest::log_line(
            "20261215_190000", {{"user", "We talked about 100% cotton shirts and the 50_50 blend"},
                                {"assistant", "Yes, the 50_50 blend wrinkles less. Use C:\\laundry\\notes for tips."}});
        // Of the four entries in this context only the last two are stored. "x" and "y" differ
        // from the turn logged before them, yet they add no rows, which makes the total 2 + 2 + 2
        // = 6 and not 8.
        d2 += memtest::log_line("20261215_191000",
                                {{"user", "x"}, {"assistant", "y"}, {"user", "He said \"NEAR\" the station"},
                                 {"assistant", "OK: the café near the station sells tea."}});
        write_log("2026-12-10_training.jsonl", d1);
        write_log("2026-12-15_training.jsonl", d2);
        fts = std::make_unique<ZandrelFTS>(db());
        ingest(*fts);
    }
    // Built in SetUp, once the logs exist. As a member of the derived class it is destroyed before
    // the temporary folder in the base, so the database is closed before its file goes away.
    std::unique_ptr<ZandrelFTS> fts;
};

TEST_F(FtsSearch, MatchedWordsAreMarkedInTheSnippet) {
    // Words without OR between them must all occur; both messages of the first log contain both
    // words.
    auto hits = fts->search("bike prices");
    ASSERT_EQ(hits.size(), 2u);
    for (const auto& h : hits) {
        EXPECT_EQ(h.session_date, "2026-12-10");
        EXPECT_EQ(h.session_timestamp, "20261210_090000");
        EXPECT_NE(h.snippet.find(">>>bike<<<"), std::string::npos) << h.snippet;
        EXPECT_NE(h.snippet.find(">>>prices<<<"), std::string::npos) << h.snippet;
    }
    Json j = hits[0].to_json();
    EXPECT_EQ(j.size(), 6u);
    EXPECT_TRUE(j.contains("snippet") && j.contains("session_date") && j.contains("id"));
    EXPECT_EQ(fts->search("bike", 1).size(), 1u);
    // Blank text and a limit of 0 give an empty result and not an error.
    EXPECT_TRUE(fts->search("   ").empty());
    EXPECT_TRUE(fts->search("").empty());
    EXPECT_TRUE(fts->search("bike", 0).empty());
}

TEST_F(FtsSearch, RecallQueryOrAndAccentFolding) {
    // One message has "tea" and two have "bike". If OR were taken as a word, no message would
    // match.
    auto hits = fts->search("tea OR bike", 10);
    EXPECT_EQ(hits.size(), 3u);
    auto cafe = fts->search("cafe", 10);  // diacritics removed by the index
    ASSERT_EQ(cafe.size(), 1u);
    // The query has no accent, but the snippet shows the text as it was written.
    EXPECT_NE(cafe[0].snippet.find(">>>café<<<"), std::string::npos) << cafe[0].snippet;
}

TEST_F(FtsSearch, LongMessagesAreCutInTheSnippet) {
    std::string filler;
    // Places "zebra" between two runs of 80 words, so a snippet around the match has to leave out
    // text.
    for (int i = 0; i < 80; ++i) filler += "word" + std::to_string(i) + " ";
    write_log("2026-12-16_training.jsonl",
              memtest::log_line("20261216_100000", {{"user", filler + "zebra " + filler}, {"assistant", "ok"}}));
    ingest(*fts);
    auto hits = fts->search("zebra");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NE(hits[0].snippet.find(">>>zebra<<<"), std::string::npos);
    EXPECT_NE(hits[0].snippet.find("..."), std::string::npos);
    EXPECT_LT(hits[0].snippet.size(), hits[0].content.size() / 2);
}

TEST_F(FtsSearch, FallsBackToSubstringNewestFirst) {
    memtest::LogCapture logs;
    // "dollars" is a word; "ollar" only a substring: FTS5 finds nothing, LIKE finds both.
    auto hits = fts->search("ollar", 10);
    ASSERT_EQ(hits.size(), 0u + 1u);
    EXPECT_EQ(hits[0].snippet, hits[0].content);  // the whole content, unmarked
    // The newer log is ingested last and must come first, which shows that substring hits are
    // ordered by recency.
    write_log("2026-12-20_training.jsonl",
              memtest::log_line("20261220_100000", {{"user", "a dollar store"}, {"assistant", "fine"}}));
    ingest(*fts);
    hits = fts->search("ollar", 10);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].session_date, "2026-12-20");
    EXPECT_EQ(hits[1].session_date, "2026-12-10");
}

// A query and the number of hits it must give on the six stored messages. As a C string the query
// ends at its first NUL, so queries with NUL bytes are tested separately further down.
struct HostileCase {
    const char* query;
    std::size_t hits;
};

class HostileQueries : public FtsSearch, public ::testing::WithParamInterface<HostileCase> {};

// Runs once per case on a freshly filled store. After the query, an ordinary search and a row
// count over a separate connection confirm that no message was lost.
TEST_P(HostileQueries, AreSearchedAsTextAndLeaveTheStoreIntact) {
    auto hits = fts->search(GetParam().query, 10);
    EXPECT_EQ(hits.size(), GetParam().hits) << GetParam().query;
    // Nothing was changed or dropped.
    EXPECT_EQ(fts->search("bike", 10).size(), 2u);
    sqlite3* db = nullptr;
    // "this->" is needed because the local handle hides the fixture method of the same name.
    ASSERT_EQ(sqlite3_open(this->db().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 6);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Some counts worked out: the first case finds the two "bike" messages and the one with "cotton",
// so 3. As an operator, NEAR(bike prices) would match both bike messages; as text it matches none.
// "%" contains no word to index, so the substring search answers and finds only "100%". The lone
// quote likewise finds the one message with quotation marks in it.
INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileQueries,
    ::testing::Values(HostileCase{"bike\" OR \"cotton", 3},           // quotes open nothing; OR stays OR
                      HostileCase{"\"NEAR\" the station", 2},         // NEAR is a word here
                      HostileCase{"NEAR(bike prices)", 0},              // ... and not an operator
                      HostileCase{"bik*", 0},                           // no prefix wildcard
                      HostileCase{"content:bike", 0},                   // no column filter
                      HostileCase{"bike NOT prices", 0},                // NOT is a word
                      HostileCase{"%", 1},                              // LIKE: a literal percent sign
                      HostileCase{"1_0", 0},                            // LIKE: "_" is no wildcard ("100" exists)
                      HostileCase{"50_50", 2},
                      HostileCase{"C:\\laundry\\notes", 1},
                      HostileCase{"'; DROP TABLE messages; --", 0},
                      HostileCase{"x') OR 1=1 --", 0},
                      HostileCase{"bike OR", 0},
                      HostileCase{"***", 0},
                      HostileCase{"\"", 1}));

TEST_F(FtsSearch, NulBytesAndLongQueriesStayOnTheIndex) {
    memtest::LogCapture logs;
    // Makes 2 + 9998 = 10,000 words. "prices" comes second, so it is still there after the query
    // is cut to the word limit, and both words must match.
    const std::string words10k = [] {
        std::string q = "bike prices";
        for (int i = 0; i < 9998; ++i) q += " bike";
        return q;
    }();
    // The "s" suffix keeps the whole literal; a plain C string would end at the first NUL.
    const std::string queries[] = {"bike\0prices"s, "\0bike prices\0"s, words10k};
    for (const auto& q : queries) {
        auto hits = fts->search(q, 10);
        ASSERT_EQ(hits.size(), 2u) << q.size();
        for (const auto& h : hits) EXPECT_NE(h.snippet.find(">>>bike<<<"), std::string::npos) << h.snippet;
    }
    // The hit count alone could come from the substring search; the marked snippets and the absent
    // log message show that the index answered.
    EXPECT_FALSE(logs.contains("falling back to LIKE"));
}

TEST(FtsQueryText, NulSeparatesWordsAndWordsAreCapped) {
    // Runs of NULs and spaces separate words without producing empty ones. A quote inside a word
    // is doubled and the word is then wrapped in quotes, so "c with its leading quote becomes
    // """c".
    EXPECT_EQ(ZandrelFTS::to_fts5_query("a\0b \0\0 \"c\0d\""s), "\"a\" \"b\" \"\"\"c\" \"d\"\"\"");
    // 10,000 words: "w0 OR w1 OR ... w4999". The first 64 end on an OR, which is then a word.
    std::vector<std::string> terms;
    for (int i = 0; i < 5000; ++i) terms.push_back("w" + std::to_string(i));
    std::vector<std::string> quoted;
    // Each OR counts towards the limit too, so 64 words hold 32 terms and 32 ORs. The last OR has
    // nothing after it and is quoted.
    for (std::size_t i = 0; i < ZandrelFTS::kMaxQueryWords / 2; ++i) quoted.push_back("\"w" + std::to_string(i) + "\"");
    std::string expected = text::join(quoted, " OR ") + " \"OR\"";
    EXPECT_EQ(ZandrelFTS::to_fts5_query(text::join(terms, " OR ")), expected);
}

TEST(FtsQueryText, WordsAreQuotedAndOnlyInnerOrStays) {
    // OR stays an operator only in capitals and between two words. At either end it is quoted,
    // because FTS5 would reject an operator with a missing side.
    EXPECT_EQ(ZandrelFTS::to_fts5_query("about OR bike OR prices"), "\"about\" OR \"bike\" OR \"prices\"");
    EXPECT_EQ(ZandrelFTS::to_fts5_query("say \"hi\" NEAR"), "\"say\" \"\"\"hi\"\"\" \"NEAR\"");
    EXPECT_EQ(ZandrelFTS::to_fts5_query("OR a OR"), "\"OR\" \"a\" \"OR\"");
    EXPECT_EQ(ZandrelFTS::to_fts5_query("a or b"), "\"a\" \"or\" \"b\"");
    // "%", "_" and the backslash each get a backslash in front so that LIKE takes them literally;
    // the outer "%" signs allow a match anywhere in the text.
    EXPECT_EQ(ZandrelFTS::to_like_pattern("50%_a\\b"), "%50\\%\\_a\\\\b%");
}

// Six threads share one store, and the first ingests while the others may already be searching.
// All are joined before the store goes out of scope.
TEST_F(FtsTest, ConnectionsPerThread) {
    write_log("2026-12-01_training.jsonl",
              memtest::log_line("20261201_100000", {{"user", "parallel search text"}, {"assistant", "ok"}}));
    ZandrelFTS fts(db());
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            // An empty callback is passed, so ingestion must work without anyone listening for
            // reports.
            if (i == 0) fts.ingest_conversations(conv(), {});
            for (int k = 0; k < 20; ++k)
                if (!fts.search("parallel", 5).empty()) ++found;
        });
    for (auto& t : threads) t.join();
    // The other threads may search before the rows exist, so the exact count varies. The first
    // thread searches only after its own ingest, which is why at least some hits are certain.
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(fts.search("parallel", 5).size(), 1u);
}

}  // namespace
