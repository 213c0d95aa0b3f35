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

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <stdexcept>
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
    // The console voice loop against an unreachable model server, its output in out.txt.
    process::Child spawn_console(const std::string& whisper_url) const {
        process::SpawnOptions opt;
        opt.env = env();
        opt.cwd = dir.path();
        opt.stdout_mode = (dir / "out.txt").string();
        return process::spawn({(testsupport::binary_dir() / "assistant" / "zandrel-core").string(), "--no-gui",
                               "--llm-url", "http://127.0.0.1:9", "--whisper-url", whisper_url},
                              opt);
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
    // The run is ended from outside once both hits were handled: SIGINT is the console's Ctrl+C.
    process::Child child = home.spawn_console(whisper.base_url());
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

// Ctrl+C and its kin end the console voice loop promptly while it waits: on the utterance after
// a wake hit with nobody speaking, and on a speech-to-text server that never answers. Nothing is
// said or answered after the signal.
namespace {

enum class Wait { Capture, SpeechToText };

struct StopCase {
    Wait wait;
    int signal;
};

std::string case_name(const testing::TestParamInfo<StopCase>& info) {
    const char* sig = info.param.signal == SIGINT ? "Sigint" : info.param.signal == SIGTERM ? "Sigterm" : "Sighup";
    return std::string(info.param.wait == Wait::Capture ? "Capture" : "SpeechToText") + sig;
}

class VoiceStop : public testing::TestWithParam<StopCase> {};

// A microphone that delivers in real time, as a device does (the plain file microphone hands
// out its whole file at once): ALSA's file plugin reads a FIFO that a thread fills with the
// samples, then silence, one block every 32 ms. Each time the reader goes away (PortAudio opens
// the device more than once) the writer waits for the next one and goes on where it was.
class PacedMicrophone {
public:
    PacedMicrophone(const fs::path& home, Samples samples) : fifo_(home / "mic.fifo"), samples_(std::move(samples)) {
        if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        testsupport::write_text(home / ".asoundrc",
                                "pcm.!default {\n  type plug\n  slave.pcm \"mic\"\n}\n"
                                "pcm.mic {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" +
                                    fifo_.string() + "\"\n  format \"raw\"\n}\n");
        writer_ = std::thread([this] { feed(); });
    }
    ~PacedMicrophone() {
        stop_ = true;
        // A writer waiting for a reader gets one that leaves at once.
        int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        writer_.join();
        if (fd >= 0) ::close(fd);
    }

private:
    void feed() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a reader gone is EPIPE, not the end of the test
        std::size_t at = 0;
        while (!stop_) {
            int fd = ::open(fifo_.c_str(), O_WRONLY);
            if (fd < 0) return;
            auto due = std::chrono::steady_clock::now();
            while (!stop_) {
                std::vector<std::int16_t> block(512, 0);
                for (std::size_t i = 0; i < block.size() && at + i < samples_.size(); ++i) block[i] = samples_[at + i];
                if (::write(fd, block.data(), block.size() * 2) < 0) break;
                at += block.size();
                due += std::chrono::milliseconds(32);
                std::this_thread::sleep_until(due);
            }
            ::close(fd);
        }
    }

    fs::path fifo_;
    Samples samples_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// After the signal: the exit status and the seconds it took.
std::pair<std::optional<int>, double> signal_and_wait(process::Child& child, int sig) {
    const auto sent = std::chrono::steady_clock::now();
    ::kill(child.pid(), sig);
    auto code = child.wait(std::chrono::seconds(90));
    if (!code) child.kill();
    return {code, std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count()};
}

}  // namespace

TEST_P(VoiceStop, EndsPromptlyAndSaysNothingAfterTheSignal) {
    const StopCase c = GetParam();
    fakes::FakeWhisperServer whisper;
    whisper.set_stall(std::chrono::minutes(5));
    // Capture: the wake phrase, then nobody speaks. Speech to text: a request the server sits on.
    // The lead-in outlasts the wake model's warm-up on the new stream.
    const Samples lead_in = testsupport::tone_samples(3.0);
    const Samples heard =
        c.wait == Wait::Capture
            ? testsupport::concat({lead_in, testsupport::speech_samples("hey jarvis")})
            : testsupport::concat({lead_in, wake_then("what is the weather going to be like in paris tomorrow")});
    VoiceHome home({}, "voice_ack: 'off'\n");
    PacedMicrophone mic(home.dir.path(), heard);
    process::Child child = home.spawn_console(whisper.base_url());
    guitest::KillOnFailure guard{child};
    auto waiting = [&] {
        if (!fs::exists(home.appdata() / "zandrel.log")) return false;
        if (c.wait == Wait::SpeechToText) return whisper.requests().size() == 1;
        return home.log().find("Wake word detected!") != std::string::npos;
    };
    bool reached = false;
    for (int i = 0; i < 1200 && !(reached = waiting()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(reached) << tail(home.log()) << "\nrequests " << whisper.requests().size() << "\n" << tail(testsupport::read_text(home.dir / "out.txt"));
    // Well inside the wait: the capture would run for a minute, the request for half of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t log_at_signal = home.log().size();

    auto [code, seconds] = signal_and_wait(child, c.signal);
    ASSERT_TRUE(code.has_value()) << "zandrel-core did not end";
    EXPECT_EQ(*code, 0) << tail(testsupport::read_text(home.dir / "out.txt"));
    // Well below the minute of capture or the half minute of the request the stop cuts short.
    EXPECT_LT(seconds, 15.0) << "the stop took " << seconds << " s";

    const std::string log = home.log();
    const std::string after = log.substr(log_at_signal);
    EXPECT_NE(after.find("Shutdown requested"), std::string::npos) << tail(log);
    EXPECT_NE(after.find("Zandrel shutdown complete."), std::string::npos);
    for (const char* never : {"[TTS]", "trouble with speech recognition", "did not catch that", "Whisper server unreachable",
                              "Whisper request failed", "Whisper request timed out", "You (", "Unhandled error"})
        EXPECT_EQ(after.find(never), std::string::npos) << never << "\n" << tail(after);
    EXPECT_TRUE(home.spoken().empty()) << text::join(home.spoken(), "|");
    EXPECT_EQ(whisper.requests().size(), c.wait == Wait::SpeechToText ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, VoiceStop,
                         testing::Values(StopCase{Wait::Capture, SIGINT}, StopCase{Wait::Capture, SIGTERM},
                                         StopCase{Wait::Capture, SIGHUP}, StopCase{Wait::SpeechToText, SIGINT},
                                         StopCase{Wait::SpeechToText, SIGTERM}, StopCase{Wait::SpeechToText, SIGHUP}),
                         case_name);
