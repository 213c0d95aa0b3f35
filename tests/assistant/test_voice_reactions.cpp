// The small reactions around the voice road: the wake acknowledgement, the answer to an empty
// transcript against real speech-to-text peers, the speaker diagnosis lines, the
// acknowledgement tone on a real ALSA output, and state.json (kept aside when damaged, written
// through a temporary sibling).
#include "assistant/app.h"
#include "assistant/speaker_diagnosis.h"
#include "assistant/voice_loop.h"
#include "fakes/fake_whisper_server.h"
#include "platform/tone.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"
#include "voice/zandrel_whisper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Both callbacks capture this, so a Said must stay in place while the code under test can still
// call them. Speech is kept as "lang: text", which lets one string comparison check the language
// along with the words.
struct Said {
    std::vector<std::string> log, speech;
    zandrel_voice_loop::LogFn log_fn() {
        return [this](const std::string& m) { log.push_back(m); };
    }
    zandrel_voice_loop::SpeakFn speak_fn() {
        return [this](const std::string& t, const std::string& lang) { speech.push_back(lang + ": " + t); };
    }
};

}  // namespace

TEST(VoiceAcknowledge, SettingChoosesToneSilenceOrSpeech) {
    struct Case {
        std::string setting;
        const char* expect;  // "tone", "speech" or "none"
    } cases[] = {{"  BEEP ", "tone"}, {"tone", "tone"}, {"OFF", "none"}, {"none", "none"}, {" silent", "none"},
                 {"", "speech"},      {"speech", "speech"}, {"loud", "speech"}};
    // The three callbacks write into one list, so the comparison fails on an extra call as well as
    // on a missing one. A setting that beeps and also speaks, or that logs something on the way,
    // does not pass.
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        zandrel_voice_loop::voice_acknowledge(
            c.setting, [&](const std::string& t, const std::string& lang) { seen.push_back("speech " + t + " " + lang); },
            [&](const std::string& m) { seen.push_back(m); },
            [&](double hz, int ms) { seen.push_back("tone " + std::to_string(static_cast<int>(hz)) + " " + std::to_string(ms)); });
        // For "none" the list stays empty, so silence also means that no log line is written. The
        // table shows the matching rule: blanks around the word and its case are ignored ("  BEEP
        // " is a beep, " silent" is silence), while an empty or unknown word such as "loud" falls
        // to speech.
        std::vector<std::string> want;
        if (std::string(c.expect) == "tone") want = {"tone 880 80"};
        if (std::string(c.expect) == "speech") want = {"speech Yes? en"};
        EXPECT_EQ(seen, want) << c.setting;
    }
    // A tone that throws must not escape into the voice loop. It becomes a single log line
    // carrying the exception text, and the exact comparison also rules out a spoken "Yes?" as a
    // substitute.
    std::vector<std::string> seen;
    zandrel_voice_loop::voice_acknowledge(
        "beep", [&](const std::string& t, const std::string&) { seen.push_back("speech " + t); },
        [&](const std::string& m) { seen.push_back(m); },
        [](double, int) { throw std::runtime_error("no audio output: No such device"); });
    EXPECT_EQ(seen, std::vector<std::string>{"Voice ack beep unavailable: no audio output: No such device"});
}

