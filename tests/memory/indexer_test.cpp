/*
 * Checks how a dated biography is split into chunks, embedded and kept in a vector store on disk,
 * and how that store copes with damage and with several programs using it. The splitting tests
 * call the text functions directly. The fixture tests write a biography, run the indexer and read
 * the store back, so whatever a later run knows has come through the files. Some cases first plant
 * a store or stray files to start from an unusual state. The last group works on the store class
 * itself, in two cases while separate writer processes save to the same folder.
 */
#include "memory/biography_indexer.h"
#include "memory/vector_store.h"
#include "memtest_util.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace zandrel_memory;

namespace {

namespace fs = std::filesystem;

// Sections of the same date merge into one chunk, text before the first dated heading is dropped,
// and a date with nothing under it, here 2026-12-05, gives no chunk.
TEST(SplitBiography, DatedSectionsOnly) {
    std::string bio =
        "# User Biography\r\nintro text that is not dated\r\n\r\n"
        "## 2026-12-01\r\n- Likes tea\r\n\r\n"
        "### 2026-12-02 evening\n- Plays guitar\n"
        "## 2026-12-033\n- not a date heading, part of the 12-02 section\n"
        "#2026-12-04\n- no space: not a heading either\n"
        "## 2026-12-05\n\n\n"
        "## 2026-12-01\n- Has a dog\n";
    auto chunks = split_biography(bio);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].date, "2026-12-01");
    // The first section of this date ends its lines in CRLF and the last in LF; the merged content
    // has LF alone, without the blank lines that surrounded each section.
    EXPECT_EQ(chunks[0].content, "- Likes tea\n- Has a dog");
    // A heading may have three # signs and words after the date: the evening section is filed
    // under the plain date.
    EXPECT_EQ(chunks[1].date, "2026-12-02");
    // Lines that only resemble headings stay in the section they stand in, so no text is lost to a
    // date that cannot be read.
    EXPECT_EQ(chunks[1].content,
              "- Plays guitar\n## 2026-12-033\n- not a date heading, part of the 12-02 section\n#2026-12-04\n"
              "- no space: not a heading either");
    EXPECT_TRUE(split_biography("").empty());
    EXPECT_TRUE(split_biography("no headings at all").empty());
}

// Joins the copies with single newlines and none at the end, so count lines of n characters give
// count * (n + 1) - 1: 60 lines of 34 make 2,099.
std::string repeat_lines(const std::string& line, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "\n" : "") + line;
    return out;
}

// Every piece within the limit and trimmed, and nothing of the text but white space lost.
void expect_pieces_cover(const std::string& source, const std::vector<std::string>& pieces, std::size_t max,
                         const char* what) {
    // White space is left out of the comparison because blanks and newlines at a cut may be
    // dropped.
    auto visible = [](const std::string& t) {
        std::u32string out;
        for (char32_t c : text::to_u32(t))
            if (!text::is_space(c)) out.push_back(c);
        return out;
    };
    std::u32string kept;
    for (const auto& p : pieces) {
        EXPECT_LE(text::length(p), max) << what;
        // A cut in the middle of a multi-byte character would leave a piece that is not valid
        // UTF-8.
        EXPECT_TRUE(p == text::strip(p) && text::is_valid_utf8(p)) << what;
        kept += visible(p);
    }
    // The pieces were joined in order, so a repeated or swapped piece fails here as well as a lost
    // one.
    EXPECT_TRUE(kept == visible(source)) << what;
}

