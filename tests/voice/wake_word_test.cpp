/*
 * Runs the wake word detector on prepared audio, from loading the models to the detection result.
 * A FileMicrophone takes the place of the real device and a FakeClock that of time. The detector
 * needs two feature models in the same folder as the wake model, so several tests build such a
 * folder with one part missing or damaged. Load errors are logged in the constructor, so a log
 * capture has to exist before the ZandrelAudio object does.
 */
#include "audio_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace audio_test;
using testsupport::FileMicrophone;
using testsupport::LogCapture;
using zandrel_audio::ZandrelAudio;

namespace {

// Two seconds of room before the phrase: the warm-up reads them when the stream opens.
Samples with_warm_up(const Samples& speech) {
    // The first 62 blocks are used up by the warm-up. The 10 after them lead into the speech, and
    // the last 60 leave time for a score that rises only after the phrase has ended.
    return testsupport::concat({blocks_of(62, 0.0), blocks_of(10, 0.0), speech, blocks_of(60, 0.0)});
}

void copy_feature_models(const fs::path& dir) {
    for (const char* f : {"melspectrogram.onnx", "embedding_model.onnx"}) fs::copy_file(oww_dir() / f, dir / f);
}

bool fires_on(const Samples& speech) {
    // Has to be in place before the first read_chunk, which opens the stream.
    FileMicrophone mic(with_warm_up(speech));
    FakeClock clock;
    ZandrelAudio audio("hey jarvis", hey_jarvis().string(), 0.5, clock.hooks());
    EXPECT_TRUE(audio.has_wake_model());
    // The 70 are the 10 quiet blocks before and the 60 after the speech. 16000 samples of speech
    // would give 31 + 70 = 101 reads.
    const std::size_t blocks = speech.size() / 512 + 70;
    for (std::size_t i = 0; i < blocks; ++i)
        if (audio.detect_wake_word(audio.read_chunk())) return true;
    return false;
}

TEST(WakeWord, FiresOnThePhraseAndNotOnOtherSpeech) {
    EXPECT_TRUE(fires_on(testsupport::speech_samples("hey jarvis")));
    EXPECT_FALSE(fires_on(testsupport::speech_samples("what time is it in the kitchen")));
}

TEST(WakeWord, MissingAndEmptyPathsLeaveDetectionOff) {
    {
        LogCapture log("Zandrel.Audio");
        ZandrelAudio audio("hey tavio", "/nonexistent/Hey_Tavio.onnx", 0.5);
        auto errors = log.messages(logging::ERROR);
        // A path that does not exist gives two errors, one for the file and one for the missing
        // model. The empty path below gives only the second.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "Custom wake word model not found: /nonexistent/Hey_Tavio.onnx");
        EXPECT_EQ(errors[1].rfind("No wake word model configured.", 0), 0u);
        // Even a loud block must return false when no model is loaded.
        EXPECT_FALSE(audio.detect_wake_word(zandrel_audio::AudioBlock(512, 9000.0f)));
        audio.reset_wake_word();  // nothing loaded: nothing happens
    }
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey tavio", "", 0.5);
    auto errors = log.messages(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("No wake word model configured.", 0), 0u);
}

TEST(WakeWord, DamagedModelIsReportedAndDetectionStaysOff) {
    testsupport::TempDir dir;
    // With intact feature models beside it, the broken wake model is the only thing that can fail.
    copy_feature_models(dir.path());
    testsupport::write_text(dir / "broken.onnx", "not a model");
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey tavio", (dir / "broken.onnx").string(), 0.5);
    EXPECT_FALSE(audio.has_wake_model());
    EXPECT_TRUE(log.any_message_contains("Failed to initialize wake word: ", logging::ERROR));
}

TEST(WakeWord, FeatureModelsMissingBesideTheWakeModel) {
    testsupport::TempDir dir;
    fs::copy_file(hey_jarvis(), dir / "hey_jarvis.onnx");
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey tavio", (dir / "hey_jarvis.onnx").string(), 0.5);
    EXPECT_FALSE(audio.has_wake_model());
    // The message has to name the file that is missing, since the wake model itself is intact.
    EXPECT_TRUE(log.any_message_contains("melspectrogram.onnx", logging::ERROR));
}

// The score line: first block always, then only more than 2.0 s after the last line; the key is
// the model's own (here a file named with other case than the preferred key).
TEST(WakeWord, ScoreLinesAreRateLimitedAndNameTheKey) {
    testsupport::TempDir dir;
    copy_feature_models(dir.path());
    fs::copy_file(hey_jarvis(), dir / "Hey_Tavio.onnx");
    FakeClock clock;
    ZandrelAudio audio("hey tavio", (dir / "Hey_Tavio.onnx").string(), 0.5, clock.hooks());
    LogCapture wake("Zandrel.Wake");
    zandrel_audio::AudioBlock block(512, 0.0f);
    // RMS is the root of the squared sum over 512. With a single non-zero sample that is the
    // sample divided by sqrt(512), about 22.627, which gives 812.4 and is printed as 812.
    block[0] = 812.4f * 22.627417f;  // one sample over 512: RMS 812.4
    audio.detect_wake_word(block);
    // Exactly 2.0 seconds is not yet more than the limit, so the second call logs nothing. The
    // extra millisecond below lets the third one through, which makes two lines.
    clock.advance(2.0);
    audio.detect_wake_word(block);
    clock.advance(0.001);
    audio.detect_wake_word(block);
    auto lines = wake.messages(logging::DEBUG);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Wake word score: 0.000 | RMS 812 | threshold 0.50 | key 'Hey_Tavio'");
    // With a model loaded the reset does real work, and it must not throw.
    audio.reset_wake_word();
}

TEST(WakeWord, WarmUpReadsTwoSecondsWhenTheStreamOpens) {
    // 62 blocks for the warm-up and one for the read_chunk call that triggers it.
    FileMicrophone mic(testsupport::concat({blocks_of(62, 0.0), blocks_of(1, 0.0)}));
    FakeClock clock;
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey jarvis", hey_jarvis().string(), 0.5, clock.hooks());
    audio.read_chunk();
    auto infos = log.messages(logging::INFO);
    auto warm = std::find(infos.begin(), infos.end(), "Warming up wake word model with ambient audio...");
    ASSERT_NE(warm, infos.end());
    // Guards the access to the following element, because the two messages have to be neighbours
    // among the INFO lines.
    ASSERT_NE(warm + 1, infos.end());
    EXPECT_EQ(*(warm + 1), "Wake word model warmed up");
}

}  // namespace
