// WordPiece tokenizer for BERT-style sentence-embedding models, read from a tokenizer.json.
//
// Normalisation and pre-tokenisation follow BERT's basic tokeniser: control characters
// removed, white space unified, CJK ideographs split off, accents stripped (when the file asks
// for it, or by default together with lower-casing), lower-cased, then split on white space and
// punctuation. Each word becomes the greedy longest-match vocabulary pieces, later pieces
// carrying the continuing-subword prefix ("##"); a word that cannot be covered, or one longer
// than max_input_chars_per_word, becomes the unknown token. Sequences are framed as
// [CLS] ... [SEP] (the ids come from the file's post-processor), truncated to max_length ids
// and padded with the pad id to the longest sequence of a batch.
//
// Truncation and padding settings stored in the file are not used: the embedder sets them.
// Special tokens typed inside the text are tokenised like ordinary text.
// Thread-safe after construction (const methods only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zandrel_memory {

struct TokenizerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A padded batch: `rows` sequences of `seq_len` ids each, row-major.
struct BatchEncoding {
    std::size_t rows = 0;
    std::size_t seq_len = 0;
    std::vector<std::int64_t> input_ids;
    std::vector<std::int64_t> attention_mask;
    std::vector<std::int64_t> token_type_ids;
};

class WordPieceTokenizer {
public:
    // Reads tokenizer.json; throws TokenizerError when it is missing or not a WordPiece file.
    explicit WordPieceTokenizer(const std::filesystem::path& tokenizer_json, std::size_t max_length = 256);
    // Builds from the JSON text itself.
    static WordPieceTokenizer from_json_text(std::string_view json_text, std::size_t max_length = 256);

    // Normalised words after the basic tokeniser (before WordPiece).
    std::vector<std::string> basic_tokenize(std::string_view text) const;
    // Vocabulary pieces of a text, without [CLS]/[SEP].
    std::vector<std::string> tokenize(std::string_view text) const;
    // Ids framed by [CLS]/[SEP] and truncated to max_length.
    std::vector<std::int64_t> encode(std::string_view text) const;
    // Encodes each text and pads to the longest one.
    BatchEncoding encode_batch(const std::vector<std::string>& texts) const;

    std::size_t max_length() const { return max_length_; }
    std::size_t vocab_size() const { return vocab_.size(); }
    std::int64_t cls_id() const { return cls_id_; }
    std::int64_t sep_id() const { return sep_id_; }
    std::int64_t pad_id() const { return pad_id_; }
    std::int64_t unk_id() const { return unk_id_; }

private:
    WordPieceTokenizer() = default;
    void load(std::string_view json_text, std::size_t max_length);
    void wordpiece(const std::string& word, std::vector<std::int64_t>& ids, std::vector<std::string>* pieces) const;

    std::unordered_map<std::string, std::int64_t> vocab_;
    std::string unk_token_ = "[UNK]";
    std::string prefix_ = "##";
    std::size_t max_word_chars_ = 100;
    bool lowercase_ = true;
    bool strip_accents_ = true;
    bool clean_text_ = true;
    bool chinese_chars_ = true;
    std::size_t max_length_ = 256;
    std::int64_t cls_id_ = 0, sep_id_ = 0, pad_id_ = 0, unk_id_ = 0;
};

}  // namespace zandrel_memory
