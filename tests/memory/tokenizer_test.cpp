/*
 * Pins the tokenizer to the small vocabulary file of the test data. Text is normalised and split
 * into words, words are cut into vocabulary pieces, and the ids are framed by [CLS] and [SEP]. The
 * tests check each of these stages, then the length limit, batch padding, the normaliser settings
 * and the refusal of unusable files. Expected ids are written out, so a change to the vocabulary
 * file means changing them too.
 */
#include "memory/wordpiece_tokenizer.h"
#include "memtest_util.h"

#include <gtest/gtest.h>

using zandrel_memory::TokenizerError;
using zandrel_memory::WordPieceTokenizer;

namespace {

// One text and its full expected encoding, the framing ids 2 and 3 included.
struct IdCase {
    const char* text;
    std::vector<std::int64_t> ids;
};

class TokenizerIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(TokenizerIds, MatchKnownVocabularyIds) {
    WordPieceTokenizer tok(memtest::test_tokenizer());
    EXPECT_EQ(tok.encode(GetParam().text), GetParam().ids) << GetParam().text;
}

// Ids of tests/data/memory/tokenizer.json: [CLS]=2 [SEP]=3 [UNK]=1.
INSTANTIATE_TEST_SUITE_P(
    KnownIds, TokenizerIds,
    ::testing::Values(IdCase{"Hello, World!", {2, 39, 6, 40, 7, 3}},             // lower-casing, punctuation split
                      IdCase{"unaffable", {2, 50, 51, 52, 3}},                   // un ##aff ##able
                      IdCase{"playing played plays", {2, 53, 54, 53, 55, 47, 3}},  // whole word preferred
                      IdCase{"Café RÉSUMÉ naïve", {2, 38, 60, 61, 3}},            // accents stripped
                      IdCase{"xyzzy", {2, 1, 3}},                                 // no cover: unknown
                      IdCase{"dogx", {2, 1, 3}},                                  // partial cover is unknown too
                      IdCase{"don't", {2, 69, 9, 70, 3}},
                      IdCase{"dogs\tand\r\ncats", {2, 28, 19, 29, 56, 3}},
                      IdCase{"(2023)", {2, 11, 62, 12, 3}},
                      IdCase{"12", {2, 64, 65, 3}},
                      IdCase{"\x01hello\xE2\x80\x8B world", {2, 39, 40, 3}},      // control and format chars dropped
                      IdCase{"\xE6\x88\x91the", {2, 1, 14, 3}},                   // CJK split off
                      IdCase{"", {2, 3}},
                      IdCase{"   ", {2, 3}}));

TEST(Tokenizer, PiecesCarryTheContinuationPrefix) {
    WordPieceTokenizer tok(memtest::test_tokenizer());
    EXPECT_EQ(tok.tokenize("Unaffable cats"), (std::vector<std::string>{"un", "##aff", "##able", "cat", "##s"}));
    // The basic split lower-cases and separates punctuation but does not cut words into pieces, so
    // no "##" appears here.
    EXPECT_EQ(tok.basic_tokenize("Don't   STOP!"), (std::vector<std::string>{"don", "'", "t", "stop", "!"}));
}

TEST(Tokenizer, OverlongWordIsUnknown) {
    // One leading piece and 99 continuation pieces give 100 ids, and the two framing ids bring the
    // total to 102.
    WordPieceTokenizer tok(memtest::test_tokenizer());
    // "1" followed by "##2" pieces: 100 characters are split, 101 are one unknown word.
    EXPECT_EQ(tok.encode("1" + std::string(99, '2')).size(), 2u + 100u);
    EXPECT_EQ(tok.encode("1" + std::string(100, '2')), (std::vector<std::int64_t>{2, 1, 3}));
}

TEST(Tokenizer, TruncatesKeepingClsAndSep) {
    // The limit of 5 counts the framing ids, which leaves room for three words: the, dog, the.
    WordPieceTokenizer tok(memtest::test_tokenizer(), 5);
    EXPECT_EQ(tok.encode("the dog the dog the dog"), (std::vector<std::int64_t>{2, 14, 27, 14, 3}));
    WordPieceTokenizer full(memtest::test_tokenizer());
    std::string many;
    for (int i = 0; i < 400; ++i) many += "dog ";
    auto ids = full.encode(many);
    // Without an explicit limit the cut is at 256 ids: 254 of the 400 words plus the two framing
    // ids.
    ASSERT_EQ(ids.size(), 256u);
    EXPECT_EQ(ids.front(), 2);
    EXPECT_EQ(ids.back(), 3);
    // Index 254 is the last slot before [SEP] and must still hold a word.
    EXPECT_EQ(ids[254], 27);
}

TEST(Tokenizer, BatchIsPaddedToTheLongest) {
    WordPieceTokenizer tok(memtest::test_tokenizer());
    auto b = tok.encode_batch({"hello", "hello world"});
    EXPECT_EQ(b.rows, 2u);
    EXPECT_EQ(b.seq_len, 4u);
    // The rows lie one after the other in a flat array. The first row has three ids and gets one 0
    // as padding, which the mask marks with 0.
    EXPECT_EQ(b.input_ids, (std::vector<std::int64_t>{2, 39, 3, 0, 2, 39, 40, 3}));
    EXPECT_EQ(b.attention_mask, (std::vector<std::int64_t>{1, 1, 1, 0, 1, 1, 1, 1}));
    EXPECT_EQ(b.token_type_ids, std::vector<std::int64_t>(8, 0));
}

TEST(Tokenizer, NormaliserSettingsOfTheFileApply) {
    std::string json = testsupport::read_text(memtest::test_tokenizer());
    Json doc = json_text::parse(json);
    doc["normalizer"]["strip_accents"] = false;
    auto keep_accents = WordPieceTokenizer::from_json_text(json_text::dumps(doc));
    // With the accent kept, the vocabulary has no pieces that cover the word, so the whole word
    // becomes [UNK].
    EXPECT_EQ(keep_accents.encode("Café"), (std::vector<std::int64_t>{2, 1, 3}));
    doc["normalizer"]["lowercase"] = false;
    doc["normalizer"]["strip_accents"] = nullptr;  // follows lowercase: off
    auto cased = WordPieceTokenizer::from_json_text(json_text::dumps(doc));
    // Case is kept now, so the capitalised word is unknown while the lower-case one still gets 39.
    EXPECT_EQ(cased.encode("Hello hello"), (std::vector<std::int64_t>{2, 1, 39, 3}));
}

TEST(Tokenizer, RejectsFilesItCannotUse) {
    testsupport::TempDir tmp;
    // A missing file must surface as the tokenizer's own error type, so callers need to catch just
    // one.
    EXPECT_THROW(WordPieceTokenizer(tmp / "missing.json"), TokenizerError);
    EXPECT_THROW(WordPieceTokenizer::from_json_text("not json"), TokenizerError);
    EXPECT_THROW(WordPieceTokenizer::from_json_text(R"({"model": {"type": "BPE", "vocab": {"a": 0}}})"),
                 TokenizerError);
    EXPECT_THROW(WordPieceTokenizer::from_json_text(R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})"),
                 TokenizerError);  // no [CLS]/[SEP]/[UNK]
}

}  // namespace
