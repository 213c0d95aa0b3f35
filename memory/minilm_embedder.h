// Sentence embedder: a BERT-style ONNX model (all-MiniLM-L6-v2 on users' machines) run on the
// CPU through ONNX Runtime, fed by the WordPiece tokenizer of its tokenizer.json.
//
// An embedding is the attention-masked mean of the model's last_hidden_state over the tokens,
// scaled to unit length, so the dot product of two embeddings is their cosine similarity.
// Texts are tokenised with truncation at max_seq_length and padded per batch of batch_size.
// Telemetry: ORT_DISABLE_TELEMETRY is set to "1" in the process environment unless the user
// has set it, before the runtime starts.
// Thread-safe: embed() may be called from several threads at once.
#pragma once

#include "memory/wordpiece_tokenizer.h"
#include "platform/npy.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zandrel_memory {

struct EmbedderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class MiniLMEmbedder {
public:
    // Loads the model and the tokenizer; throws EmbedderError (or TokenizerError) when either
    // file cannot be loaded. Logs "Embedding model loaded from %s (inputs: %s)".
    MiniLMEmbedder(const std::filesystem::path& model_path, const std::filesystem::path& tokenizer_path,
                   std::size_t max_seq_length = 256, std::size_t batch_size = 32);
    ~MiniLMEmbedder();
    MiniLMEmbedder(const MiniLMEmbedder&) = delete;
    MiniLMEmbedder& operator=(const MiniLMEmbedder&) = delete;

    // One unit-length row per text, in order (0 rows for no texts).
    npy::Matrix embed(const std::vector<std::string>& texts) const;
    std::vector<float> embed_one(const std::string& text) const;

    // Width of the embeddings (known after the first embed; the model's declared width before).
    std::size_t dimension() const;
    const std::vector<std::string>& input_names() const;
    const WordPieceTokenizer& tokenizer() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sets ORT_DISABLE_TELEMETRY=1 unless the environment already has a value.
void default_ort_telemetry_off();

}  // namespace zandrel_memory
