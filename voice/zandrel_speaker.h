// ZandrelSpeaker: who spoke an utterance. Captures are cut into overlapping windows, each
// window's speech span is embedded by the sherpa-onnx extractor, enrolment stores up to 12
// embeddings per person under voices_dir/<Name>/ (seg_NNN.npy + profile.json), and
// identification names the profile with a strict majority of confident window votes.
//
// An unavailable extractor (library or model missing, bad metadata) leaves `encoder` null:
// enrolment then fails and identification answers "unknown" with a verdict saying why.
// Enrolment writes the new profile into a temporary sibling folder and swaps it in, so a
// failed write never leaves the speaker without a profile. No threads, no locks: one caller
// at a time. Logs on "Zandrel.Speaker".
#pragma once

#include "voice/sherpa_extractor.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_speaker {

namespace fs = std::filesystem;

constexpr int SAMPLE_RATE = 16000;
constexpr double SEGMENT_SEC = 3.0;
constexpr double SEGMENT_STRIDE_SEC = 1.5;
constexpr double MIN_SEGMENT_SEC = 0.8;
constexpr std::size_t MAX_EMBEDDINGS_PER_PROFILE = 12;
constexpr bool THRESHOLDS_CALIBRATED = false;
constexpr const char* SHERPA_MODEL_FILENAME = "wespeaker_en_voxceleb_CAM.onnx";
// Names the embedding space; every stored profile carries it. A model of another width is told
// apart by the width of its embeddings, not by its file name.
constexpr const char* ENCODER_STAMP = "sherpa-onnx:wespeaker_en_voxceleb_CAM:512";
constexpr const char* PROFILE_META = "profile.json";
constexpr double MIN_SPEECH_SEC = 0.5;

// The thresholds read from the environment (ZANDREL_SPEAKER_SEGMENT_THRESHOLD, ..._MATCH_
// THRESHOLD, ..._RMS_FLOOR, ..._ABS_FLOOR) with their default texts. A variable that is set but
// empty or not a number throws std::invalid_argument.
struct Thresholds {
    double SEGMENT_MATCH_THRESHOLD;
    double IDENTIFY_MATCH_THRESHOLD;
    double SPEECH_RMS_FLOOR;
    double SPEECH_ABS_RMS_FLOOR;
    static Thresholds from_environment();
};
// Read once per process (the first call); rethrows the conversion error every call.
const Thresholds& thresholds();

using Embedding = std::vector<float>;
using Bounds = std::pair<std::size_t, std::size_t>;  // [start, end) sample indices

struct EmbeddedSegment {
    std::vector<float> samples;  // the window on the normalised scale, untrimmed
    Embedding embedding;
    Bounds bounds;
};

// Insertion-ordered map of profile names (the tie-break order of identification).
template <typename V>
struct OrderedMap {
    std::vector<std::pair<std::string, V>> items;
    V* find(const std::string& k);
    const V* find(const std::string& k) const;
    void set(const std::string& k, V v);  // a present name keeps its place
    void erase(const std::string& k);
    bool empty() const { return items.empty(); }
    std::size_t size() const { return items.size(); }
};

struct SegmentReport {
    std::string speaker;
    double score = 0.0;                                    // rounded to 3 places
    std::vector<std::pair<std::string, double>> scores;    // highest first, rounded
    double start_sec = 0.0, end_sec = 0.0;                 // rounded to 1 place
    bool voted = false;
};

struct SpeakerReport {
    std::vector<SegmentReport> segments;
    OrderedMap<std::vector<double>> votes;
    std::optional<std::string> plurality;
    std::optional<std::string> name;
    double confidence = 0.0;
    long total_votes = 0;
    long margin = 0;
    double best_score = 0.0;
    long n_segments = 0;
    std::string verdict = "ok";
    std::string hint;
    std::optional<std::string> encoder;
    OrderedMap<std::string> stale_profiles;
    struct {
        double segment = 0.0;
        double identify = 0.0;
        bool calibrated = THRESHOLDS_CALIBRATED;
    } thresholds;
};

struct Identification {
    std::string name;
    double confidence;
    std::vector<SegmentReport> segments;  // filled only when asked for
};

class ZandrelSpeaker {
public:
    explicit ZandrelSpeaker(std::optional<fs::path> voices_dir = std::nullopt);

    bool enroll(const std::string& name, const std::vector<float>& audio, double min_duration = 3.0);
    std::vector<std::string> list_profiles() const;
    SpeakerReport diagnose(const std::vector<float>& audio, std::optional<double> threshold = std::nullopt) const;
    Identification identify(const std::vector<float>& audio, std::optional<double> threshold = std::nullopt,
                            bool return_segments = false) const;

    static std::vector<Bounds> _segment_audio(std::size_t n_samples);
    static std::optional<std::vector<float>> _trim_silence(const std::vector<float>& seg);
    std::optional<Embedding> _embed(const std::vector<float>& seg) const;
    std::vector<EmbeddedSegment> _embed_segments(const std::vector<float>& audio) const;
    static std::optional<fs::path> _find_model();
    static nlohmann::json _read_meta(const fs::path& profile_dir);
    // The stamp profiles are written with and compared against: always ENCODER_STAMP, whatever
    // the model file is called; the embedding width is checked beside it.
    std::string encoder_stamp() const;

    fs::path voices_dir;
    std::unique_ptr<SpeakerExtractor> encoder;
    std::optional<std::string> encoder_error;
    std::optional<int> encoder_dim;
    std::optional<fs::path> model_path;
    OrderedMap<std::vector<Embedding>> profiles;
    OrderedMap<std::string> stale_profiles;

private:
    void _init_encoder();
    void _load_profiles();
    void _load_entry(const fs::directory_entry& entry);
    std::optional<std::string> _stale_reason(const nlohmann::json& stamp, const std::vector<Embedding>& embs) const;
    void _write_profile(const fs::path& dir, const std::string& name, const std::vector<Embedding>& kept) const;
    void _swap_in(const fs::path& staged, const fs::path& target) const;
};

// The decision of identification from already embedded windows (diagnose's scoring steps).
SpeakerReport decide_speaker(const OrderedMap<std::vector<Embedding>>& profiles,
                             const std::vector<EmbeddedSegment>& segments, SpeakerReport report, double threshold);

}  // namespace zandrel_speaker
