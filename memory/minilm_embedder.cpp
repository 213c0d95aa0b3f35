/*
 * Turns texts into unit-length vectors by running an ONNX model and averaging its token outputs.
 * Construction loads the tokenizer and the session, checks the model's inputs and picks the output
 * to read. embed then walks the texts in batches, and run_batch tokenises each batch, runs the
 * session and writes the pooled rows into one matrix shared by the batches of that call. After
 * construction only the remembered width changes, and a mutex guards it, so concurrent calls share
 * nothing else that this code writes.
 */
#include "memory/minilm_embedder.h"

#ifndef ZANDREL_HAVE_ORT
#error "ONNX Runtime is missing: run scripts/fetch-third-party.sh, then configure again"
#endif

#include "platform/logging.h"
#include "platform/sanitizer.h"
#include "platform/text.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zandrel_memory {

void default_ort_telemetry_off() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

namespace {

// The static is initialised once, even when several threads get here first. The variable must be
// set before the Env is constructed, since the runtime starts there. The Env is never deleted, so
// a session destroyed late in process exit still finds it alive.
Ort::Env& ort_env() {
    static Ort::Env* env = [] {
        default_ort_telemetry_off();
        auto* e = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "zandrel-memory");
        e->DisableTelemetryEvents();
        return e;
    }();
    return *env;
}

std::string py_list(const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    for (const auto& n : names) quoted.push_back(text::repr(n));
    return "[" + text::join(quoted, ", ") + "]";
}

}  // namespace

// Holds what needs the ONNX Runtime headers, which keeps them out of the class's own header. The
// strings in inputs and output must stay unchanged after construction, because run_batch hands
// their character pointers to the runtime.
struct MiniLMEmbedder::Impl {
    WordPieceTokenizer tokenizer;
    std::unique_ptr<Ort::Session> session;
    std::vector<std::string> inputs;
    std::string output;
    std::size_t batch_size;
    // 0 means not known yet. Mutable because the const embed records the width it saw.
    mutable std::size_t dim = 0;
    mutable std::mutex dim_mu;

    // The tokenizer is built in the initialiser list, so its failure is reported before the model
    // file is looked at. A batch size of 0 is raised to 1, as embed's loop would otherwise never
    // advance.
    Impl(const std::filesystem::path& model, const std::filesystem::path& tok, std::size_t max_len, std::size_t batch)
        : tokenizer(tok, max_len), batch_size(std::max<std::size_t>(batch, 1)) {
        if (!std::filesystem::is_regular_file(model))
            throw EmbedderError("embedding model not found: " + model.string());
        Ort::SessionOptions so;
        so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        try {
            session = std::make_unique<Ort::Session>(ort_env(), model.c_str(), so);
        } catch (const Ort::Exception& e) {
            throw EmbedderError("cannot load embedding model " + model.string() + ": " + e.what());
        }
        Ort::AllocatorWithDefaultOptions alloc;
        // The allocated name is freed at the end of the statement; push_back has copied it into a
        // string by then.
        for (std::size_t i = 0; i < session->GetInputCount(); ++i)
            inputs.push_back(session->GetInputNameAllocated(i, alloc).get());
        // token_type_ids is not demanded here: run_batch supplies it to models that list it.
        for (const char* needed : {"input_ids", "attention_mask"})
            if (std::find(inputs.begin(), inputs.end(), needed) == inputs.end())
                throw EmbedderError(std::string("embedding model lacks the input ") + needed);
        std::vector<std::string> outputs;
        for (std::size_t i = 0; i < session->GetOutputCount(); ++i)
            outputs.push_back(session->GetOutputNameAllocated(i, alloc).get());
        if (outputs.empty()) throw EmbedderError("embedding model has no output");
        output = std::find(outputs.begin(), outputs.end(), "last_hidden_state") != outputs.end() ? "last_hidden_state"
                                                                                                  : outputs[0];
        auto shape = session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        // A model may leave its width symbolic, which the runtime reports as a non-positive
        // number; dim then stays 0 until the first embed.
        if (shape.size() == 3 && shape[2] > 0) dim = static_cast<std::size_t>(shape[2]);
    }

