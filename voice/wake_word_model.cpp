/*
 * Scores audio for a wake word by chaining three ONNX models, with rolling buffers between them.
 * predict cuts the incoming audio into fixed steps; for each one score_step extends the mel
 * frames, embeds the newest window and runs the wake model over the latest embeddings. The
 * constructor opens the sessions and reads their tensor names before it calls reset, because reset
 * already runs the first two models to seed the embedding history.
 */
#include "voice/wake_word_model.h"

#include "branding/zandrel_branding.h"

#include "voice/onnx_env.h"

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>

namespace zandrel_audio {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MEL_CONTEXT = 480;     // extra samples before each step so frames line up
constexpr std::size_t MAX_MEL_FRAMES = 970;  // about 10 s of frames
constexpr std::size_t MAX_FEATURES = 120;
constexpr std::size_t WARM_SCORES = 5;       // scores forced to 0 while the buffers fill
constexpr std::size_t SEED_SAMPLES = 4 * 16000;
constexpr std::size_t SEED_STRIDE = 8;       // mel frames between seed embeddings

struct OneIo {
    std::string input;
    std::string output;
};

// Copies the names into strings, since the allocated originals are freed when the return statement
// ends. A model with several outputs is accepted, but the first alone is read.
OneIo io_names(Ort::Session& s) {
    Ort::AllocatorWithDefaultOptions alloc;
    if (s.GetInputCount() != 1 || s.GetOutputCount() < 1) throw std::runtime_error("unexpected model inputs");
    return {s.GetInputNameAllocated(0, alloc).get(), s.GetOutputNameAllocated(0, alloc).get()};
}

std::unique_ptr<Ort::Session> open_session(const fs::path& p) {
    if (!fs::is_regular_file(p)) throw std::runtime_error("model file not found: " + p.string());
    try {
        return std::make_unique<Ort::Session>(zandrel_voice::ort_env(), p.c_str(), zandrel_voice::single_thread_options());
    } catch (const Ort::Exception& e) {
        throw std::runtime_error("cannot load " + p.string() + ": " + e.what());
    }
}

// The tensor wraps the caller's buffer without copying it, so input must stay alive and unresized
// until Run returns, and the product of shape must match its size. The result is copied out
// because the output tensor dies with this call.
std::vector<float> run(Ort::Session& s, const OneIo& io, std::vector<float>& input, const std::vector<int64_t>& shape) {
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value in = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
    const char* in_name = io.input.c_str();
    const char* out_name = io.output.c_str();
    auto out = s.Run(Ort::RunOptions{nullptr}, &in_name, &in, 1, &out_name, 1);
    auto info = out[0].GetTensorTypeAndShapeInfo();
    const float* p = out[0].GetTensorData<float>();
    return std::vector<float>(p, p + info.GetElementCount());
}

// The two feature models sit beside the wake model, or in the installation's wake-word folder
// (a synced model lands in the wake-word folder, which holds only the wake models).
fs::path feature_model(const fs::path& wake_dir, const char* name) {
    std::error_code ec;
    if (fs::exists(wake_dir / name, ec)) return wake_dir / name;
    fs::path installed = zandrel_branding::program_dir() / "bin" / "wakeword" / name;
    // With neither file present the path beside the wake model is returned, so open_session names
    // that one in its error.
    return fs::exists(installed, ec) ? installed : wake_dir / name;
}

}  // namespace

struct WakeWordModel::Sessions {
    std::unique_ptr<Ort::Session> mel, embed, wake;
    OneIo mel_io, embed_io, wake_io;
};

WakeWordModel::WakeWordModel(const fs::path& wake_model_path) : s_(std::make_unique<Sessions>()) {
    const fs::path dir = wake_model_path.parent_path();
    s_->wake = open_session(wake_model_path);
    s_->mel = open_session(feature_model(dir, "melspectrogram.onnx"));
    s_->embed = open_session(feature_model(dir, "embedding_model.onnx"));
    try {
        s_->mel_io = io_names(*s_->mel);
        s_->embed_io = io_names(*s_->embed);
        s_->wake_io = io_names(*s_->wake);
        auto shape = s_->wake->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        // A dynamic dimension is reported as -1, so shape[1] <= 0 also turns away models without a
        // fixed window length; run_wake_model sizes its input from it.
        if (shape.size() != 3 || shape[2] != static_cast<int64_t>(EMBED_DIM) || shape[1] <= 0)
            throw std::runtime_error("wake model does not take [1, N, 96] embeddings");
        wake_frames_ = static_cast<std::size_t>(shape[1]);
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(e.what());
    }
    key_ = wake_model_path.stem().string();
    reset();
}

// Defined here because unique_ptr needs the complete Sessions type to delete it.
WakeWordModel::~WakeWordModel() = default;

void WakeWordModel::reset() {
    raw_.clear();
    pending_.clear();
    scores_.clear();
    // One full window of placeholder frames lets score_step take 76 frames from the very first
    // step without running off the front of the buffer.
    mel_.assign(MEL_WINDOW * MEL_BINS, 1.0f);
    seed_features();
}

