// zandrel-core as a child process over the real PortAudio and ALSA path, with a capture device
// the test switches (the controlled_mic ALSA plugin): a microphone pulled out or stalled under
// the console voice loop leaves the process near idle with one warning and a quiet console, and
// a signal still ends it at once; a signal during start-up (a speech-to-text server that accepts
// and never answers) and during the wake model's warm-up ends it through the shutdown sequence
// with status 0.
#include "../gui/core_window.h"

#include "branding/zandrel_branding.h"
#include "fakes/fake_llm_server.h"
#include "gui/tk_app.h"
#include "support/controlled_microphone.h"
#include "support/file_microphone.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"
#include "support/xvfb.h"

#include "platform/process.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using testsupport::MicMode;

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::count_of;

std::string tail(const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); }

std::uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// CPU seconds (user + system) the process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto fields = text::split_ws(all.substr(all.rfind(')') + 2));
    // Fields 14 and 15 of the line; the split starts at field 3.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A console zandrel-core listening for "hey jarvis" through the controlled microphone.
struct ConsoleCore {
    testsupport::TempDir dir;
    testsupport::MicControl mic;
    std::optional<process::Child> child;

    // Controlled: the switchable device, delivering; Absent: the same, failing its opens (no
    // microphone plugged in); Blocking: a device whose open never returns.
    enum class Mic { Controlled, Absent, Blocking };
    explicit ConsoleCore(const std::string& whisper_url = "http://127.0.0.1:9", const std::string& extra_args = "",
                         Mic kind = Mic::Controlled)
        : mic(prepare(dir.path(), kind)) {
        process::SpawnOptions opt;
        opt.env = testsupport::isolated_core_env(dir.path());
        opt.cwd = dir.path();
        opt.stdout_mode = out().string();
        opt.stderr_mode = err().string();
        std::vector<std::string> argv{(testsupport::binary_dir() / "assistant" / "zandrel-core").string(), "--no-gui",
                                      "--llm-url", "http://127.0.0.1:9", "--whisper-url", whisper_url};
        if (!extra_args.empty()) argv.push_back(extra_args);
        child.emplace(process::spawn(argv, opt));
    }
    ~ConsoleCore() {
        if (child && child->running()) {
            child->kill();
            child->wait();
        }
    }
    static testsupport::MicControl prepare(const fs::path& home, Mic kind) {
        testsupport::write_wake_home(home, {}, "none", "voice_ack: 'off'\n");
        if (kind == Mic::Blocking) {
            testsupport::write_blocking_microphone(home);
            return testsupport::MicControl(home);
        }
        return testsupport::write_controlled_microphone(home, kind == Mic::Absent ? MicMode::Fail : MicMode::Tone);
    }
    fs::path out() const { return dir / "out.txt"; }
    fs::path err() const { return dir / "err.txt"; }
    fs::path log_file() const { return dir / "appdata" / "KELVA-AI" / "zandrel.log"; }
    fs::path wake_log_file() const { return dir / "appdata" / "KELVA-AI" / "wake.log"; }
    std::string wake_log() const { return fs::exists(wake_log_file()) ? testsupport::read_text(wake_log_file()) : ""; }
    std::string log() const { return fs::exists(log_file()) ? testsupport::read_text(log_file()) : ""; }
    std::string console() const {
        return testsupport::read_text(out()) + (fs::exists(err()) ? testsupport::read_text(err()) : "");
    }
    bool wait_for_log(const std::string& what, int seconds = 60) const {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (log().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Sends the signal; the exit status (none when it kept running) and the seconds it took.
    std::pair<std::optional<int>, double> stop_with(int sig) {
        const auto sent = Clock::now();
        ::kill(child->pid(), sig);
        auto code = child->wait(std::chrono::seconds(30));
        return {code, std::chrono::duration<double>(Clock::now() - sent).count()};
    }
};

// Whether a thread of the process waits in the kernel for a FIFO's other end.
bool waits_on_a_fifo(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream f(task.path() / "wchan");
        std::string where;
        if (f >> where && where == "wait_for_partner") return true;
    }
    return false;
}

void expect_shutdown_sequence(const std::string& log) {
    EXPECT_NE(log.find("Shutdown requested"), std::string::npos) << tail(log);
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos) << tail(log);
}

