// KELVA-AI as a program: the real llama-server and zandrel-core end to end, the console
// closing, and each bad input (no model, a full port range, a server that never gets ready
// or dies, zandrel-core crashing) with its line and nothing left running.
#include "boot_test_util.h"

#include "bootstrapper/servers.h"
#include "platform/http_client.h"
#include "platform/loopback_ports.h"
#include "platform/text.h"
#include "support/loopback_listener.h"
#include "support/xvfb.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using boottest::has;
using boottest::Installation;
using boottest::value_of;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The file's text, or "" while it does not exist yet.
std::string text_of(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) ? testsupport::read_text(p) : std::string();
}

using testsupport::eventually;

// Listening sockets on the given loopback ports, as another program holds them; a port
// someone else holds already is just as taken.
class HeldPorts {
public:
    explicit HeldPorts(const std::vector<int>& ports) {
        for (int port : ports) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;  // a port left in TIME_WAIT by an earlier test is still taken
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) fds_.push_back(fd);
            else ::close(fd);
        }
    }
    ~HeldPorts() { release(); }
    HeldPorts(const HeldPorts&) = delete;
    HeldPorts& operator=(const HeldPorts&) = delete;
    void release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

int port_of(const std::string& url) { return url.empty() ? 0 : std::stoi(url.substr(url.rfind(':') + 1)); }


}  // namespace

