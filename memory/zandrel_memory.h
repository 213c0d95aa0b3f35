// Biography memory: recency-weighted retrieval of the dated biography chunks of the vector
// store for the conversation core.
//
// Choices made here:
// - Model files: an empty embedding_model_path means models_dir/all-MiniLM-L6-v2/model.onnx;
//   an empty embedding_tokenizer_path means tokenizer.json beside the model. Missing model
//   files leave the memory without an embedder (logged; every context is then ""); files that
//   exist but cannot be loaded throw, like a damaged vector store.
// - Score of a chunk = (1 - recency_weight) * cosine similarity
//                      + recency_weight * 0.5 ^ (age in days / 30),
//   age counted from the chunk's date to today (local time), never below 0; recency_weight
//   defaults to 0.15. min_similarity is a floor on the cosine similarity itself; max_days
//   leaves out chunks older than that many days.
// - max_tokens bounds the text: an entry costs (its characters + 3) / 4 tokens, entries are
//   added best first and the first one that would pass the bound ends the list.
// - A blank query gives "".
// The store is loaded at construction and again only by trigger_reindex_if_needed.
// Thread-safe: one lock guards the store and the cache.
#pragma once

#include "memory/minilm_embedder.h"
#include "memory/vector_store.h"

#include <climits>
#include <filesystem>
#include <vector>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zandrel_memory {

struct ZandrelMemoryOptions {
    std::filesystem::path db_dir;       // the vector store folder
    std::filesystem::path models_dir;
    std::string embedding_model_path;
    std::string embedding_tokenizer_path;
    int top_k = 6;
    double recency_weight = 0.15;
};

class ZandrelMemory {
public:
    static constexpr std::size_t CACHE_SIZE = 32;
    static constexpr std::size_t CHUNK_CHARS = MAX_CHUNK_CHARS;
    static constexpr double RECENCY_HALF_LIFE_DAYS = 30.0;

    // Creates db_dir and models_dir, loads the embedder and the vector store; errors throw.
    explicit ZandrelMemory(const ZandrelMemoryOptions& options);
    ~ZandrelMemory();

    // "[date] content" entries separated by a blank line, most relevant first, or "".
    std::string get_relevant_context(std::string_view query, std::optional<int> top_k = std::nullopt,
                                     int max_tokens = 1500, std::optional<int> max_days = std::nullopt,
                                     double min_similarity = 0.0);

    // Reloads the store (and clears the cache) when registry.json changed since the last load.
    void trigger_reindex_if_needed();

    bool has_embedder() const { return embedder_ != nullptr; }
    std::size_t vector_count() const;
    int top_k() const { return top_k_; }
    // How many contexts were computed rather than served from the cache.
    std::size_t computations() const;
    double recency_weight() const { return recency_weight_; }

private:
    void load_store();
    std::string compute(std::string_view query, int top_k, int max_tokens, std::optional<int> max_days,
                        double min_similarity);

    // The stored vectors scaled to unit length, row-major. The scan over all of them is bound by
    // memory bandwidth, so the rows live in one block on 2 MiB boundaries that the kernel may back
    // with huge pages (far fewer TLB misses); the loaded matrix itself is released.
    struct Rows {
        struct Free {
            void operator()(float* p) const;
        };
        std::unique_ptr<float[], Free> data;
        std::size_t rows = 0;
        std::size_t cols = 0;
        const float* row(std::size_t i) const { return data.get() + i * cols; }
    };

    std::unique_ptr<MiniLMEmbedder> embedder_;
    VectorStore store_;        // chunks only: its matrix moves into rows_ at load
    Rows rows_;
    std::vector<long> days_;   // day number of each chunk's date, LONG_MIN when it has none
    long recency_day_ = LONG_MIN;   // the day recency_ was computed for
    std::vector<double> recency_;  // day number of each chunk's date, LONG_MIN when it has none
    std::optional<std::string> registry_seen_;
    int top_k_;
    double recency_weight_;

    mutable std::mutex mu_;
    std::size_t computations_ = 0;
    std::list<std::pair<std::string, std::string>> lru_;  // key, result; most recent first
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> cache_;
};

}  // namespace zandrel_memory
