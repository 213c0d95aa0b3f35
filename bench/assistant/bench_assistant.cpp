// Start-up of `zandrel-core -i` to its prompt and back out, and config.yaml load + write-back.
#include "branding/zandrel_config.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace fs = std::filesystem;

// Each pass starts a whole process and feeds it "exit" as its input, so the figure holds process
// creation and shutdown too. All passes share one home directory, so later starts find whatever
// the first one left there.
static void BM_CoreStartToPromptAndExit(benchmark::State& state) {
    testsupport::TempDir home;
    process::SpawnOptions opt;
    // The home and data directories lie in the temporary directory, and the network probe and the
    // location address point at the loopback interface.
    opt.env = std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                 {"APPDATA", (home / "appdata").string()},
                                                 {"USERPROFILE", (home / "profile").string()},
                                                 {"PROGRAMDATA", (home / "pd").string()},
                                                 {"KELVA_NET_PROBE_ADDR", "127.0.0.1:9"},
                                                 {"ZANDREL_GEO_URL", "http://127.0.0.1:9"},
                                                 {"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> argv{(testsupport::binary_dir() / "assistant" / "zandrel-core").string(), "-i"};
    for (auto _ : state) {
        auto r = process::run(argv, std::chrono::seconds(30), "exit\n", opt);
        if (r.exit_code != 0) state.SkipWithError("zandrel-core failed");
    }
}
BENCHMARK(BM_CoreStartToPromptAndExit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

static void BM_ConfigLoadAndWriteBack200Keys(benchmark::State& state) {
    testsupport::TempDir dir;
    std::string yaml;
    // The remainder of i by 4 picks the kind of value, 50 keys of each: key_4 is text, key_5 is
    // the integer 35, key_6 is 6.25 and key_7 is off.
    for (int i = 0; i < 200; ++i) {
        switch (i % 4) {
        case 0: yaml += "key_" + std::to_string(i) + ": text value number " + std::to_string(i) + "\n"; break;
        case 1: yaml += "key_" + std::to_string(i) + ": " + std::to_string(i * 7) + "\n"; break;
        case 2: yaml += "key_" + std::to_string(i) + ": " + std::to_string(i) + ".25\n"; break;
        default: yaml += "key_" + std::to_string(i) + ": off\n"; break;
        }
    }
    fs::path path = dir / "config.yaml";
    testsupport::write_text(path, yaml);
    for (auto _ : state) {
        // A new record for each pass, so nothing loaded or set earlier carries over. The file does
        // carry over: once a write-back has succeeded, key_0 is already "changed" when it is
        // loaded again.
        zandrel_config::ConfigRecord c;
        c.set_path(path);
        c.load();
        c.set("key_0", "changed");
        if (!c._persist_config()) state.SkipWithError("write-back failed");
    }
}
BENCHMARK(BM_ConfigLoadAndWriteBack200Keys)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
