/*
 * Splits the biography into dated sections and short pieces, and keeps one embedding vector per
 * piece in the vector store. A run reads the text, takes the store's writer lock, reads the text
 * again, cuts it, loads the stored rows and matches them with the pieces date by date. Rows of
 * unchanged dates are reused, the other pieces are embedded, and the store is saved in the order
 * of the pieces, so row i of the matrix belongs to chunk i. When that order and content already
 * match, nothing is embedded or saved.
 */
#include "memory/biography_indexer.h"

#include "memory/vector_store.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>

namespace zandrel_memory {

namespace {

logging::Logger& log() { return logging::get_logger("Zandrel.Memory"); }

// The date of a dated heading line, no value for any other line.
std::optional<std::string> heading_date(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == '#') ++i;
    // One to six '#' and at least one space or tab must come before the date, so "##2024-05-01" is
    // ordinary text.
    if (i == 0 || i > 6 || i >= line.size() || (line[i] != ' ' && line[i] != '\t')) return std::nullopt;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (line.size() - i < 10) return std::nullopt;
    std::string_view d = line.substr(i, 10);
    for (std::size_t k = 0; k < 10; ++k) {
        bool dash = k == 4 || k == 7;
        // Checks the shape only: dashes at positions 4 and 7, digits elsewhere. The cast is needed
        // because isdigit is undefined for negative char values.
        if (dash ? d[k] != '-' : !std::isdigit(static_cast<unsigned char>(d[k]))) return std::nullopt;
    }
    // Other text may follow the date, as in "## 2024-05-01 evening", but another digit means that
    // these ten characters were not a whole date.
    if (line.size() > i + 10 && std::isdigit(static_cast<unsigned char>(line[i + 10]))) return std::nullopt;
    return std::string(d);
}

}  // namespace

