// zandrel-core --wake-test as a child process, hearing through the file-plugin microphone.
#include "platform/process.h"
#include "support/file_microphone.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Runs zandrel-core --wake-test on prepared sound and checks the exit status, the two logs and the
// saved recording. WakeHome writes the sound and settings in its constructor, run() starts the
// child and waits for it, and log() reads the main log afterwards. The tests vary the phrase, the
// threshold setting or the capture device, and a changed file has to be in place before run().
struct WakeHome {
    TempDir dir;
    fs::path appdata() const { return dir / "appdata" / "KELVA-AI"; }
    fs::path userdata() const { return dir / "profile" / "Documents" / "KELVA-AI"; }

    WakeHome(const testsupport::Samples& heard, const std::string& extra_config = "") {
        testsupport::write_wake_home(dir.path(), heard, "none", extra_config);
    }

    // Takes the arguments by value because the program's path is put in front of them. A child
    // that hangs is bounded by the 60 s limit.
    process::RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), (testsupport::binary_dir() / "assistant" / "zandrel-core").string());
        process::SpawnOptions opt;
        opt.env = testsupport::isolated_core_env(dir.path());
        opt.cwd = dir.path();
        return process::run(args, std::chrono::seconds(60), "", opt);
    }
    std::string log() const { return testsupport::read_text(appdata() / "zandrel.log"); }
};

// Both the wake phrase and ordinary speech get the same tones around them, so the tests that
// compare them differ in the words alone.
testsupport::Samples heard(const std::string& phrase) {
    return testsupport::concat({testsupport::tone_samples(2.5), testsupport::speech_samples(phrase),
                                testsupport::tone_samples(1.0)});
}

TEST(WakeSelfTest, ReportsTheWakeWordAndSavesTheRecording) {
    WakeHome home(heard("hey jarvis"));
    auto r = home.run({"--wake-test", "2", "--llm-url", "http://127.0.0.1:9", "--whisper-url", "http://127.0.0.1:9"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    std::string log = home.log();
    EXPECT_NE(log.find("Audio module loaded (wake word + VAD fallback (energy-based))"), std::string::npos) << log;
    EXPECT_NE(log.find("Wake word self-test: say 'hey jarvis' for 2s. Watch wake.log for periodic 'Wake word score' + "
                       "RMS lines."),
              std::string::npos);
    EXPECT_NE(log.find("Wake word detected"), std::string::npos) << log;
    EXPECT_NE(log.find("Wake word self-test complete. Recording saved to " + (home.appdata() / "wake_test.wav").string()),
              std::string::npos);
    EXPECT_NE(log.find("Whisper server unreachable at http://127.0.0.1:9"), std::string::npos);
    EXPECT_NE(log.find("Speaker module loaded"), std::string::npos);
    std::string wav = testsupport::read_text(home.appdata() / "wake_test.wav");
    // A plain PCM WAV header takes 44 bytes, so a larger file holds recorded samples and not just
    // an empty recording.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The periodic scores go to their own log, which has to be read separately from zandrel.log.
    std::string wake = testsupport::read_text(home.appdata() / "wake.log");
    EXPECT_NE(wake.find("Wake word score: "), std::string::npos);
    EXPECT_EQ(log.find("Wake word score: "), std::string::npos);  // kept out of the main log
}

TEST(WakeSelfTest, OtherSpeechDoesNotFire) {
    WakeHome home(heard("what is the weather like today"));
    auto r = home.run({"--wake-test", "2", "--llm-url", "http://127.0.0.1:9", "--whisper-url", "http://127.0.0.1:9"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = home.log();
    EXPECT_EQ(log.find("Wake word detected"), std::string::npos);
    // The missing detection means something only if the self-test ran to its end; a child that
    // stopped early would log no detection either.
    EXPECT_NE(log.find("Wake word self-test complete."), std::string::npos);
}

TEST(WakeSelfTest, NonNumericThresholdLeavesNoAudio) {
    // The extra line gives a threshold that cannot be read as a number. That costs the whole audio
    // module, not just the wake word, so the requested self-test cannot run and the status is 1.
    WakeHome home(heard("hey jarvis"), "oww_threshold: abc\n");
    auto r = home.run({"--wake-test", "2", "--llm-url", "http://127.0.0.1:9", "--whisper-url", "http://127.0.0.1:9"});
    EXPECT_EQ(r.exit_code, 1);
    std::string log = home.log();
    EXPECT_NE(log.find("Audio module unavailable (could not convert string to float: 'abc') \u2014 use --interactive "
                       "for text mode"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Wake word self-test requested but audio is unavailable"), std::string::npos);
}

// No capture device: the test still runs its time on silence, paced by the retry, and saves it.
TEST(WakeSelfTest, MissingMicrophoneRecordsSilence) {
    WakeHome home(heard("hey jarvis"));
    // Points ALSA's default device at hardware card 77. It is written after the constructor has
    // prepared the home, so it is the definition in force when the child starts.
    testsupport::write_text(home.dir / ".asoundrc", "pcm.!default {\n  type hw\n  card 77\n}\n");
    auto r = home.run({"--wake-test", "1", "--llm-url", "http://127.0.0.1:9", "--whisper-url", "http://127.0.0.1:9"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = home.log();
    EXPECT_NE(log.find("Failed to initialize audio stream: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Wake word detected"), std::string::npos);
    EXPECT_NE(log.find("Wake word self-test complete. Recording saved to "), std::string::npos);
    // about a second of blocks at the block rate, not a spin's worth
    auto size = fs::file_size(home.appdata() / "wake_test.wav");
    // The bound is 44 + 4 * 16000 * 2 = 128044 bytes: a header and four seconds of two-byte
    // samples at 16000 a second, for a test asked to last one. A loop that did not wait between
    // failed reads would write far more.
    EXPECT_LT(size, 44u + 4u * 16000 * 2);
}

}  // namespace
