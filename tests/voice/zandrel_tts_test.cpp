/*
 * Drives ZandrelTTS through its public calls and a few underscore accessors, with the outside
 * world replaced by a FakePlatform and an injected PowerShell runner. Text goes from speak or
 * speak_chunks through cleaning to the engine in use; what came out is read back from the
 * platform's shared event list, as "play:<data>" for synthesised audio and "sapi5[<voice>]:<text>"
 * for direct speech, and from the captured log. The order of set-up matters: the voice inventory
 * is listed first, then its events are cleared, and engine voices or failures are set before the
 * step meant to meet them.
 */
#include "voice/zandrel_tts.h"

#include "tts_test_support.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace zandrel_tts;
using namespace tts_test;
using Strings = std::vector<std::string>;

namespace {

// Services on a pretend system with an empty PATH, so no real program is ever started.
struct ServiceFixture : ::testing::Test {
    // Must stay above path, whose initialiser reads this directory: members are initialised in
    // declaration order.
    testsupport::TempDir tmp;
    testsupport::ScopedEnv path{"PATH", tmp.path().string()};

    // Lists the voices against the new fake before any service is built on it. A test that fills
    // engine_voices afterwards therefore starts with an inventory that lacks those voices, until
    // list_voices or refresh_voices runs again.
    std::shared_ptr<FakePlatform> platform(const std::string& os) {
        auto p = std::make_shared<FakePlatform>(os);
        list_voices(true, *p);
        p->events->clear();  // the inventory's probe engine was stopped
        return p;
    }
};

// A runner that answers with WAV data per text ("" = no audio, "!" = throw).
PowerShellRunner scripted_runner(std::map<std::string, std::string> per_text) {
    // The map is captured by value, so the runner stays valid after the caller's temporary map is
    // gone. A text missing from the map behaves like "" and yields no audio, which makes
    // scripted_runner({}) a synthesiser that fails for everything.
    return [per_text](const std::string& script, double) -> PowerShellResult {
        const std::string said = script_text(script);
        auto it = per_text.find(said);
        const std::string what = it == per_text.end() ? std::string("") : it->second;
        if (what == "!") throw std::runtime_error("synthesis broke for " + said);
        // The device is named even with zero bytes; the diagnose test relies on that.
        if (what.empty()) return {"BYTES=0\nDEV=Spk\n", 0};
        // The audio goes to a real file under the name the script itself carries, and the answer
        // reports its path and size. BYTES is 44 plus the payload length, so "probe" is reported
        // as 49.
        auto host = std::filesystem::temp_directory_path() / script_file_name(script);
        testsupport::write_text(host, fake_wav(what));
        return {"BYTES=" + std::to_string(44 + what.size()) + "\nDEV=Spk\nPATH=" + host.string() + "\n", 0};
    };
}

}  // namespace

TEST_F(ServiceFixture, EngineResolutionAndVoiceDefaults) {
    struct Case {
        std::string os, engine, expected;
    };
    // Only the exact word "auto" is resolved by system, with FreeBSD getting the same engine as
    // Linux. Everything else is kept as written, without trimming or case folding: " auto" with
    // its leading space stays " auto".
    const std::vector<Case> cases = {{"Windows", "auto", "powershell"}, {"Darwin", "auto", "say"},
                                     {"Linux", "auto", "spd-say"},      {"FreeBSD", "auto", "spd-say"},
                                     {"Windows", "PowerShell", "PowerShell"}, {"Linux", " auto", " auto"},
                                     {"Linux", "espeak", "espeak"}};
    for (const auto& c : cases) {
        ZandrelTTS tts({.engine = c.engine, .platform = platform(c.os)});
        EXPECT_EQ(tts.engine_name(), c.expected) << c.os << "/" << c.engine;
        EXPECT_EQ(tts._os_name(), c.os);
    }
    // An empty English voice and an unset Spanish one both end up as defaults, but different ones:
    // "system" and "auto".
    ZandrelTTS empty({.voice_en = "", .voice_es = std::nullopt, .platform = platform("Linux")});
    EXPECT_EQ(empty.voice_en(), "system");
    EXPECT_EQ(empty.voice_es(), "auto");
    ZandrelTTS defaults({.platform = platform("Linux")});
    EXPECT_EQ(defaults.rate(), 150);
    EXPECT_DOUBLE_EQ(defaults.volume(), 0.9);
    EXPECT_FALSE(defaults._en_voice_id());
    EXPECT_FALSE(defaults._last_device());
}