// Text before the first dated heading is dropped, and headings without a date stay in the body of
// the date above them. The result follows the order in which dates first appear. A date met again
// adds its text to its earlier entry, so each date occurs once, which kept_rows needs to find a
// date's pieces side by side.
std::vector<BioChunk> split_biography(std::string_view bio) {
    std::vector<BioChunk> order;
    std::map<std::string, std::size_t> index;
    std::optional<std::string> current;
    std::string body;
    auto flush = [&] {
        if (!current) return;
        std::string content = text::strip(body);
        // Cleared before the empty check, so that nothing carries over into the next date; a date
        // with a blank body yields no entry.
        body.clear();
        if (content.empty()) return;
        auto it = index.find(*current);
        if (it == index.end()) {
            index[*current] = order.size();
            order.push_back({*current, content});
        } else {
            order[it->second].content += "\n" + content;
        }
    };
    std::size_t pos = 0;
    while (pos <= bio.size()) {
        std::size_t nl = bio.find('\n', pos);
        std::string_view line = bio.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto d = heading_date(line)) {
            flush();
            current = *d;
        } else if (current) {
            body.append(line);
            body.push_back('\n');
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // The last section has no heading after it to close it.
    flush();
    return order;
}

namespace {

// Where the piece of a long line that starts at `from` ends: after its last white space
// within the limit, or at the limit itself when that would leave less than half a piece.
std::size_t long_line_cut(const std::u32string& line, std::size_t from, std::size_t max_chars) {
    const std::size_t limit = from + max_chars;
    // The caller has more than max_chars characters left, so line[limit] exists. With from 0 and
    // max_chars 100, indexes 100 down to 51 are tried; white space at 100 still gives a full piece
    // of 100.
    for (std::size_t i = limit; i > from + max_chars / 2; --i)
        if (text::is_space(line[i])) return i;
    return limit;
}

// Splits one line longer than max_chars into pieces; the last, shorter one is left in `rest`.
void cut_long_line(std::string_view line, std::size_t max_chars, std::vector<std::string>& out, std::string& rest) {
    // Cutting by code point keeps a multi-byte character from being split between two pieces.
    const std::u32string u = text::to_u32(line);
    std::size_t from = 0;
    while (u.size() - from > max_chars) {
        std::size_t cut = long_line_cut(u, from, max_chars);
        std::string piece = text::strip(text::to_utf8(std::u32string_view(u).substr(from, cut - from)));
        if (!piece.empty()) out.push_back(std::move(piece));
        from = cut;
        while (from < u.size() && text::is_space(u[from])) ++from;
    }
    rest = text::to_utf8(std::u32string_view(u).substr(from));
}

}  // namespace

// Packs whole lines greedily into pieces of at most max_chars characters, counted as characters
// and not bytes. Blank lines at the edges of a piece are stripped, and a limit of 0 yields
// nothing.
std::vector<std::string> split_chunk(std::string_view content, std::size_t max_chars) {
    std::vector<std::string> out;
    if (max_chars == 0) return out;
    std::string whole = text::strip(content);
    if (text::length(whole) <= max_chars) {
        if (!whole.empty()) out.push_back(std::move(whole));
        return out;
    }
    std::string current;
    std::size_t current_len = 0;
    auto flush = [&] {
        std::string piece = text::strip(current);
        if (!piece.empty()) out.push_back(std::move(piece));
        current.clear();
        current_len = 0;
    };
    for (std::string_view line : text::split(whole, "\n")) {
        std::size_t len = text::length(line);
        // The extra 1 is the newline that joins the lines: with a limit of 10, lines of 4 and 5
        // characters share a piece (4 + 1 + 5), while 5 and 5 do not.
        if (current_len > 0 && current_len + 1 + len <= max_chars) {
            current.push_back('\n');
            current.append(line);
            current_len += 1 + len;
            continue;
        }
        // What was collected goes out before a long line is cut, since cut_long_line appends to
        // the same list and the pieces must stay in text order.
        flush();
        if (len > max_chars) {
            std::string rest;
            cut_long_line(line, max_chars, out, rest);
            // The tail of a long line starts the next piece, so short lines after it can still
            // join it.
            current = text::lstrip(rest);
        } else if (!text::strip(line).empty()) {
            current = line;
        }
        current_len = text::length(current);
    }
    flush();
    return out;
}

BiographyIndexer::BiographyIndexer(const BiographyIndexerOptions& options)
    : bio_file_(options.bio_file),
      vector_db_dir_(options.vector_db_dir),
      embedder_(options.embedder),
      stop_(options.stop) {}

// Returns the number of pieces newly embedded. A result of 0 can also follow a save, when dates
// were only removed or reordered.
int BiographyIndexer::run() {
    auto read_bio = [this] {
        auto bio = fs_util::try_read_file(bio_file_);
        if (!bio || text::strip(*bio).empty()) {
            log().info("Biography missing or empty - nothing to embed.");
            return std::optional<std::string>();
        }
        return bio;
    };
    // A first look without the lock, so an empty biography ends the run without waiting for
    // another writer.
    if (!read_bio()) return 0;
    // Held from the reads to the save: another writer's save in between would be undone, or
    // have the files its registry names removed.
    auto writer = VectorStore(vector_db_dir_).lock_for_writing(stop_);
    if (!writer) {
        stopped = true;
        log().warning("Stopped while waiting for another writer of the vector store; nothing embedded.");
        return 0;
    }
    auto bio = read_bio();  // as it is now, after any writer that went first
    if (!bio) return 0;
    const std::vector<StoredChunk> pieces = cut_biography(split_biography(*bio));
    // Loaded under the lock, so the rows compared and reused are those the last writer saved.
    VectorStore store = load_store();
    const std::vector<std::optional<std::size_t>> kept = kept_rows(store, pieces);
    if (!store_changes(store, kept)) {
        log().info("Vector store up to date - nothing to embed.");
        return 0;
    }
    std::size_t embedded = rebuild_store(store, pieces, kept);
    log().info(text::format("Embedded %zu chunk(s) into %s", embedded, vector_db_dir_.string().c_str()));
    return static_cast<int>(embedded);
}

std::vector<StoredChunk> BiographyIndexer::cut_biography(const std::vector<BioChunk>& dates) {
    std::vector<StoredChunk> pieces;
    for (const auto& d : dates) {
        // The MD5 covers the whole text of the date, not the piece, so a change anywhere in a date
        // marks all its pieces as changed.
        const std::string md5 = crypto::md5_hex(d.content);
        for (auto& piece : split_chunk(d.content)) pieces.push_back({d.date, md5, std::move(piece)});
    }
    return pieces;
}

VectorStore BiographyIndexer::load_store() const {
    VectorStore store(vector_db_dir_);
    try {
        store.load();
    } catch (const StoreError& e) {
        log().warning(std::string("Vector store unreadable (") + e.what() + "); rebuilding it from the biography.");
        // Vectors and chunks are cleared together because they are matched by row; an empty store
        // then makes every piece count as new.
        store.vectors = npy::Matrix();
        store.chunks.clear();
    }
    // Vectors of another model width cannot be mixed with new ones: embed everything again.
    if (store.vectors.rows > 0 && embedder_.dimension() != 0 && store.vectors.cols != embedder_.dimension()) {
        log().info("Stored vectors have another width than the embedding model; re-embedding every chunk.");
        store.vectors = npy::Matrix();
        store.chunks.clear();
    }
    return store;
}

// For each piece, the stored row that can be reused, or no value if it must be embedded. A date is
// reused whole or not at all: its number of rows, their MD5 and their texts in order must all
// agree. Comparing the texts also catches a date whose content is the same but was cut
// differently.
std::vector<std::optional<std::size_t>> BiographyIndexer::kept_rows(const VectorStore& store,
                                                                    const std::vector<StoredChunk>& pieces) {
    std::map<std::string, std::vector<std::size_t>> stored;  // date -> its rows, in order
    if (store.vectors.cols != 0)
        for (std::size_t i = 0; i < store.chunks.size(); ++i) stored[store.chunks[i].date].push_back(i);
    std::vector<std::optional<std::size_t>> kept(pieces.size());
    for (std::size_t first = 0; first < pieces.size();) {
        std::size_t end = first;
        while (end < pieces.size() && pieces[end].date == pieces[first].date) ++end;
        auto it = stored.find(pieces[first].date);
        bool same = it != stored.end() && it->second.size() == end - first;
        for (std::size_t k = 0; same && k < end - first; ++k) {
            const StoredChunk& old = store.chunks[it->second[k]];
            // The store keeps text as JSON does: bytes that are not UTF-8 come back as U+FFFD.
            same = old.md5 == pieces[first + k].md5 && old.content == text::sanitize_utf8(pieces[first + k].content);
        }
        for (std::size_t k = 0; same && k < end - first; ++k) kept[first + k] = it->second[k];
        first = end;
    }
    return kept;
}

// True unless piece i is stored in row i for every i. Deleting the first of three single-piece
// dates leaves kept as {1, 2} against three rows, so the store is rewritten though nothing needs
// embedding.
bool BiographyIndexer::store_changes(const VectorStore& store, const std::vector<std::optional<std::size_t>>& kept) {
    if (kept.size() != store.chunks.size()) return true;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i] != i) return true;
    return false;
}

