/*
 * Checks the path from text to WAV bytes: the number helpers, the PowerShell script built from
 * them, the parser for what that script prints, and speak_to_wav, which ties them together. The
 * fixture swaps the real PowerShell for a runner that finds the output file name in the script,
 * writes a fake WAV there and answers with BYTES, DEV and PATH lines. The service then judges
 * those lines, reads the file and removes it. Fixture members such as payload and lines are read
 * at each run, so a test can change them between two calls on one service.
 */
#include "voice/zandrel_tts.h"

#include "platform/fs_util.h"
#include "tts_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace zandrel_tts;
using namespace tts_test;

TEST(SynthesisNumbers, RateVolumeAndTimeOut) {
    // The rows fit steps of 15 around 150, cut toward zero and held within -10 to 10. 140 gives
    // -10/15 = -0.67 and so 0, 100 gives -3.33 and so -3, and 1000 would give 56 but stops at 10.
    const std::vector<std::pair<int, int>> rates = {{150, 0}, {140, 0}, {135, -1}, {100, -3}, {180, 2},
                                                    {300, 10}, {1000, 10}, {0, -10}};
    for (auto [rate, expected] : rates) EXPECT_EQ(synthesis_rate_number(rate), expected) << rate;
    // The product with 100 is truncated, not rounded: 0.29 * 100 is slightly below 29 in binary
    // floating point, so 28 is expected. The helper sets no upper limit of 100 either, as 1.5
    // shows.
    const std::vector<std::pair<double, long long>> volumes = {{0.9, 90}, {1.0, 100}, {0.29, 28}, {1.5, 150}, {0.0, 0}};
    for (auto [v, expected] : volumes) EXPECT_EQ(volume_number(v), expected) << v;
    // Thirty seconds plus one for each full 12 characters, capped at 900. 10439 / 12 is 869, which
    // gives 899, and one character more reaches the cap.
    const std::vector<std::pair<std::size_t, int>> timeouts = {{0, 30}, {11, 30}, {12, 31}, {120, 40},
                                                               {10439, 899}, {10440, 900}, {50000, 900}};
    for (auto [n, expected] : timeouts) EXPECT_EQ(synthesis_timeout(n), expected) << n;
}

// The expected fragments are assembled from four pieces: a and b select a voice by its
// base64-encoded id, c is the Spanish fallback when that voice is not installed, and d searches
// for a Spanish voice when no id is known.
TEST(SynthesisScript, VoiceFragments) {
    const std::string a = "$vn = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('";
    const std::string b =
        "')); $nv = $s.GetInstalledVoices() | Where-Object { $_.VoiceInfo.Name -eq $vn }; if ($nv) { "
        "$s.SelectVoice($nv[0].VoiceInfo.Name) }";
    // Chained with else onto the selection by id, so it runs only when $nv came back empty.
    const std::string c =
        " else { $esv = $s.GetInstalledVoices() | Where-Object { ($_.VoiceInfo.Culture.Name -like 'es*') -or "
        "($_.VoiceInfo.Name -match 'Sabina|Helena|Paulina|Laura|Elvira|Monica|Mónica|Dalia|Jorge') }; if ($esv) { "
        "$s.SelectVoice($esv[0].VoiceInfo.Name) } }";
    // Same search as in c, but it stands alone as a statement and therefore carries its own
    // closing "; ".
    const std::string d =
        "$esv = $s.GetInstalledVoices() | Where-Object { ($_.VoiceInfo.Culture.Name -like 'es*') -or "
        "($_.VoiceInfo.Name -match 'Sabina|Helena|Paulina|Laura|Elvira|Monica|Mónica|Dalia|Jorge') }; if ($esv) { "
        "$null = $s.SelectVoice($esv[0].VoiceInfo.Name) }; ";
    VoiceRecord zira{"Microsoft Zira Desktop", "Microsoft Zira Desktop", "en-US", std::nullopt};
    VoiceRecord helena{"Helena", "Helena", "es-ES", std::nullopt};
    // A record with an empty id has nothing to select by, so it must give the same result as a
    // null voice in both languages.
    VoiceRecord no_id{"", "Nameless", "en-US", std::nullopt};
    EXPECT_EQ(synthesis_voice_fragment(nullptr, "en"), "");
    EXPECT_EQ(synthesis_voice_fragment(&no_id, "en"), "");
    EXPECT_EQ(synthesis_voice_fragment(nullptr, "es"), d);
    EXPECT_EQ(synthesis_voice_fragment(&no_id, "es"), d);
    EXPECT_EQ(synthesis_voice_fragment(&zira, "en"), a + "TWljcm9zb2Z0IFppcmEgRGVza3RvcA==" + b + "; ");
    EXPECT_EQ(synthesis_voice_fragment(&helena, "es"), a + "SGVsZW5h" + b + c + "; ");
}

