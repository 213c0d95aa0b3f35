#include "voice/speech_chunks.h"

#include "platform/text.h"

#include <algorithm>

namespace zandrel_tts {

namespace {

struct Piece {
    std::u32string text;
    std::size_t start;  // offset in the normalised text
};

struct Normalised {
    std::u32string text;
    std::vector<std::size_t> raw_index;  // normalised offset -> code point offset in the raw text
};

// Collapses every run of white space (line breaks included) to one blank, trimmed.
Normalised normalise(const std::u32string& raw) {
    Normalised n;
    n.text.reserve(raw.size());
    n.raw_index.reserve(raw.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (text::is_space(raw[i])) {
            pending_space = !n.text.empty();
            continue;
        }
        if (pending_space) {
            n.text.push_back(U' ');
            n.raw_index.push_back(i - 1);
            pending_space = false;
        }
        n.text.push_back(raw[i]);
        n.raw_index.push_back(i);
    }
    return n;
}

bool is_sentence_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

std::vector<Piece> split_pieces(const std::u32string& norm, std::size_t max_chars) {
    std::vector<Piece> out;
    if (norm.empty()) return out;
    std::vector<Piece> sentences;
    std::size_t begin = 0;
    for (std::size_t i = 1; i < norm.size(); ++i) {
        if (norm[i] == U' ' && is_sentence_mark(norm[i - 1])) {
            sentences.push_back({norm.substr(begin, i - begin), begin});
            begin = i + 1;
        }
    }
    sentences.push_back({norm.substr(begin), begin});

    for (auto& s : sentences) {
        std::u32string rest = std::move(s.text);
        std::size_t off = s.start;
        while (rest.size() > max_chars) {
            std::size_t cut = rest.rfind(U' ', max_chars - 1);
            if (cut == std::u32string::npos || cut < 40) cut = max_chars;
            std::u32string head = rest.substr(0, cut);
            while (!head.empty() && head.back() == U' ') head.pop_back();
            if (!head.empty()) out.push_back({head, off});
            std::size_t next = cut;
            while (next < rest.size() && rest[next] == U' ') ++next;
            rest.erase(0, next);
            off += next;
        }
        if (!rest.empty()) out.push_back({rest, off});
    }
    return out;
}

std::vector<std::string> to_texts(const std::vector<Piece>& pieces) {
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (const auto& p : pieces) out.push_back(text::to_utf8(p.text));
    return out;
}

bool ends_sentence(const std::u32string& raw) {
    std::size_t i = raw.size();
    while (i > 0 && text::is_space(raw[i - 1])) --i;
    return i > 0 && is_sentence_mark(raw[i - 1]);
}

}  // namespace

std::vector<std::string> split_speech_chunks(std::optional<std::string_view> text, int max_chars) {
    if (!text) return {};
    auto norm = normalise(text::to_u32(*text));
    return to_texts(split_pieces(norm.text, static_cast<std::size_t>(std::max(1, max_chars))));
}

SpeechTake take_speech_chunks(std::string_view pending, bool force, int max_chars) {
    const std::u32string raw = text::to_u32(pending);
    auto norm = normalise(raw);
    auto pieces = split_pieces(norm.text, static_cast<std::size_t>(std::max(1, max_chars)));
    SpeechTake take;
    if (pieces.empty()) {
        take.keep_for_next = std::string(pending);
        return take;
    }
    if (force || ends_sentence(raw)) {
        take.speak_now = to_texts(pieces);
        return take;
    }
    // Hold back the raw text from the start of the last piece: its trailing blank or line
    // break must survive so the next delta does not run into its last word.
    std::size_t raw_start = norm.raw_index[pieces.back().start];
    pieces.pop_back();
    take.speak_now = to_texts(pieces);
    take.keep_for_next = text::to_utf8(raw.substr(raw_start));
    return take;
}

bool looks_like_tool_call_text(std::optional<std::string_view> text) {
    if (!text || text->empty()) return false;
    const std::string t = text::strip(*text);
    if (t.empty()) return false;
    if (text::contains(t, "<tool_call") || text::contains(t, "[tool_call]")) return true;
    if (text::starts_with(t, "{") && text::contains(t, "\"tool\"") && text::contains(t, "\"arguments\"")) {
        // Text that starts with "{" parses, if at all, as an object; a cut-off object or one
        // followed by more text is a tool call all the same.
        return true;
    }
    return false;
}

}  // namespace zandrel_tts