// Lines are packed up to 900 code points. A line of 34 takes 35 with its newline, so 25 lines make
// 25 * 35 - 1 = 874 and a 26th would make 909. Of 60 lines that leaves 10 for the last piece, or
// 349.
TEST(SplitChunk, PiecesWithinTheLimitOnLineBoundaries) {
    const std::string line = "- my dog likes the park and a walk";  // 34 characters
    std::string spaced;  // one line of 2,400 characters, words of 11
    while (spaced.size() < 2400) spaced += "wordwordwo ";
    // The loop stops at 219 words, 2,409 characters, and stripping the last space leaves 2,408. 81
    // words make 890 and 82 would make 901, so the cuts give 890, 890 and the remaining 57 words,
    // 626.
    spaced = text::strip(spaced);
    // Each character takes two bytes in UTF-8, so a limit counted in bytes would not give the
    // expected 900, 900 and 200.
    std::string accents;  // 2,000 code points, no white space
    for (int i = 0; i < 2000; ++i) accents += "\u00e9";
    // Cutting at the only space would leave a first piece of 5 characters. The cut falls at the
    // limit instead, 900 of the 1,506 characters and then 606.
    const std::string early_space = "short " + std::string(1500, 'z');
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::size_t> lengths;  // of the pieces, in code points
    } cases[] = {
        {"within the limit: itself", "- a\n\n- b", {8}},
        {"exactly the limit", std::string(900, 'a'), {900}},
        {"lines packed while they fit", repeat_lines(line, 60), {874, 874, 349}},
        {"blank lines at a cut are dropped", repeat_lines(line, 25) + "\n\n\n" + repeat_lines(line, 3), {874, 104}},
        {"a long line cut at white space", spaced, {890, 890, 626}},
        {"a long line without white space cut at the limit", accents, {900, 900, 200}},
        {"white space early in a long line is no place to cut", early_space, {900, 606}},
        {"the end of a long line packs with what follows", line + "\n" + spaced + "\n" + line, {34, 890, 890, 661}},
    };
    // In the last case the first line cannot share a piece with the start of the long one and
    // stands alone with 34. The long line's tail does take the line after it: 626 + 1 + 34 = 661.
    for (const auto& c : cases) {
        auto pieces = split_chunk(c.text);
        std::vector<std::size_t> lengths;
        for (const auto& p : pieces) lengths.push_back(text::length(p));
        EXPECT_EQ(lengths, c.lengths) << c.what;
        expect_pieces_cover(c.text, pieces, MAX_CHUNK_CHARS, c.what);
        // Whole lines stay whole: each line of the text within the limit is inside one piece.
        for (const auto& l : text::split(c.text, "\n"))
            if (!text::strip(l).empty() && text::length(l) <= MAX_CHUNK_CHARS) {
                // The search is for the line as a substring, so a line divided between two pieces
                // is found in neither.
                bool inside = false;
                for (const auto& p : pieces) inside = inside || p.find(l) != std::string::npos;
                EXPECT_TRUE(inside) << c.what << ": " << l;
            }
    }
    // White space alone gives no piece, rather than one empty piece.
    EXPECT_TRUE(split_chunk("  \n\n ").empty());
}

// Gives each test its own temporary folder, with the biography and the store in separate
// subfolders. gtest builds a new fixture object per test, so no store carries over from one to the
// next.
class IndexerTest : public ::testing::Test {
protected:
    IndexerTest() : emb(memtest::test_model(), memtest::test_tokenizer()) {}
    fs::path bio() const { return tmp.path() / "memory" / "user_biography.md"; }
    fs::path vdb() const { return tmp.path() / "vector_db"; }
    // Builds a new indexer at each call, so one run learns of an earlier one only from the disk.
    // The result counts the pieces embedded, not the pieces stored: an unchanged biography gives
    // 0.
    int run() { return BiographyIndexer({.bio_file = bio(), .vector_db_dir = vdb(), .embedder = emb}).run(); }
    // Parses the registry without going through VectorStore, so the tests see what was really
    // written.
    Json registry() const { return json_text::parse(testsupport::read_text(vdb() / "registry.json")); }
    // Reads the store afresh from disk. A StoreError from a damaged store passes through to the
    // test.
    VectorStore load() const {
        VectorStore s(vdb());
        s.load();
        return s;
    }
    testsupport::TempDir tmp;
    MiniLMEmbedder emb;
};

