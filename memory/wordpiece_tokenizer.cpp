/*
 * Turns text into vocabulary ids for a BERT-style model in two stages. load() fills the
 * vocabulary, the switches and the special ids from JSON, and throws before an object is handed
 * out if a needed token is absent. basic_tokenize() then cleans text and cuts it into words, and
 * wordpiece() turns a word into ids. tokenize() and encode() chain these stages, while
 * encode_batch() lays out the results of encode() as one padded block.
 */
#include "memory/wordpiece_tokenizer.h"

#include "platform/fs_util.h"
#include "platform/json_text.h"
#include "platform/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace zandrel_memory {

namespace {

bool is_bert_whitespace(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U'\r' || u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_bert_control(char32_t c) {
    // These three also have the control category, so they are let through first; otherwise
    // cleaning would delete them and join the words on either side.
    if (c == U'\t' || c == U'\n' || c == U'\r') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return true;
        default:
            return false;
    }
}

bool is_bert_punctuation(char32_t c) {
    // ASCII goes by range because symbols such as $ and + are not punctuation by Unicode category
    // yet must split words: $ is 36 and falls in 33..47. Beyond ASCII the category decides, so the
    // euro sign stays inside a word.
    if (c < 128) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_CONNECTOR_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// NFD parts a letter from its accents and the non-spacing marks are left out: U+00E9 becomes e
// plus U+0301 and comes out as e. Nothing is recomposed, so hangul syllables leave as separate
// jamo.
std::u32string strip_accents(const std::u32string& in) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw TokenizerError("Unicode normaliser unavailable");
    icu::UnicodeString us;
    for (char32_t c : in) us.append(static_cast<UChar32>(c));
    icu::UnicodeString decomposed = nfd->normalize(us, status);
    if (U_FAILURE(status)) throw TokenizerError("Unicode normalisation failed");
    std::u32string out;
    out.reserve(in.size());
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) out.push_back(static_cast<char32_t>(c));
        // ICU strings are UTF-16; above U+FFFF a code point takes two units, and a step of one
        // would land inside a surrogate pair.
        i += U16_LENGTH(c);
    }
    return out;
}

