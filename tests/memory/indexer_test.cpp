#include "memory/biography_indexer.h"
#include "memory/vector_store.h"
#include "memtest_util.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>

using namespace zandrel_memory;

namespace {

namespace fs = std::filesystem;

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
    EXPECT_EQ(chunks[0].content, "- Likes tea\n- Has a dog");
    EXPECT_EQ(chunks[1].date, "2026-12-02");
    EXPECT_EQ(chunks[1].content,
              "- Plays guitar\n## 2026-12-033\n- not a date heading, part of the 12-02 section\n#2026-12-04\n"
              "- no space: not a heading either");
    EXPECT_TRUE(split_biography("").empty());
    EXPECT_TRUE(split_biography("no headings at all").empty());
}

class IndexerTest : public ::testing::Test {
protected:
    IndexerTest() : emb(memtest::test_model(), memtest::test_tokenizer()) {}
    fs::path bio() const { return tmp.path() / "memory" / "user_biography.md"; }
    fs::path vdb() const { return tmp.path() / "vector_db"; }
    int run() { return BiographyIndexer({.bio_file = bio(), .vector_db_dir = vdb(), .embedder = emb}).run(); }
    Json registry() const { return json_text::parse(testsupport::read_text(vdb() / "registry.json")); }
    VectorStore load() const {
        VectorStore s(vdb());
        s.load();
        return s;
    }
    testsupport::TempDir tmp;
    MiniLMEmbedder emb;
};

TEST_F(IndexerTest, MissingOrEmptyBiographyEmbedsNothing) {
    EXPECT_EQ(run(), 0);
    testsupport::write_text(bio(), "  \n\n");
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(fs::exists(vdb() / "registry.json"));
}

TEST_F(IndexerTest, EmbedsOnlyChunksWhoseMd5Changed) {
    testsupport::write_text(bio(), "# User Biography\n\n## 2026-12-01\n- Likes tea\n\n## 2026-12-02\n- Plays guitar\n");
    EXPECT_EQ(run(), 2);
    Json reg = registry();
    EXPECT_EQ(reg["chunks"]["2026-12-01"], crypto::md5_hex("- Likes tea"));
    EXPECT_EQ(reg["chunks"]["2026-12-02"], crypto::md5_hex("- Plays guitar"));
    auto store = load();
    ASSERT_EQ(store.vectors.rows, 2u);
    EXPECT_EQ(store.vectors.cols, 384u);
    auto expected = emb.embed({"- Plays guitar"});
    for (std::size_t k = 0; k < 384; ++k) ASSERT_FLOAT_EQ(store.vectors.row(1)[k], expected.row(0)[k]);

    EXPECT_EQ(run(), 0);  // nothing changed
    EXPECT_EQ(registry(), reg);

    // The distiller appends a section of an existing date and one of a new date.
    testsupport::write_text(bio(), testsupport::read_text(bio()) + "\n## 2026-12-02\n- Works at the hospital\n"
                                                                  "\n## 2026-12-03\n- Lives in Madrid\n");
    EXPECT_EQ(run(), 2);
    store = load();
    ASSERT_EQ(store.chunks.size(), 3u);
    EXPECT_EQ(store.chunks[1].content, "- Plays guitar\n- Works at the hospital");
    // The unchanged chunk kept its vector.
    auto tea = emb.embed({"- Likes tea"});
    for (std::size_t k = 0; k < 384; ++k) ASSERT_FLOAT_EQ(store.vectors.row(0)[k], tea.row(0)[k]);

    // A section the user deleted leaves the store; nothing new is embedded.
    testsupport::write_text(bio(), "## 2026-12-03\n- Lives in Madrid\n");
    EXPECT_EQ(run(), 0);
    store = load();
    ASSERT_EQ(store.chunks.size(), 1u);
    EXPECT_EQ(store.chunks[0].date, "2026-12-03");
    EXPECT_EQ(registry()["chunks"].size(), 1u);
}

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
    EXPECT_FALSE(fs::exists(vdb() / before["vectors"].get<std::string>()));
    EXPECT_FALSE(fs::exists(vdb() / "vectors-2.npy"));
    EXPECT_EQ(load().chunks[0].content, "- Likes coffee");
}

TEST_F(IndexerTest, DamagedStoreIsRebuilt) {
    testsupport::write_text(bio(), "## 2026-12-01\n- Likes tea\n\n## 2026-12-02\n- Has a dog\n");
    ASSERT_EQ(run(), 2);
    std::string vec = registry()["vectors"];
    testsupport::write_text(vdb() / vec, "not npy");
    EXPECT_THROW(load(), StoreError);
    memtest::LogCapture logs;
    EXPECT_EQ(run(), 2);
    EXPECT_TRUE(logs.contains("WARNING Vector store unreadable"));
    EXPECT_EQ(load().chunks.size(), 2u);
}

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

// A writer killed before its renames leaves "<file>.tmp-XXXXXX" siblings; the next save
// removes those of the store's own files and nothing else.
TEST(VectorStoreFiles, SaveSweepsTemporariesOfAKilledWriter) {
    testsupport::TempDir tmp;
    const std::vector<std::string> leftovers = {"registry.json.tmp-Ab12Cd", "vectors-3.npy.tmp-x1y2z3",
                                                "metadata-3.json.tmp-QWErty"};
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

TEST(VectorStoreFiles, RejectsRegistriesThatPointOutside) {
    testsupport::TempDir tmp;
    for (const char* name : {"../outside.npy", "/etc/passwd", "sub/x.npy", ""}) {
        Json reg = {{"version", 1}, {"vectors", name}, {"metadata", "metadata-1.json"}, {"chunks", Json::object()}};
        testsupport::write_text(tmp / "registry.json", json_text::dumps(reg));
        VectorStore s(tmp.path());
        EXPECT_THROW(s.load(), StoreError) << name;
    }
    testsupport::write_text(tmp / "registry.json", "{broken");
    VectorStore s(tmp.path());
    EXPECT_THROW(s.load(), StoreError);
}

}  // namespace
