// Speech that stops after repeated stalls, or whose speaker fails at once, says so where the
// user sees it: zandrel.log and the console the prompt runs in; a stop does not wait for a
// speaker that never returns.
#include "../gui/core_window.h"

#include "assistant/app_logging.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_whisper_server.h"
#include "platform/text.h"
#include "platform/process.h"
#include "support/file_microphone.h"
#include "support/test_support.h"
#include "voice/zandrel_tts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// The console voice loop of zandrel-core in `home`, with home/bin first on PATH (the speech
// stand-ins) and its output in out.txt and err.txt.
process::Child spawn_console_core(const fs::path& home, const std::string& llm_url, const std::string& whisper_url) {
    process::SpawnOptions opt;
    opt.env = testsupport::isolated_core_env(home);
    (*opt.env)["PATH"] = (home / "bin").string() + ":/usr/bin:/bin";
    opt.cwd = home;
    opt.stdout_mode = (home / "out.txt").string();
    opt.stderr_mode = (home / "err.txt").string();
    return process::spawn({(testsupport::binary_dir() / "assistant" / "zandrel-core").string(), "--no-gui", "--llm-url",
                           llm_url, "--whisper-url", whisper_url},
                          opt);
}

// A console voice loop's user folder that hears the wake word and then `request` once, and
// speaks through `engine` without an acknowledgement.
void write_voice_home(const fs::path& home, const std::string& request, const std::string& engine) {
    testsupport::write_wake_home(
        home,
        testsupport::concat({testsupport::tone_samples(1.5), testsupport::speech_samples("hey jarvis"),
                             testsupport::tone_samples(0.8), testsupport::speech_samples(request),
                             testsupport::tone_samples(3.0)}),
        engine, "voice_ack: 'off'\nupdate_check_prompted: true\n");
}

}  // namespace

TEST(SpeechStall, GivingUpReachesTheLogAndTheConsole) {
    TempDir dir;
    // A speaker that never reports the end, as spd-say does without an audio output.
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    testsupport::write_text(bin / "spd-say", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(bin / "spd-say", fs::perms::owner_all);
    testsupport::ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));

    auto tree = zandrel_app::setup_log_tree(dir / "logs" / "zandrel.log");
    std::FILE* console = std::tmpfile();
    zandrel_app::attach_console_handler(tree, false, console);
    {
        zandrel_tts::ZandrelTTS tts({.engine = "spd-say", .spd_say_wait_floor = std::chrono::milliseconds(250)});
        ASSERT_EQ(tts._os_name(), "Linux");
        for (int i = 0; i < zandrel_tts::SPD_SAY_STALL_LIMIT; ++i) tts.speak("h", "en");
    }
    logging::shutdown();

    const std::string main_log = testsupport::read_text(dir / "logs" / "zandrel.log");
    std::fseek(console, 0, SEEK_SET);
    std::string con(1 << 16, '\0');
    con.resize(std::fread(con.data(), 1, con.size(), console));
    std::fclose(console);
    const std::string line =
        "TTS: spd-say did not finish within 0.5 s (no audio output?), 3 times in a row; speech is off for this run\n";
    EXPECT_NE(main_log.find(" | WARNING | " + line), std::string::npos) << main_log;
    EXPECT_NE(con.find(" | " + line), std::string::npos) << con;
}