TEST(EmptyTranscript, TellsAnUnreachableServerFromSilence) {
    fakes::FakeWhisperServer up;
    int closed_port;
    {
        // The listener lives only for this block: it obtains a port number, and its end leaves
        // that port with nobody listening. A connection there is then refused at once, unlike the
        // stalled peer below, which has to be given up on after connecting.
        testsupport::LoopbackListener l;
        closed_port = l.port();
    }
    testsupport::LoopbackListener stalled;  // accepts, never answers
    zandrel_whisper::ZandrelWhisper reachable(up.base_url());
    zandrel_whisper::ZandrelWhisper refused("http://127.0.0.1:" + std::to_string(closed_port));
    zandrel_whisper::ZandrelWhisper stalling("http://127.0.0.1:" + std::to_string(stalled.port()));
    const std::string trouble = "en: I'm having trouble with speech recognition.";
    const std::string sorry = "en: Sorry, I did not catch that.";
    // Only a configured server that does not answer counts as trouble. A null client gets the same
    // plain apology as a reachable server and logs nothing, since there is no outage to report.
    struct Case {
        const char* name;
        const zandrel_whisper::ZandrelWhisper* whisper;
        std::string spoken;
    } cases[] = {{"no client", nullptr, sorry},
                 {"reachable", &reachable, sorry},
                 {"refused", &refused, trouble},
                 {"stalled", &stalling, trouble}};
    for (const auto& c : cases) {
        Said s;
        zandrel_voice_loop::handle_empty_transcript(c.whisper, s.log_fn(), s.speak_fn());
        EXPECT_EQ(s.speech, std::vector<std::string>{c.spoken}) << c.name;
        // The expected log follows from the expected sentence: the outage line appears exactly
        // when the trouble sentence is spoken, and the apology goes with an empty log.
        const bool down = c.spoken == trouble;
        EXPECT_EQ(s.log, down ? std::vector<std::string>{"Whisper server unreachable \u2014 speech recognition unavailable."}
                              : std::vector<std::string>{})
            << c.name;
    }
    // Reporting the outage fails: the plain apology follows.
    std::vector<std::string> spoken;
    // The speaker records the text before it throws, so the failed first attempt is still visible
    // in the list. The call must swallow that exception and try once more with the other sentence;
    // the second call succeeds and ends the exchange.
    zandrel_voice_loop::handle_empty_transcript(
        &refused, [](const std::string&) {},
        [&](const std::string& t, const std::string&) {
            spoken.push_back(t);
            if (spoken.size() == 1) throw std::runtime_error("speech engine gone");
        });
    EXPECT_EQ(spoken, (std::vector<std::string>{"I'm having trouble with speech recognition.", "Sorry, I did not catch that."}));
}

namespace {

// The figures are picked for their printed form. Alice has one vote and bob an empty list, so bob
// must still show as bob=0 and the margin is 1 - 0 = 1. In the second segment 0.3 and 0.296 both
// print as 0.30, and that segment did not vote.
zandrel_speaker::SpeakerReport voted_report() {
    zandrel_speaker::SpeakerReport r;
    r.verdict = "rejected_confidence";
    r.n_segments = 2;
    r.votes.set("alice", {0.8234});
    r.votes.set("bob", {});
    r.best_score = 0.8234;
    r.plurality = "alice";
    r.margin = 1;
    zandrel_speaker::SegmentReport a;
    a.start_sec = 1.5;
    a.end_sec = 4.5;
    a.voted = true;
    a.scores = {{"alice", 0.8234}, {"bob", 0.41}};
    zandrel_speaker::SegmentReport b;
    b.start_sec = 12.0;
    b.end_sec = 15.0;
    b.scores = {{"bob", 0.3}, {"alice", 0.296}};
    r.segments = {a, b};
    r.hint = "leader below the identify threshold";
    return r;
}

}  // namespace

TEST(SpeakerDiagnosis, LinesOfAReport) {
    // Starts are right-aligned and ends padded on the right, so 1.5-4.5 and 12.0-15.0 keep the
    // scores in one column. A segment without a vote leaves blanks where "vote" would stand, and
    // scores come out in the order the report holds them, not by name.
    EXPECT_EQ(zandrel_speaker_diagnosis::diagnosis_lines(voted_report()),
              (std::vector<std::string>{
                  "  speaker diag: verdict=rejected_confidence segments=2 votes=[alice=1, bob=0] best=0.82 plurality=alice margin=1",
                  "      1.5-4.5   vote alice=0.82 bob=0.41",
                  "     12.0-15.0       bob=0.30 alice=0.30",
                  "  speaker diag hint: leader below the identify threshold",
              }));
    // A report that stopped before any segment still gives its summary and hint. The empty
    // plurality prints as None and the votes as an empty pair of brackets.
    zandrel_speaker::SpeakerReport early;
    early.verdict = "no_profiles";
    early.hint = "nobody is enrolled";
    EXPECT_EQ(zandrel_speaker_diagnosis::diagnosis_lines(early),
              (std::vector<std::string>{
                  "  speaker diag: verdict=no_profiles segments=0 votes=[] best=0.00 plurality=None margin=0",
                  "  speaker diag hint: nobody is enrolled",
              }));
}

