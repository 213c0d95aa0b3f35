#include "voice/zandrel_tts.h"

#include "tts_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

using namespace zandrel_tts;
using namespace tts_test;
using Argv = std::vector<std::string>;

namespace {

struct EnginesFixture : ::testing::Test {
    testsupport::TempDir tmp;
    StandIns bins{tmp.path()};
    void SetUp() override {
        bins.add_recorder("spd-say");
        bins.add_recorder("espeak-ng", true);
        bins.add_recorder("say");
    }
    std::shared_ptr<FakePlatform> platform(const std::string& os) {
        auto p = std::make_shared<FakePlatform>(os);
        list_voices(true, *p);
        return p;
    }
    // The runs that spoke, without the voice listings of the inventory.
    std::vector<Argv> speaking(const std::string& program) const {
        std::vector<Argv> out;
        for (auto& c : bins.calls(program))
            if (c != Argv{"--voices"} && c != Argv{"-v", "?"}) out.push_back(c);
        return out;
    }
};

}  // namespace

TEST_F(EnginesFixture, SpdSayWaitsAndGetsOnlyTheLanguage) {
    ZandrelTTS tts({.engine = "auto", .rate = 300, .volume = 0.2, .voice_es = "Helena", .platform = platform("Linux")});
    ASSERT_EQ(tts.engine_name(), "spd-say");
    tts.speak("Hola, ¿cómo estás?");
    tts.speak("-5 degrees", "en");
    tts._speak_platform("--help");
    auto calls = speaking("spd-say");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (Argv{"-w", "-l", "es", "-r", "-50", "--", "Hola, ¿cómo estás?"}));
    EXPECT_EQ(calls[1], (Argv{"-w", "-l", "en", "-r", "-50", "--", "-5 degrees"}));
    EXPECT_EQ(calls[2], (Argv{"-w", "-l", "en", "-r", "-50", "--", "--help"}));
}

TEST_F(EnginesFixture, EspeakAmplitudeVoiceAndUtf8Input) {
    struct Case {
        double volume;
        std::string text;
        std::optional<std::string> language;
        Argv argv;
    };
    const std::vector<Case> cases = {
        {0.9, "Hello", std::nullopt, {"-a", "90", "-s", "180", "-ven-us", "--stdin"}},
        {1.5, "Mañana, ¿sí?", std::nullopt, {"-a", "150", "-s", "180", "-ves-la", "--stdin"}},
        {0.29, "-a 0 trick", "en", {"-a", "28", "-s", "180", "-ven-us", "--stdin"}},
        {0.5, "hello", "spanish", {"-a", "50", "-s", "180", "-ves-la", "--stdin"}},
    };
    std::string all_input;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ZandrelTTS tts({.engine = "espeak", .volume = cases[i].volume, .platform = platform("Linux")});
        tts._speak_platform(cases[i].text, cases[i].language);
        all_input += cases[i].text;
        auto calls = speaking("espeak-ng");
        ASSERT_EQ(calls.size(), i + 1);
        EXPECT_EQ(calls[i], cases[i].argv) << cases[i].text;
    }
    EXPECT_EQ(bins.stdin_of("espeak-ng"), all_input);  // UTF-8 bytes, unchanged
}

TEST_F(EnginesFixture, SayOnMacOsFollowsVoicesAndFallsBackByLanguage) {
    auto mac = platform("Darwin");
    mac->engine_voices = std::vector<speech_platform::EngineVoice>{{"Alex", "Alex", "en_US", std::nullopt}};
    list_voices(true, *mac);
    ZandrelTTS tts({.engine = "auto", .platform = mac});
    ASSERT_EQ(tts.engine_name(), "say");
    tts.speak("Hola, ¿qué tal?");
    tts.speak("Good morning");
    tts.set_voice_en("alex");
    tts.speak("- a list item");
    auto said = speaking("say");
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[0], (Argv{"-v", "Paulina", "-r", "180", "--", "Hola, ¿qué tal?"}));
    EXPECT_EQ(said[1], (Argv{"-v", "Daniel", "-r", "180", "--", "Good morning"}));
    EXPECT_EQ(said[2], (Argv{"-v", "Alex", "-r", "180", "--", "- a list item"}));
}

TEST_F(EnginesFixture, EngineThatDoesNotFitTheSystemStartsNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"say", "Linux"}, {"espeak", "Darwin"}, {"spd-say", "Windows"}};
    for (const auto& [engine, os] : cases) {
        SCOPED_TRACE(engine + " on " + os);
        ZandrelTTS tts({.engine = engine, .platform = platform(os)});
        LogCapture log;
        for (int i = 0; i < 3; ++i) tts.speak("Hello there.", "en");
        tts.speak_chunks({"One.", "Two."}, "en");
        // Said once, at the first utterance; the later ones only in the debug log.
        EXPECT_EQ(log.messages(logging::WARNING), std::vector<std::string>{"No TTS engine available for " + os});
        EXPECT_TRUE(log.has("No TTS engine available for " + os, logging::DEBUG));
    }
    {
        SCOPED_TRACE("sapi5 on this very system, which cannot have it");
        LogCapture log;
        ZandrelTTS tts({.engine = "sapi5", .platform = speech_platform::system_facilities()});
        for (int i = 0; i < 3; ++i) tts.speak("Hello there.", "en");
        tts.speak_chunks({"One.", "Two."}, "en");
        const std::string os = speech_platform::system_name();
        EXPECT_EQ(log.messages(logging::WARNING), std::vector<std::string>{"No TTS engine available for " + os});
        EXPECT_TRUE(log.messages(logging::ERROR).empty()) << log.messages(logging::ERROR).front();
        EXPECT_TRUE(log.has("Failed to initialize sapi5: SAPI 5 is not available on this platform", logging::DEBUG));
    }
    for (const char* p : {"say", "spd-say", "espeak-ng"}) EXPECT_TRUE(speaking(p).empty()) << p;
}

// A name no system knows (the speaker program's own name among them) is said once, when the
// service is made, with the names there are; its utterances then speak nothing, quietly.
TEST_F(EnginesFixture, UnknownEngineNameIsSaidOnceWithTheKnownNames) {
    for (const std::string engine : {"espeak-ng", "festival", "Spd-say", " spd-say"}) {
        SCOPED_TRACE("engine '" + engine + "'");
        LogCapture log;
        ZandrelTTS tts({.engine = engine, .platform = platform("Linux")});
        for (int i = 0; i < 3; ++i) tts.speak("Hello there.", "en");
        tts.speak_chunks({"One.", "Two."}, "en");
        const auto warnings = log.messages(logging::WARNING);
        ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
        EXPECT_EQ(warnings[0], "TTS engine '" + engine +
                                   "' is not one of auto, powershell, sapi5, say, spd-say, espeak: nothing will be "
                                   "spoken (tts_engine in config.yaml)");
        EXPECT_EQ(tts.diagnose().engine, engine);  // kept as configured
    }
    for (const char* p : {"say", "spd-say", "espeak-ng"}) EXPECT_TRUE(speaking(p).empty()) << p;
    // Every known name is taken without a word.
    for (const std::string engine : {"auto", "spd-say", "espeak", "say", "powershell"}) {
        LogCapture log;
        ZandrelTTS tts({.engine = engine, .platform = platform("Linux")});
        EXPECT_TRUE(log.messages(logging::WARNING).empty()) << engine;
    }
}

TEST_F(EnginesFixture, MissingProgramIsLoggedAsSpeechError) {
    testsupport::ScopedEnv path("PATH", (tmp / "nowhere").string());
    ZandrelTTS tts({.engine = "espeak", .platform = platform("Linux")});
    LogCapture log;
    EXPECT_THROW(tts._speak_platform("Hello"), std::exception);
    tts.speak("Hello");
    EXPECT_TRUE(log.has_prefix("TTS error: ", logging::ERROR));
    EXPECT_TRUE(log.has_prefix("TTS speak total: ", logging::DEBUG));
}