// The console voice loop whose spd-say ends at once with status 1, as it does when the speech
// daemon cannot be started: the reply and the goodbye are both tried, and the failure is said
// once, in spd-say's own words, in zandrel.log and on the console.
TEST(SpeechStall, SpeakerThatFailsAtOnceIsSaidOnceInItsOwnWords) {
    fakes::FakeWhisperServer whisper;
    whisper.answer(200, R"({"text": " Okay, goodbye "})");
    fakes::FakeLlmServer llm;
    llm.push(fakes::FakeLlmReply::stream_text({"Have a good evening."}));
    TempDir home;
    write_voice_home(home.path(), "okay goodbye", "spd-say");
    const fs::path bin = home / "bin";
    const fs::path tried = home / "tried.txt";
    // Records the text it was given (its last argument), then fails the way spd-say does.
    testsupport::write_text(bin / "spd-say", "#!/bin/sh\nfor a; do last=$a; done\nprintf '%s\\n' \"$last\" >> '" +
                                                 tried.string() +
                                                 "'\necho 'Failed to connect to Speech Dispatcher:' >&2\n"
                                                 "echo 'Error: Autospawn failed. Speech Dispatcher refused to start "
                                                 "with error code, stating this as a reason:' >&2\nexit 1\n");
    fs::permissions(bin / "spd-say", fs::perms::owner_all);

    process::Child child = spawn_console_core(home.path(), llm.base_url(), whisper.base_url());
    guitest::KillOnFailure guard{child};
    auto code = child.wait(std::chrono::seconds(120));
    ASSERT_TRUE(code.has_value()) << "zandrel-core did not end on the spoken goodbye";
    EXPECT_EQ(*code, 0);

    const std::string texts = fs::exists(tried) ? testsupport::read_text(tried) : "";
    EXPECT_NE(texts.find("Have a good evening.\n"), std::string::npos) << texts;
    EXPECT_NE(texts.find("Catch you later!\n"), std::string::npos) << texts;
    const std::string line =
        "TTS: spd-say failed (exit status 1): Failed to connect to Speech Dispatcher: Error: Autospawn failed. Speech "
        "Dispatcher refused to start with error code, stating this as a reason:; nothing is spoken while it fails";
    const std::string log = testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log");
    const std::size_t first = log.find(" | WARNING | " + line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING | TTS: spd-say failed", first + line.size()), std::string::npos) << "said once only\n" << log;
    const std::string console = testsupport::read_text(home / "out.txt") + testsupport::read_text(home / "err.txt");
    EXPECT_NE(console.find(line), std::string::npos) << console;
}

// The console voice loop stopped by Ctrl+C, through a speaker that never returns: the
// shutdown still announces the save, but hands the text over instead of waiting out its
// speaking estimate (12.5 s), and the run ends through the shutdown sequence.
TEST(SpeechStall, AStopHandsTheShutdownAnnouncementOverWithoutWaiting) {
    TempDir home;
    testsupport::write_file_microphone(home.path(), {});
    testsupport::write_text(home / "profile" / "Documents" / "KELVA-AI" / "config.yaml",
                            "tts_engine: spd-say\nvoice_ack: 'off'\nupdate_check_prompted: true\n");
    const fs::path bin = home / "bin";
    const fs::path spoken = home / "spoken.txt";
    // Records each run's arguments on a line, then never returns.
    testsupport::write_text(bin / "spd-say", "#!/bin/sh\necho \"$*\" >> '" + spoken.string() + "'\nexec sleep 600\n");
    fs::permissions(bin / "spd-say", fs::perms::owner_all);
    process::Child child = spawn_console_core(home.path(), "http://127.0.0.1:9", "http://127.0.0.1:9");
    const fs::path log_file = home / "appdata" / "KELVA-AI" / "zandrel.log";
    auto log = [&] { return fs::exists(log_file) ? testsupport::read_text(log_file) : std::string(); };
    bool listening = false;
    for (int i = 0; i < 1200 && !(listening = log().find("Listening for wake word") != std::string::npos); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!listening) child.kill();
    ASSERT_TRUE(listening) << log();

    const auto sent = std::chrono::steady_clock::now();
    ::kill(child.pid(), SIGINT);
    auto code = child.wait(std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    if (!code) child.kill();
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after the signal";
    EXPECT_EQ(*code, 0);
    const std::string text = log();
    EXPECT_NE(text.find("Saving this conversation to memory"), std::string::npos) << text;
    EXPECT_NE(text.find("Zandrel shutdown complete."), std::string::npos) << text;
    // Handed over: no waiting for the end of the speech.
    const std::string runs = fs::exists(spoken) ? testsupport::read_text(spoken) : "";
    EXPECT_NE(runs.find("-l en -r -50 -- Saving our chat to memory now.\n"), std::string::npos) << runs;
    EXPECT_EQ(runs.find("-w -l en -r -50 -- Saving our chat"), std::string::npos) << runs;
    // Below the 12.5 s estimate the announcement used to be waited out for (that wait came on
    // top of the shutdown itself), with room for a busy machine.
    EXPECT_LT(seconds, 11.0) << "the stop took " << seconds << " s";
}

// The console voice loop speaking a 220-character reply through espeak-ng, which speaks for as
// long as the text takes (here: for ever). A signal ends the speech at once and the run through
// the shutdown sequence; the shutdown's announcement still goes to a speaker of its own, and
// nobody waits for that one either.
class EspeakStop : public testing::TestWithParam<int> {};

TEST_P(EspeakStop, ASignalDuringAReplyEndsTheSpeechAndTheRun) {
    fakes::FakeWhisperServer whisper;
    whisper.answer(200, R"({"text": " Tell me about the lighthouse "})");
    const std::string reply =
        "The lighthouse on the northern cape was built of grey granite in eighteen fifty, and for a hundred years, "
        "its keepers climbed one hundred and twelve steps every evening to light the great brass lamp above the quiet bays.";
    ASSERT_EQ(reply.size(), 220u);
    fakes::FakeLlmServer llm;
    llm.push(fakes::FakeLlmReply::stream_text({reply}));

    TempDir home;
    write_voice_home(home.path(), "tell me about the lighthouse", "espeak");
    // The save at the stop announces itself.
    const fs::path config = home / "profile" / "Documents" / "KELVA-AI" / "config.yaml";
    testsupport::write_text(config, text::replace_all(testsupport::read_text(config), "index_on_shutdown: false",
                                                      "index_on_shutdown: true"));
    // Each speaking run appends its text (standard input) as a line and then never ends.
    const fs::path bin = home / "bin";
    const fs::path spoken = home / "spoken.txt";
    const testsupport::SleepingStandIns leftovers(home / "espeak.pids");
    testsupport::write_text(bin / "espeak-ng", "#!/bin/sh\ncase \"$*\" in *--stdin*) ;; *) exit 0;; esac\necho $$ >> '" +
                                                   leftovers.pid_file().string() + "'\ncat >> '" + spoken.string() +
                                                   "'\necho >> '" + spoken.string() + "'\nexec sleep 600\n");
    fs::permissions(bin / "espeak-ng", fs::perms::owner_all);

    process::Child child = spawn_console_core(home.path(), llm.base_url(), whisper.base_url());
    guitest::KillOnFailure guard{child};
    const fs::path log_file = home / "appdata" / "KELVA-AI" / "zandrel.log";
    auto log = [&] { return fs::exists(log_file) ? testsupport::read_text(log_file) : std::string(); };
    auto said = [&] { return fs::exists(spoken) ? testsupport::read_text(spoken) : std::string(); };
    ASSERT_TRUE(testsupport::eventually([&] { return said().find(reply) != std::string::npos; }, std::chrono::minutes(2)))
        << log();

    const std::size_t log_at_signal = log().size();
    const auto sent = std::chrono::steady_clock::now();
    ::kill(child.pid(), GetParam());
    auto code = child.wait(std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after the signal, waiting for the speech";
    EXPECT_EQ(*code, 0);
    // espeak-ng speaks 220 characters in about ten seconds; this speaker never ends.
    EXPECT_LT(seconds, 30.0) << "the stop took " << seconds << " s";
    const std::string after = log().substr(log_at_signal);
    EXPECT_NE(after.find("Shutdown requested"), std::string::npos) << after;
    EXPECT_NE(after.find("Zandrel shutdown complete."), std::string::npos) << after;
    EXPECT_TRUE(testsupport::eventually(
        [&] { return said().find("\nSaving our chat to memory now.\n") != std::string::npos; }))
        << said();
}

INSTANTIATE_TEST_SUITE_P(Signals, EspeakStop, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });
