// The three-stage wake-word scorer on ONNX Runtime: audio → mel-spectrogram frames
// (melspectrogram.onnx) → 96-wide speech embeddings over windows of 76 frames
// (embedding_model.onnx) → the wake model's score over the last 16 embeddings.
//
// Audio arrives in blocks of any size on the 16-bit scale; it is scored in steps of 1280
// samples (80 ms). Between steps `predict` answers the last score; the first five scores after
// construction or `reset` are 0 while the rolling buffers fill. The two feature models are
// looked up beside the wake model, else in the installation's bin/wakeword folder.
// Construction throws std::runtime_error for a missing or unusable model. Not thread-safe:
// one caller at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_audio {

class WakeWordModel {
public:
    using ScoreMap = std::vector<std::pair<std::string, double>>;

    static constexpr std::size_t STEP_SAMPLES = 1280;
    static constexpr std::size_t MEL_BINS = 32;
    static constexpr std::size_t MEL_WINDOW = 76;
    static constexpr std::size_t EMBED_DIM = 96;

    explicit WakeWordModel(const std::filesystem::path& wake_model_path);
    ~WakeWordModel();
    WakeWordModel(const WakeWordModel&) = delete;
    WakeWordModel& operator=(const WakeWordModel&) = delete;

    // Feeds a block and answers {key: score}; the key is the model file's stem.
    ScoreMap predict(const std::vector<float>& block);
    // Empties the buffered audio, features and past scores.
    void reset();

    const std::string& key() const { return key_; }

private:
    struct Sessions;

    void score_step();
    void append_mel_frames();
    std::vector<float> embed_window(const float* mel_frames, std::size_t windows);
    double run_wake_model();
    void seed_features();

    std::unique_ptr<Sessions> s_;
    std::string key_;
    std::size_t wake_frames_ = 16;
    std::deque<float> raw_;            // recent samples, 16-bit scale
    std::vector<float> pending_;       // samples not yet scored
    std::vector<float> mel_;           // MEL_BINS values per frame, row-major
    std::vector<float> features_;      // EMBED_DIM values per embedding
    std::vector<double> scores_;
};

}  // namespace zandrel_audio