struct LossCase {
    MicMode mode;
    int signal;
};

std::string loss_name(const testing::TestParamInfo<LossCase>& info) {
    const char* sig = info.param.signal == SIGINT ? "Sigint" : info.param.signal == SIGTERM ? "Sigterm" : "Sighup";
    return std::string(info.param.mode == MicMode::Fail ? "Pulled" : "Stalled") + sig;
}

class MicrophoneGone : public testing::TestWithParam<LossCase> {};

}  // namespace

TEST_P(MicrophoneGone, TheVoiceLoopStaysIdleWarnsOnceAndStopsOnASignal) {
    ConsoleCore core;
    ASSERT_TRUE(core.wait_for_log("Wake word model warmed up")) << tail(core.log()) << tail(core.console());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    core.mic.set(GetParam().mode);
    ASSERT_TRUE(core.wait_for_log("Microphone stopped delivering audio", 20)) << tail(core.log());
    const auto err_before = size_or_zero(core.err());
    const auto console_before = size_or_zero(core.out()) + err_before;
    const double cpu_before = cpu_seconds(core.child->pid());
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double cpu = cpu_seconds(core.child->pid()) - cpu_before;
    const auto console_growth = size_or_zero(core.out()) + size_or_zero(core.err()) - console_before;

    // Spinning in the driver costs a whole core (4 s); the wake model on silence a few percent.
    EXPECT_LT(cpu, 1.2) << "CPU in 4 s with the microphone gone: " << cpu << " s";
    EXPECT_LT(console_growth, 4096u) << tail(core.console());
    // The reopen attempts and closes keep the audio library's own complaints off the console.
    const std::string err_after = testsupport::read_text(core.err()).substr(err_before);
    EXPECT_EQ(err_after.find("pa_linux_alsa"), std::string::npos) << tail(err_after);
    const std::string log = core.log();
    // A stalled device reopened gives the warm-up no audio: that is not "warmed up".
    EXPECT_EQ(count_of(log, "Wake word model warmed up"), 1u) << tail(log);
    const std::string since = log.substr(log.find("Wake word model warmed up"));
    EXPECT_EQ(count_of(since, "| WARNING |"), 1u) << tail(since);
    EXPECT_EQ(count_of(since, "WARNING | Microphone stopped delivering audio"), 1u) << tail(since);
    EXPECT_EQ(count_of(since, "| ERROR |"), 0u) << tail(since);

    auto [code, seconds] = core.stop_with(GetParam().signal);
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after the signal";
    EXPECT_EQ(*code, 0) << tail(core.console());
    // A read waiting in the driver for the gone device would never return (the wait above
    // would run out); the loop itself pauses a block period between reads.
    EXPECT_LT(seconds, 10.0) << "the stop took " << seconds << " s";
    expect_shutdown_sequence(core.log());
}

INSTANTIATE_TEST_SUITE_P(Devices, MicrophoneGone,
                         testing::Values(LossCase{MicMode::Fail, SIGINT}, LossCase{MicMode::Fail, SIGTERM},
                                         LossCase{MicMode::Fail, SIGHUP}, LossCase{MicMode::Stall, SIGTERM}),
                         loss_name);

