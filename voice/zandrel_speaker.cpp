/*
 * Prepares speaker recognition and turns recorded audio into voice embeddings. Construction checks
 * the thresholds, makes the voices folder, sets up the encoder and then loads the stored profiles.
 * Audio enters at _embed_segments, which brings it to the unit scale, has _segment_audio lay out
 * overlapping windows and passes each window to _embed. That step trims the window to its loud
 * span and hands the rest to the encoder. A missing library, model or usable encoder is recorded
 * in encoder_error and leaves the encoder null, after which embedding yields nothing instead of
 * throwing.
 */
#include "voice/zandrel_speaker.h"

#include "branding/zandrel_branding.h"
#include "platform/json_text.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace zandrel_speaker {
namespace {

logging::Logger& logger() { return logging::get_logger("Zandrel.Speaker"); }

// The fallback takes the same route as a set variable, so it has to be a parsable number text too.
// It stands in only for an unset variable: one that is set to blanks strips to nothing and throws,
// with the variable's name in the message.
double env_number(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    const std::string s = text::strip(v ? v : fallback);
    double out = 0.0;
    if (s.empty() || !text::parse_double(s, out))
        throw std::invalid_argument(std::string("could not convert string to float: '") + (v ? v : fallback) +
                                    "' (" + name + ")");
    return out;
}

// Truncates to whole samples: 0.02 s gives 320 and 0.8 s gives 12800. The duration must not be
// negative, as the result is unsigned.
std::size_t samples_for(double seconds) { return static_cast<std::size_t>(seconds * SAMPLE_RATE); }

fs::path exe_dir() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    // An unreadable link gives an empty path, which _find_model leaves out of its roots.
    return ec ? fs::path() : p.parent_path();
}

}  // namespace

template <typename V>
V* OrderedMap<V>::find(const std::string& k) {
    // A linear search that returns a pointer into the vector. A later set of a new name or an
    // erase can invalidate it, so it must not be kept across either.
    for (auto& [name, v] : items)
        if (name == k) return &v;
    return nullptr;
}
template <typename V>
const V* OrderedMap<V>::find(const std::string& k) const {
    for (const auto& [name, v] : items)
        if (name == k) return &v;
    return nullptr;
}
template <typename V>
void OrderedMap<V>::set(const std::string& k, V v) {
    if (V* p = find(k)) *p = std::move(v);
    else items.emplace_back(k, std::move(v));
}
template <typename V>
void OrderedMap<V>::erase(const std::string& k) {
    std::erase_if(items, [&](const auto& kv) { return kv.first == k; });
}
// The member templates are defined in this file, so other files can link only the value types
// instantiated here. A map with a new value type needs its own line.
template struct OrderedMap<std::vector<Embedding>>;
template struct OrderedMap<std::string>;
template struct OrderedMap<std::vector<double>>;

Thresholds Thresholds::from_environment() {
    // The values fill the struct by position, so this order must match the order in which
    // Thresholds declares its fields.
    return {env_number("ZANDREL_SPEAKER_SEGMENT_THRESHOLD", "0.75"),
            env_number("ZANDREL_SPEAKER_MATCH_THRESHOLD", "0.80"),
            env_number("ZANDREL_SPEAKER_RMS_FLOOR", "0.02"),
            env_number("ZANDREL_SPEAKER_ABS_FLOOR", "0.0015")};
}

const Thresholds& thresholds() {
    // An initialiser that throws leaves the static unset, so the next call reads the environment
    // again; after one success the values stay fixed.
    static const Thresholds t = Thresholds::from_environment();
    return t;
}

ZandrelSpeaker::ZandrelSpeaker(std::optional<fs::path> dir) {
    thresholds();  // a bad threshold variable fails construction
    voices_dir = dir && !dir->empty() ? *dir : zandrel_branding::appdata_dir_path() / "voices";
    fs::create_directories(voices_dir);
    _init_encoder();
    _load_profiles();
}

