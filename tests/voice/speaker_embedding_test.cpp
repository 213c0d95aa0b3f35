/*
 * Checks how a capture becomes voice embeddings: cutting windows, trimming silence, reading
 * thresholds, then finding and loading the model. Windowing and trimming are called as static
 * functions on sample counts or constant-level signals, so their limits can be tested to the
 * sample without an encoder. The encoder tests build a speaker object, which looks up its model
 * and logs during construction; the environment override and the log capture must therefore be in
 * place first. Model lookup reads process-wide state, the environment and the current directory,
 * so changes to either are confined to a short scope.
 */
#include "speaker_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace speaker_test;
using testsupport::LogCapture;
using testsupport::ScopedEnv;
using zandrel_speaker::ZandrelSpeaker;

namespace {

// Windows are 48000 samples long, 3 s at 16 kHz, and start 24000 apart, so neighbours overlap by
// half. The end of a window is clipped to the capture, and a clipped window counts if it still
// holds 12800 samples (0.8 s).
TEST(SpeakerWindows, ByCaptureLength) {
    using B = std::vector<zandrel_speaker::Bounds>;
    // A capture of up to 48000 samples gives at most one window; the half-overlapping start at
    // 24000 comes in from 48001. At 60799 a third window from 48000 would hold 12799 samples and
    // is dropped, at 60800 it holds 12800 and stays. At 80000 the start at 72000 leaves just 8000,
    // so there are three.
    struct Case {
        std::size_t n;
        B windows;
    } cases[] = {
        {12799, {}},
        {12800, {{0, 12800}}},
        {48000, {{0, 48000}}},
        {48001, {{0, 48000}, {24000, 48001}}},
        {60799, {{0, 48000}, {24000, 60799}}},
        {60800, {{0, 48000}, {24000, 60800}, {48000, 60800}}},
        {72000, {{0, 48000}, {24000, 72000}, {48000, 72000}}},
        {80000, {{0, 48000}, {24000, 72000}, {48000, 80000}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ZandrelSpeaker::_segment_audio(c.n), c.windows) << c.n;
    // The last start that leaves 12800 samples is 288000, which is 12 × 24000, so starts 0 to 12
    // give 13 windows.
    EXPECT_EQ(ZandrelSpeaker::_segment_audio(300800).size(), 13u);
}

TEST(SpeakerTrim, WholeLoudFramesBetweenTheGates) {
    // Each run is a number of 320-sample frames (20 ms at 16 kHz) at one constant level, so a
    // frame's peak and its RMS are the same value and the gates can be hit exactly.
    auto frames = [](std::initializer_list<std::pair<std::size_t, float>> runs) {
        std::vector<float> out;
        for (auto [n, level] : runs) out.insert(out.end(), n * 320, level);
        return out;
    };
    EXPECT_FALSE(ZandrelSpeaker::_trim_silence({}).has_value());
    // One sample short of a frame, so there is no whole frame to measure, however loud the signal
    // is.
    EXPECT_FALSE(ZandrelSpeaker::_trim_silence(std::vector<float>(319, 0.5f)).has_value());
    EXPECT_FALSE(ZandrelSpeaker::_trim_silence(std::vector<float>(16000, 0.0f)).has_value());
    // 24 loud frames (7680 samples) are too short, 25 (8000) are kept
    EXPECT_FALSE(ZandrelSpeaker::_trim_silence(frames({{10, 0.0f}, {24, 0.3f}, {10, 0.0f}})).has_value());
    // 25 × 320 = 8000 samples, the 0.5 s minimum; the ten silent frames on either side are cut
    // off.
    auto kept = ZandrelSpeaker::_trim_silence(frames({{10, 0.0f}, {25, 0.3f}, {10, 0.0f}}));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), 8000u);
    // the absolute gate: a peak exactly at the floor passes
    auto floor = ZandrelSpeaker::_trim_silence(frames({{30, 0.0015f}}));
    ASSERT_TRUE(floor.has_value());
    EXPECT_EQ(floor->size(), 9600u);
    EXPECT_FALSE(ZandrelSpeaker::_trim_silence(frames({{30, 0.0014f}})).has_value());
    // quiet frames between two bursts stay in; a trailing partial frame is never kept
    auto two = frames({{5, 0.0f}, {15, 0.5f}, {20, 0.001f}, {15, 0.5f}, {5, 0.0f}});
    // These 100 samples are as loud as the bursts. They must not extend the kept span, since they
    // do not fill a frame.
    two.insert(two.end(), 100, 0.5f);
    auto span = ZandrelSpeaker::_trim_silence(two);
    ASSERT_TRUE(span.has_value());
    // The span runs from the first loud frame to the last: 15 + 20 + 15 = 50 frames. The middle 20
    // at 0.001 are below the gate of 0.5 × 0.02 = 0.01 but lie inside it.
    EXPECT_EQ(span->size(), 50u * 320);
    // the relative gate is peak × 0.02 of this window's own peak
    auto edge = ZandrelSpeaker::_trim_silence(frames({{1, 0.0101f}, {30, 0.5f}}));
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(edge->size(), 31u * 320);
    auto below = ZandrelSpeaker::_trim_silence(frames({{1, 0.0099f}, {30, 0.5f}}));
    ASSERT_TRUE(below.has_value());
    EXPECT_EQ(below->size(), 30u * 320);
}

TEST(SpeakerThresholds, ReadFromTheEnvironmentWithoutClamping) {
    {
        // Nothing is overridden here, so the defaults are seen only if the process environment
        // sets neither threshold.
        auto t = zandrel_speaker::Thresholds::from_environment();
        EXPECT_EQ(t.SEGMENT_MATCH_THRESHOLD, 0.75);
        EXPECT_EQ(t.IDENTIFY_MATCH_THRESHOLD, 0.8);
    }
    {
        // Surrounding blanks are accepted, and 1.5 comes back unchanged although no cosine score
        // can reach it.
        ScopedEnv e("ZANDREL_SPEAKER_SEGMENT_THRESHOLD", " 1.5 ");
        EXPECT_EQ(zandrel_speaker::Thresholds::from_environment().SEGMENT_MATCH_THRESHOLD, 1.5);
    }
    // A value that does not parse is an error; it does not fall back to the default of 0.75.
    for (const char* bad : {"abc", ""}) {
        ScopedEnv e("ZANDREL_SPEAKER_SEGMENT_THRESHOLD", bad);
        EXPECT_THROW(zandrel_speaker::Thresholds::from_environment(), std::invalid_argument) << bad;
    }
}

TEST(SpeakerModelSearch, EnvironmentFirstThenTheFolders) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "m.onnx", "x");
    {
        ScopedEnv e("ZANDREL_SPEAKER_MODEL", (dir / "m.onnx").string());
        EXPECT_EQ(ZandrelSpeaker::_find_model(), dir / "m.onnx");
    }
    for (const std::string v : {dir.path().string(), (dir / "missing.onnx").string(), std::string()}) {
        ScopedEnv e("ZANDREL_SPEAKER_MODEL", v);
        // An override that is not an existing file is passed over and the search goes on. What it
        // then finds depends on the machine, so the test asks only that the bad path itself is not
        // returned.
        EXPECT_NE(ZandrelSpeaker::_find_model(), std::optional<fs::path>(v)) << v;
    }
    fs::create_directories(dir / "bin" / "speaker");
    testsupport::write_text(dir / "bin" / "speaker" / zandrel_speaker::SHERPA_MODEL_FILENAME, "x");
    ScopedEnv e("ZANDREL_SPEAKER_MODEL", std::nullopt);
    auto old = fs::current_path();
    // The search also looks in bin/speaker under the current directory. The old directory is put
    // back before the check, so a failed expectation leaves later tests where they were and the
    // temporary folder is no longer in use when it is removed.
    fs::current_path(dir.path());
    auto found = ZandrelSpeaker::_find_model();
    fs::current_path(old);
    EXPECT_EQ(found, dir.path() / "bin" / "speaker" / zandrel_speaker::SHERPA_MODEL_FILENAME);
}