// No microphone at the start and a wake model: while no stream is open the console voice loop
// scores nothing (the silence a read answers then was never heard) and wake.log stays empty;
// the microphone plugged in is found, warmed up on and scored.
TEST(NoMicrophoneAtStart, NothingIsScoredUntilAMicrophoneIsPluggedIn) {
    ConsoleCore core("http://127.0.0.1:9", "", ConsoleCore::Mic::Absent);
    ASSERT_TRUE(core.wait_for_log("Listening for wake word")) << tail(core.log()) << tail(core.console());
    // Two failed attempts, a second apart at least: the loop has read silence for a while.
    ASSERT_TRUE(testsupport::eventually([&] { return core.mic.failed_calls() >= 2; })) << tail(core.log());
    ASSERT_TRUE(core.wait_for_log("Failed to initialize audio stream")) << tail(core.log());
    EXPECT_EQ(core.wake_log().find("Wake word score"), std::string::npos) << tail(core.wake_log());

    core.mic.set(MicMode::Tone);
    ASSERT_TRUE(core.wait_for_log("Wake word model warmed up", 120)) << tail(core.log());
    EXPECT_TRUE(testsupport::eventually([&] { return core.wake_log().find("Wake word score") != std::string::npos; }))
        << tail(core.wake_log());

    auto [code, seconds] = core.stop_with(SIGTERM);
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after the signal";
    EXPECT_EQ(*code, 0) << tail(core.console());
    expect_shutdown_sequence(core.log());
}

// The start-up probe of a speech-to-text server that accepts the connection and never answers
// would hold start-up for its 3 s: a Ctrl+C there ends the run through the shutdown sequence.
TEST(StartUpStop, ASignalDuringTheSpeechToTextProbeRunsTheShutdownSequence) {
    testsupport::LoopbackListener silent;
    ConsoleCore core("http://127.0.0.1:" + std::to_string(silent.port()));
    ASSERT_TRUE(core.wait_for_log("LLM endpoint: ")) << tail(core.log());
    auto [code, seconds] = core.stop_with(SIGINT);
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after the signal";
    EXPECT_EQ(*code, 0) << "ended by the signal, not by its shutdown: " << tail(core.console());
    const std::string log = core.log();
    expect_shutdown_sequence(log);
    EXPECT_EQ(log.find("did not respond in 3s"), std::string::npos) << "the probe was waited out: " << tail(log);
    EXPECT_EQ(log.find("Zandrel online"), std::string::npos) << tail(log);
}

// The wake model's 2 s warm-up on the newly opened stream takes the stop too.
TEST(StartUpStop, ASignalDuringTheWakeWarmUpEndsItAtOnce) {
    ConsoleCore core;
    ASSERT_TRUE(core.wait_for_log("Warming up wake word model")) << tail(core.log());
    auto [code, seconds] = core.stop_with(SIGTERM);
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after the signal";
    EXPECT_EQ(*code, 0) << tail(core.console());
    const std::string log = core.log();
    expect_shutdown_sequence(log);
    EXPECT_EQ(log.find("Wake word model warmed up"), std::string::npos) << "the warm-up was waited out: " << tail(log);
}