TEST_F(ServiceFixture, OnlySapi5CreatesTheEngineAtConstruction) {
    auto win = platform("Windows");
    // Listing the voices in platform() may already have obtained an engine, so the checks compare
    // against this count and not against zero.
    const int before = win->obtain_calls;
    ZandrelTTS automatic({.platform = win});
    // On Windows "auto" means powershell, which needs sapi5 just as a fallback, so construction
    // must leave it alone.
    EXPECT_EQ(win->obtain_calls, before);
    EXPECT_FALSE(automatic._sapi5_engine());
    ZandrelTTS sapi({.engine = "sapi5", .platform = win});
    EXPECT_EQ(win->obtain_calls, before + 1);
    EXPECT_TRUE(sapi._sapi5_engine());
}

TEST(CleanText, RemovesMarkupCharacters) {
    // Asterisks, underscores and double quotes go wherever they stand, even inside a word, while
    // apostrophes stay. Outer blanks are trimmed too: "  **bold** _it_  " becomes "bold it". A
    // missing text counts as empty.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, ""}, {"  **bold** _it_  ", "bold it"}, {"snake_case", "snakecase"},
        {"say \"hi\"", "say hi"}, {"*_*", ""}, {"it's fine", "it's fine"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(ZandrelTTS::_clean_text(in), out);
}

TEST_F(ServiceFixture, NothingToSayLogsNothing) {
    auto win = platform("Windows");
    ZandrelTTS tts({.platform = win});
    // With this runner any text that got through would leave a log line and a sapi5 fallback
    // event, so both checks at the end would notice it.
    tts.set_powershell_runner(scripted_runner({}));
    LogCapture log;
    tts.speak(std::nullopt);
    tts.speak("");
    tts.speak(" \n\t ");
    tts.speak("** __ **");
    tts.speak_chunks({});
    tts.speak_chunks({"", "***", " _ "});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(win->events->get().empty());
}

TEST_F(ServiceFixture, PowerShellSpeakPlaysOrFallsBackForThatUtterance) {
    auto win = platform("Windows");
    ZandrelTTS tts({.platform = win});
    tts.set_powershell_runner(scripted_runner({{"Hello", "pcm-hello"}}));
    LogCapture log;
    tts.speak("Hello", "en");
    // The cleaned text "Bye now" has no entry in the map, so synthesis gives 0 bytes and sapi5
    // speaks it; the 7 chars in the warning are counted after cleaning. A missing language is
    // logged as en.
    tts.speak("**Bye** now", std::nullopt);
    EXPECT_EQ(win->events->get(), (Strings{"play:pcm-hello", "sapi5[]:Bye now"}));
    // Both answers name the device Spk, yet its line appears once. The sapi5 line comes last
    // because that engine is set up when the first fallback needs it.
    EXPECT_EQ(log.visible(), (Strings{"TTS (powershell, en): Hello...", "TTS playback device: Spk",
                                      "TTS (powershell, en): Bye now...",
                                      "TTS: no audio produced (0 bytes) for 7 chars, device=Spk",
                                      "TTS: falling back to sapi5 for this utterance", "sapi5 TTS initialized"}));
    for (const char* p : {"TTS synth: ", "TTS play: ", "TTS speak total: "})
        EXPECT_TRUE(log.has_prefix(p, logging::DEBUG)) << p;
}

TEST_F(ServiceFixture, InfoLineCarriesAtMost80Characters) {
    ZandrelTTS tts({.engine = "none", .platform = platform("Linux")});
    LogCapture log;
    const std::string long_text(100, 'a');
    tts.speak(long_text, "es");
    // Of the 100 characters 80 are kept. The three dots follow regardless of length, as "Hello..."
    // shows in the test above.
    EXPECT_TRUE(log.has("TTS (none, es): " + std::string(80, 'a') + "...", logging::INFO));
    EXPECT_TRUE(log.has("No TTS engine available for Linux", logging::DEBUG));
}

TEST_F(ServiceFixture, MisspelledEngineSpeaksNothing) {
    auto win = platform("Windows");
    // Capturing starts before construction, so a warning from the constructor would be counted as
    // well. Construction and two utterances together must leave exactly one.
    LogCapture log;
    ZandrelTTS tts({.engine = "PowerShell", .platform = win});
    tts.speak("Hello");
    tts.speak("Hello again");
    EXPECT_EQ(log.messages(logging::WARNING),
              Strings{"TTS engine 'PowerShell' is not one of auto, powershell, sapi5, say, spd-say, espeak: nothing "
                      "will be spoken (tts_engine in config.yaml)"});
    EXPECT_TRUE(log.has("No TTS engine available for Windows", logging::DEBUG));
    EXPECT_TRUE(win->events->get().empty());
}

TEST_F(ServiceFixture, ChunksOnOtherEnginesAreJoinedIntoOneSpeak) {
    ZandrelTTS tts({.engine = "sapi5", .platform = platform("Windows")});
    LogCapture log;
    tts.speak_chunks({"A.", "**B.**"});
    // The chunks are cleaned and joined with a space into "A. B.", and the log line's own three
    // dots make that "A. B....".
    EXPECT_EQ(log.visible(), (Strings{"TTS stream (sapi5, en): 2 chunks", "TTS (sapi5, en): A. B...."}));
    EXPECT_FALSE(log.has_prefix("TTS stream total"));
}

TEST_F(ServiceFixture, StreamFallsBackPerChunkInItsPlace) {
    auto win = platform("Windows");
    ZandrelTTS tts({.platform = win});
    tts.set_powershell_runner(scripted_runner({{"One.", "pcm1"}, {"Two.", ""}, {"Three.", "pcm3"}}));
    LogCapture log;
    tts.speak_chunks({"One.", "Two.", "Three."}, "en");
    // The middle chunk has no audio, so sapi5 speaks it between the two played ones: a fallback
    // must not overtake or delay its neighbours. Chunk numbers in the log count from 0, hence
    // "chunk 1" for "Two.".
    EXPECT_EQ(win->events->get(), (Strings{"play:pcm1", "sapi5[]:Two.", "play:pcm3"}));
    auto warnings = log.messages(logging::WARNING);
    EXPECT_EQ(warnings, Strings{"TTS: falling back to sapi5 for chunk 1"});
    EXPECT_TRUE(log.has("TTS stream (powershell, en): 3 chunks", logging::INFO));
    for (const char* p : {"TTS synth[0]: ", "TTS synth[2]: ", "TTS play[0]: ", "TTS play[2]: ", "TTS stream total: "})
        EXPECT_TRUE(log.has_prefix(p, logging::DEBUG)) << p;
}

TEST_F(ServiceFixture, SynthesisErrorEndsTheStreamAfterWhatWasHandedOver) {
    auto win = platform("Windows");
    ZandrelTTS tts({.platform = win});
    // The "!" makes the runner throw for the second chunk. Unlike an empty answer this brings no
    // fallback: "One." is still played, and neither "Two." nor "Three." is heard.
    tts.set_powershell_runner(scripted_runner({{"One.", "pcm1"}, {"Two.", "!"}, {"Three.", "pcm3"}}));
    LogCapture log;
    tts.speak_chunks({"One.", "Two.", "Three."}, "en");
    EXPECT_EQ(win->events->get(), Strings{"play:pcm1"});
    auto debug = log.messages(logging::DEBUG);
    // Guards the index debug.size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(debug.size(), 2u);
    EXPECT_TRUE(text::starts_with(debug[debug.size() - 2], "TTS stream total: "));
    EXPECT_EQ(debug.back(), "TTS stream synth errors: synthesis broke for Two.");
}

TEST_F(ServiceFixture, SingleChunkStillGoesThroughTheSynthesisThread) {
    auto win = platform("Windows");
    ZandrelTTS tts({.platform = win});
    tts.set_powershell_runner(scripted_runner({{"Only.", "pcm"}}));
    LogCapture log;
    tts.speak_chunks({"Only."});
    EXPECT_EQ(win->events->get(), Strings{"play:pcm"});
    // The index in brackets tells the streaming path from plain speak, whose lines read "TTS
    // synth: " without one.
    EXPECT_TRUE(log.has_prefix("TTS synth[0]: ", logging::DEBUG));
    EXPECT_TRUE(log.has_prefix("TTS play[0]: ", logging::DEBUG));
}

TEST_F(ServiceFixture, FailedPlaybackIsNotRetried) {
    auto win = platform("Windows");
    win->playback_fails = true;
    ZandrelTTS tts({.platform = win});
    tts.set_powershell_runner(scripted_runner({{"One.", "a"}, {"Two.", "b"}}));
    LogCapture log;
    tts.speak_chunks({"One.", "Two."});
    // Audio was produced and only playing it failed, so sapi5 does not step in. The second chunk
    // is still attempted, which gives one error for each.
    EXPECT_EQ(log.messages(logging::ERROR),
              (Strings{"TTS: playback failed: device busy", "TTS: playback failed: device busy"}));
    EXPECT_TRUE(win->events->get().empty());
}

TEST_F(ServiceFixture, SpeakTestPicksTheSample) {
    ZandrelTTS tts({.engine = "none", .platform = platform("Linux")});
    LogCapture log;
    tts.speak_test();
    tts.speak_test("spanish");
    tts.speak_test("es");
    tts.speak_test("klingon");
    auto info = log.messages(logging::INFO);
    ASSERT_EQ(info.size(), 4u);
    // The whole sample is compared, so this holds only while the samples fit the 80-character cut
    // of the log line. No language and an unknown one both give the English sample.
    EXPECT_EQ(info[0], "TTS (none, en): " + VOICE_SAMPLES.at("en") + "...");
    EXPECT_EQ(info[1], "TTS (none, es): " + VOICE_SAMPLES.at("es") + "...");
    EXPECT_EQ(info[2], info[1]);
    EXPECT_EQ(info[3], info[0]);
}

TEST_F(ServiceFixture, DiagnoseReports) {
    auto win = platform("Windows");
    ZandrelTTS ps({.platform = win});
    ps.set_powershell_runner(scripted_runner({}));
    LogCapture log;
    auto r = ps.diagnose();
    EXPECT_EQ(r.engine, "powershell");
    EXPECT_FALSE(r.sapi5_ready);
    EXPECT_EQ(r.synthesized, "no audio");
    // played has three states: false here because there was nothing to play, true after playback,
    // and unset for an engine that speaks directly, as with "say" below.
    EXPECT_EQ(r.played, false);
    EXPECT_EQ(r.device, "Spk");  // reported even when no audio came
    EXPECT_TRUE(win->events->get().empty());

    ps.set_powershell_runner(scripted_runner({{DIAGNOSE_PROBE, "probe"}}));
    auto ok = ps.diagnose();
    EXPECT_EQ(ok.synthesized, std::to_string(44 + 5) + " bytes");
    EXPECT_EQ(ok.played, true);
    EXPECT_EQ(ok.device, "Spk");

    ZandrelTTS other({.engine = "say", .platform = platform("Linux")});
    auto d = other.diagnose();
    EXPECT_EQ(d.synthesized, "n/a (say writes directly)");
    EXPECT_FALSE(d.played);
    EXPECT_FALSE(d.device);
    // The text follows Python's dict notation: None and False for unset and false values, single
    // quotes around strings, and double quotes where the value holds an apostrophe, as the "it's"
    // sample below shows.
    EXPECT_EQ(d.repr(), "{'engine': 'say', 'sapi5_ready': False, 'synthesized': 'n/a (say writes directly)', "
                        "'played': None, 'device': None, 'seconds': " + text::format("%.1f", d.seconds) + "}");
    EXPECT_TRUE(log.has("TTS diagnose: " + d.repr(), logging::INFO));
    EXPECT_TRUE(log.has("TTS (say, en): Tavio voice check. One, two, three....", logging::INFO));
    TTSDiagnosis sample{"powershell", true, "12 bytes", true, "it's", 2.1};
    EXPECT_EQ(sample.repr(), "{'engine': 'powershell', 'sapi5_ready': True, 'synthesized': '12 bytes', "
                             "'played': True, 'device': \"it's\", 'seconds': 2.1}");
}

TEST_F(ServiceFixture, Sapi5VoicesFromTheEngine) {
    auto win = platform("Windows");
    win->engine_voices = std::vector<speech_platform::EngineVoice>{
        {"tok-david", "David", "en-US", std::nullopt},
        {"tok-zira", "Zira", "en-US", std::nullopt},
        {"tok-sabina", std::nullopt, "es-MX", std::nullopt}};
    LogCapture log;
    // The two settings are matched differently: "zira" finds the name Zira regardless of case,
    // while "tok-sabina" matches the token of a voice that has no name.
    ZandrelTTS tts({.engine = "sapi5", .voice_en = "zira", .voice_es = "tok-sabina", .platform = win});
    EXPECT_EQ(tts._en_voice_id(), "tok-zira");
    EXPECT_EQ(tts._es_voice_id(), "tok-sabina");
    EXPECT_TRUE(log.has("Spanish TTS voice: tok-sabina", logging::INFO));
    EXPECT_TRUE(log.has("sapi5 TTS initialized", logging::INFO));
    // The constructor has just created this engine, so it is the last in the list.
    auto& eng = *win->engines.back();
    ASSERT_GE(eng.properties.size(), 3u);
    EXPECT_EQ(eng.properties[0].first, "rate");
    EXPECT_EQ(std::get<int>(eng.properties[0].second), 150);
    EXPECT_EQ(eng.properties[1].first, "volume");
    EXPECT_DOUBLE_EQ(std::get<double>(eng.properties[1].second), 0.9);
    // No language is passed, so the voice in the event shows that the text itself was recognised
    // as Spanish.
    tts.speak("Hola, ¿cómo estás?");
    tts.speak("Hello again");
    EXPECT_EQ(win->events->get(), (Strings{"sapi5[tok-sabina]:Hola, ¿cómo estás?", "sapi5[tok-zira]:Hello again"}));

    // System setting: the engine's first voice speaks English.
    ZandrelTTS first({.engine = "sapi5", .platform = win});
    EXPECT_EQ(first._en_voice_id(), "tok-david");
}

TEST_F(ServiceFixture, Sapi5WithoutVoices) {
    auto win = platform("Windows");
    LogCapture log;
    ZandrelTTS tts({.engine = "sapi5", .platform = win});
    EXPECT_FALSE(tts._en_voice_id());
    EXPECT_FALSE(tts._es_voice_id());
    EXPECT_TRUE(log.has("sapi5 TTS initialized", logging::INFO));
    auto& eng = *win->engines.back();
    // Without a voice to choose, the property must not be set at all; the engine then speaks
    // Spanish with whatever voice it has, shown as empty brackets.
    for (const auto& [name, _] : eng.properties) EXPECT_NE(name, "voice");
    EXPECT_TRUE(tts._speak_sapi5("Hola, ¿qué tal?"));
    EXPECT_EQ(win->events->get(), Strings{"sapi5[]:Hola, ¿qué tal?"});
}

TEST_F(ServiceFixture, Sapi5EnglishAfterSpanishWithoutEnglishVoiceKeepsTheSpanishOne) {
    auto win = platform("Windows");
    win->engine_voices = std::vector<speech_platform::EngineVoice>{{"tok-helena", "Helena", "es-ES", std::nullopt}};
    ZandrelTTS tts({.engine = "sapi5", .platform = win});
    EXPECT_EQ(tts._en_voice_id(), "tok-helena");  // the first voice
    tts.refresh_voices();                          // the inventory now decides: no English voice
    EXPECT_FALSE(tts._en_voice_id());
    EXPECT_EQ(tts._es_voice_id(), "tok-helena");
    // Drops whatever refreshing the inventory recorded, leaving just the two utterances to
    // compare.
    win->events->clear();
    tts._speak_sapi5("Hola", "es");
    // With no English voice id nothing is switched, so the engine keeps the voice the Spanish
    // utterance set.
    tts._speak_sapi5("Hello", "en");
    EXPECT_EQ(win->events->get(), (Strings{"sapi5[tok-helena]:Hola", "sapi5[tok-helena]:Hello"}));
}

TEST_F(ServiceFixture, Sapi5SetUpFailureIsRetriedPerUtterance) {
    auto win = platform("Windows");
    win->engine_available = false;
    ZandrelTTS tts({.platform = win});
    tts.set_powershell_runner(scripted_runner({}));
    LogCapture log;
    tts.speak("One");
    tts.speak("Two");
    auto errors = log.messages(logging::ERROR);
    // Each utterance gets no audio from the runner, falls back and tries the set-up anew, hence
    // two errors. The list was copied before "Three", whose own failure is not counted.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Failed to initialize sapi5: engine library missing"), 2);
    EXPECT_FALSE(tts._speak_sapi5("Three"));
    EXPECT_FALSE(tts._sapi5_engine());
}

TEST_F(ServiceFixture, Sapi5SpeakFailureKeepsTheEngine) {
    auto win = platform("Windows");
    win->engine_voices = std::vector<speech_platform::EngineVoice>{{"tok-zira", "Zira", "en-US", std::nullopt}};
    ZandrelTTS tts({.engine = "sapi5", .platform = win});
    // Set after construction, so that the set-up succeeds and the failure strikes while speaking.
    // Such a failure returns false but keeps the engine, whereas a failed set-up leaves none.
    win->engines.back()->fail_voice_property = true;
    LogCapture log;
    EXPECT_FALSE(tts._speak_sapi5("Hello"));
    EXPECT_TRUE(log.has("TTS: sapi5 failed: unknown voice token", logging::ERROR));
    EXPECT_TRUE(tts._sapi5_engine());
}

TEST_F(ServiceFixture, ShutdownReleasesOnlyThisEngine) {
    auto win = platform("Windows");
    ZandrelTTS tts({.engine = "sapi5", .platform = win});
    // Holding a reference keeps the engine alive past shutdown, so comparing addresses with the
    // registry stays meaningful.
    auto mine = win->engines.back();
    win->events->clear();
    // Another engine object of the same kind stays registered.
    auto other = std::make_shared<FakeEngine>(win->events);
    win->registry.entries["other"] = other;
    // A second key for the same engine: entries have to be removed by object, since removing a
    // single key would leave this one behind.
    win->registry.entries["alias"] = mine;
    // A failing stop must not keep the registry from being cleared.
    mine->fail_stop = true;
    tts.shutdown();
    EXPECT_FALSE(tts._sapi5_engine());
    for (const auto& [key, e] : win->registry.entries) EXPECT_NE(e.get(), mine.get()) << key;
    EXPECT_EQ(win->registry.entries.count("other"), 1u);
    tts.shutdown();  // again: nothing
    // One stop for two shutdowns: the second finds no engine. The failed stop is recorded too.
    EXPECT_EQ(win->events->get(), Strings{"stop"});

    // A later fallback utterance sets up a new engine.
    const int before = win->obtain_calls;
    // Shutdown is not final, as the next sapi5 utterance obtains a fresh engine.
    EXPECT_TRUE(tts._speak_sapi5("Back"));
    EXPECT_EQ(win->obtain_calls, before + 1);
    ZandrelTTS none({.platform = platform("Linux")});
    none.shutdown();
}

TEST_F(ServiceFixture, RefreshVoicesAppliesTheEnglishVoiceLive) {
    auto win = platform("Windows");
    win->engine_voices = std::vector<speech_platform::EngineVoice>{{"tok-zira", "Zira", "en-US", std::nullopt},
                                                                   {"tok-david", "David", "en-US", std::nullopt}};
    ZandrelTTS tts({.engine = "sapi5", .platform = win});
    auto mine = win->engines.back();
    tts.set_voice_en("david");
    tts.refresh_voices();
    EXPECT_EQ(tts._en_voice_id(), "tok-david");
    // The engine that already exists must change its voice; checking the stored id alone would
    // miss a change that never reached it.
    EXPECT_EQ(mine->current_voice, "tok-david");

    mine->fail_voice_property = true;
    tts.set_voice_en("zira");
    LogCapture log;
    tts.refresh_voices();
    // The new id is kept although the engine refused it, and the refusal is just a debug line.
    EXPECT_EQ(tts._en_voice_id(), "tok-zira");
    EXPECT_TRUE(log.has("TTS: could not apply live voice change: unknown voice token", logging::DEBUG));

    ZandrelTTS no_engine({.voice_en = "zira", .platform = win});
    no_engine.refresh_voices();
    // A powershell service resolves the id from the inventory, without creating a sapi5 engine for
    // it.
    EXPECT_EQ(no_engine._en_voice_id(), "tok-zira");
    EXPECT_FALSE(no_engine._sapi5_engine());
}

TEST_F(ServiceFixture, VoiceSettingsReplacedWhileSpeaking) {
    auto win = platform("Windows");
    win->engine_voices = std::vector<speech_platform::EngineVoice>{{"tok-zira", "Zira", "en-US", std::nullopt},
                                                                   {"tok-david", "David", "en-US", std::nullopt}};
    // Listed again because the voices were added after platform() had taken its inventory.
    list_voices(true, *win);
    win->events->clear();
    ZandrelTTS tts({.platform = win});
    tts.set_powershell_runner(scripted_runner({{"One.", "1"}, {"Two.", "2"}, {"Three.", "3"}}));
    std::atomic<bool> stop{false};
    std::thread settings([&] {
        for (int i = 0; !stop; ++i) {
            // Alternating a short and a long name makes common string implementations replace
            // their buffer, so an unguarded read during speech could meet freed memory.
            tts.set_voice_en(i % 2 ? "zira" : "a rather long voice name that is not installed anywhere");
            tts.set_voice_es(i % 2 ? "auto" : "helena");
        }
    });
    for (int i = 0; i < 20; ++i) tts.speak_chunks({"One.", "Two.", "Three."}, "en");
    stop = true;
    settings.join();
    // 20 rounds of 3 chunks give 60 events, so no chunk was lost or spoken twice while the
    // settings changed.
    EXPECT_EQ(win->events->get().size(), 60u);
}