TEST(SpeakerEncoder, LoadsTheTestModelAndWarnsThatThresholdsAreUncalibrated) {
    SpeakerFixture f;
    LogCapture log("Zandrel.Speaker");
    auto s = f.make();
    ASSERT_TRUE(s->encoder) << s->encoder_error.value_or("");
    EXPECT_EQ(s->encoder_dim, 256);
    EXPECT_EQ(s->model_path, test_model());
    EXPECT_TRUE(fs::is_directory(f.voices()));
    EXPECT_TRUE(log.any_message_contains("Voice encoder initialized: sherpa-onnx ", logging::INFO));
    EXPECT_TRUE(log.any_message_contains("(256-d)", logging::INFO));
    EXPECT_TRUE(log.any_message_contains("Speaker thresholds are NOT calibrated for this encoder (segment 0.75, identify 0.8)",
                                         logging::WARNING));
    EXPECT_TRUE(log.any_message_contains("Loaded 0 speaker profiles (0 embeddings, sherpa-stamped v3 format)", logging::INFO));

    // real embeddings: a window of speech gives one of the model's width, silence none
    auto clip = voice_clip("the quick brown fox jumps over the lazy dog", "en");
    auto segs = s->_embed_segments(clip);
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].embedding.size(), 256u);
    EXPECT_EQ(segs[0].bounds.first, 0u);
    // Silent windows are left out of the result, not returned as zero vectors.
    EXPECT_TRUE(s->_embed_segments(std::vector<float>(48000, 0.0f)).empty());
}

