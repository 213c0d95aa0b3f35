// Throughput of the shared facilities that sit on hot paths: hashing downloads, sealing
// stored secrets, replacing files, writing log records and starting helper programs.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// Declared first in a benchmark, so it is destroyed last, after the objects that use files in the
// directory.
struct Scratch {
    fs::path dir = fs_util::make_temp_dir("zandrel-bench-");
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_Sha256File(benchmark::State& state) {
    Scratch s;
    auto p = s.dir / "blob";
    fs_util::write_file(p, std::string(static_cast<std::size_t>(state.range(0)), 'z'));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256_file_hex(p.string()));
    // With the argument 64 << 20, each iteration counts 67,108,864 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256File)->Arg(64 << 20);

void BM_GcmSeal(benchmark::State& state) {
    // AES-256-GCM takes a 32-byte key and, as usual, a 12-byte nonce; both are made outside the
    // timed loop.
    auto key = crypto::random_bytes(32);
    auto nonce = crypto::random_bytes(12);
    std::string plain(static_cast<std::size_t>(state.range(0)), 'p');
    for (auto _ : state) benchmark::DoNotOptimize(crypto::aes256gcm_seal(key, nonce, plain));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GcmSeal)->Arg(1 << 10)->Arg(1 << 20);

void BM_AtomicWrite(benchmark::State& state) {
    Scratch s;
    std::string data(4096, 'c');
    fs_util::AtomicWriteOptions o;
    // Argument 0 times the replacement without fsync, 1 with it.
    o.fsync = state.range(0) != 0;
    for (auto _ : state) fs_util::atomic_write(s.dir / "config.yaml", data, o);
}
BENCHMARK(BM_AtomicWrite)->Arg(0)->Arg(1);

void BM_LogToFile(benchmark::State& state) {
    Scratch s;
    auto& lg = logging::get_logger("Bench.File");
    lg.set_level(logging::INFO);
    auto h = std::make_shared<logging::FileHandler>(s.dir / "bench.log");
    h->set_formatter(logging::Formatter("%(asctime)s | %(levelname)s | %(message)s"));
    lg.add_handler(h);
    // Keeps records from parent loggers' handlers, so the loop times this file handler alone.
    lg.set_propagate(false);
    for (auto _ : state) lg.info("a typical log line with some detail in it");
    // The library may call this function several times while choosing an iteration count; a
    // handler left on the named logger would write later runs' records too.
    lg.clear_handlers();
}
BENCHMARK(BM_LogToFile);

void BM_DisabledLogCall(benchmark::State& state) {
    auto& lg = logging::get_logger("Bench.Disabled");
    // No level is set here, so the figure depends on the logger's default leaving debug off.
    for (auto _ : state) lg.debug("not emitted");
}
BENCHMARK(BM_DisabledLogCall);

void BM_RunTrue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(process::run({"true"}).exit_code);
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
