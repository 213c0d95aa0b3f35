// zandrel-core heard through the file microphone: the wake word on the real model, the
// utterance cut from the same stream, the speech-to-text server, a turn against the scripted
// LLM server, and speech handed to a recording stand-in for spd-say. In the window (on a
// private Xvfb) and in the console voice loop.
#include "../gui/core_window.h"

#include "branding/zandrel_branding.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_whisper_server.h"
#include "gui/tk_app.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/file_microphone.h"
#include "support/test_support.h"
#include "support/whisper_server.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using testsupport::Samples;
using testsupport::TempDir;

namespace {

struct VoiceHome {
    TempDir dir;
    fs::path appdata() const { return dir / "appdata" / "KELVA-AI"; }
    fs::path userdata() const { return dir / "profile" / "Documents" / "KELVA-AI"; }
    fs::path spoken_file() const { return dir / "spoken.txt"; }

    VoiceHome(const Samples& heard, const std::string& extra_config = "") {
        testsupport::write_wake_home(dir.path(), heard, "spd-say", extra_config);
        // Speech output's engine: records each text it is given, one per line.
        testsupport::write_text(dir / "bin" / "spd-say",
                                "#!/bin/sh\nfor a; do last=$a; done\nprintf '%s\\n' \"$last\" >> '" +
                                    spoken_file().string() + "'\n");
        fs::permissions(dir / "bin" / "spd-say", fs::perms::owner_all);
    }
    std::map<std::string, std::string> env() const {
        auto e = testsupport::isolated_core_env(dir.path());
        e["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
        return e;
    }
    std::string log() const { return testsupport::read_text(appdata() / "zandrel.log"); }
    std::vector<std::string> spoken() const {
        return fs::exists(spoken_file()) ? text::split(text::rstrip(testsupport::read_text(spoken_file())), "\n")
                                         : std::vector<std::string>{};
    }
    std::vector<Json> conversation_turns() const {
        std::vector<Json> out;
        for (const auto& e : fs::directory_iterator(userdata() / "conversations"))
            for (const auto& l : text::split(testsupport::read_text(e.path()), "\n"))
                if (!l.empty()) out.push_back(Json::parse(l));
        return out;
    }
};

// Silence, the wake phrase, a pause, the request, and silence for the cut.
Samples wake_then(const std::string& request) {
    return testsupport::concat({testsupport::tone_samples(1.5), testsupport::speech_samples("hey jarvis"),
                                testsupport::tone_samples(0.8), testsupport::speech_samples(request),
                                testsupport::tone_samples(3.0)});
}

std::string last_user_message(const fakes::RecordedRequest& r) {
    std::string out;
    for (const auto& m : r.json->at("messages"))
        if (m["role"] == "user") out = m["content"].get<std::string>();
    return out;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); }

}  // namespace

