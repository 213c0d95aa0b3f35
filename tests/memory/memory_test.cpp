/*
 * Checks what the assistant gets back when it asks its long-term memory for context. Most tests
 * index a small biography through the real indexer, or save a store by hand, then open a
 * ZandrelMemory on that folder and compare the returned text. The answers depend on similarity,
 * age, the number of entries and a token budget, and they are cached, so a store rewritten later
 * shows up only after trigger_reindex_if_needed. Dates are computed from the current day to keep
 * the ages stable whenever the tests run.
 */
#include "memory/biography_indexer.h"
#include "memory/zandrel_memory.h"
#include "memtest_util.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/text.h"

#include <gtest/gtest.h>

using namespace zandrel_memory;

namespace {

namespace fs = std::filesystem;

// Steps back in units of 24 hours and formats the result as a local date, in the form the
// biography headings use.
std::string days_ago(int n) { return clock_util::strftime_local("%Y-%m-%d", clock_util::wall() - n * 86400.0); }

// Holds one temporary folder per test and the embedder that fills the store. A ZandrelMemory built
// from options() is given the same model files, so its query vectors are comparable with the
// stored ones.
class MemoryTest : public ::testing::Test {
protected:
    MemoryTest() : emb(memtest::test_model(), memtest::test_tokenizer()) {}
    fs::path vdb() const { return tmp.path() / "vector_db"; }
    fs::path models() const { return tmp.path() / "models"; }
    // Replaces the whole biography, so dates left out of bio disappear from the store. Text to be
    // kept has to be passed again at each call.
    void index(const std::string& bio) {
        testsupport::write_text(tmp / "user_biography.md", bio);
        BiographyIndexer({.bio_file = tmp / "user_biography.md", .vector_db_dir = vdb(), .embedder = emb}).run();
    }
    // The weight sets the share of recency in the ranking: 0.0 ranks by similarity alone and 1.0
    // by age alone.
    ZandrelMemoryOptions options(double recency_weight = 0.15) const {
        return {.db_dir = vdb(),
                .models_dir = models(),
                .embedding_model_path = memtest::test_model().string(),
                .embedding_tokenizer_path = memtest::test_tokenizer().string(),
                .recency_weight = recency_weight};
    }
    testsupport::TempDir tmp;
    MiniLMEmbedder emb;
};

// Without an embedder a query cannot be turned into a vector, so the answer is empty instead of an
// error. The missing folders are still created.
TEST_F(MemoryTest, WithoutModelFilesThereIsNoContext) {
    memtest::LogCapture logs;
    index("## " + days_ago(1) + "\n- Has a dog\n");
    ZandrelMemory mem({.db_dir = tmp / "fresh" / "vector_db", .models_dir = models(), .embedding_model_path = "",
                       .embedding_tokenizer_path = ""});
    EXPECT_TRUE(fs::is_directory(tmp / "fresh" / "vector_db"));
    EXPECT_TRUE(fs::is_directory(models()));
    EXPECT_FALSE(mem.has_embedder());
    EXPECT_EQ(mem.get_relevant_context("dog"), "");
    EXPECT_TRUE(logs.contains("biography recall disabled"));
    ZandrelMemory with_vectors(
        {.db_dir = vdb(), .models_dir = models(), .embedding_model_path = "", .embedding_tokenizer_path = ""});
    // The stored vectors are loaded even so, which shows that the empty answer below comes from
    // the missing embedder and not from an empty store.
    EXPECT_EQ(with_vectors.vector_count(), 1u);
    EXPECT_EQ(with_vectors.get_relevant_context("dog"), "");
}

// With both paths empty, the model is looked up in this fixed subfolder of models_dir, under
// exactly these two file names.
TEST_F(MemoryTest, DefaultModelFolderIsUsedWhenPathsAreEmpty) {
    fs::create_directories(models() / "all-MiniLM-L6-v2");
    fs::copy_file(memtest::test_model(), models() / "all-MiniLM-L6-v2" / "model.onnx");
    fs::copy_file(memtest::test_tokenizer(), models() / "all-MiniLM-L6-v2" / "tokenizer.json");
    index("## " + days_ago(1) + "\n- Has a dog\n");
    ZandrelMemory mem({.db_dir = vdb(), .models_dir = models(), .embedding_model_path = "", .embedding_tokenizer_path = ""});
    EXPECT_TRUE(mem.has_embedder());
    EXPECT_EQ(mem.top_k(), 6);
    EXPECT_EQ(mem.get_relevant_context("dog"), "[" + days_ago(1) + "] - Has a dog");
}

// Missing model files are tolerated, but files that exist and cannot be read make the constructor
// throw.
TEST_F(MemoryTest, BrokenModelOrStoreReachesTheCaller) {
    testsupport::write_text(tmp / "bad.onnx", "garbage");
    auto o = options();
    o.embedding_model_path = (tmp / "bad.onnx").string();
    // The braces matter: ZandrelMemory(o) as a statement of its own would declare a new variable
    // named o instead of constructing from the options.
    EXPECT_THROW(ZandrelMemory{o}, EmbedderError);
    testsupport::write_text(vdb() / "registry.json", "{not json");
    EXPECT_THROW(ZandrelMemory{options()}, StoreError);
}

// Two of the three dates share the same text and differ only in age, 400 days against 2, so
// recency alone decides their order.
TEST_F(MemoryTest, RelevanceFirstAndRecencyBreaksTies) {
    std::string old_day = days_ago(400), new_day = days_ago(2), mid_day = days_ago(30);
    index("## " + old_day + "\n- my dog likes the park\n\n## " + mid_day + "\n- plays guitar at the hospital\n\n## " +
          new_day + "\n- my dog likes the park\n");
    ZandrelMemory mem(options());
    std::string ctx = mem.get_relevant_context("my dog likes the park", 2);
    // Same text, so the same similarity: the newer one wins; the guitar chunk is less similar.
    EXPECT_EQ(ctx, "[" + new_day + "] - my dog likes the park\n\n[" + old_day + "] - my dog likes the park");

    ZandrelMemory recency_only(options(1.0));
    EXPECT_EQ(recency_only.get_relevant_context("my dog likes the park", 1), "[" + new_day + "] - my dog likes the park");
    ZandrelMemory similarity_only(options(0.0));
    std::string all = similarity_only.get_relevant_context("plays guitar at the hospital");
    // rfind with position 0 tests for a prefix, so this checks that the best match comes first
    // whatever follows it.
    EXPECT_EQ(all.rfind("[" + mid_day + "] - plays guitar at the hospital", 0), 0u) << all;
    // Each entry opens with its date in brackets and the texts contain none, so the brackets count
    // the entries. The default of six leaves room for all three.
    EXPECT_EQ(std::count(all.begin(), all.end(), '['), 3);

    // Filters: the similarity floor and the age limit.
    EXPECT_EQ(mem.get_relevant_context("- plays guitar at the hospital", 5, 1500, std::nullopt, 0.999),
              "[" + mid_day + "] - plays guitar at the hospital");
    // The arguments after the query are the number of entries, the token budget, the age limit in
    // days and the similarity floor. A limit of 100 drops the date of 400 days ago and keeps the
    // one of 2.
    std::string recent = mem.get_relevant_context("my dog likes the park", 5, 1500, 100);
    EXPECT_EQ(recent.find(old_day), std::string::npos);
    EXPECT_NE(recent.find(new_day), std::string::npos);
    // A blank query gets an empty answer rather than the nearest chunks to nothing.
    EXPECT_EQ(mem.get_relevant_context("   "), "");
}

// Fifteen short sessions in one day, each indexed at its shutdown: every fact, the last
// sessions' too, is in a stored piece that a retrieval delivers whole.
TEST_F(MemoryTest, EveryFactOfFifteenSessionsInADayIsWithinReach) {
    const std::string today = days_ago(0);
    std::vector<std::string> facts;
    std::string bio = "# User Biography\n";
    for (int i = 1; i <= 15; ++i) {
        facts.push_back("- Session " + std::to_string(i) + " fact: " +
                        (i == 12 ? "my sister Priya lives in madrid" : i == 15 ? "was a sailor for ten years"
                                                                             : "likes the number " + std::to_string(i * 7)));
        bio += "\n## " + today + "\n" + facts.back() + "\n- Chatted for a while about the day and the plans ahead\n";
        // All sessions share one date, so each call merges them into one longer text and the last
        // one leaves the store under test.
        index(bio);
    }
    VectorStore store(vdb());
    store.load();
    // At least two pieces are needed for the test to mean anything: with a single piece every fact
    // would be trivially in the one delivered.
    ASSERT_GE(store.chunks.size(), 2u);
    for (const auto& c : store.chunks) EXPECT_LE(text::length(c.content), ZandrelMemory::CHUNK_CHARS);
    ZandrelMemory mem(options());
    for (const auto& fact : facts) {
        // The match must run to a newline or to the end of the piece, so a fact cut short does not
        // count.
        std::size_t holding = 0;
        const StoredChunk* chunk = nullptr;
        for (const auto& c : store.chunks)
            if (c.content.find(fact + "\n") != std::string::npos || c.content.ends_with(fact)) {
                ++holding;
                chunk = &c;
            }
        // Exactly one piece may hold a fact: none would mean that its line was cut or lost, two
        // that pieces overlap. Stopping here also keeps chunk from being null below.
        ASSERT_EQ(holding, 1u) << fact;
        // As the conversation turn asks.
        std::string ctx = mem.get_relevant_context(fact, 5, 1500, std::nullopt, 0.0);
        EXPECT_NE(ctx.find("[" + today + "] " + chunk->content), std::string::npos) << fact << "\n" << ctx;
    }
}

// A backlog distilled in one run makes one long section: a fact anywhere in it is what the
// best match delivers.
TEST_F(MemoryTest, AFactDeepInALongSectionIsTheBestMatch) {
    // The facts stand near the start, middle and end of the section, so a vector covering only its
    // opening would miss the later ones.
    const std::vector<std::pair<int, std::string>> facts = {
        {10, "- my sister lives in madrid"}, {150, "- plays guitar at the hospital"}, {290, "- likes coffee at the cafe"}};
    std::string section;
    for (int line = 0; line < 300; ++line) {
        std::string text = "- Chatted for a while about the day and the plans ahead";
        for (const auto& [at, fact] : facts)
            if (at == line) text = fact;
        section += text + "\n";
    }
    index("## " + days_ago(1) + "\n" + section);
    ZandrelMemory mem(options());
    // A filler line takes 56 characters with its newline, so 16 lines make 895 and a 17th would
    // pass 900. The 300 lines thus give about 19 pieces, above the bound checked.
    EXPECT_GE(mem.vector_count(), 15u);
    for (const auto& [at, fact] : facts) {
        std::string ctx = mem.get_relevant_context(fact, 1);
        // The newline after the fact shows that its line is whole. It is there because none of the
        // three lands on the last line of its piece, where the newline would be trimmed.
        EXPECT_NE(ctx.find(fact + "\n"), std::string::npos) << fact << "\n" << ctx;
        // The 13 extra characters are the date prefix: ten for the date, two brackets and a space.
        EXPECT_LE(text::length(ctx), ZandrelMemory::CHUNK_CHARS + 13);
    }
}

// A store written when a date was one chunk of any length: retrieval cuts each chunk.
TEST_F(MemoryTest, LongChunksOfAnOlderStoreAreCutAndTheTokenBudgetHolds) {
    std::string long_text;
    while (long_text.size() < 2000) long_text += "- my dog likes the park and a walk\n";
    // 58 lines of 35 characters make 2,030, and 2,029 without the last newline, well over the
    // limit for one entry.
    long_text = text::strip(long_text);
    VectorStore old(vdb());
    // Both rows come from the same text, so their similarity to a query is equal and the newer
    // date comes first.
    old.vectors = emb.embed({long_text, long_text});
    old.chunks = {{days_ago(1), crypto::md5_hex(long_text), long_text},
                  {days_ago(2), crypto::md5_hex(long_text), long_text}};
    old.save();
    ZandrelMemory mem(options());
    std::string one = mem.get_relevant_context("dog", 1);
    EXPECT_EQ(one.size(), std::string("[" + days_ago(1) + "] ").size() + 900);
    std::string two = mem.get_relevant_context("dog");
    // Two entries of 913 characters and the blank line between them make 913 * 2 + 2 = 1,828.
    EXPECT_EQ(two.size(), one.size() * 2 + 2);
    EXPECT_NE(two.find("\n\n[" + days_ago(2) + "] "), std::string::npos);
    // Each entry costs about 228 tokens: 300 leaves room for one, 100 for none.
    EXPECT_EQ(mem.get_relevant_context("dog", 5, 300), one);
    EXPECT_EQ(mem.get_relevant_context("dog", 5, 100), "");
}

// computations() counts the answers really worked out, so a call that leaves it unchanged was
// served from the cache. The key takes in the arguments as well as the query.
TEST_F(MemoryTest, ResultsAreCachedPerArgumentSet) {
    index("## " + days_ago(1) + "\n- Has a dog\n");
    ZandrelMemory mem(options());
    std::string first = mem.get_relevant_context("dog", 5, 1500, std::nullopt, 0.0);
    EXPECT_EQ(mem.get_relevant_context("dog", 5, 1500, std::nullopt, 0.0), first);
    EXPECT_EQ(mem.computations(), 1u);
    mem.get_relevant_context("dog", 5, 1500, std::nullopt, 0.5);  // another floor: another entry
    mem.get_relevant_context("dog", std::nullopt);                // default top_k (6) differs from 5
    EXPECT_EQ(mem.computations(), 3u);
    // 32 further queries push the first entry out.
    for (int i = 0; i < 32; ++i) mem.get_relevant_context("dog " + std::to_string(i));
    EXPECT_EQ(mem.computations(), 35u);
    mem.get_relevant_context("dog", 5, 1500, std::nullopt, 0.0);
    // The count rises from 35 to 36 although this call was answered before, which shows that the
    // oldest entry gave way to newer ones.
    EXPECT_EQ(mem.computations(), 36u);
    mem.get_relevant_context("dog 31");  // still cached
    EXPECT_EQ(mem.computations(), 36u);
}

// A running assistant keeps the store it loaded until it is told to check. The check compares the
// registry and reloads only if it has changed.
TEST_F(MemoryTest, RegistryChangeReloadsTheStore) {
    index("## " + days_ago(1) + "\n- Has a dog\n");
    ZandrelMemory mem(options());
    memtest::LogCapture logs;
    mem.trigger_reindex_if_needed();
    EXPECT_FALSE(logs.contains("Vector registry changed"));
    EXPECT_EQ(mem.get_relevant_context("guitar"), "[" + days_ago(1) + "] - Has a dog");

    // The nightly indexer writes a new store while the assistant runs.
    index("## " + days_ago(1) + "\n- Has a dog\n\n## " + days_ago(0) + "\n- plays guitar\n");
    EXPECT_EQ(mem.get_relevant_context("guitar"), "[" + days_ago(1) + "] - Has a dog");  // cached, not reloaded
    mem.trigger_reindex_if_needed();
    EXPECT_TRUE(logs.contains("INFO Vector registry changed - reloaded vector DB."));
    EXPECT_EQ(mem.vector_count(), 2u);
    // Asking for one entry makes this a different cache key from the earlier guitar queries and
    // returns the best match alone.
    EXPECT_EQ(mem.get_relevant_context("guitar", 1), "[" + days_ago(0) + "] - plays guitar");
    // The reload must remember the registry it has read; otherwise each further check would reload
    // and log again.
    auto n = logs.lines().size();
    mem.trigger_reindex_if_needed();
    EXPECT_EQ(logs.lines().size(), n);
}

}  // namespace