// A model whose metadata the library would die on is refused before it gets there.
TEST(SpeakerEncoder, UnusableModelsLeaveIdentificationDisabledAndTheProcessAlive) {
    testsupport::TempDir dir;
    const fs::path no_meta = testsupport::third_party_dir() / "test-models" / "openwakeword" / "melspectrogram.onnx";
    testsupport::write_text(dir / "garbage.onnx", "not a model at all");
    for (const fs::path& model : {no_meta, dir / "garbage.onnx"}) {
        ScopedEnv e("ZANDREL_SPEAKER_MODEL", model.string());
        LogCapture log("Zandrel.Speaker");
        ZandrelSpeaker s(dir / "voices");
        EXPECT_FALSE(s.encoder);
        ASSERT_TRUE(s.encoder_error.has_value());
        EXPECT_TRUE(log.any_message_contains("sherpa-onnx failed to load " + model.string() + ": ", logging::ERROR));
        // Five seconds of loud signal would pass the length and energy checks, so these refusals
        // come from the absent encoder.
        EXPECT_FALSE(s.enroll("Ann", std::vector<float>(80000, 0.5f)));
        auto r = s.diagnose(std::vector<float>(80000, 0.5f));
        EXPECT_EQ(r.verdict, "encoder_unavailable");
        EXPECT_EQ(r.hint, "voice encoder failed to load (" + *s.encoder_error + ") - no segment can ever be scored");
        auto id = s.identify(std::vector<float>(80000, 0.5f));
        EXPECT_EQ(id.name, "unknown");
        EXPECT_EQ(id.confidence, 0.0);
    }
}

TEST(SpeakerEncoder, MissingModel) {
    testsupport::TempDir dir;
    // With no override the folders are still searched, so the test needs a current directory
    // without the model in its bin/speaker.
    ScopedEnv e("ZANDREL_SPEAKER_MODEL", std::nullopt);
    LogCapture log("Zandrel.Speaker");
    ZandrelSpeaker s(dir / "voices");
    EXPECT_FALSE(s.encoder);
    EXPECT_EQ(s.encoder_error, std::string("model wespeaker_en_voxceleb_CAM.onnx not found"));
    // Where the model comes from here, and how to point at one.
    EXPECT_TRUE(log.any_message_contains(
        "wespeaker_en_voxceleb_CAM.onnx was not found. No package installs it here: put the file in bin/speaker beside "
        "zandrel-core, or set ZANDREL_SPEAKER_MODEL to the path of a speaker-embedding model.",
        logging::ERROR));
    EXPECT_FALSE(log.any_message_contains("downloaded during build"));
}

}  // namespace