TEST(KelvaProgram, TypedLineIsAnsweredByTheStartedServerAndEverythingStops) {
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("boot-test-small.gguf");
    // The real build: KELVA-AI beside the real zandrel-core, which falls back to its text
    // prompt without a window and a microphone.
    auto r = inst.run(boottest::built_program(), {}, "hello there\nbye\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "llama-server (small) is ready on http://127.0.0.1:80")) << r.out;
    EXPECT_TRUE(contains(r.out, "Started zandrel-core: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "--llm-url http://127.0.0.1:80")) << r.out;
    EXPECT_TRUE(contains(r.out, "--model-tier small --default-model large --gui")) << r.out;
    EXPECT_TRUE(contains(r.out, "[Unknown] hello there")) << r.out;
    EXPECT_TRUE(contains(r.out, std::string("Tavio: ") + boottest::REPLY)) << r.out;
    EXPECT_TRUE(contains(r.out, "Zandrel shutdown complete.")) << r.out;
    EXPECT_TRUE(contains(r.out, "Stopped llama-server (small).")) << r.out;
    // The turn went to the server KELVA-AI started: its own log shows the request served.
    EXPECT_TRUE(contains(testsupport::read_text(inst.logs() / "llama-server-small.err.log"), "prompt eval time"));
    std::string log = inst.boot_log();
    EXPECT_EQ(log[0], '[');
    EXPECT_TRUE(contains(log, "] KELVA-AI done (exit code 0)."));
    EXPECT_TRUE(inst.processes_left().empty());
}

TEST(KelvaProgram, ConsoleCloseStopsZandrelCoreAndEveryServer) {
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("boot-test-small.gguf");
    auto kelva = inst.start_with_open_input();
    ASSERT_TRUE(eventually([&] { return contains(inst.out_text(), "Tip: Use /help"); })) << inst.out_text();
    ::kill(kelva.pid(), SIGTERM);
    auto code = kelva.wait(std::chrono::seconds(60));
    ASSERT_TRUE(code);
    std::string out = inst.out_text();
    EXPECT_TRUE(contains(out, "Console closing (Terminated): stopping what KELVA-AI started.")) << out;
    EXPECT_TRUE(contains(out, "Zandrel shutdown complete.")) << out;  // zandrel-core shut down in order
    EXPECT_TRUE(contains(out, "Stopped llama-server (small).")) << out;
    EXPECT_TRUE(inst.processes_left().empty());
}

// KELVA-AI killed outright cannot stop anything itself: its children get SIGTERM from the
// kernel and end on their own.
TEST(KelvaProgram, KilledOutrightLeavesNoServerBehind) {
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("boot-test-small.gguf");
    auto kelva = inst.start_with_open_input();
    ASSERT_TRUE(eventually([&] { return contains(inst.out_text(), "Tip: Use /help"); })) << inst.out_text();
    // What KELVA-AI started: llama-server, zandrel-core and searx. (zandrel-core's own shutdown
    // may hand over to a detached tallowmere, which is not KELVA-AI's to stop.)
    const std::vector<int> started = inst.processes_left();
    ASSERT_GE(started.size(), 2u) << inst.out_text();
    auto still_running = [&] {
        std::string left;
        for (int pid : inst.processes_left()) {
            if (std::find(started.begin(), started.end(), pid) == started.end()) continue;
            // Read without throwing: the process may end between the listing and this read.
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            left += " " + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        return left;
    };
    ::kill(kelva.pid(), SIGKILL);
    EXPECT_EQ(kelva.wait(std::chrono::seconds(60)), 128 + SIGKILL);
    // Usually about a second; the bound leaves room for a loaded machine and sanitizer builds.
    EXPECT_TRUE(eventually([&] { return still_running().empty(); }));
    EXPECT_EQ(still_running(), "") << inst.out_text();
}

// `KELVA-AI | head -n 1`: the console closes right after the first line; KELVA-AI goes on
// (into its log file) and stops what it started.
TEST(KelvaProgram, ClosedConsolePipeStillRunsTheStopSequence) {
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("boot-test-small.gguf");
    auto program = inst.install_program_with_core(boottest::recording_program());
    auto r = inst.run("/bin/sh", {"-c", "'" + program.string() + "' | head -n 1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "KELVA-AI starting")) << r.out;
    EXPECT_FALSE(contains(r.out, "Starting llama-server")) << r.out;
    std::string log = inst.boot_log();
    EXPECT_TRUE(contains(log, "Stopped llama-server (small).")) << log;
    EXPECT_TRUE(contains(log, "KELVA-AI done (exit code 0).")) << log;
    EXPECT_FALSE(value_of(inst.recorded_args(), "--llm-url").empty());
    EXPECT_TRUE(inst.processes_left().empty());
}

// A company desktop's proxy variables: every request to loopback (KELVA-AI's readiness
// check, zandrel-core's model call) goes straight to the server.
TEST(KelvaProgram, ProxyVariablesDoNotReachLoopbackRequests) {
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("boot-test-small.gguf");
    const std::string dead_proxy = "http://127.0.0.1:9";
    auto r = inst.run(boottest::built_program(), {}, "hello there\nbye\n",
                      {{"http_proxy", dead_proxy}, {"HTTP_PROXY", dead_proxy}, {"https_proxy", dead_proxy},
                       {"HTTPS_PROXY", dead_proxy}, {"ALL_PROXY", dead_proxy}, {"all_proxy", dead_proxy}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "llama-server (small) is ready on http://127.0.0.1:80")) << r.out;
    EXPECT_TRUE(contains(r.out, std::string("Tavio: ") + boottest::REPLY)) << r.out;
    EXPECT_TRUE(inst.processes_left().empty());
}

TEST(KelvaProgram, BurstOfTerminationSignalsStopsEverythingOnce) {
    // One SIGTERM a millisecond until KELVA-AI ends: the launcher goes while they still come.
    Installation inst;
    inst.install_real_llama_server();
    testsupport::write_text(inst.models() / "active_small.txt", "missing-model\n");  // no server to wait for
    auto kelva = inst.start_with_open_input(inst.install_program_with_core(boottest::built_core()));
    ASSERT_TRUE(eventually([&] { return contains(inst.out_text(), "Tip: Use /help"); })) << inst.out_text();
    auto code = testsupport::signal_until_exit(kelva, SIGTERM);
    ASSERT_TRUE(code.has_value()) << "still running under the signals";
    EXPECT_EQ(*code, 0) << testsupport::read_text(inst.root() / "err.txt");
    std::string out = testsupport::read_text(inst.root() / "out.txt");
    const std::string closing = "Console closing (Terminated): stopping what KELVA-AI started.";
    ASSERT_TRUE(contains(out, closing)) << out;
    EXPECT_EQ(out.find(closing), out.rfind(closing)) << out;
    EXPECT_TRUE(contains(out, "Zandrel shutdown complete.")) << out;
    EXPECT_TRUE(contains(out, "KELVA-AI done (exit code 0).")) << out;
    EXPECT_TRUE(inst.processes_left().empty());
}

// A stop that lands while zandrel-core is still starting, before or after its own handler is
// in place, is still the stop KELVA-AI passed on: a clean end and the same line, whatever the
// moment. Repeated: each moment falls on either side of the handler's start by chance.
TEST(KelvaProgram, StopJustAfterZandrelCoreStartsEndsCleanly) {
    for (int round = 0; round < 3; ++round)
    for (int delay_ms : {0, 2, 10, 40, 160}) {
        SCOPED_TRACE("round " + std::to_string(round) + ": stop " + std::to_string(delay_ms) +
                     " ms after the start line");
        Installation inst;
        inst.install_real_llama_server();
        testsupport::write_text(inst.models() / "active_small.txt", "missing-model\n");  // no server to wait for
        auto kelva = inst.start_with_open_input(inst.install_program_with_core(boottest::built_core()));
        // Read often: the stop is meant to land in zandrel-core's first milliseconds.
        bool started = false;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !started && std::chrono::steady_clock::now() < until;) {
            started = contains(inst.out_text(), "Started zandrel-core: ");
            if (!started) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(started) << inst.out_text();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(kelva.pid(), SIGTERM);
        auto code = kelva.wait(std::chrono::seconds(60));
        ASSERT_TRUE(code) << inst.out_text();
        const std::string out = inst.out_text();
        EXPECT_EQ(*code, 0) << out;
        EXPECT_TRUE(contains(out, "zandrel-core stopped.\n")) << out;
        EXPECT_FALSE(contains(out, "zandrel-core exited.")) << out;
        EXPECT_TRUE(contains(out, "KELVA-AI done (exit code 0).")) << out;
        EXPECT_FALSE(contains(out, "was ended by signal")) << out;
        EXPECT_TRUE(inst.processes_left().empty());
    }
}

// Both ways a zandrel-core can answer the SIGTERM passed on (its shutdown ending in code 0,
// or no handler yet) read the same; one that ends on its own before any stop has exited.
TEST(KelvaProgram, StopPassedOnReadsTheSameHoweverZandrelCoreEnds) {
    struct Case {
        const char* name;
        const char* core;  // the stand-in zandrel-core; it writes zandrel-core.up once its handler is set
        bool stop;         // KELVA-AI gets SIGTERM once the stand-in is up
        const char* line;
        int code;
    } cases[] = {
        {"shutdown ends in 0", "trap 'exit 0' TERM\necho up > \"$0.up\"\nwhile :; do sleep 1; done\n", true,
         "zandrel-core stopped.\n", 0},
        {"ended by the signal", "echo up > \"$0.up\"\nexec sleep 600\n", true, "zandrel-core stopped.\n", 0},
        {"ends on its own", "echo up > \"$0.up\"\nexit 0\n", false, "zandrel-core exited.\n", 0},
        {"fails in its shutdown", "trap 'exit 1' TERM\necho up > \"$0.up\"\nwhile :; do sleep 1; done\n", true,
         "zandrel-core exited with code 1.\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        inst.install_real_llama_server();
        testsupport::write_text(inst.models() / "active_small.txt", "missing-model\n");  // no server to wait for
        const fs::path core = inst.root() / "core.sh";
        boottest::write_script(core, c.core);
        auto kelva = inst.start_with_open_input(inst.install_program_with_core(core));
        const fs::path up = inst.install() / "zandrel-core.up";
        ASSERT_TRUE(eventually([&] { return fs::exists(up); })) << inst.out_text();
        if (c.stop) ::kill(kelva.pid(), SIGTERM);
        auto code = kelva.wait(std::chrono::seconds(60));
        ASSERT_TRUE(code) << inst.out_text();
        const std::string out = inst.out_text();
        EXPECT_EQ(*code, c.code) << out;
        EXPECT_TRUE(contains(out, c.line)) << out;
        for (const char* other : {"zandrel-core stopped.", "zandrel-core exited", "zandrel-core was ended"})
            if (!contains(c.line, other)) EXPECT_FALSE(contains(out, other)) << other << "\n" << out;
        EXPECT_TRUE(inst.processes_left().empty());
    }
}

TEST(KelvaProgram, DualTierStartsTwoServersOnConsecutivePorts) {
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("kelva_v4_llama8b.q4km.gguf");
    inst.add_model("boot-small.gguf");
    auto program = inst.install_program_with_core(boottest::recording_program());
    auto r = inst.run(program, {"--model-tier", "dual"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto args = inst.recorded_args();
    std::string large = value_of(args, "--llm-url"), small = value_of(args, "--llm-url-small");
    ASSERT_FALSE(large.empty()) << r.out;
    ASSERT_FALSE(small.empty()) << r.out;
    EXPECT_GT(std::stoi(small.substr(small.rfind(':') + 1)), std::stoi(large.substr(large.rfind(':') + 1)));
    EXPECT_EQ(value_of(args, "--model-tier"), "dual");
    EXPECT_EQ(value_of(args, "--default-model"), "large");
    EXPECT_TRUE(has(args, "--gui"));
    EXPECT_TRUE(contains(r.out, "Model tier dual (from the command line)."));
    EXPECT_TRUE(contains(r.out, "Stopped llama-server (large)."));
    EXPECT_TRUE(contains(r.out, "Stopped llama-server (small)."));
    EXPECT_TRUE(inst.processes_left().empty());
}

// With ports before it taken by another program and no speech model, neither language-model
// server takes the speech port: zandrel-core, given no --whisper-url, looks for speech there.
TEST(KelvaProgram, LanguageModelServersLeaveTheSpeechPortFree) {
    for (const std::vector<int>& taken : {std::vector<int>{8081}, std::vector<int>{8080, 8081}}) {
        SCOPED_TRACE("taken: " + testing::PrintToString(taken));
        HeldPorts held(taken);
        Installation inst;
        inst.install_real_llama_server();
        inst.add_model("kelva_v4_llama8b.q4km.gguf");
        inst.add_model("boot-small.gguf");
        auto r = inst.run(inst.install_program_with_core(boottest::recording_program()), {"--model-tier", "dual"});
        held.release();
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto args = inst.recorded_args();
        const int large = port_of(value_of(args, "--llm-url")), small = port_of(value_of(args, "--llm-url-small"));
        ASSERT_NE(large, 0) << r.out;
        ASSERT_NE(small, 0) << r.out;
        EXPECT_GT(small, large);
        for (int port : {large, small}) {
            EXPECT_NE(port, boot::WHISPER_FIRST_PORT) << r.out;
            EXPECT_EQ(std::count(taken.begin(), taken.end(), port), 0) << r.out;
        }
        EXPECT_EQ(value_of(args, "--whisper-url"), "");
        EXPECT_EQ(value_of(args, "--model-tier"), "dual");
        EXPECT_TRUE(inst.processes_left().empty());
    }
}

// A stop while KELVA-AI waits for its servers: nothing starts, so nothing is said about what
// zandrel-core would have been given, whichever servers were ready by then.
TEST(KelvaProgram, StopWhileServersLoadSaysNothingOfZandrelCore) {
    struct Case {
        const char* name;
        const char* tier;
        std::vector<const char*> models;
        const char* wait_for;  // in KELVA-AI's output before the stop
    } cases[] = {
        {"no server ready", "small", {"boot-small.gguf"}, "Starting llama-server (small)"},
        {"the large one ready", "dual", {"kelva_v4_llama8b.q4km.gguf", "boot-small.gguf"},
         "llama-server (large) is ready on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        // The small model's server never gets ready; the large one is the real server.
        boottest::write_script(inst.llama_dir() / "llama-server",
                               "case \"$*\" in *boot-small*) exec sleep 600;; esac\n"
                               "exec '" + testsupport::LlamaServer::binary_path().string() +
                                   "' \"$@\" --no-webui -c 4096 -t 2 -np 1\n");
        for (const char* m : c.models) inst.add_model(m);
        auto kelva = inst.start_with_open_input(inst.install_program_with_core(boottest::recording_program()),
                                                {"--model-tier", c.tier});
        ASSERT_TRUE(eventually([&] { return contains(inst.out_text(), c.wait_for); }, std::chrono::minutes(3)))
            << inst.out_text();
        ::kill(kelva.pid(), SIGTERM);
        auto code = kelva.wait(std::chrono::seconds(180));  // it stops a loading real server
        ASSERT_TRUE(code) << inst.out_text();
        const std::string out = inst.out_text();
        EXPECT_EQ(*code, 0) << out;
        EXPECT_TRUE(contains(out, "Console closing (Terminated): stopping what KELVA-AI started.")) << out;
        EXPECT_TRUE(contains(out, "KELVA-AI done (exit code 0).")) << out;
        for (const char* never : {"language-model server is running", "zandrel-core starts without one",
                                  "zandrel-core runs the", "Started zandrel-core"})
            EXPECT_FALSE(contains(out, never)) << never << "\n" << out;
        EXPECT_TRUE(inst.recorded_args().empty());
        EXPECT_TRUE(inst.processes_left().empty());
    }
}

// The large server of the dual tier fails: zandrel-core hears of the tier that runs.
TEST(KelvaProgram, DualTierWhoseLargeServerFailsRunsTheSmallTier) {
    Installation inst;
    boottest::write_script(inst.llama_dir() / "llama-server",
                           "case \"$*\" in *kelva_v4*) echo 'out of memory' >&2; exit 3;; esac\n"
                           "exec '" + testsupport::LlamaServer::binary_path().string() +
                               "' \"$@\" --no-webui -c 4096 -t 2 -np 1\n");
    inst.add_model("kelva_v4_llama8b.q4km.gguf");
    inst.add_model("boot-small.gguf");
    auto r = inst.run(inst.install_program_with_core(boottest::recording_program()), {"--model-tier", "dual"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto args = inst.recorded_args();
    EXPECT_EQ(value_of(args, "--model-tier"), "small") << r.out;
    EXPECT_TRUE(contains(value_of(args, "--llm-url"), "http://127.0.0.1:")) << r.out;
    EXPECT_TRUE(value_of(args, "--llm-url-small").empty());
    EXPECT_TRUE(contains(r.out, "llama-server (large) ended before it was ready (exit code 3).")) << r.out;
    EXPECT_TRUE(contains(r.out, "Only the small language-model server is running: zandrel-core runs the small tier."))
        << r.out;
    EXPECT_TRUE(inst.processes_left().empty());
}

// A relative ZANDREL_MODEL names a file in KELVA-AI's working folder, though llama-server runs
// from its own; a file that only carries the .gguf name is passed over for the next one.
TEST(KelvaProgram, RelativeModelNameAndFileThatIsNoGguf) {
    Installation inst;
    inst.install_real_llama_server();
    auto program = inst.install_program_with_core(boottest::recording_program());
    fs::create_symlink(testsupport::LlamaServer::model_path(), inst.root() / "mine.gguf");
    auto named = inst.run(program, {"--model-tier", "small"}, "", {{"ZANDREL_MODEL", "mine.gguf"}});
    ASSERT_EQ(named.exit_code, 0) << named.out << named.err;
    EXPECT_TRUE(contains(named.out, "Model (small): " + (inst.root() / "mine.gguf").string())) << named.out;
    EXPECT_TRUE(contains(named.out, "llama-server (small) is ready on")) << named.out;

    testsupport::write_text(inst.models() / "a-download-page.gguf", "<!DOCTYPE html><title>404</title>");
    inst.add_model("b-real.gguf");
    auto r = inst.run(program, {"--model-tier", "small"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Skipping a-download-page.gguf: not a GGUF file")) << r.out;
    EXPECT_TRUE(contains(r.out, "Model (small): " + (inst.models() / "b-real.gguf").string())) << r.out;
    EXPECT_TRUE(contains(value_of(inst.recorded_args(), "--llm-url"), "http://127.0.0.1:")) << r.out;
}

TEST(KelvaProgram, NoModelStartsZandrelCoreWithoutLanguageModel) {
    Installation inst;
    inst.install_real_llama_server();
    testsupport::write_text(inst.models() / "active_small.txt", "missing-model\n");
    auto program = inst.install_program_with_core(boottest::recording_program());
    auto r = inst.run(program);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "No language model in " + inst.models().string() + ": zandrel-core starts without one."));
    EXPECT_TRUE(contains(r.out, "active_small.txt names missing-model.gguf, which is not on disk"));
    auto args = inst.recorded_args();
    EXPECT_TRUE(value_of(args, "--llm-url").empty());
    EXPECT_TRUE(has(args, "--gui"));
    // zandrel-core runs from its own folder, in a session of its own.
    EXPECT_TRUE(contains(testsupport::read_text(inst.core_record()), "own_session 1"));

    auto named = inst.run(program, {}, "", {{"ZANDREL_MODEL", (inst.root() / "nowhere.gguf").string()}});
    EXPECT_EQ(named.exit_code, 0);
    EXPECT_TRUE(contains(named.out, "ZANDREL_MODEL names " + (inst.root() / "nowhere.gguf").string() +
                                        ", which does not exist."))
        << named.out;
}

TEST(KelvaProgram, ServerThatNeverGetsReadyIsStoppedAndShown) {
    Installation inst;
    boottest::write_script(inst.llama_dir() / "llama-server", "echo 'cannot load the model' >&2\nexit 3\n");
    inst.add_model("boot-test-small.gguf");
    auto program = inst.install_program_with_core(boottest::recording_program());
    auto r = inst.run(program);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "llama-server (small) ended before it was ready (exit code 3).")) << r.out;
    EXPECT_TRUE(contains(r.out, "  | cannot load the model")) << r.out;
    EXPECT_TRUE(contains(r.out, "No language-model server is running: zandrel-core starts without one.")) << r.out;
    EXPECT_TRUE(value_of(inst.recorded_args(), "--llm-url").empty());
}

TEST(KelvaProgram, MissingServerBuildAndFullPortRange) {
    {
        Installation inst;  // no llama-server in bin/llama
        inst.add_model("boot-test-small.gguf");
        auto r = inst.run(inst.install_program_with_core(boottest::recording_program()));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(contains(r.out, "llama-server not found at " + (inst.llama_dir() / "llama-server").string()));
    }
    // Every port from 8080 held by this test (or by someone else).
    std::vector<int> range;
    for (int port = 8080; port < 8130; ++port) range.push_back(port);
    HeldPorts held(range);
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("boot-test-small.gguf");
    auto r = inst.run(inst.install_program_with_core(boottest::recording_program()));
    held.release();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, "No free port for llama-server (small) on 127.0.0.1 from 8080 to 8129; it is not started."))
        << r.out;
    EXPECT_TRUE(value_of(inst.recorded_args(), "--llm-url").empty());
    EXPECT_TRUE(inst.processes_left().empty());
}

TEST(KelvaProgram, CrashOfZandrelCoreAndDeathOfAServerAreReported) {
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("boot-test-small.gguf");
    // zandrel-core kills the server it was given, waits until KELVA-AI has reported that in its
    // log (a minute at most), then crashes.
    fs::path core = inst.root() / "core.sh";
    boottest::write_script(core,
                           "port=${2##*:}\n"
                           "for d in /proc/[0-9]*; do\n"
                           "  if tr '\\0' ' ' < $d/cmdline 2>/dev/null | grep -q \"[l]lama-server --host 127.0.0.1 --port $port \"; then\n"
                           "    kill -KILL ${d#/proc/}\n"
                           "  fi\n"
                           "done\n"
                           "i=0\n"
                           "while [ $i -lt 600 ] && ! grep -q 'while zandrel-core runs' '" +
                               (inst.logs() / "bootstrapper.log").string() +
                               "'; do sleep 0.1; i=$((i+1)); done\n"
                           "kill -SEGV $$\n");
    auto r = inst.run(inst.install_program_with_core(core));
    EXPECT_EQ(r.exit_code, 128 + SIGSEGV) << r.out;
    EXPECT_TRUE(contains(r.out, "was ended by signal 9 (Killed) while zandrel-core runs; see ")) << r.out;
    EXPECT_TRUE(contains(r.out, "zandrel-core was ended by signal 11 (Segmentation fault).")) << r.out;
    EXPECT_TRUE(inst.processes_left().empty());
}

namespace {

// A stand-in HTTP server: answers 200 on `path` at 127.0.0.1:<port>, and records its
// command line and the SearXNG variables it was given.
std::string stand_in_server(const fs::path& record, const std::string& port_expr, const std::string& path) {
    return "printf '%s\\n' \"$@\" \"settings=$SEARXNG_SETTINGS_PATH\" \"bind=$SEARXNG_BIND_ADDRESS\" > '" +
           record.string() +
           "'\n"
           "exec /usr/bin/python3 -c '\n"
           "import http.server, sys\n"
           "class H(http.server.BaseHTTPRequestHandler):\n"
           "    def do_GET(self):\n"
           "        self.send_response(200 if self.path == \"" + path + "\" else 404)\n"
           "        self.end_headers()\n"
           "    def log_message(self, *a): pass\n"
           "http.server.HTTPServer((\"127.0.0.1\", int(sys.argv[1])), H).serve_forever()\n"
           "' " + port_expr + "\n";
}

}  // namespace

TEST(KelvaProgram, SpeechAndSearchServersStartWhenInstalled) {
    Installation inst;
    auto program = inst.install_program_with_core(boottest::recording_program());
    testsupport::write_text(inst.models() / "ggml-tiny.en.bin", "whisper");
    // whisper-server beside KELVA-AI: its port follows "--port".
    boottest::write_script(inst.install() / "whisper-server",
                           "port=$(echo \"$@\" | sed 's/.*--port \\([0-9]*\\).*/\\1/')\n" +
                               stand_in_server(inst.root() / "whisper.record", "$port", "/health"));
    // SearXNG in its folder under the shared data folder: the port comes in SEARXNG_PORT.
    fs::path searxng = inst.data() / "searxng";
    fs::create_directories(searxng / "bin");
    testsupport::write_text(searxng / "settings.yml", "server:\n  secret_key: test\n");
    boottest::write_script(searxng / "bin" / "python3",
                           stand_in_server(inst.root() / "searxng.record", "$SEARXNG_PORT", "/healthz"));

    auto r = inst.run(program);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto args = inst.recorded_args();
    EXPECT_TRUE(contains(value_of(args, "--whisper-url"), "http://127.0.0.1:")) << r.out;
    EXPECT_TRUE(contains(value_of(args, "--searxng-url"), "http://127.0.0.1:")) << r.out;
    std::string whisper = testsupport::read_text(inst.root() / "whisper.record");
    EXPECT_TRUE(contains(whisper, "--model\n" + (inst.models() / "ggml-tiny.en.bin").string())) << whisper;
    EXPECT_TRUE(contains(whisper, "--host\n127.0.0.1\n")) << whisper;
    std::string search = testsupport::read_text(inst.root() / "searxng.record");
    EXPECT_TRUE(contains(search, "-m\nsearx.webapp\n")) << search;
    EXPECT_TRUE(contains(search, "settings=" + (searxng / "settings.yml").string())) << search;
    EXPECT_TRUE(contains(search, "bind=127.0.0.1")) << search;
    EXPECT_TRUE(contains(r.out, "Stopped whisper-server."));
    EXPECT_TRUE(contains(r.out, "Stopped SearXNG."));
    // Nothing answers there any more.
    EXPECT_EQ(http::get(value_of(args, "--whisper-url") + "/health", std::chrono::milliseconds(1000)).status, 0);
    EXPECT_EQ(http::get(value_of(args, "--searxng-url") + "/healthz", std::chrono::milliseconds(1000)).status, 0);
}

// whisper-server finds the port it was given taken by the time it binds (here: by a holder it
// starts itself, as another program could): KELVA-AI starts it again on the next free port,
// whether the holder still listens there or has gone again and only the server's own line
// tells.
TEST(KelvaProgram, ServerWhosePortIsTakenAtItsBindStartsOnTheNextFreePort) {
    for (bool holder_leaves : {false, true}) {
        SCOPED_TRACE(holder_leaves ? "the holder has left" : "the holder still listens");
        Installation inst;
        auto program = inst.install_program_with_core(boottest::recording_program());
        testsupport::write_text(inst.models() / "ggml-tiny.en.bin", "whisper");
        const fs::path holder = inst.root() / "holder.py";
        const fs::path holder_pid = inst.root() / "holder.pid";
        testsupport::write_text(holder,
                                "import os, socket, sys, time\n"
                                "s = socket.socket()\n"
                                "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                "s.listen(1)\n"
                                "open(sys.argv[2], 'w').write(str(os.getpid()))\n"
                                "time.sleep(120)\n");
        boottest::write_script(inst.install() / "whisper-server",
                               "port=$(echo \"$@\" | sed 's/.*--port \\([0-9]*\\).*/\\1/')\n"
                               "if [ ! -e '" + holder_pid.string() + "' ]; then\n"
                               "  /usr/bin/python3 '" + holder.string() + "' $port '" + holder_pid.string() + "' &\n"
                               "  while [ ! -s '" + holder_pid.string() + "' ]; do sleep 0.05; done\n"
                               "  echo \"couldn't bind to server socket: hostname=127.0.0.1 port=$port\" >&2\n" +
                                   std::string(holder_leaves ? "  kill $!; wait $!\n" : "") +
                                   "  exit 1\n"
                                   "fi\n" +
                                   stand_in_server(inst.root() / "whisper.record", "$port", "/health"));
        auto r = inst.run(program);
        if (!holder_leaves) ::kill(std::stoi(testsupport::read_text(holder_pid)), SIGKILL);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "whisper-server ended before it was ready (exit code 1).")) << r.out;
        const std::string url = value_of(inst.recorded_args(), "--whisper-url");
        ASSERT_TRUE(contains(url, "http://127.0.0.1:")) << r.out;
        const int used = std::stoi(url.substr(url.rfind(':') + 1));
        EXPECT_GT(used, boot::WHISPER_FIRST_PORT - 1);
        EXPECT_TRUE(contains(r.out, "is taken; starting whisper-server on the next free port.")) << r.out;
        EXPECT_TRUE(contains(r.out, "whisper-server is ready on " + url)) << r.out;
        EXPECT_TRUE(contains(r.out, "Stopped whisper-server."));
    }
}

// A server that fails while it loads, with a readiness probe connected, leaves its port in
// TIME_WAIT and nothing listening there: no taken port. It is reported once, with its output,
// and not started again on other ports.
TEST(KelvaProgram, ServerThatCrashesUnderAProbeIsReportedOnceAndNotMoved) {
    Installation inst;
    boottest::write_script(inst.llama_dir() / "llama-server",
                           std::string("exec '") + LLAMA_STANDIN + "' --crash-after-probe \"$@\"\n");
    inst.add_model("boot-test-small.gguf");
    auto r = inst.run(inst.install_program_with_core(boottest::recording_program()));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto count = [&](const std::string& part) {
        std::size_t n = 0;
        for (auto at = r.out.find(part); at != std::string::npos; at = r.out.find(part, at + 1)) ++n;
        return n;
    };
    const std::string starting = "Starting llama-server (small) on http://127.0.0.1:";
    ASSERT_EQ(count(starting), 1u) << r.out;
    EXPECT_EQ(count("llama-server (small) ended before it was ready (exit code 3)."), 1u) << r.out;
    EXPECT_FALSE(contains(r.out, "is taken")) << r.out;
    EXPECT_TRUE(contains(r.out, "  | llama_standin: the model failed to load")) << r.out;
    EXPECT_TRUE(value_of(inst.recorded_args(), "--llm-url").empty()) << r.out;
    // What fooled the old check: the port still cannot be bound (TIME_WAIT lasts a minute).
    const int port = std::stoi(r.out.substr(r.out.find(starting) + starting.size()));
    EXPECT_FALSE(loopback_ports::can_bind(port));
    EXPECT_TRUE(inst.processes_left().empty());
}

namespace {

// The settings text with its engine list replaced by one json_engine asking a loopback stub.
std::string with_stub_engine(const std::string& settings, int stub_port) {
    std::string out;
    bool in_engines = false;
    for (const auto& line : text::split(settings, "\n")) {
        bool top = !line.empty() && line[0] != ' ' && line[0] != '#';
        if (top) in_engines = line.rfind("engines:", 0) == 0;
        if (top && in_engines) {
            out += "engines:\n"
                   "  - name : loopstub\n"
                   "    engine : json_engine\n"
                   "    shortcut : lps\n"
                   "    categories : general\n"
                   "    search_url : http://127.0.0.1:" + std::to_string(stub_port) + "/s?q={query}\n"
                   "    results_query : items\n"
                   "    url_query : u\n"
                   "    title_query : t\n"
                   "    content_query : c\n"
                   "    enable_http : True\n"
                   "    timeout : 5.0\n";
            continue;
        }
        if (!in_engines) out += line + "\n";
    }
    return out;
}

}  // namespace

// No SearXNG in the shared folder, the platform's searx installed: KELVA-AI starts that one
// with settings of its own, and zandrel-core's web search goes through it.
TEST(KelvaProgram, PackageSearxServesTheAssistantsWebSearch) {
    ASSERT_TRUE(boot::SearxPackage{}.installed()) << "scripts/install-deps.sh installs the searx package";
    Installation inst;
    auto r = inst.run(inst.install_program_with_core(boottest::recording_program()));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "searx is ready on http://127.0.0.1:")) << r.out;
    EXPECT_TRUE(contains(r.out, "Stopped searx.")) << r.out;
    EXPECT_TRUE(contains(value_of(inst.recorded_args(), "--searxng-url"), "http://127.0.0.1:")) << r.out;
    EXPECT_TRUE(fs::exists(inst.logs() / "searx.err.log"));
    const fs::path settings = boot::searx_settings_path(inst.data());
    struct stat st {};
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first = testsupport::read_text(settings);
    EXPECT_FALSE(contains(first, "ultrasecretkey"));
    EXPECT_TRUE(contains(first, "    bind_address : \"127.0.0.1\"\n")) << first;
    EXPECT_TRUE(contains(first, "    formats : [html, json]\n")) << first;
    EXPECT_TRUE(contains(first, "  - name : wikipedia")) << "the package's engine list";
    auto key_line = first.substr(first.find("    secret_key : \""), 18 + 64 + 1);
    EXPECT_EQ(key_line.size(), 83u);

    // The user's own engine (here: a loopback stub) stays; the key was made once.
    httplib::Server stub;
    std::mutex mu;
    std::vector<std::string> queries;
    stub.Get("/s", [&](const httplib::Request& q, httplib::Response& res) {
        std::lock_guard lock(mu);
        queries.push_back(q.get_param_value("q"));
        res.set_content(R"({"items": [{"u": "https://example.test/loop", "t": "Loop", "c": "The loop test passed."}]})",
                        "application/json");
    });
    int stub_port = stub.bind_to_any_port("127.0.0.1");
    std::thread stub_thread([&] { stub.listen_after_bind(); });
    testsupport::write_text(settings, with_stub_engine(first, stub_port));
    // A model that always asks for the search.
    boottest::write_script(inst.llama_dir() / "llama-server",
                           "exec '" + testsupport::LlamaServer::binary_path().string() +
                               "' \"$@\" --no-webui -c 4096 -t 2 -np 1 --grammar "
                               "'root ::= \"{\\\"name\\\": \\\"web_search\\\", \\\"arguments\\\": {\\\"query\\\": "
                               "\\\"loop test\\\"}}\"'\n");
    inst.add_model("boot-test-small.gguf");
    auto searched = inst.run(boottest::built_program(), {}, "what did the loop test say\nbye\n",
                             {{"KELVA_NET_PROBE_ADDR", "127.0.0.1:" + std::to_string(stub_port)}});
    stub.stop();
    stub_thread.join();
    EXPECT_EQ(searched.exit_code, 0) << searched.out << searched.err;
    EXPECT_TRUE(contains(testsupport::read_text(settings), key_line));
    std::lock_guard lock(mu);
    ASSERT_FALSE(queries.empty()) << searched.out << testsupport::read_text(inst.logs() / "searx.err.log");
    EXPECT_EQ(queries.front(), "loop test");
    EXPECT_TRUE(inst.processes_left().empty());
}

namespace {

// The host names searx looks up after its start, with a resolver that records each name and
// resolves none (no network). With `until_seen` it waits (a minute at most) for the first
// such name; otherwise it watches for `settle` after the server answers. `took` is how long
// after answering the first name came.
std::vector<std::string> names_looked_up_at_start(const fs::path& settings, int port, const fs::path& dir,
                                                  bool until_seen, std::chrono::milliseconds settle,
                                                  std::chrono::milliseconds* took = nullptr) {
    const fs::path record = dir / "lookups.txt";
    fs::remove(record);
    process::SpawnOptions opt;
    opt.cwd = dir;
    opt.env_overrides = {{"SEARX_SETTINGS_PATH", settings.string()},
                         {"ZANDREL_RECORD_LOOKUPS", record.string()},
                         {"LD_PRELOAD", RECORDING_RESOLVER}};
    opt.stdout_mode = (dir / "searx.out").string();
    opt.stderr_mode = (dir / "searx.err").string();
    boot::SearxPackage package;
    auto child = process::spawn({package.python.string(), "-m", "searx.webapp"}, opt);
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& line : text::split(text_of(record), "\n"))
            if (!line.empty() && line != "localhost") out.push_back(line);
        return out;
    };
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    bool up = eventually([&] { return http::get(health, std::chrono::milliseconds(1000)).status == 200; });
    const auto answered = std::chrono::steady_clock::now();
    // Engines start their fetches on threads of their own right after the start.
    if (until_seen) eventually([&] { return !names().empty(); });
    else std::this_thread::sleep_for(settle);
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered);
    child.terminate();
    if (!child.wait(std::chrono::seconds(10))) {
        child.kill();
        child.wait();
    }
    EXPECT_TRUE(up) << text_of(dir / "searx.err");
    return names();
}

}  // namespace

// Only searches leave the machine: the settings KELVA-AI prepares turn off each engine that
// fetches something when searx starts (the package's own settings look up several hosts).
TEST(KelvaProgram, PreparedSearxSettingsLookUpNoHostAtStart) {
    boot::SearxPackage package;
    ASSERT_TRUE(package.installed()) << "scripts/install-deps.sh installs the searx package";
    testsupport::TempDir dir;
    int port;
    {
        testsupport::LoopbackListener probe;  // a port nobody else holds
        port = probe.port();
    }

    // The package's settings at this port: its engines fetch at start.
    const fs::path shipped = dir / "shipped.yml";
    std::string text = testsupport::read_text(package.settings);
    text = text::replace_all(text, "    port : 8888", "    port : " + std::to_string(port));
    text = text::replace_all(text, "ultrasecretkey", "0123456789abcdef0123456789abcdef");
    testsupport::write_text(shipped, text);
    std::chrono::milliseconds first_lookup{0};
    auto before = names_looked_up_at_start(shipped, port, dir.path(), true, {}, &first_lookup);
    EXPECT_FALSE(before.empty()) << "the recording resolver sees the package's start-up fetches";

    // Watched several times as long as the package's own fetches took to show.
    const fs::path prepared = dir / "searx" / "settings.yml";
    boot::prepare_searx_settings(package, prepared, port);
    auto after = names_looked_up_at_start(prepared, port, dir.path(), false,
                                          std::max<std::chrono::milliseconds>(std::chrono::seconds(3), 5 * first_lookup));
    EXPECT_TRUE(after.empty()) << text::join(after, ", ");
    const std::string written = testsupport::read_text(prepared);
    EXPECT_TRUE(contains(written, "    engine : wikidata\n    inactive : True\n")) << "wikidata fetches at start";
    EXPECT_TRUE(contains(written, "  - name : wikipedia")) << "the rest of the engine list stays";
    // A choice the user wrote down stays, on every later start.
    testsupport::write_text(prepared, text::replace_all(written, "    engine : wikidata\n    inactive : True\n",
                                                        "    engine : wikidata\n    inactive : False\n"));
    boot::prepare_searx_settings(package, prepared, port + 1);
    EXPECT_TRUE(contains(testsupport::read_text(prepared), "    engine : wikidata\n    inactive : False\n"));
}

// With a display zandrel-core opens its window; stopping KELVA-AI ends it through its own
// shutdown sequence, well inside the grace period, with every server stopped.
TEST(KelvaProgram, StoppedKelvaEndsTheWindowThroughItsShutdownSequence) {
    testsupport::XvfbServer display;
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("boot-test-small.gguf");
    process::SpawnOptions opt;
    opt.env = inst.env();
    (*opt.env)["DISPLAY"] = display.display();
    opt.cwd = inst.root();
    opt.stdout_mode = (inst.root() / "out.txt").string();
    opt.stderr_mode = (inst.root() / "err.txt").string();
    auto kelva = process::spawn({boottest::built_program().string()}, opt);
    fs::path core_log = inst.root() / "appdata" / "KELVA-AI" / "zandrel.log";
    // The window is up and its main loop runs (the first-run update question is open on it).
    ASSERT_TRUE(eventually([&] { return contains(text_of(core_log), "Zandrel online."); }))
        << testsupport::read_text(inst.root() / "out.txt");
    ASSERT_TRUE(contains(text_of(core_log), "GUI window active"));

    ::kill(kelva.pid(), SIGTERM);
    auto code = kelva.wait(std::chrono::seconds(60));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    std::string out = testsupport::read_text(inst.root() / "out.txt");
    // It ended by itself: not killed when KELVA-AI's 20 s grace ran out ("signal 9" below).
    EXPECT_TRUE(contains(out, "zandrel-core stopped.")) << out;
    EXPECT_FALSE(contains(out, "zandrel-core exited.")) << out;
    std::string log = text_of(core_log);
    EXPECT_TRUE(contains(log, "Shutdown requested")) << log;
    EXPECT_TRUE(contains(log, "Zandrel shutdown complete.")) << log;
    EXPECT_TRUE(contains(out, "Stopped llama-server (small).")) << out;
    EXPECT_FALSE(contains(out, "signal 9")) << out;
    EXPECT_TRUE(inst.processes_left().empty());
}