// A missing biography and one of white space alone are both ordinary input: the run succeeds and
// leaves no registry behind.
TEST_F(IndexerTest, MissingOrEmptyBiographyEmbedsNothing) {
    EXPECT_EQ(run(), 0);
    testsupport::write_text(bio(), "  \n\n");
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(fs::exists(vdb() / "registry.json"));
}

// Takes one store through a first build, a run without changes, an append and a deletion. The
// registry keeps one MD5 per date, taken over the merged content of that date.
TEST_F(IndexerTest, EmbedsOnlyChunksWhoseMd5Changed) {
    testsupport::write_text(bio(), "# User Biography\n\n## 2026-12-01\n- Likes tea\n\n## 2026-12-02\n- Plays guitar\n");
    EXPECT_EQ(run(), 2);
    Json reg = registry();
    EXPECT_EQ(reg["chunks"]["2026-12-01"], crypto::md5_hex("- Likes tea"));
    EXPECT_EQ(reg["chunks"]["2026-12-02"], crypto::md5_hex("- Plays guitar"));
    auto store = load();
    ASSERT_EQ(store.vectors.rows, 2u);
    EXPECT_EQ(store.vectors.cols, 384u);
    // Embedding the text again on its own must give the row found in the store, which shows that
    // row 1 belongs to the second date. The comparison allows the few units of rounding that
    // ASSERT_FLOAT_EQ accepts.
    auto expected = emb.embed({"- Plays guitar"});
    for (std::size_t k = 0; k < 384; ++k) ASSERT_FLOAT_EQ(store.vectors.row(1)[k], expected.row(0)[k]);

    EXPECT_EQ(run(), 0);  // nothing changed
    // The registry also names the store's files, so equality means that a run without changes did
    // not switch to new ones.
    EXPECT_EQ(registry(), reg);

    // The distiller appends a section of an existing date and one of a new date.
    testsupport::write_text(bio(), testsupport::read_text(bio()) + "\n## 2026-12-02\n- Works at the hospital\n"
                                                                  "\n## 2026-12-03\n- Lives in Madrid\n");
    // The appended section changes the merged content of 2026-12-02, and so its hash, while
    // 2026-12-03 is new. That makes two to embed, with 2026-12-01 left as it was.
    EXPECT_EQ(run(), 2);
    store = load();
    ASSERT_EQ(store.chunks.size(), 3u);
    EXPECT_EQ(store.chunks[1].content, "- Plays guitar\n- Works at the hospital");
    // The unchanged chunk kept its vector.
    auto tea = emb.embed({"- Likes tea"});
    for (std::size_t k = 0; k < 384; ++k) ASSERT_FLOAT_EQ(store.vectors.row(0)[k], tea.row(0)[k]);

    // A section the user deleted leaves the store; nothing new is embedded.
    testsupport::write_text(bio(), "## 2026-12-03\n- Lives in Madrid\n");
    // A run that embeds nothing must still save when a date has gone, so a result of 0 does not
    // mean that the store on disk is unchanged.
    EXPECT_EQ(run(), 0);
    store = load();
    ASSERT_EQ(store.chunks.size(), 1u);
    EXPECT_EQ(store.chunks[0].date, "2026-12-03");
    EXPECT_EQ(registry()["chunks"].size(), 1u);
}