TEST(SynthesisScript, WholeScriptText) {
    // The whole text is compared, so any change to the script has to be repeated here. The spoken
    // text travels as base64 of its UTF-8 bytes, which keeps quotes and accented letters from
    // disturbing the single-quoted literal. The lines written at the end are the ones
    // parse_synthesis_output reads.
    const std::string expected =
        "Add-Type -AssemblyName System.Speech; $s = New-Object System.Speech.Synthesis.SpeechSynthesizer; "
        "$s.Rate = -3; $s.Volume = 90; $dev = 'unknown'; try { $dev = "
        "[System.Audio.AudioManager]::DefaultPlaybackDevice.Name } catch { $dev = 'probe-failed' }; $p = Join-Path "
        "([System.IO.Path]::GetTempPath()) 'zandrel_tts_7_12.wav'; Remove-Item -LiteralPath $p -ErrorAction "
        "SilentlyContinue; $text = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('"
        "wqFIb2xhIQ==')); $s.SetOutputToWaveFile($p); $err = ''; try { $s.Speak($text) } catch { $err = "
        "$_.Exception.Message }; $s.SetOutputToNull(); $s.Dispose(); if ($err) { Write-Output ('ERR=' + $err) }; if "
        "(Test-Path -LiteralPath $p) { Write-Output ('BYTES=' + (Get-Item -LiteralPath $p).Length) } else { "
        "Write-Output 'BYTES=0' }; Write-Output ('DEV=' + $dev); Write-Output ('PATH=' + $p)";
    EXPECT_EQ(build_synthesis_script("", -3, 90, "zandrel_tts_7_12.wav", "¡Hola!"), expected);
    EXPECT_EQ(script_text(expected), "¡Hola!");
}

TEST(SynthesisScript, TextTagIsStableAndInRange) {
    EXPECT_EQ(text_tag("hello"), text_tag("hello"));
    std::set<unsigned> tags;
    for (int i = 0; i < 200; ++i) {
        unsigned t = text_tag("text " + std::to_string(i));
        EXPECT_LE(t, 65534u);
        tags.insert(t);
    }
    // The tag is a short number, so different texts may share one; the bound tolerates a few
    // collisions among the 200.
    EXPECT_GT(tags.size(), 190u);
}