TEST(SpeakerDiagnosis, CleanHitsAreSkippedAndFailuresSaySo) {
    struct Case {
        std::string name;
        double confidence;
        bool diagnosed;
    } cases[] = {{"alice", 0.8, false}, {"alice", 0.95, false}, {"alice", 0.79, true},
                 {"unknown", 0.99, true}, {"Unknown", 0.99, true}};
    // A hit is clean when the name is known and the confidence is at or above the threshold: 0.8
    // against 0.8 is skipped, 0.79 is diagnosed. An unknown speaker is diagnosed even at 0.99, in
    // either spelling. The report comes from a callback so that clean hits never pay for building
    // it, which the call count checks. The 4 lines are the summary, two segments and the hint.
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        int calls = 0;
        zandrel_speaker_diagnosis::log_speaker_diagnosis(
            [&] {
                ++calls;
                return voted_report();
            },
            c.confidence, c.name, 0.8, [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(calls, c.diagnosed ? 1 : 0) << c.name << " " << c.confidence;
        EXPECT_EQ(lines.size(), c.diagnosed ? 4u : 0u) << c.name << " " << c.confidence;
    }
    // Diagnosis is only an aid, so a report that cannot be built costs one log line and the
    // exception goes no further.
    std::vector<std::string> lines;
    zandrel_speaker_diagnosis::log_speaker_diagnosis(
        []() -> zandrel_speaker::SpeakerReport { throw std::runtime_error("encoder crashed"); }, 0.1, "unknown", 0.8,
        [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, std::vector<std::string>{"  speaker diag unavailable: encoder crashed"});
}

TEST(SpeakerDiagnosis, ThresholdFollowsTheEnvironment) {
    // Read once per process: this test sets it before anything reads it (one test per process).
    testsupport::ScopedEnv env("ZANDREL_SPEAKER_MATCH_THRESHOLD", "0.7");
    EXPECT_DOUBLE_EQ(zandrel_speaker_diagnosis::speaker_identify_threshold(), 0.7);
}

// The tone goes to a real ALSA output: a file plugin whose written samples the test reads back.
TEST(AcknowledgementTone, PlaysAShortToneOnTheAudioOutput) {
    TempDir home;
    const fs::path out = home / "played.raw";
    // ALSA looks for .asoundrc under HOME, so the file must be written and HOME redirected before
    // the tone opens the device. The null slave means no sound hardware is needed, while the file
    // plugin keeps the raw samples.
    testsupport::write_text(home / ".asoundrc",
                            "pcm.!default {\n  type plug\n  slave.pcm \"out\"\n}\n"
                            "pcm.out {\n  type file\n  slave.pcm \"null\"\n  file \"" + out.string() +
                                "\"\n  format \"raw\"\n}\n");
    testsupport::ScopedEnv env("HOME", home.path().string());
    tone::start_tone(880, 80);  // returns before the sound has ended
    std::string raw;
    // Polls for up to 2400 x 25 ms = 60 s. The sound is 0.08 s x 16000 = 1280 samples of 2 bytes,
    // so 2560 bytes mean all of it has arrived.
    for (int i = 0; i < 2400; ++i) {
        if (fs::exists(out) && fs::file_size(out) >= 2u * 1280) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    raw = testsupport::read_text(out);
    ASSERT_GE(raw.size(), 2u * 1280);
    // 80 ms at 16 kHz; count sign changes of the samples: 880 Hz crosses zero 1760 times a second.
    std::vector<std::int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    int crossings = 0;
    std::int16_t peak = 0;
    // Only the first 1280 samples are examined, because the output may hold more than the tone
    // itself. Over 80 ms the expected count is 1760 x 0.08 = 140.8, hence 141 with a little room
    // for the edges. Zero counts as positive, so touching zero from above is no crossing.
    for (std::size_t i = 1; i < 1280; ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(s[i])));
    }
    EXPECT_NEAR(crossings, 141, 4);
    // The crossing count says nothing about loudness; this asks for a peak of about a quarter of
    // the 16-bit range.
    EXPECT_GT(peak, 8000);

}

namespace {

// Points the app at a state file in a folder of its own, so tests share no state. As members are
// destroyed in reverse order, dir outlives app.
struct StateHome {
    TempDir dir;
    zandrel_app::App app{{"zandrel-core"}};
    StateHome() { app.STATE_FILE = dir / "state.json"; }
    std::vector<fs::path> aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("state.json.bad-", 0) == 0) out.push_back(e.path());
        return out;
    }
};

}  // namespace