TEST(VoiceRoads, SpokenRequestInTheWindow) {
    testsupport::XvfbServer xvfb;
    testsupport::WhisperServer whisper;
    fakes::FakeLlmServer llm;
    llm.push(fakes::FakeLlmReply::stream_text({"Paris is ", "the capital."}));
    VoiceHome home(wake_then("what is the capital of france"));
    const std::string state_before = "{\"known_speakers\": [\"Ana\"], \"custom\": 7}";
    fs::create_directories(home.appdata());
    testsupport::write_text(home.appdata() / "state.json", state_before);

    auto extra = home.env();
    extra["DISPLAY"] = xvfb.display();
    process::SpawnOptions opt = guitest::window_child_options(home.dir.path(), extra);
    const fs::path core = testsupport::binary_dir() / "assistant" / "zandrel-core";
    process::Child child =
        process::spawn({core.string(), "--gui", "--llm-url", llm.base_url(), "--whisper-url", whisper.base_url()}, opt);
    guitest::KillOnFailure guard{child};

    zandrel_gui::TkApp me(true);
    guitest::CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    ASSERT_TRUE(w.wait_for([&] { return w.transcript().find("Jarvis: Paris is the capital.") != std::string::npos; }, 1200))
        << w.transcript() << tail(home.log());

    // Whatever the recogniser made of the request reached the conversation core unchanged.
    ASSERT_EQ(llm.request_count(), 1u);
    const std::string heard = last_user_message(llm.requests()[0]);
    ASSERT_GE(text::length(heard), 3u);
    EXPECT_EQ(w.transcript(), "Listening...\nYou: " + heard + "\nJarvis: Paris is the capital.\n");
    // A typed line after the spoken one is served next, by the same worker.
    llm.push(fakes::FakeLlmReply::stream_text({"Typed and answered."}));
    w.type_line("and typed too");
    ASSERT_TRUE(w.wait_for([&] { return w.transcript().find("Jarvis: Typed and answered.") != std::string::npos; }))
        << w.transcript();
    EXPECT_EQ(last_user_message(llm.requests()[1]), "and typed too");
    // A typed command after that is served by the same worker and updates the assistant state.
    w.type_line("/speaker Ana");
    ASSERT_TRUE(w.wait_for([&] {
        return testsupport::read_text(home.appdata() / "state.json").find("last_speaker") != std::string::npos;
    })) << tail(home.log());

    // The close box ends the program.
    auto handler = w.eval({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
    ASSERT_TRUE(handler.has_value());
    w.eval({"after", "0", *handler});
    auto code = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "zandrel-core did not end";
    EXPECT_EQ(*code, 0) << tail(testsupport::read_text(home.dir / "stderr.txt"));

    const std::string log = home.log();
    EXPECT_NE(log.find("Listening for wake word 'hey jarvis'..."), std::string::npos) << tail(log);
    EXPECT_NE(log.find("Wake word detected!"), std::string::npos);
    EXPECT_NE(log.find("[TTS] (en) Yes?"), std::string::npos);
    EXPECT_NE(log.find("You (Unknown): " + heard), std::string::npos);
    EXPECT_NE(log.find("TIMING process_text total: "), std::string::npos);
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
    // The acknowledgement and the reply went to speech output.
    const auto spoken = home.spoken();
    ASSERT_GE(spoken.size(), 2u);
    EXPECT_EQ(spoken[0], "Yes?");
    EXPECT_NE(text::join(spoken, " ").find("Paris is the capital."), std::string::npos) << text::join(spoken, "|");
    // The daily log holds both turns.
    auto turns = home.conversation_turns();
    ASSERT_EQ(turns.size(), 2u);
    const Json& first = turns[0]["context"];
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[first.size() - 2], (Json{{"role", "user"}, {"content", heard}}));
    EXPECT_EQ(first[first.size() - 1], (Json{{"role", "assistant"}, {"content", "Paris is the capital."}}));
    // Spoken requests leave the assistant state alone; the typed /speaker updated it, keeping
    // what else it held.
    Json state = Json::parse(testsupport::read_text(home.appdata() / "state.json"));
    EXPECT_EQ(state["last_speaker"], "Ana");
    EXPECT_EQ(state["custom"], 7);
    EXPECT_EQ(state["known_speakers"], Json::array({"Ana"}));
}

TEST(VoiceRoads, ConsoleVoiceLoopEndsOnASpokenGoodbye) {
    fakes::FakeWhisperServer whisper;
    whisper.answer(200, R"({"text": " Okay, goodbye "})");
    fakes::FakeLlmServer llm;
    llm.push(fakes::FakeLlmReply::stream_text({"Have a good evening."}));
    VoiceHome home(wake_then("okay goodbye"), "voice_ack: ' Off '\n");
    process::SpawnOptions opt;
    opt.env = home.env();
    opt.cwd = home.dir.path();
    auto r = process::run({(testsupport::binary_dir() / "assistant" / "zandrel-core").string(), "--no-gui", "--llm-url",
                           llm.base_url(), "--whisper-url", whisper.base_url()},
                          std::chrono::seconds(90), "", opt);
    ASSERT_EQ(r.exit_code, 0) << tail(r.err) << tail(r.out);
    EXPECT_NE(r.out.find("Zandrel online. Say 'hey jarvis' to chat."), std::string::npos) << tail(r.out);
    EXPECT_NE(r.out.find("Wake word detected!"), std::string::npos);
    EXPECT_NE(r.out.find("You (Unknown): okay, goodbye"), std::string::npos);
    EXPECT_NE(r.out.find("Jarvis: Have a good evening."), std::string::npos) << tail(r.out);
    EXPECT_EQ(r.out.find("Listening..."), std::string::npos);  // the console shows no window lines
    EXPECT_EQ(home.spoken().front(), "Have a good evening.");   // no acknowledgement with voice_ack off
    EXPECT_EQ(home.spoken().back(), "Catch you later!");
    EXPECT_EQ(llm.request_count(), 1u);
    EXPECT_EQ(home.conversation_turns().size(), 1u);
    const std::string log = home.log();
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
    EXPECT_EQ(log.find("TIMING process_text total"), std::string::npos);  // the turn ended with the exit request
    EXPECT_FALSE(fs::exists(home.appdata() / "state.json"));  // the voice loop does not save the state
}

TEST(VoiceRoads, NothingUsableHeardKeepsListening) {
    // A request the recogniser cannot make out, then a wake hit with nothing said after it.
    fakes::FakeWhisperServer whisper;
    whisper.answer(200, R"({"text": "[asr] ok"})");
    VoiceHome home(testsupport::concat({wake_then("mumble mumble"), testsupport::speech_samples("hey jarvis")}),
                   "voice_ack: 'off'\n");
    fs::create_directories(home.appdata());
    testsupport::write_text(home.appdata() / "state.json", "{\"last_speaker\": \"Ana\"");  // damaged
    process::SpawnOptions opt;
    opt.env = home.env();
    opt.cwd = home.dir.path();
    // The run is ended from outside once both hits were handled: SIGINT is the console's Ctrl+C.
    opt.stdout_mode = (home.dir / "out.txt").string();
    process::Child child = process::spawn({(testsupport::binary_dir() / "assistant" / "zandrel-core").string(),
                                           "--no-gui", "--llm-url", "http://127.0.0.1:9", "--whisper-url",
                                           whisper.base_url()},
                                          opt);
    auto count = [](const std::string& s, const std::string& what) {
        std::size_t n = 0;
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    bool both = false;
    for (int i = 0; i < 1200 && !both; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        both = fs::exists(home.appdata() / "zandrel.log") && count(home.log(), "TIMING capture: ") == 2;
    }
    ::kill(child.pid(), SIGINT);
    auto code = child.wait(std::chrono::seconds(30));
    if (!code) child.kill();
    ASSERT_TRUE(both) << tail(home.log());
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::string log = home.log();
    EXPECT_EQ(home.spoken(), std::vector<std::string>{"Sorry, I did not catch that."});
    EXPECT_EQ(whisper.requests().size(), 1u);  // the silent hit never reached the recogniser
    EXPECT_NE(log.find("Shutdown requested"), std::string::npos);
    // The damaged state file was kept aside, not replaced.
    EXPECT_NE(log.find("WARNING | state.json is not a JSON object; kept as state.json.bad-"), std::string::npos);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(home.appdata()))
        if (text::starts_with(e.path().filename().string(), "state.json.bad-")) {
            ++aside;
            EXPECT_EQ(testsupport::read_text(e.path()), "{\"last_speaker\": \"Ana\"");
        }
    EXPECT_EQ(aside, 1);
}
