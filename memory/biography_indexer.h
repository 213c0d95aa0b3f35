// Biography indexer: embeds the dated sections of user_biography.md into the vector store.
//
// A dated section starts with a Markdown heading whose text begins with a date,
// "## YYYY-MM-DD" (any heading level); it runs to the next dated heading. Sections with the
// same date are one chunk (their texts joined by a line feed); text before the first dated
// heading and sections without text are not indexed. A chunk is embedded again only when the
// MD5 of its text differs from the registry's; chunks whose date left the biography are
// dropped from the store. A damaged store is rebuilt from the whole biography.
// Not thread-safe: one run at a time per store folder.
#pragma once

#include "memory/minilm_embedder.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_memory {

struct BioChunk {
    std::string date;
    std::string content;
};

std::vector<BioChunk> split_biography(std::string_view text);

struct BiographyIndexerOptions {
    std::filesystem::path bio_file;
    std::filesystem::path vector_db_dir;
    const MiniLMEmbedder& embedder;
};

class BiographyIndexer {
public:
    explicit BiographyIndexer(const BiographyIndexerOptions& options);
    // Number of chunks embedded: 0 when the biography is missing or empty or nothing changed.
    int run();

private:
    std::filesystem::path bio_file_;
    std::filesystem::path vector_db_dir_;
    const MiniLMEmbedder& embedder_;
};

}  // namespace zandrel_memory