TEST(SynthesisOutput, ParserTable) {
    struct Case {
        std::string out;
        long long bytes;
        std::optional<std::string> dev, err, path;
    };
    // Rules held by these rows: CRLF endings and blanks around values are dropped, unknown lines
    // are skipped, and an unreadable byte count becomes 0. A later line replaces an earlier one,
    // so DEV ends as "b". An empty DEV stays present as an empty string, while an empty PATH
    // counts as absent.
    const std::vector<Case> cases = {
        {"BYTES=1234\r\nDEV=Speakers (Realtek)\r\nPATH=C:\\T\\a.wav\r\n", 1234, "Speakers (Realtek)", std::nullopt,
         "C:\\T\\a.wav"},
        {"ERR=Voice not found\nsecond line of it\nBYTES=0\nDEV=\nPATH=", 0, "", "Voice not found", std::nullopt},
        {"BYTES=abc\n", 0, std::nullopt, std::nullopt, std::nullopt},
        {"BYTES=\nBYTES= 77 \n  DEV= a \nnoise\nDEV=b", 77, "b", std::nullopt, std::nullopt},
        {"", 0, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_synthesis_output(c.out);
        EXPECT_EQ(r.bytes, c.bytes) << c.out;
        EXPECT_EQ(r.device, c.dev) << c.out;
        EXPECT_EQ(r.error, c.err) << c.out;
        EXPECT_EQ(r.path, c.path) << c.out;
    }
}

namespace {

// A Windows service whose PowerShell runner plays the synthesis script's part.
struct SynthesisFixture : ::testing::Test {
    // Must be declared before path, whose initializer uses it. The folder holds no programs, so a
    // lookup on PATH finds nothing.
    testsupport::TempDir tmp;
    testsupport::ScopedEnv path{"PATH", tmp.path().string()};  // no real programs
    std::shared_ptr<FakePlatform> windows = std::make_shared<FakePlatform>("Windows");
    std::vector<std::string> scripts;
    std::vector<double> timeouts;
    std::vector<std::string> host_paths;
    // What the runner does: write `payload` (if any) and print `lines` with {PATH} replaced.
    std::optional<std::string> payload = fake_wav("pcm");
    std::string lines = "BYTES={SIZE}\nDEV=Speakers\nPATH={PATH}\n";
    // Makes the runner throw after it has recorded the call but before it writes a file.
    bool runner_throws = false;

    std::unique_ptr<ZandrelTTS> make(TTSOptions o = {}) {
        o.platform = windows;
        auto tts = std::make_unique<ZandrelTTS>(std::move(o));
        // The lambda captures the fixture, so a service must not outlive it; the tests keep theirs
        // in a local variable.
        tts->set_powershell_runner([this](const std::string& script, double timeout) {
            scripts.push_back(script);
            timeouts.push_back(timeout);
            // The host path is derived from the script text itself, so the fake writes exactly
            // where the script would have told PowerShell to write.
            auto host = std::filesystem::temp_directory_path() / script_file_name(script);
            host_paths.push_back(host.string());
            if (runner_throws) throw std::runtime_error("runner broke");
            if (payload) testsupport::write_text(host, *payload);
            std::string out = text::replace_all(lines, "{PATH}", host.string());
            // {SIZE} becomes the real payload length, 47 for the default of 44 header bytes plus
            // "pcm", or 0 when nothing is written.
            out = text::replace_all(out, "{SIZE}", std::to_string(payload ? payload->size() : 0));
            return PowerShellResult{out, 0};
        });
        return tts;
    }
    void SetUp() override {
        windows->engine_voices = std::vector<speech_platform::EngineVoice>{
            {"Zira-token", "Microsoft Zira Desktop", "en-US", std::vector<std::string>{"409"}},
            {"Helena-token", "Helena", "es-ES", std::vector<std::string>{"c0a"}}};
        // The forced refresh replaces whatever an earlier test left in the voice cache. With no
        // powershell on PATH, the two engine voices above are what it finds.
        list_voices(true, *windows);
    }
};

}  // namespace

TEST_F(SynthesisFixture, ReturnsTheWavAndRemovesTheFile) {
    auto tts = make({.rate = 100, .volume = 0.29});
    LogCapture log;
    auto wav = tts->speak_to_wav("Hello there", "en");
    ASSERT_TRUE(wav);
    EXPECT_EQ(*wav, fake_wav("pcm"));
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(text::contains(scripts[0], "$s.Rate = -3; $s.Volume = 28;"));
    EXPECT_EQ(script_text(scripts[0]), "Hello there");
    // "Hello there" has 11 characters, one short of the first extra second.
    EXPECT_EQ(timeouts[0], 30);
    EXPECT_FALSE(std::filesystem::exists(host_paths[0]));
    EXPECT_TRUE(log.has("TTS playback device: Speakers", logging::INFO));
    EXPECT_EQ(tts->_last_device(), "Speakers");

    // The same device again is not logged again; a new one is.
    log.clear();
    ASSERT_TRUE(tts->speak_to_wav("Hello there", "en"));
    EXPECT_FALSE(log.has_prefix("TTS playback device"));
    lines = "BYTES={SIZE}\nDEV=Headset\nPATH={PATH}\n";
    ASSERT_TRUE(tts->speak_to_wav("Hello", "en"));
    EXPECT_TRUE(log.has("TTS playback device: Headset", logging::INFO));
}

TEST_F(SynthesisFixture, WavFilesAreUniqueAndPrivate) {
    auto tts = make();
    // With no payload the runner writes nothing, which leaves only the naming of the files to look
    // at.
    payload.reset();
    lines = "BYTES=0\n";
    tts->speak_to_wav("same text", "en");
    tts->speak_to_wav("same text", "en");
    ASSERT_EQ(host_paths.size(), 2u);
    // The tag of equal texts is equal, so something else in the path has to tell the two runs
    // apart.
    EXPECT_NE(host_paths[0], host_paths[1]);
    for (const auto& p : host_paths) {
        const std::string name = std::filesystem::path(p).filename().string();
        EXPECT_TRUE(text::starts_with(name, "zandrel_tts_" + std::to_string(::getpid()) + "_")) << name;
        EXPECT_TRUE(text::ends_with(name, ".wav")) << name;
        EXPECT_FALSE(std::filesystem::exists(p));
    }
    struct stat st {};
    const auto dir = std::filesystem::path(host_paths[0]).parent_path();
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Only the owner may enter the folder, so other users of a shared temporary directory cannot
    // read the speech or plant files in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(dir, std::filesystem::temp_directory_path());
    // A cleaner that removes the folder mid-session does not end synthesis.
    std::filesystem::remove_all(dir);
    // The runner needs the folder to exist again, so the service has to recreate it before it
    // starts the script.
    payload = fake_wav("again");
    lines = "BYTES={SIZE}\nPATH={PATH}\n";
    EXPECT_EQ(tts->speak_to_wav("after cleanup", "en"), fake_wav("again"));
    const auto new_dir = std::filesystem::path(host_paths.back()).parent_path();
    // Destroying the service also removes the folder it made for its files.
    tts.reset();
    EXPECT_FALSE(std::filesystem::exists(new_dir));
}

TEST_F(SynthesisFixture, RunnerErrorReachesTheCallerAndLeavesNoFile) {
    auto tts = make();
    runner_throws = true;
    // speak_to_wav lets the runner's exception through, unlike speak below, so a direct caller has
    // to handle it.
    EXPECT_THROW(tts->speak_to_wav("Hello", "en"), std::runtime_error);
    ASSERT_EQ(host_paths.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(host_paths[0]));
    LogCapture log;
    tts->speak("Hello", "en");  // speak's guard logs it and carries on
    EXPECT_TRUE(log.has("TTS error: runner broke", logging::ERROR));
}

TEST_F(SynthesisFixture, ChildReportedPathIsUsedOnlyWhenItIsTheHostsOwn) {
    auto tts = make();
    const auto elsewhere = tmp / "victim.wav";
    testsupport::write_text(elsewhere, fake_wav("not ours"));
    payload.reset();
    // The child claims 5000 bytes at a path the service did not choose. That file must be neither
    // returned nor deleted, although it exists and looks like a WAV.
    lines = "BYTES=5000\nDEV=Speakers\nPATH=" + elsewhere.string() + "\n";
    LogCapture log;
    EXPECT_FALSE(tts->speak_to_wav("Hello", "en"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    EXPECT_EQ(testsupport::read_text(elsewhere), fake_wav("not ours"));
    EXPECT_TRUE(log.has_prefix("TTS: ignoring synthesized WAV path", logging::WARNING));
    // The count in the message is the one the child reported; the 5 characters are those of
    // "Hello".
    EXPECT_TRUE(log.has("TTS: no audio produced (5000 bytes) for 5 chars, device=Speakers", logging::ERROR));
}

TEST_F(SynthesisFixture, NoAudioCases) {
    auto tts = make();
    struct Case {
        std::optional<std::string> payload;
        std::string lines;
        std::string no_audio_line;
    };
    // A size of 44 is a bare header and counts as no audio. The reported count decides, not the
    // file: the second row writes 45 bytes, yet "abc" reads as 0 and the result is refused. A
    // missing or empty device is shown as "?".
    const std::vector<Case> cases = {
        {std::string(44, 'H'), "BYTES=44\nDEV=Spk\nPATH={PATH}", "TTS: no audio produced (44 bytes) for 5 chars, device=Spk"},
        {fake_wav("x"), "BYTES=abc\nPATH={PATH}", "TTS: no audio produced (0 bytes) for 5 chars, device=?"},
        {std::nullopt, "DEV=\n", "TTS: no audio produced (0 bytes) for 5 chars, device=?"},
        {std::nullopt, "", "TTS: no audio produced (0 bytes) for 5 chars, device=?"},
    };
    for (const auto& c : cases) {
        payload = c.payload;
        lines = c.lines;
        LogCapture log;
        EXPECT_FALSE(tts->speak_to_wav("Hello", "en")) << c.lines;
        EXPECT_TRUE(log.has(c.no_audio_line, logging::ERROR)) << c.lines;
        // A file that was written but refused still has to be removed.
        EXPECT_FALSE(std::filesystem::exists(host_paths.back()));
    }
}

TEST_F(SynthesisFixture, SynthesisErrorIsLoggedAndALargeFileStillCounts) {
    auto tts = make();
    // An ERR line alone does not discard the result; the reported 47 bytes exceed a bare header,
    // so the WAV is returned. The logged error text is cut to 300 characters.
    lines = "ERR=" + std::string(350, 'e') + "\nBYTES={SIZE}\nDEV=Spk\nPATH={PATH}";
    LogCapture log;
    EXPECT_TRUE(tts->speak_to_wav("Hello", "en"));
    EXPECT_TRUE(log.has("TTS: synthesis raised " + std::string(300, 'e'), logging::ERROR));
}

TEST_F(SynthesisFixture, VoiceChoiceFollowsSettingsAndLanguage) {
    // The setting is matched loosely: "zira" finds "Microsoft Zira Desktop", and the script then
    // carries that voice's id, not its name.
    auto tts = make({.voice_en = "zira"});
    tts->speak_to_wav("Hello", "en");
    // No language is passed, so it has to be detected from the Spanish text.
    tts->speak_to_wav("Hola, ¿qué tal?", std::nullopt);
    // "system" leaves the choice to the synthesizer, so the script must contain no voice selection
    // at all.
    tts->set_voice_en("system");
    tts->speak_to_wav("Hello", "en");
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_TRUE(text::contains(scripts[0], crypto::base64_encode("Zira-token")));
    EXPECT_TRUE(text::contains(scripts[1], crypto::base64_encode("Helena-token")));
    EXPECT_TRUE(text::contains(scripts[1], " else { $esv = "));
    EXPECT_FALSE(text::contains(scripts[2], "$vn = "));
    EXPECT_FALSE(text::contains(scripts[2], "$esv = "));
}

TEST(SpeakToWav, OnThisSystemThereIsNoAudio) {
    testsupport::TempDir tmp;
    // With an empty folder as PATH no powershell can be started, even on a machine that has one,
    // so the default runner yields no output.
    testsupport::ScopedEnv path("PATH", tmp.path().string());
    ZandrelTTS tts({.engine = "powershell"});
    LogCapture log;
    EXPECT_FALSE(tts.speak_to_wav("Hello", std::nullopt));
    EXPECT_TRUE(log.has("TTS: no audio produced (0 bytes) for 5 chars, device=?", logging::ERROR));
    EXPECT_FALSE(tts._play(fake_wav("x")));
    EXPECT_TRUE(log.has("TTS: playback failed: PlaySound is not available on this platform", logging::ERROR));
}