// The embedding history starts from low-level noise, as if the room had been heard for a while.
void WakeWordModel::seed_features() {
    // The fixed seed gives the same starting history on each reset.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> dist(-1000, 999);
    std::vector<float> noise(SEED_SAMPLES);
    for (auto& v : noise) v = static_cast<float>(dist(rng));
    auto mel = run(*s_->mel, s_->mel_io, noise, {1, static_cast<int64_t>(noise.size())});
    for (auto& v : mel) v = v / 10.0f + 2.0f;
    const std::size_t frames = mel.size() / MEL_BINS;
    std::vector<float> windows;
    std::size_t count = 0;
    // Windows overlap, and one that would run past the end is left out: 100 frames give starts 0,
    // 8, 16 and 24, so four windows go through the model as one batch.
    for (std::size_t start = 0; start + MEL_WINDOW <= frames; start += SEED_STRIDE, ++count)
        windows.insert(windows.end(), mel.begin() + start * MEL_BINS, mel.begin() + (start + MEL_WINDOW) * MEL_BINS);
    // Assignment replaces the old embeddings, which is why reset does not clear them itself.
    features_ = embed_window(windows.data(), count);
}

std::vector<float> WakeWordModel::embed_window(const float* mel_frames, std::size_t windows) {
    std::vector<float> in(mel_frames, mel_frames + windows * MEL_WINDOW * MEL_BINS);
    return run(*s_->embed, s_->embed_io, in,
               {static_cast<int64_t>(windows), static_cast<int64_t>(MEL_WINDOW), static_cast<int64_t>(MEL_BINS), 1});
}

WakeWordModel::ScoreMap WakeWordModel::predict(const std::vector<float>& block) {
    pending_.insert(pending_.end(), block.begin(), block.end());
    std::size_t used = 0;
    // A block of 3000 samples is scored twice and leaves 440 pending; the score returned is that
    // of the second step. Smaller blocks may complete no step and repeat the previous score.
    while (pending_.size() - used >= STEP_SAMPLES) {
        raw_.insert(raw_.end(), pending_.begin() + used, pending_.begin() + used + STEP_SAMPLES);
        used += STEP_SAMPLES;
        while (raw_.size() > STEP_SAMPLES + MEL_CONTEXT) raw_.pop_front();
        score_step();
    }
    pending_.erase(pending_.begin(), pending_.begin() + used);
    return {{key_, scores_.empty() ? 0.0 : scores_.back()}};
}

void WakeWordModel::score_step() {
    append_mel_frames();
    const float* window = mel_.data() + (mel_.size() - MEL_WINDOW * MEL_BINS);
    auto emb = embed_window(window, 1);
    features_.insert(features_.end(), emb.begin(), emb.end());
    if (features_.size() > MAX_FEATURES * EMBED_DIM)
        features_.erase(features_.begin(), features_.end() - MAX_FEATURES * EMBED_DIM);
    double score = run_wake_model();
    // The model's result is dropped during the warm-up, but the step still fills the buffers.
    scores_.push_back(scores_.size() < WARM_SCORES ? 0.0 : score);
    // Trimming keeps 32 scores, well above WARM_SCORES, so a long run never falls back into the
    // forced zeros.
    if (scores_.size() > 64) scores_.erase(scores_.begin(), scores_.end() - 32);
}

void WakeWordModel::append_mel_frames() {
    // The deque is not contiguous, so the samples are copied into a vector for the tensor. On the
    // first step after a reset there are 1280 of them, later up to 1760 with the context.
    std::vector<float> audio(raw_.begin(), raw_.end());
    auto mel = run(*s_->mel, s_->mel_io, audio, {1, static_cast<int64_t>(audio.size())});
    // Must stay the same scaling as in seed_features, or seeded and live embeddings would come
    // from different ranges.
    for (auto& v : mel) v = v / 10.0f + 2.0f;
    // A partial last frame is cut off to keep rows aligned: 260 values append 8 frames and drop 4
    // values.
    mel_.insert(mel_.end(), mel.begin(), mel.end() - static_cast<long>(mel.size() % MEL_BINS));
    if (mel_.size() > MAX_MEL_FRAMES * MEL_BINS) mel_.erase(mel_.begin(), mel_.end() - MAX_MEL_FRAMES * MEL_BINS);
}

double WakeWordModel::run_wake_model() {
    const std::size_t need = wake_frames_ * EMBED_DIM;
    std::vector<float> in(need, 0.0f);
    const std::size_t have = std::min(need, features_.size());
    // The newest embeddings are aligned to the end and any shortfall stays zero at the front: with
    // 16 frames wanted and 10 held, the first 576 of 1536 values are zero.
    std::copy(features_.end() - static_cast<long>(have), features_.end(), in.end() - static_cast<long>(have));
    auto out = run(*s_->wake, s_->wake_io, in, {1, static_cast<int64_t>(wake_frames_), static_cast<int64_t>(EMBED_DIM)});
    if (out.empty()) throw std::runtime_error("wake model gave no score");
    return out[0];
}

}  // namespace zandrel_audio