// The registry decides which matrix and metadata files count. Files it does not name, whole or
// partial, must neither disturb a load nor get in the way of the next save.
TEST_F(IndexerTest, InterruptedSaveLeavesThePreviousStoreUsable) {
    testsupport::write_text(bio(), "## 2026-12-01\n- Likes tea\n");
    ASSERT_EQ(run(), 1);
    Json before = registry();
    // What a crash after the new matrix and half the metadata were written leaves behind.
    testsupport::write_text(vdb() / "vectors-2.npy", "\x93NUMPY garbage");
    testsupport::write_text(vdb() / "metadata-2.json", "[{\"date\": \"2026-");
    testsupport::write_text(vdb() / "registry.json.tmp-abc123", "{\"vers");
    auto store = load();
    ASSERT_EQ(store.chunks.size(), 1u);
    EXPECT_EQ(store.chunks[0].content, "- Likes tea");

    testsupport::write_text(bio(), "## 2026-12-01\n- Likes coffee\n");
    EXPECT_EQ(run(), 1);
    Json after = registry();
    EXPECT_NE(after["vectors"], before["vectors"]);
    EXPECT_NE(after["vectors"], "vectors-2.npy");  // the leftover name is not reused
    // A completed save removes the files of the generation it replaced, together with what the
    // interrupted one left.
    EXPECT_FALSE(fs::exists(vdb() / before["vectors"].get<std::string>()));
    EXPECT_FALSE(fs::exists(vdb() / "vectors-2.npy"));
    EXPECT_EQ(load().chunks[0].content, "- Likes coffee");
}

// Only the matrix is broken here; the registry and its hashes are intact. Matching hashes must not
// pass for unchanged dates when there are no vectors to reuse, so both are embedded again.
TEST_F(IndexerTest, DamagedStoreIsRebuilt) {
    testsupport::write_text(bio(), "## 2026-12-01\n- Likes tea\n\n## 2026-12-02\n- Has a dog\n");
    ASSERT_EQ(run(), 2);
    std::string vec = registry()["vectors"];
    testsupport::write_text(vdb() / vec, "not npy");
    // A plain load reports the damage by throwing, whereas the indexer logs a warning and builds
    // the store anew.
    EXPECT_THROW(load(), StoreError);
    memtest::LogCapture logs;
    EXPECT_EQ(run(), 2);
    EXPECT_TRUE(logs.contains("WARNING Vector store unreadable"));
    EXPECT_EQ(load().chunks.size(), 2u);
}

// The planted store has the biography's dates, texts and hashes, but rows of 8 values. Its rows
// cannot stand beside the embedder's rows of 384, so both dates are embedded again although their
// hashes match.
TEST_F(IndexerTest, VectorsOfAnotherWidthAreReplaced) {
    testsupport::write_text(bio(), "## 2026-12-01\n- Likes tea\n\n## 2026-12-02\n- Has a dog\n");
    VectorStore old(vdb());
    old.vectors = npy::Matrix(2, 8);
    old.chunks = {{"2026-12-01", crypto::md5_hex("- Likes tea"), "- Likes tea"},
                  {"2026-12-02", crypto::md5_hex("- Has a dog"), "- Has a dog"}};
    old.save();
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(load().vectors.cols, 384u);
}

// The rows of one date in the store, in order.
std::vector<std::size_t> rows_of(const VectorStore& s, const std::string& date) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < s.chunks.size(); ++i)
        if (s.chunks[i].date == date) rows.push_back(i);
    return rows;
}

// The copies are compared with exact float equality, which is stricter than ASSERT_FLOAT_EQ and
// suits rows that should have been carried over untouched.
std::vector<float> row_copy(const VectorStore& s, std::size_t r) {
    return std::vector<float>(s.vectors.row(r), s.vectors.row(r) + s.vectors.cols);
}