// Gathers candidates in order of preference and returns the first that is a regular file: the path
// from the environment, then four places under the executable's folder, then the same four under
// the working folder.
std::optional<fs::path> ZandrelSpeaker::_find_model() {
    std::vector<fs::path> found;
    // The variable adds a first candidate but does not end the search: if its path is no regular
    // file, the usual places are still tried.
    if (const char* env = std::getenv("ZANDREL_SPEAKER_MODEL"); env && *env) found.emplace_back(env);
    std::vector<fs::path> roots;
    // The speaker code lives in the executable itself.
    if (fs::path exe = exe_dir(); !exe.empty()) roots.push_back(exe);
    std::error_code ec;
    if (fs::path cwd = fs::current_path(ec); !ec) roots.push_back(cwd);
    for (const auto& r : roots)
        for (const fs::path& sub : {fs::path(), fs::path("bin") / "speaker", fs::path("speaker"), fs::path("models")})
            found.push_back(sub.empty() ? r / SHERPA_MODEL_FILENAME : r / sub / SHERPA_MODEL_FILENAME);
    std::vector<std::string> seen;
    for (const auto& c : found) {
        // When the program is started from its own folder both roots give the same paths, and the
        // second set is skipped. Paths are compared as text.
        if (std::find(seen.begin(), seen.end(), c.string()) != seen.end()) continue;
        seen.push_back(c.string());
        if (fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

// Each failure path sets encoder_error and logs what to do, and the constructor goes on without an
// encoder.
void ZandrelSpeaker::_init_encoder() {
    std::shared_ptr<SherpaLibrary> lib;
    try {
        lib = SherpaLibrary::load();
    } catch (const std::exception& e) {
        encoder_error = std::string("sherpa-onnx not importable (") + e.what() + ")";
        logger().error(
            "Voice encoder unavailable - speaker identification is DISABLED (identify will always return unknown, "
            "enroll always fails): sherpa-onnx is not installed. Run scripts/fetch-third-party.sh to install "
            "sherpa-onnx (version 1.13.8 or later) beside the program.");
        return;
    }
    auto found = _find_model();
    if (!found) {
        encoder_error = std::string("model ") + SHERPA_MODEL_FILENAME + " not found";
        logger().error(std::string("Voice encoder unavailable - speaker identification is DISABLED: ") +
                       SHERPA_MODEL_FILENAME +
                       " was not found. No package installs it here: put the file in bin/speaker beside "
                       "zandrel-core, or set ZANDREL_SPEAKER_MODEL to the path of a speaker-embedding model. Looked "
                       "beside zandrel-core and in the working folder, and in their bin/speaker, speaker and models "
                       "folders.");
        return;
    }
    try {
        // The library ends the process on metadata it cannot use: check first.
        check_model_metadata(*found);
        auto extractor = lib->create_extractor(*found, 1, false, "cpu");
        if (!extractor) throw SherpaError("model config failed sherpa's validate()");
        encoder = std::move(extractor);
        model_path = *found;
        encoder_dim = encoder->dim();
        logger().info("Voice encoder initialized: sherpa-onnx " + lib->version() + " " + SHERPA_MODEL_FILENAME + " (" +
                      std::to_string(*encoder_dim) + "-d)");
        if (!THRESHOLDS_CALIBRATED)
            logger().warning("Speaker thresholds are NOT calibrated for this encoder (segment " +
                             json_text::float_repr(thresholds().SEGMENT_MATCH_THRESHOLD) + ", identify " +
                             json_text::float_repr(thresholds().IDENTIFY_MATCH_THRESHOLD) +
                             ") - they are starting values, not measurements. Run 'speaker_diag sweep' on real "
                             "recordings, then set ZANDREL_SPEAKER_*_THRESHOLD.");
    } catch (const std::exception& e) {
        // The encoder is already stored when its dimension is asked for, so a throw after that
        // point must clear it again; the other methods take a non-null encoder as ready.
        encoder.reset();
        encoder_error = e.what();
        logger().error(
            "Voice encoder unavailable - speaker identification is DISABLED (identify will always return unknown, "
            "enroll always fails): sherpa-onnx failed to load " +
            found->string() + ": " + e.what());
    }
}

std::string ZandrelSpeaker::encoder_stamp() const { return ENCODER_STAMP; }

// With 48000-sample windows, a 24000 stride and a 12800 minimum, 80000 samples give [0, 48000),
// [24000, 72000) and [48000, 80000); a start at 72000 would leave only 8000. The last window
// reaches the end, so no tail is lost. Input of one window or less is taken whole, or dropped
// below the minimum.
std::vector<Bounds> ZandrelSpeaker::_segment_audio(std::size_t n) {
    const std::size_t W = samples_for(SEGMENT_SEC), S = samples_for(SEGMENT_STRIDE_SEC), M = samples_for(MIN_SEGMENT_SEC);
    std::vector<Bounds> out;
    if (n <= W) {
        if (n >= M) out.emplace_back(0, n);
        return out;
    }
    for (std::size_t start = 0; start + M <= n; start += S) out.emplace_back(start, std::min(start + W, n));
    return out;
}

// Measures loudness in 20 ms frames of 320 samples, ignoring an incomplete frame at the end, and
// keeps everything from the first loud frame through the last, pauses between them included.
std::optional<std::vector<float>> ZandrelSpeaker::_trim_silence(const std::vector<float>& seg) {
    if (seg.empty()) return std::nullopt;
    const std::size_t F = std::max<std::size_t>(1, samples_for(0.02));
    const std::size_t N = seg.size() / F;
    if (N < 1) return std::nullopt;
    std::vector<double> frame_rms(N);
    for (std::size_t i = 0; i < N; ++i) {
        double sum = 0.0;
        for (std::size_t j = i * F; j < (i + 1) * F; ++j) sum += static_cast<double>(seg[j]) * seg[j];
        frame_rms[i] = std::sqrt(sum / static_cast<double>(F));
    }
    const double peak = *std::max_element(frame_rms.begin(), frame_rms.end());
    // The absolute floor comes first because the gate is relative to the peak: in a window of
    // faint noise some frames would always pass a purely relative test.
    if (peak < thresholds().SPEECH_ABS_RMS_FLOOR) return std::nullopt;
    // With the default factor 0.02, a peak frame of 0.1 puts the gate at 0.002.
    const double gate = peak * thresholds().SPEECH_RMS_FLOOR;
    auto loud = [&](double r) { return r >= gate; };
    auto first = std::find_if(frame_rms.begin(), frame_rms.end(), loud);
    // Reached, for example, when the configured factor is above 1, which lifts the gate over the
    // peak itself.
    if (first == frame_rms.end()) return std::nullopt;
    auto last = std::find_if(frame_rms.rbegin(), frame_rms.rend(), loud);
    const std::size_t from = static_cast<std::size_t>(first - frame_rms.begin()) * F;
    // The reverse iterator counts frames from the end. With 100 frames and the last loud one at
    // index 79 the distance is 20, so the span ends at (100 − 20) × 320 = 25600, just past that
    // frame.
    const std::size_t to = (N - static_cast<std::size_t>(last - frame_rms.rbegin())) * F;
    if (to - from < samples_for(MIN_SPEECH_SEC)) return std::nullopt;
    return std::vector<float>(seg.begin() + static_cast<long>(from), seg.begin() + static_cast<long>(to));
}

// No encoder, too little speech, an empty result and an encoder exception all come back as no
// value, so one bad window does not end the whole utterance.
std::optional<Embedding> ZandrelSpeaker::_embed(const std::vector<float>& seg) const {
    if (!encoder) return std::nullopt;
    auto speech = _trim_silence(seg);
    if (!speech) return std::nullopt;
    try {
        Embedding e = encoder->compute(*speech, SAMPLE_RATE);
        if (e.empty()) {
            logger().debug("Unexpected embedding shape (0,), skipping");
            return std::nullopt;
        }
        return e;
    } catch (const std::exception& e) {
        logger().debug(std::string("Segment embed failed: ") + e.what());
        return std::nullopt;
    }
}

std::vector<EmbeddedSegment> ZandrelSpeaker::_embed_segments(const std::vector<float>& audio) const {
    std::vector<EmbeddedSegment> out;
    if (!encoder) return out;
    float peak = 0.0f;
    for (float v : audio) peak = std::max(peak, std::fabs(v));
    std::vector<float> scaled = audio;
    // A peak above 1 marks audio on the 16-bit scale, which is divided down, 16384 becoming 0.5.
    // The loudness floors in _trim_silence are meant for the unit scale.
    if (peak > 1.0f)
        for (auto& v : scaled) v = static_cast<float>(v / 32768.0);
    for (const auto& [start, end] : _segment_audio(scaled.size())) {
        std::vector<float> window(scaled.begin() + static_cast<long>(start), scaled.begin() + static_cast<long>(end));
        // Windows without an embedding are left out, so the result can be shorter than the window
        // list; the bounds still tell where each kept window lies in the input.
        if (auto e = _embed(window)) out.push_back({std::move(window), std::move(*e), {start, end}});
    }
    return out;
}

}  // namespace zandrel_speaker
