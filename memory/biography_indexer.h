// Biography indexer: embeds the dated sections of user_biography.md into the vector store.
//
// A dated section starts with a Markdown heading whose text begins with a date,
// "## YYYY-MM-DD" (any heading level); it runs to the next dated heading. Sections with the
// same date are one text (their texts joined by a line feed); text before the first dated
// heading and sections without text are not indexed. A date's text is stored in pieces of at
// most MAX_CHUNK_CHARS code points, each embedded on its own, so that a retrieval delivers
// every piece whole. A date's pieces are embedded again only when the MD5 of its text differs
// from the store's or its stored pieces are not the ones split_chunk makes now (a store
// written when a date was one chunk of any length is re-cut at the next run); pieces whose
// date left the biography are dropped from the store. A damaged store is rebuilt from the
// whole biography.
// Runs on one store folder take turns, in one process or several (the store's writer lock).
#pragma once

#include "memory/minilm_embedder.h"
#include "memory/vector_store.h"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_memory {

struct BioChunk {
    std::string date;
    std::string content;
};

std::vector<BioChunk> split_biography(std::string_view text);

// A date's text in pieces of at most max_chars code points, in order: whole lines packed
// while they fit (joined by line feeds), blank lines at a piece's ends dropped. A line longer
// than max_chars is cut at its last white space within the limit, or at max_chars code points
// when that would leave less than half a piece. Each piece is trimmed; a text within the
// limit is its own single piece.
std::vector<std::string> split_chunk(std::string_view text, std::size_t max_chars = MAX_CHUNK_CHARS);

struct BiographyIndexerOptions {
    std::filesystem::path bio_file;
    std::filesystem::path vector_db_dir;
    const MiniLMEmbedder& embedder;
    // Ends the wait for another writer of the store (nothing is embedded then).
    std::stop_token stop = {};
};

class BiographyIndexer {
public:
    explicit BiographyIndexer(const BiographyIndexerOptions& options);
    // Number of pieces embedded: 0 when the biography is missing or empty or nothing changed,
    // or when a stop ended the wait for the store's lock (`stopped` is then set).
    int run();
    bool stopped = false;

private:
    // The biography's dates cut into the pieces the store should hold, in order.
    static std::vector<StoredChunk> cut_biography(const std::vector<BioChunk>& dates);
    // The store as saved; empty when damaged or of another width than the embedder.
    VectorStore load_store() const;
    // For each piece, the stored row whose vector it keeps: every piece of a date whose
    // digest and pieces are unchanged; no value for the pieces to embed.
    static std::vector<std::optional<std::size_t>> kept_rows(const VectorStore& store,
                                                             const std::vector<StoredChunk>& pieces);
    static bool store_changes(const VectorStore& store, const std::vector<std::optional<std::size_t>>& kept);
    // Embeds the pieces without a kept row, saves the store; the number embedded.
    std::size_t rebuild_store(VectorStore& store, const std::vector<StoredChunk>& pieces,
                              const std::vector<std::optional<std::size_t>>& kept) const;

    std::filesystem::path bio_file_;
    std::filesystem::path vector_db_dir_;
    const MiniLMEmbedder& embedder_;
    std::stop_token stop_;
};

}  // namespace zandrel_memory