// A capture device whose open never returns (a file device fed by a FIFO nobody writes to):
// a Ctrl+C while the open waits ends the run through the shutdown sequence.
TEST(StartUpStop, ASignalDuringAnOpenThatNeverReturnsRunsTheShutdownSequence) {
    ConsoleCore core("http://127.0.0.1:9", "", ConsoleCore::Mic::Blocking);
    ASSERT_TRUE(core.wait_for_log("Listening for wake word")) << tail(core.log()) << tail(core.console());
    bool opening = false;
    for (int i = 0; i < 1200 && !(opening = waits_on_a_fifo(core.child->pid())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(opening) << "the microphone's open never began: " << tail(core.log());

    auto [code, seconds] = core.stop_with(SIGINT);
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept waiting for the open after the signal";
    EXPECT_EQ(*code, 0) << tail(core.console());
    const std::string log = core.log();
    expect_shutdown_sequence(log);
    EXPECT_EQ(log.find("Audio stream initialized"), std::string::npos) << tail(log);
}

// The window over a capture device whose open never returns: typed turns are answered as ever
// (the worker only looks whether the open has returned), the console on standard error keeps
// its lines while the audio library's call hangs, and a typed "bye" ends the run.
TEST(HangingOpen, TypedTurnsInTheWindowAndTheConsoleGoOn) {
    testsupport::XvfbServer xvfb;
    testsupport::TempDir home;
    testsupport::write_text(home / "profile" / "Documents" / "KELVA-AI" / "config.yaml",
                            "tts_engine: none\nindex_on_shutdown: false\nupdate_check_prompted: true\n");
    testsupport::write_blocking_microphone(home.path());
    fakes::FakeLlmServer llm;
    llm.push(fakes::FakeLlmReply::stream_text({"The tide turns at noon."}));
    process::Child child = guitest::spawn_window_core(home.path(), llm.base_url(), {{"DISPLAY", xvfb.display()}});
    guitest::KillOnFailure guard{child};
    const fs::path err = home / "stderr.txt";
    auto console = [&] { return fs::exists(err) ? testsupport::read_text(err) : std::string(); };

    zandrel_gui::TkApp me(true);
    guitest::CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    ASSERT_TRUE(testsupport::eventually([&] { return waits_on_a_fifo(child.pid()); }))
        << "the microphone's open never began: " << tail(console());

    w.type_line("when is the tide");
    ASSERT_TRUE(w.wait_for([&] { return w.transcript().find("The tide turns at noon.") != std::string::npos; }, 1200))
        << w.transcript() << tail(console());
    // Logged while the open hangs, and on the console all the same.
    EXPECT_TRUE(testsupport::eventually([&] { return console().find("The tide turns at noon.") != std::string::npos; }))
        << tail(console());
    EXPECT_TRUE(waits_on_a_fifo(child.pid())) << "the open returned: the test saw no hang";

    w.type_line("bye");
    auto code = child.wait(std::chrono::seconds(90));
    ASSERT_TRUE(code.has_value()) << "a typed bye did not end the run: " << tail(console());
    EXPECT_EQ(*code, 0) << tail(console());
    const std::string log = testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log");
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos) << tail(log);
    EXPECT_NE(console().find("Zandrel shutdown complete."), std::string::npos) << tail(console());
    EXPECT_EQ(log.find("Audio stream initialized"), std::string::npos) << tail(log);
}

// "/enroll" in the window records up to 5 s: a signal during it ends the run at once, with the
// shutdown sequence, instead of after the recording.
TEST(EnrolStop, ASignalDuringTheEnrolmentCaptureEndsTheRunAtOnce) {
    testsupport::XvfbServer xvfb;
    testsupport::TempDir home;
    testsupport::write_text(home / "profile" / "Documents" / "KELVA-AI" / "config.yaml",
                            "tts_engine: none\nindex_on_shutdown: false\nupdate_check_prompted: true\n");
    auto mic = testsupport::write_controlled_microphone(home.path(), MicMode::Silence);
    process::Child child = guitest::spawn_window_core(home.path(), "http://127.0.0.1:9", {{"DISPLAY", xvfb.display()}});
    guitest::KillOnFailure guard{child};

    zandrel_gui::TkApp me(true);
    guitest::CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    auto log_pane = [&] { return w.eval({".outer_panes.panes.log.text", "get", "1.0", "end"}).value_or(""); };
    ASSERT_TRUE(w.wait_for([&] { return mic.opens() >= 1 && log_pane().find("Listening for wake word") != std::string::npos; }))
        << log_pane();
    const auto typed = Clock::now();
    w.type_line("/enroll Ann");
    ASSERT_TRUE(w.wait_for([&] { return log_pane().find("Say something for 2+ seconds...") != std::string::npos; }))
        << log_pane();

    ::kill(child.pid(), SIGTERM);
    auto code = child.wait(std::chrono::seconds(30));
    const double seconds = std::chrono::duration<double>(Clock::now() - typed).count();
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after the signal";
    EXPECT_EQ(*code, 0);
    // The recording began after the line was typed and takes 5 s of audio from a device that
    // delivers in real time: a run that ended sooner cut it short, however loaded the machine.
    EXPECT_LT(seconds, 5.0) << "the run ended " << seconds << " s after the line was typed";
    const std::string log = testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log");
    expect_shutdown_sequence(log);
    EXPECT_EQ(log.find("GUI worker did not stop in time"), std::string::npos) << tail(log);
}
