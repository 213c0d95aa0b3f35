// KELVA-AI's own figures: the time from its start to zandrel-core started (without servers,
// and with the real llama-server minus that server's own start-up, measured alone the same
// way), and its CPU use while it polls a running zandrel-core. zandrel-core is a stand-in
// that records its start (or sleeps), so only KELVA-AI's own work is timed.
// End to end, with the real llama-server, the test model and the real zandrel-core: the time
// from KELVA-AI's start to zandrel-core's text prompt, and from SIGTERM to every child gone.
#include "bootstrapper/boot_test_util.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "support/llama_server.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path build_dir() { return fs::path(ZANDREL_BINARY_DIR); }

void write_script(const fs::path& p, const std::string& body) {
    testsupport::write_text(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

struct Install {
    testsupport::TempDir tmp;
    fs::path data() const { return tmp / "pd" / "Morvane" / "KELVA-AI"; }
    fs::path program() const { return tmp / "install" / "KELVA-AI"; }
    fs::path record() const { return tmp / "install" / "zandrel-core.record"; }

    explicit Install(const fs::path& core) {
        fs::create_directories(tmp / "install");
        fs::create_directories(data() / "models");
        fs::create_directories(data() / "bin" / "llama");
        fs::copy_file(build_dir() / "assistant" / "KELVA-AI", program());
        fs::copy_file(core, tmp / "install" / "zandrel-core");
    }
    void with_llama() {
        fs::create_symlink(testsupport::LlamaServer::binary_path(), data() / "bin" / "llama" / "llama-server");
        fs::create_symlink(testsupport::LlamaServer::model_path(), data() / "models" / "bench.gguf");
    }
    process::Child start() const {
        process::SpawnOptions opt;
        opt.env = std::map<std::string, std::string>{{"PROGRAMDATA", (tmp / "pd").string()},
                                                     {"HOME", tmp.path().string()},
                                                     {"PATH", "/usr/bin:/bin"}};
        opt.stdout_mode = opt.stderr_mode = "null";
        return process::spawn({program().string()}, opt);
    }
};

// Seconds from KELVA-AI's start until the recording stand-in has written its record.
double time_to_core(Install& inst) {
    std::error_code ec;
    fs::remove(inst.record(), ec);
    auto t0 = Clock::now();
    auto child = inst.start();
    while (!fs::exists(inst.record())) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    child.wait(std::chrono::seconds(60));
    return secs;
}

// Seconds from spawning llama-server (as KELVA-AI starts it) until /health answers 200.
double llama_alone() {
    auto t0 = Clock::now();
    process::SpawnOptions opt;
    opt.stdout_mode = opt.stderr_mode = "null";
    auto child = process::spawn({testsupport::LlamaServer::binary_path().string(), "--host", "127.0.0.1", "--port",
                                 "8179", "--model", testsupport::LlamaServer::model_path().string()},
                                opt);
    while (http::get("http://127.0.0.1:8179/health", std::chrono::milliseconds(500)).status != 200 &&
           Clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    child.terminate();
    child.wait(std::chrono::seconds(10));
    return secs;
}

fs::path recorder() { return build_dir() / "tests" / "recording_program"; }

void BM_StartToCoreWithoutServers(benchmark::State& state) {
    Install inst(recorder());
    for (auto _ : state) state.SetIterationTime(time_to_core(inst));
}

void BM_StartToCoreWithLlamaServerMinusItsStartup(benchmark::State& state) {
    Install inst(recorder());
    inst.with_llama();
    for (auto _ : state) {
        double total = time_to_core(inst);
        double server = llama_alone();
        state.SetIterationTime(std::max(0.0, total - server));
    }
}

// CPU seconds (user + system) KELVA-AI used so far.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) ut = std::stol(field);
        if (i == 15) st = std::stol(field);
    }
    return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_IdleCpuWhilePolling(benchmark::State& state) {
    testsupport::TempDir scripts;
    fs::path sleeper = scripts / "sleeper";
    write_script(sleeper, "sleep 30\n");
    Install inst(sleeper);
    double share = 0;
    for (auto _ : state) {
        auto child = inst.start();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // past its start
        double c0 = cpu_seconds(child.pid());
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double used = cpu_seconds(child.pid()) - c0;
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        share = 100.0 * used / wall;
        ::kill(child.pid(), SIGTERM);
        child.wait(std::chrono::seconds(30));
        state.SetIterationTime(wall);
    }
    state.counters["cpu_percent_of_one_core"] = share;
}


// Start to prompt (the iteration time) and SIGTERM to every child gone (a counter). Arg 0:
// the platform's searx is started beside llama-server, as for a user; arg 1: a SearXNG that
// ends at once, so the figure is llama-server's and KELVA-AI's alone.
void BM_StartToPromptAndStopWithTestModel(benchmark::State& state) {
    double stop_total = 0;
    for (auto _ : state) {
        boottest::Installation inst;
        inst.install_real_llama_server();
        inst.add_model("boot-test-small.gguf");
        if (state.range(0) == 1) {
            fs::create_directories(inst.data() / "searxng" / "bin");
            testsupport::write_text(inst.data() / "searxng" / "settings.yml", "server:\n");
            write_script(inst.data() / "searxng" / "bin" / "python3", "exit 1\n");
        }
        auto t0 = Clock::now();
        auto kelva = inst.start_with_open_input();
        while (inst.out_text().find("Tip: Use /help") == std::string::npos &&
               Clock::now() - t0 < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        auto t1 = Clock::now();
        ::kill(kelva.pid(), SIGTERM);
        kelva.wait(std::chrono::seconds(60));
        while (!inst.processes_left().empty() && Clock::now() - t1 < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop_total += std::chrono::duration<double>(Clock::now() - t1).count();
    }
    state.counters["sigterm_to_all_gone_s"] = stop_total / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_StartToCoreWithoutServers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartToCoreWithLlamaServerMinusItsStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartToPromptAndStopWithTestModel)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_IdleCpuWhilePolling)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_MAIN();