std::int64_t token_id(const std::unordered_map<std::string, std::int64_t>& vocab, const std::string& token,
                      const char* role) {
    auto it = vocab.find(token);
    if (it == vocab.end()) throw TokenizerError(std::string("tokenizer vocabulary lacks the ") + role + " token " + token);
    return it->second;
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(const std::filesystem::path& tokenizer_json, std::size_t max_length) {
    auto text = fs_util::try_read_file(tokenizer_json);
    if (!text) throw TokenizerError("cannot read tokenizer file " + tokenizer_json.string());
    load(*text, max_length);
}

WordPieceTokenizer WordPieceTokenizer::from_json_text(std::string_view json_text, std::size_t max_length) {
    WordPieceTokenizer t;
    t.load(json_text, max_length);
    return t;
}

void WordPieceTokenizer::load(std::string_view json_text, std::size_t max_length) {
    // encode() subtracts 1 from this unsigned value and adds two framing ids, so less than 2 has
    // to be refused.
    if (max_length < 2) throw TokenizerError("max_length must leave room for [CLS] and [SEP]");
    max_length_ = max_length;
    auto doc = json_text::try_parse(json_text);
    if (!doc || !doc->is_object()) throw TokenizerError("tokenizer file is not JSON");
    const Json& model = (*doc)["model"];
    if (!model.is_object() || !model.contains("vocab") || !model["vocab"].is_object())
        throw TokenizerError("tokenizer file has no WordPiece vocabulary");
    if (model.contains("type") && model["type"] != "WordPiece")
        throw TokenizerError("tokenizer model is not WordPiece");
    for (auto it = model["vocab"].begin(); it != model["vocab"].end(); ++it) {
        if (!it.value().is_number_integer()) throw TokenizerError("tokenizer vocabulary id is not a number");
        vocab_[it.key()] = it.value().get<std::int64_t>();
    }
    // This and the next two settings keep the member defaults when the key is absent or has
    // another type; a negative word limit leaves 100 in place.
    if (model.contains("unk_token") && model["unk_token"].is_string()) unk_token_ = model["unk_token"];
    if (model.contains("continuing_subword_prefix") && model["continuing_subword_prefix"].is_string())
        prefix_ = model["continuing_subword_prefix"];
    if (model.contains("max_input_chars_per_word") && model["max_input_chars_per_word"].is_number_unsigned())
        max_word_chars_ = model["max_input_chars_per_word"];

    const Json& norm = (*doc).contains("normalizer") ? (*doc)["normalizer"] : Json();
    if (norm.is_object() && norm.value("type", "") == "BertNormalizer") {
        lowercase_ = norm.value("lowercase", true);
        clean_text_ = norm.value("clean_text", true);
        chinese_chars_ = norm.value("handle_chinese_chars", true);
        const Json& sa = norm.contains("strip_accents") ? norm["strip_accents"] : Json();
        // A null or absent value makes accent stripping follow lowercase_, which therefore has to
        // be read first.
        strip_accents_ = sa.is_boolean() ? sa.get<bool>() : lowercase_;
    }

    std::string cls = "[CLS]", sep = "[SEP]";
    const Json& post = (*doc).contains("post_processor") ? (*doc)["post_processor"] : Json();
    if (post.is_object()) {
        std::string type = post.value("type", "");
        if (type == "TemplateProcessing" && post.contains("single") && post["single"].is_array()) {
            // The place relative to the Sequence piece tells the roles apart: in special,
            // Sequence, special the first id goes to cls and the second to sep. With several
            // specials on one side the last one wins.
            bool seen_sequence = false;
            for (const auto& piece : post["single"]) {
                if (piece.contains("Sequence")) seen_sequence = true;
                if (piece.contains("SpecialToken") && piece["SpecialToken"].contains("id")) {
                    std::string id = piece["SpecialToken"]["id"];
                    (seen_sequence ? sep : cls) = id;
                }
            }
        } else if (type == "BertProcessing") {
            if (post.contains("cls") && post["cls"].is_array() && !post["cls"].empty()) cls = post["cls"][0];
            if (post.contains("sep") && post["sep"].is_array() && !post["sep"].empty()) sep = post["sep"][0];
        }
    }
    // These lookups need the filled vocabulary and the final token names, so they follow the
    // parsing above.
    cls_id_ = token_id(vocab_, cls, "classification");
    sep_id_ = token_id(vocab_, sep, "separator");
    unk_id_ = token_id(vocab_, unk_token_, "unknown");
    // A vocabulary without [PAD] is accepted; encode_batch() then pads with 0.
    auto pad = vocab_.find("[PAD]");
    pad_id_ = pad == vocab_.end() ? 0 : pad->second;
}

std::vector<std::string> WordPieceTokenizer::basic_tokenize(std::string_view input) const {
    std::u32string s = text::to_u32(input);
    std::u32string cleaned;
    cleaned.reserve(s.size() + 8);
    for (char32_t c : s) {
        if (clean_text_) {
            // Dropped characters leave no gap: ab, U+200B, c becomes the single word abc. U+0085
            // is both control and white space, and is dropped because this test runs first.
            if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
            if (is_bert_whitespace(c)) c = U' ';
        }
        // The added spaces make the splitter below emit the ideograph as a word of its own.
        if (chinese_chars_ && is_cjk(c)) {
            cleaned.push_back(U' ');
            cleaned.push_back(c);
            cleaned.push_back(U' ');
        } else {
            cleaned.push_back(c);
        }
    }
    if (strip_accents_) cleaned = strip_accents(cleaned);
    if (lowercase_) cleaned = text::to_u32(text::lower(text::to_utf8(cleaned)));

    std::vector<std::string> words;
    std::u32string cur;
    auto flush = [&] {
        if (!cur.empty()) words.push_back(text::to_utf8(cur));
        cur.clear();
    };
    for (char32_t c : cleaned) {
        if (is_bert_whitespace(c)) {
            flush();
        } else if (is_bert_punctuation(c)) {
            flush();
            words.push_back(text::to_utf8(std::u32string(1, c)));
        } else {
            cur.push_back(c);
        }
    }
    flush();
    return words;
}

// Greedy search from the left: the longest candidate is tried first and end shrinks until the
// vocabulary has it. With un, ##aff and ##able known, unaffable matches at 0..2, 2..5 and 5..9.
void WordPieceTokenizer::wordpiece(const std::string& word, std::vector<std::int64_t>& ids,
                                   std::vector<std::string>* pieces) const {
    std::u32string chars = text::to_u32(word);
    auto unknown = [&] {
        ids.push_back(unk_id_);
        if (pieces) pieces->push_back(unk_token_);
    };
    // The limit counts code points, not bytes, and bounds the nested loops, whose lookups can grow
    // with the square of the length.
    if (chars.size() > max_word_chars_) return unknown();
    // Matches are held back until the whole word is covered, since a later gap must turn the
    // entire word into one unknown token.
    std::vector<std::int64_t> word_ids;
    std::vector<std::string> word_pieces;
    std::size_t start = 0;
    while (start < chars.size()) {
        std::size_t end = chars.size();
        bool found = false;
        while (end > start) {
            std::string piece = text::to_utf8(std::u32string_view(chars).substr(start, end - start));
            if (start > 0) piece = prefix_ + piece;
            auto it = vocab_.find(piece);
            if (it != vocab_.end()) {
                word_ids.push_back(it->second);
                word_pieces.push_back(std::move(piece));
                found = true;
                break;
            }
            --end;
        }
        if (!found) return unknown();
        start = end;
    }
    ids.insert(ids.end(), word_ids.begin(), word_ids.end());
    if (pieces) pieces->insert(pieces->end(), word_pieces.begin(), word_pieces.end());
}

std::vector<std::string> WordPieceTokenizer::tokenize(std::string_view text) const {
    std::vector<std::int64_t> ids;
    std::vector<std::string> pieces;
    for (const auto& w : basic_tokenize(text)) wordpiece(w, ids, &pieces);
    return pieces;
}

std::vector<std::int64_t> WordPieceTokenizer::encode(std::string_view text) const {
    std::vector<std::int64_t> ids{cls_id_};
    for (const auto& w : basic_tokenize(text)) {
        wordpiece(w, ids, nullptr);
        // One place stays reserved for the separator. A word can add several ids and overshoot,
        // hence the cut below: with max_length 8, at most 7 ids remain and the separator makes 8.
        // Empty text yields just the two framing ids.
        if (ids.size() >= max_length_ - 1) break;
    }
    if (ids.size() > max_length_ - 1) ids.resize(max_length_ - 1);
    ids.push_back(sep_id_);
    return ids;
}

BatchEncoding WordPieceTokenizer::encode_batch(const std::vector<std::string>& texts) const {
    std::vector<std::vector<std::int64_t>> seqs;
    seqs.reserve(texts.size());
    std::size_t longest = 0;
    for (const auto& t : texts) {
        seqs.push_back(encode(t));
        longest = std::max(longest, seqs.back().size());
    }
    BatchEncoding b;
    b.rows = seqs.size();
    b.seq_len = longest;
    // Prefilled with padding, so the loop writes just the real ids. Sequences of 5 and 3 ids give
    // a 2 x 5 block, where row 1 starts at 5 and has the mask 1 1 1 0 0. No texts give empty
    // vectors.
    b.input_ids.assign(b.rows * longest, pad_id_);
    b.attention_mask.assign(b.rows * longest, 0);
    b.token_type_ids.assign(b.rows * longest, 0);
    for (std::size_t r = 0; r < seqs.size(); ++r) {
        std::copy(seqs[r].begin(), seqs[r].end(), b.input_ids.begin() + static_cast<std::ptrdiff_t>(r * longest));
        std::fill_n(b.attention_mask.begin() + static_cast<std::ptrdiff_t>(r * longest), seqs[r].size(), 1);
    }
    return b;
}

}  // namespace zandrel_memory