// spd-say that ends at once with an error (its speech daemon cannot start) has spoken
// nothing: that is said once, in its own words, and said again only after it has worked.
TEST_F(EnginesFixture, FailingSpeakerIsSaidOnceInItsOwnWords) {
    const std::string failing =
        "#!/bin/sh\necho 'Failed to connect to Speech Dispatcher:' >&2\n"
        "echo '  Error: Autospawn failed. Speech Dispatcher refused to start.' >&2\nexit 1\n";
    const std::string said =
        "TTS: spd-say failed (exit status 1): Failed to connect to Speech Dispatcher: Error: Autospawn failed. Speech "
        "Dispatcher refused to start.";
    bins.add_script("spd-say", failing);
    const fs::path temp = tmp / "temp";
    fs::create_directories(temp);
    testsupport::ScopedEnv temp_env("TMPDIR", temp.string());
    ZandrelTTS tts({.platform = platform("Linux")});
    LogCapture log;
    for (int i = 0; i < 3; ++i) tts.speak("Hello number " + std::to_string(i), "en");
    EXPECT_TRUE(log.messages(logging::ERROR).empty());
    EXPECT_EQ(log.messages(logging::WARNING), std::vector<std::string>{said + "; nothing is spoken while it fails"});
    EXPECT_TRUE(log.has(said, logging::DEBUG)) << "later failures stay in the debug log";

    bins.add_script("spd-say", "#!/bin/sh\nexit 0\n");
    tts.speak("Now it speaks", "en");
    bins.add_script("spd-say", failing);
    tts.speak("And fails again", "en");
    EXPECT_EQ(log.messages(logging::WARNING).size(), 2u) << testing::PrintToString(log.messages());
    // Nothing of its error output is left behind.
    for (const auto& f : fs::recursive_directory_iterator(temp)) EXPECT_FALSE(f.is_regular_file()) << f.path();
}

TEST_F(EnginesFixture, HungSpeakerIsRetriedUntilItStallsThreeTimesInARow) {
    // Without an audio output the speech daemon never reports the end of the speech; here
    // only texts starting with "h" hang.
    bins.add_recorder("spd-say", false, "case \"$*\" in *' -- h'*) exec sleep 600;; esac\n");
    ZandrelTTS tts({.platform = platform("Linux"), .spd_say_wait_floor = std::chrono::milliseconds(500)});
    LogCapture log;
    for (const char* t : {"h12", "h2", "ok", "h3", "h4", "h5", "after"}) tts.speak(t, "en");

    std::vector<std::string> spoken;
    for (const auto& argv : speaking("spd-say")) spoken.push_back(argv.back());
    // A run that finished starts the count again; the third stall in a row ends speech.
    EXPECT_EQ(spoken, (std::vector<std::string>{"h12", "h2", "ok", "h3", "h4", "h5"}));
    // The seconds are the bound that was used: 0.5 s plus a quarter second per character.
    EXPECT_TRUE(log.has("TTS: spd-say did not finish within 1.25 s (no audio output?); trying again with the next "
                        "utterance (1 of 3)",
                        logging::WARNING));
    EXPECT_TRUE(log.has("TTS: spd-say did not finish within 1 s (no audio output?); trying again with the next "
                        "utterance (2 of 3)",
                        logging::WARNING));
    std::vector<std::string> off;
    for (const auto& m : log.messages(logging::WARNING))
        if (m.find("speech is off") != std::string::npos) off.push_back(m);
    EXPECT_EQ(off, (std::vector<std::string>{
                       "TTS: spd-say did not finish within 1 s (no audio output?), 3 times in a row; speech is off "
                       "for this run"}));
}

// A speaker that never reports the end (no audio output) and a stop: the run under way ends
// when the stop comes, not at its speaking estimate, and a text spoken after it (the shutdown's
// announcement) is handed over without "-w", with a short bound on the hand-over.
TEST_F(EnginesFixture, AStopEndsTheWaitAndLaterTextsAreOnlyHandedOver) {
    bins.add_recorder("spd-say", false, "exec sleep 600\n");
    std::stop_source stop;
    ZandrelTTS tts({.platform = platform("Linux"), .stop = stop.get_token()});
    LogCapture log;
    // The estimate for this text is 5 s + 30 × 0.25 s = 12.5 s.
    const std::string text = "Saving our chat to memory now.";
    std::thread reply([&] { tts.speak(text, "en"); });
    // The stop once the speaker runs.
    for (int i = 0; i < 600 && speaking("spd-say").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(speaking("spd-say").size(), 1u);
    stop.request_stop();
    reply.join();
    EXPECT_TRUE(log.has("TTS: spd-say cut short by a stop", logging::DEBUG)) << testing::PrintToString(log.messages());

    const auto t0 = std::chrono::steady_clock::now();
    tts.speak(text, "en");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto calls = speaking("spd-say");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (Argv{"-w", "-l", "en", "-r", "-50", "--", text}));
    EXPECT_EQ(calls[1], (Argv{"-l", "en", "-r", "-50", "--", text}));
    EXPECT_LT(took, 8.0) << "the hand-over after the stop waited " << took << " s";
    EXPECT_TRUE(log.has("TTS: spd-say did not take the text in time at shutdown", logging::DEBUG));
    // Neither run counts as a stall of the speaker.
    EXPECT_TRUE(log.messages(logging::WARNING).empty()) << testing::PrintToString(log.messages());
}