std::size_t BiographyIndexer::rebuild_store(VectorStore& store, const std::vector<StoredChunk>& pieces,
                                            const std::vector<std::optional<std::size_t>>& kept) const {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (!kept[i]) texts.push_back(pieces[i].content);
    npy::Matrix fresh = embedder_.embed(texts);
    // With nothing new to embed, the width comes from the stored vectors.
    const std::size_t width = fresh.rows ? fresh.cols : store.vectors.cols;
    const bool reuses = std::any_of(kept.begin(), kept.end(), [](const auto& k) { return k.has_value(); });
    // Still needed after load_store, which skips its width check when the embedder reports
    // dimension 0. It throws before the store is touched.
    if (fresh.rows && reuses && store.vectors.cols != width)
        throw StoreError("stored vectors have a different width than the embedder");

    // Filled apart from the store, because reused rows are copied out of store.vectors, which must
    // stay intact until the last copy.
    npy::Matrix next(pieces.size(), width);
    std::size_t f = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // f advances only for pieces without a kept row, the same order in which texts was filled.
        // With kept {0, none, 1}, the new rows are stored 0, fresh 0 and stored 1.
        const float* src = kept[i] ? store.vectors.row(*kept[i]) : fresh.row(f++);
        std::memcpy(next.row(i), src, width * sizeof(float));
    }
    store.vectors = std::move(next);
    store.chunks = pieces;
    store.save();
    return texts.size();
}

}  // namespace zandrel_memory