    // Fills rows first to first + count - 1 of out; the range must lie within texts. With 70 texts
    // and a batch size of 32, embed calls this with first 0, 32 and 64 and counts 32, 32 and 6.
    void run_batch(const std::vector<std::string>& texts, std::size_t first, std::size_t count,
                   npy::Matrix& out) const {
        std::vector<std::string> part(texts.begin() + static_cast<std::ptrdiff_t>(first),
                                      texts.begin() + static_cast<std::ptrdiff_t>(first + count));
        BatchEncoding enc = tokenizer.encode_batch(part);
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(enc.rows), static_cast<std::int64_t>(enc.seq_len)};
        std::vector<Ort::Value> values;
        std::vector<const char*> names;
        // Names and values are built in step, so entry i of one belongs to entry i of the other
        // when Run pairs them.
        for (const auto& name : inputs) {
            std::vector<std::int64_t>* src = nullptr;
            if (name == "input_ids") src = &enc.input_ids;
            else if (name == "attention_mask") src = &enc.attention_mask;
            else if (name == "token_type_ids") src = &enc.token_type_ids;
            else throw EmbedderError("embedding model asks for an unknown input " + name);
            // The tensor wraps the vector's memory without copying it, so enc must stay alive and
            // unresized until Run returns.
            values.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, src->data(), src->size(), shape.data(),
                                                                    shape.size()));
            names.push_back(name.c_str());
        }
        const char* out_name = output.c_str();
        std::vector<Ort::Value> result;
        try {
            result = session->Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &out_name, 1);
        } catch (const Ort::Exception& e) {
            throw EmbedderError(std::string("embedding model failed: ") + e.what());
        }
        auto info = result.at(0).GetTensorTypeAndShapeInfo();
        auto oshape = info.GetShape();
        // Pooling needs one vector per token, shaped rows x seq_len x width; a model whose output
        // is already pooled to two dimensions is refused here.
        if (oshape.size() != 3 || oshape[0] != shape[0] || oshape[1] != shape[1] || oshape[2] <= 0)
            throw EmbedderError("embedding model output has an unexpected shape");
        std::size_t width = static_cast<std::size_t>(oshape[2]);
        // The first batch sizes the matrix for all texts, not just its own. Its rows must start at
        // zero, because pooling adds into them.
        if (out.cols == 0) {
            out = npy::Matrix(texts.size(), width);
        } else if (out.cols != width) {
            throw EmbedderError("embedding width changed between batches");
        }
        // The runtime's own threads filled the output; its hand-back is invisible to a thread
        // checker, so the one copy is made unchecked rather than every element read reported.
        std::vector<float> hidden(enc.rows * enc.seq_len * width);
        {
            sanitizer::UncheckedAccesses unchecked;
            std::memcpy(hidden.data(), result[0].GetTensorData<float>(), hidden.size() * sizeof(float));
        }
        const float* h = hidden.data();
        for (std::size_t r = 0; r < enc.rows; ++r) {
            float* dst = out.row(first + r);
            double n_tokens = 0;
            for (std::size_t t = 0; t < enc.seq_len; ++t) {
                // Padding positions are skipped and not counted: a text of 3 tokens padded to 5 is
                // divided by 3, so its vector does not depend on padding being averaged in.
                if (enc.attention_mask[r * enc.seq_len + t] == 0) continue;
                n_tokens += 1;
                const float* src = h + (r * enc.seq_len + t) * width;
                for (std::size_t k = 0; k < width; ++k) dst[k] += src[k];
            }
            double norm = 0;
            for (std::size_t k = 0; k < width; ++k) {
                // The floor avoids 0/0 for a row without attended tokens, which stays all zeros.
                dst[k] = static_cast<float>(dst[k] / std::max(n_tokens, 1e-9));
                norm += static_cast<double>(dst[k]) * dst[k];
            }
            // A mean of (3, 4) has norm 5 and becomes (0.6, 0.8). The floor keeps an all-zero row
            // at zero instead of turning it into NaN.
            norm = std::max(std::sqrt(norm), 1e-12);
            for (std::size_t k = 0; k < width; ++k) dst[k] = static_cast<float>(dst[k] / norm);
        }
    }
};

MiniLMEmbedder::MiniLMEmbedder(const std::filesystem::path& model_path, const std::filesystem::path& tokenizer_path,
                               std::size_t max_seq_length, std::size_t batch_size)
    : impl_(std::make_unique<Impl>(model_path, tokenizer_path, max_seq_length, batch_size)) {
    logging::get_logger("Zandrel.Memory")
        .info(text::format("Embedding model loaded from %s (inputs: %s)", model_path.string().c_str(),
                           py_list(impl_->inputs).c_str()));
}

// Defined here because unique_ptr can delete Impl only where that type is complete.
MiniLMEmbedder::~MiniLMEmbedder() = default;

npy::Matrix MiniLMEmbedder::embed(const std::vector<std::string>& texts) const {
    npy::Matrix out;
    for (std::size_t first = 0; first < texts.size(); first += impl_->batch_size) {
        std::size_t count = std::min(impl_->batch_size, texts.size() - first);
        impl_->run_batch(texts, first, count, out);
    }
    // This must come before the lock below: dimension() takes the same non-recursive mutex and
    // would deadlock under it.
    if (texts.empty()) out = npy::Matrix(0, dimension());
    std::lock_guard lk(impl_->dim_mu);
    // An empty call made before the width is known has 0 columns and must not overwrite a width
    // that another thread has recorded meanwhile.
    if (out.cols) impl_->dim = out.cols;
    return out;
}

// The matrix has a single row, so its flat data is the vector itself.
std::vector<float> MiniLMEmbedder::embed_one(const std::string& text) const { return embed({text}).data; }

std::size_t MiniLMEmbedder::dimension() const {
    std::lock_guard lk(impl_->dim_mu);
    return impl_->dim;
}

const std::vector<std::string>& MiniLMEmbedder::input_names() const { return impl_->inputs; }
const WordPieceTokenizer& MiniLMEmbedder::tokenizer() const { return impl_->tokenizer; }

}  // namespace zandrel_memory