// espeak-ng speaks for as long as the text takes (here: for ever). A stop ends the run under
// way; a text spoken after it (the shutdown's announcement) is still given to a speaker of its
// own, with its text on standard input, and nobody waits for that one to finish.
TEST_F(EnginesFixture, AStopEndsTheEspeakRunAndLaterTextsAreNotWaitedFor) {
    const testsupport::SleepingStandIns leftovers(tmp / "espeak.pids");
    // Speaking runs never end; the voice listing does.
    bins.add_recorder("espeak-ng", true,
                      "case \"$*\" in *--stdin*) echo $$ >> '" + leftovers.pid_file().string() +
                          "'; exec sleep 600;; esac\n");
    std::stop_source stop;
    ZandrelTTS tts({.engine = "espeak", .platform = platform("Linux"), .stop = stop.get_token()});
    LogCapture log;
    const std::string reply(220, 'a');
    std::thread speaking_thread([&] { tts.speak(reply, "en"); });
    // The stop once the speaker has the whole text.
    ASSERT_TRUE(testsupport::eventually([&] { return bins.stdin_of("espeak-ng") == reply; }));
    stop.request_stop();
    speaking_thread.join();
    EXPECT_TRUE(log.has("TTS: espeak-ng cut short by a stop", logging::DEBUG)) << testing::PrintToString(log.messages());

    const std::string farewell = "Saving our chat to memory now.";
    tts.speak(farewell, "en");
    EXPECT_TRUE(testsupport::eventually([&] { return bins.stdin_of("espeak-ng") == reply + farewell; }))
        << bins.stdin_of("espeak-ng");
    const auto calls = speaking("espeak-ng");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (Argv{"-a", "90", "-s", "180", "-ven-us", "--stdin"}));
    // The second speaker, still running on its own, has told its id (it is cleared at the end).
    EXPECT_TRUE(testsupport::eventually([&] {
        return fs::exists(leftovers.pid_file()) &&
               text::split(text::rstrip(testsupport::read_text(leftovers.pid_file())), "\n").size() == 2;
    }));
    EXPECT_TRUE(log.messages(logging::ERROR).empty()) << testing::PrintToString(log.messages());
}

TEST(RealEspeak, SpeaksIntoAWavThatSoxMeasures) {
    auto real = process::which("espeak-ng");
    ASSERT_TRUE(real) << "espeak-ng is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(process::which("sox")) << "sox is not installed (scripts/install-deps.sh installs it)";
    testsupport::TempDir tmp;
    StandIns bins(tmp.path());
    const auto wav = tmp / "out.wav";
    // The stand-in hands every argument to the real speaker and adds only the WAV output.
    bins.add_script("espeak-ng", "#!/bin/sh\nexec '" + real->string() + "' \"$@\" -w '" + wav.string() + "'\n");
    ZandrelTTS tts({.engine = "espeak", .platform = std::make_shared<FakePlatform>("Linux")});
    LogCapture log;
    tts.speak("Hola, ¿cómo estás? Mañana hará sol.");
    EXPECT_TRUE(log.messages(logging::ERROR).empty());
    ASSERT_TRUE(std::filesystem::exists(wav));
    auto stat = process::run({"sox", wav.string(), "-n", "stat"}, std::chrono::seconds(30));
    ASSERT_EQ(stat.exit_code, 0) << stat.err;
    double length = 0, rms = 0;
    for (const auto& line : text::split(stat.err, "\n")) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = text::strip(line.substr(0, colon));
        const std::string value = text::strip(line.substr(colon + 1));
        if (key == "Length (seconds)") text::parse_double(value, length);
        if (key == "RMS     amplitude") text::parse_double(value, rms);
    }
    EXPECT_GT(length, 1.0) << stat.err;
    EXPECT_GT(rms, 0.01) << stat.err;
}