TEST(StateFile, DamagedFilesAreKeptAsideNotReplaced) {
    const Json defaults = zandrel_app::App::default_state();
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {{"malformed", "{\"last_speaker\": \"Ana\""},
                 {"byte-order mark", "\xef\xbb\xbf{\"last_speaker\": \"Ana\"}"},
                 {"not an object", "[\"Ana\"]"},
                 {"not UTF-8", "{\"last_speaker\": \"\xff\xfe\"}"}};
    // Three of these inputs hold something a lenient reader might accept: valid JSON behind a
    // byte-order mark, a valid array, and an object with bad bytes in a string. All must give the
    // defaults. The original bytes have to survive unchanged under the new name, and the old path
    // must be free afterwards.
    for (const auto& c : cases) {
        StateHome h;
        testsupport::write_text(h.app.STATE_FILE, c.content);
        EXPECT_EQ(h.app.load_state(), defaults) << c.name;
        auto aside = h.aside();
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(testsupport::read_text(aside[0]), c.content) << c.name;
        EXPECT_FALSE(fs::exists(h.app.STATE_FILE)) << c.name;
    }
    // Missing and empty-object files are no damage.
    StateHome missing;
    // The two cases differ: a missing file gives the defaults, but "{}" comes back as an empty
    // object, so loading does not fill in default keys.
    EXPECT_EQ(missing.app.load_state(), defaults);
    StateHome empty;
    testsupport::write_text(empty.app.STATE_FILE, "{}");
    EXPECT_EQ(empty.app.load_state(), Json::object());
    EXPECT_TRUE(empty.aside().empty());
    // A second damaged file on the same second gets a name of its own.
    StateHome twice;
    testsupport::write_text(twice.app.STATE_FILE, "{");
    twice.app.load_state();
    testsupport::write_text(twice.app.STATE_FILE, "[");
    twice.app.load_state();
    EXPECT_EQ(twice.aside().size(), 2u);
}

// A damaged state.json that links into a dotfiles folder: the target is kept aside beside it,
// the link stays, and the next save creates the target through it.
TEST(StateFile, ADamagedLinkedFileIsKeptAsideAtItsTarget) {
    StateHome h;
    const fs::path target = h.dir / "dotfiles" / "state.json";
    testsupport::write_text(target, "{\"last_speaker\": ");
    fs::create_symlink("dotfiles/state.json", h.app.STATE_FILE);

    EXPECT_EQ(h.app.load_state(), zandrel_app::App::default_state());
    EXPECT_EQ(fs::read_symlink(h.app.STATE_FILE), "dotfiles/state.json");
    EXPECT_TRUE(h.aside().empty());
    // The target's folder must hold exactly one entry, the renamed file. The link therefore
    // dangles at this point, which is the state the save below has to cope with.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(target.parent_path())) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string().rfind("state.json.bad-", 0), 0u) << aside[0];
    EXPECT_EQ(testsupport::read_text(aside[0]), "{\"last_speaker\": ");

    Json s = zandrel_app::App::default_state();
    s["last_speaker"] = "Ann";
    h.app.save_state(s);
    // Renaming a temporary file onto the link's own path would turn it into a regular file.
    // Checking the link and then reading the target directly shows that the save went through it.
    EXPECT_TRUE(fs::is_symlink(h.app.STATE_FILE));
    EXPECT_EQ(h.app.load_state()["last_speaker"], "Ann");
    EXPECT_EQ(json_text::parse(testsupport::read_text(target))["last_speaker"], "Ann");
}

TEST(StateFile, SaveKeepsUnknownKeysInPlaceAndEscapesNonAscii) {
    StateHome h;
    testsupport::write_text(h.app.STATE_FILE, "{\"zeta\": 1, \"known_speakers\": [\"Unknown\"], \"alpha\": {\"x\": []}}");
    Json s = h.app.load_state();
    s["last_speaker"] = "Jos\u00e9";
    h.app.save_state(s);
    const std::string written = testsupport::read_text(h.app.STATE_FILE);
    // Keys keep the order of the loaded file, unsorted, and the new one goes last. The accented
    // letter is written as a six-character ASCII escape, and the load below must turn it back into
    // the same letter.
    EXPECT_EQ(written,
              "{\n  \"zeta\": 1,\n  \"known_speakers\": [\n    \"Unknown\"\n  ],\n  \"alpha\": {\n    \"x\": []\n  },\n"
              "  \"last_speaker\": \"Jos\\u00e9\"\n}");
    EXPECT_EQ(h.app.load_state()["last_speaker"], "Jos\u00e9");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.dir.path()), fs::directory_iterator()), 1);

    // A folder that cannot take the file: the save fails loudly and the old file stays.
    fs::remove(h.app.STATE_FILE);
    // A directory at the file's own path blocks the final step of the save. The file has to be
    // removed first, since a directory cannot be created over it.
    fs::create_directories(h.app.STATE_FILE);
    EXPECT_ANY_THROW(h.app.save_state(s));
}