// Each piece carries the MD5 of its whole date, not of its own text, so a change anywhere in a
// date renews all its pieces. The second date has 50 lines of 30 characters: 29 lines make 898,
// and the other 21 make 650.
TEST_F(IndexerTest, ALongDateIsStoredInPiecesAndOnlyAChangedDateIsEmbeddedAgain) {
    const std::string a = repeat_lines("- my dog likes the park and a walk", 60);  // three pieces
    const std::string b = repeat_lines("- plays guitar at the hospital", 50);      // two pieces
    testsupport::write_text(bio(), "# User Biography\n\n## 2026-12-01\n" + a + "\n\n## 2026-12-02\n" + b + "\n");
    EXPECT_EQ(run(), 5);
    auto before = load();
    ASSERT_EQ(before.chunks.size(), 5u);
    EXPECT_EQ(rows_of(before, "2026-12-01"), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(registry()["chunks"]["2026-12-01"], crypto::md5_hex(a));
    for (const auto& c : before.chunks) {
        EXPECT_LE(text::length(c.content), MAX_CHUNK_CHARS);
        EXPECT_EQ(c.md5, crypto::md5_hex(c.date == "2026-12-01" ? a : b));
    }
    // Each piece has its own vector.
    auto pieces = emb.embed({before.chunks[3].content, before.chunks[4].content});
    for (std::size_t k = 0; k < 384; ++k) ASSERT_FLOAT_EQ(before.vectors.row(4)[k], pieces.row(1)[k]);
    EXPECT_EQ(run(), 0);

    // A later session of the second date: its pieces are embedded again, the first date's kept.
    const std::string b2 = b + "\n- my sister lives in madrid";
    testsupport::write_text(bio(), testsupport::read_text(bio()) + "\n## 2026-12-02\n- my sister lives in madrid\n");
    memtest::LogCapture logs;
    // The new line of 27 characters fits into the second piece, 650 + 1 + 27 = 678, so the date
    // still has two. Both are embedded, though the text of the first is the same, because the hash
    // covers the whole date.
    EXPECT_EQ(run(), 2);
    EXPECT_TRUE(logs.contains("INFO Embedded 2 chunk(s) into "));
    auto after = load();
    ASSERT_EQ(after.chunks.size(), 5u);
    for (std::size_t r : {0u, 1u, 2u}) {
        EXPECT_EQ(after.chunks[r].content, before.chunks[r].content);
        EXPECT_EQ(row_copy(after, r), row_copy(before, r)) << r;
    }
    // 27 is the length of the appended line, so this compares the very end of the last piece.
    EXPECT_EQ(after.chunks[4].content.substr(after.chunks[4].content.size() - 27), "- my sister lives in madrid");
    EXPECT_EQ(after.chunks[4].md5, crypto::md5_hex(b2));
    auto fresh = emb.embed({after.chunks[4].content});
    for (std::size_t k = 0; k < 384; ++k) ASSERT_FLOAT_EQ(after.vectors.row(4)[k], fresh.row(0)[k]);

    // The first date deleted: its pieces leave, nothing is embedded.
    testsupport::write_text(bio(), "## 2026-12-02\n" + b2 + "\n");
    EXPECT_EQ(run(), 0);
    auto last = load();
    ASSERT_EQ(last.chunks.size(), 2u);
    // Rows move up when an earlier date leaves: the last piece goes from row 4 to row 1 and must
    // take its own vector with it.
    EXPECT_EQ(row_copy(last, 1), row_copy(after, 4));
    EXPECT_EQ(registry()["chunks"].size(), 1u);
}

// A store written when each date was one chunk, however long: its long dates are cut into
// pieces at the next run, the dates within the limit keep their vectors.
TEST_F(IndexerTest, AStoreOfOneChunkPerDateIsCutAtTheNextRun) {
    // At 2,099 characters this is over the limit and becomes pieces of 874, 874 and 349.
    const std::string longer = repeat_lines("- my dog likes the park and a walk", 60);
    const std::string short_one = "- Likes tea";
    testsupport::write_text(bio(), "## 2026-12-01\n" + short_one + "\n\n## 2026-12-02\n" + longer + "\n");
    VectorStore old(vdb());
    old.vectors = emb.embed({short_one, longer});
    old.vectors.row(0)[0] += 0.5f;  // marks the vector kept
    // Both hashes match the biography, so it is the length of the stored chunk, not a changed
    // hash, that has to set off the cutting.
    old.chunks = {{"2026-12-01", crypto::md5_hex(short_one), short_one},
                  {"2026-12-02", crypto::md5_hex(longer), longer}};
    old.save();
    const auto marked = row_copy(old, 0);

    EXPECT_EQ(run(), 3);
    auto store = load();
    ASSERT_EQ(store.chunks.size(), 4u);
    // Embedding the short text again would give the vector without the added 0.5, so equality here
    // shows that the row was carried over.
    EXPECT_EQ(row_copy(store, 0), marked);
    EXPECT_EQ(rows_of(store, "2026-12-02"), (std::vector<std::size_t>{1, 2, 3}));
    for (const auto& c : store.chunks) EXPECT_LE(text::length(c.content), MAX_CHUNK_CHARS);
    EXPECT_EQ(registry()["chunks"]["2026-12-02"], crypto::md5_hex(longer));
    // Once cut, the store is settled: the pieces are within the limit and the hashes match, so the
    // next run has no work.
    EXPECT_EQ(run(), 0);
}

// A writer killed before its renames leaves "<file>.tmp-XXXXXX" siblings; the next save
// removes those of the store's own files and nothing else.
TEST(VectorStoreFiles, SaveSweepsTemporariesOfAKilledWriter) {
    testsupport::TempDir tmp;
    // Each is a name the store itself uses, followed by .tmp- and six characters.
    const std::vector<std::string> leftovers = {"registry.json.tmp-Ab12Cd", "vectors-3.npy.tmp-x1y2z3",
                                                "metadata-3.json.tmp-QWErty"};
    // Near misses that must survive: a base name foreign to the store, a generation that is not a
    // number, a suffix of seven characters, and a name without the .tmp- part.
    const std::vector<std::string> others = {"notes.txt.tmp-abcdef", "vectors-x.npy.tmp-abcdef",
                                             "registry.json.tmp-toolong", "registry.json.bak"};
    for (const auto& n : leftovers) testsupport::write_text(tmp / n, "partial");
    for (const auto& n : others) testsupport::write_text(tmp / n, "keep");
    VectorStore s(tmp.path());
    s.vectors = npy::Matrix(1, 4);
    s.chunks = {{"2026-12-01", crypto::md5_hex("- Likes tea"), "- Likes tea"}};
    s.save();
    for (const auto& n : leftovers) EXPECT_FALSE(fs::exists(tmp / n)) << n;
    for (const auto& n : others) EXPECT_TRUE(fs::exists(tmp / n)) << n;
    VectorStore again(tmp.path());
    again.load();
    EXPECT_EQ(again.chunks.size(), 1u);
}

// Two programs embedding into one store at once (the nightly indexer and the assistant at
// shutdown, or indexers of two data folders): each reads the store back whole after each of
// its rounds, and the store left holds one writer's whole biography, its registry naming
// files that exist and no other generation's files beside them.
TEST(VectorStoreFiles, TwoProgramsWritingOneStoreTakeTurns) {
    testsupport::TempDir tmp;
    const fs::path store = tmp / "vector_db";
    constexpr int kRounds = 12;
    std::map<std::string, process::Child> writers;
    for (const std::string tag : {"A", "B"}) {
        process::SpawnOptions o;
        o.stdout_mode = "null";
        // Each writer's error output goes to its own file, which is read back into the failure
        // message if the writer does not exit with 0.
        o.stderr_mode = (tmp / (tag + ".err")).string();
        writers[tag] = process::spawn({STORE_WRITER, "vectors", (tmp / (tag + ".md")).string(), store.string(),
                                       memtest::test_model().string(), memtest::test_tokenizer().string(), tag,
                                       std::to_string(kRounds)},
                                      o);
    }
    for (auto& [tag, writer] : writers) {
        auto code = writer.wait(std::chrono::minutes(3));
        const fs::path err = tmp / (tag + ".err");
        EXPECT_EQ(code, 0) << tag << ": " << (fs::exists(err) ? testsupport::read_text(err) : "");
        // No value means that the three minutes ran out; an exit code of 0 is a value and does not
        // lead here. The kill has to come before the second wait, which has no time limit.
        if (!code) {
            writer.kill();
            writer.wait();
        }
    }
    VectorStore s(store);
    ASSERT_NO_THROW(s.load());
    const Json reg = json_text::parse(testsupport::read_text(store / "registry.json"));
    std::set<std::string> generation_files;
    for (const auto& e : fs::directory_iterator(store)) {
        const std::string name = e.path().filename().string();
        if (text::starts_with(name, "vectors-") || text::starts_with(name, "metadata-")) generation_files.insert(name);
    }
    // Exactly the two files the registry names may remain, so a leftover from either writer fails
    // the comparison.
    EXPECT_EQ(generation_files, (std::set<std::string>{reg["vectors"], reg["metadata"]}));
    std::set<std::string> dates;
    for (const auto& c : s.chunks) dates.insert(c.date);
    // A's dates all lie in January and B's in February, one per round, so a store that mixes the
    // two writers or lacks a round equals neither set.
    std::map<std::string, std::set<std::string>> whole;
    for (int n = 1; n <= kRounds; ++n) {
        whole["A"].insert(text::format("2026-01-%02d", n));
        whole["B"].insert(text::format("2026-02-%02d", n));
    }
    EXPECT_TRUE(dates == whole["A"] || dates == whole["B"]) << testing::PrintToString(dates);
    EXPECT_EQ(s.chunks.size(), static_cast<std::size_t>(kRounds));
}

// The assistant loading the store while a program saves it (a night's indexer as the
// assistant starts): every load gives a whole store, of the generation before a save or after.
TEST(VectorStoreFiles, ALoadDuringAnotherProgramsSavesGetsAWholeStore) {
    testsupport::TempDir tmp;
    const fs::path store = tmp / "vector_db";
    constexpr int kRounds = 25;
    process::SpawnOptions o;
    o.stdout_mode = "null";
    o.stderr_mode = (tmp / "writer.err").string();
    process::Child writer = process::spawn({STORE_WRITER, "vectors", (tmp / "bio.md").string(), store.string(),
                                            memtest::test_model().string(), memtest::test_tokenizer().string(), "A",
                                            std::to_string(kRounds)},
                                           o);
    int loads = 0;
    std::vector<std::string> failures;
    while (writer.running()) {
        VectorStore s(store);
        try {
            s.load();
            ++loads;
        } catch (const StoreError& e) {
            // Failures are collected rather than ending the loop, so the message can tell how many
            // loads went wrong. The first loads may come before the writer has saved anything, and
            // those must succeed too.
            failures.push_back(e.what());
        }
    }
    EXPECT_EQ(writer.wait(std::chrono::minutes(3)), 0);
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << loads + failures.size() << ": " << failures.front();
    VectorStore last(store);
    last.load();
    EXPECT_EQ(last.chunks.size(), static_cast<std::size_t>(kRounds));
}

// File names in the registry must be plain names inside the store folder. A step to the parent, an
// absolute path or a subfolder makes the load throw.
TEST(VectorStoreFiles, RejectsRegistriesThatPointOutside) {
    testsupport::TempDir tmp;
    for (const char* name : {"../outside.npy", "/etc/passwd", "sub/x.npy", ""}) {
        Json reg = {{"version", 1}, {"vectors", name}, {"metadata", "metadata-1.json"}, {"chunks", Json::object()}};
        testsupport::write_text(tmp / "registry.json", json_text::dumps(reg));
        VectorStore s(tmp.path());
        EXPECT_THROW(s.load(), StoreError) << name;
    }
    // Text that is not JSON must surface as StoreError too, so callers have one exception type to
    // handle for a bad registry.
    testsupport::write_text(tmp / "registry.json", "{broken");
    VectorStore s(tmp.path());
    EXPECT_THROW(s.load(), StoreError);
}

}  // namespace
