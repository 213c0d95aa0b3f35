// Speech output figures: how soon the engine process is running once a reply is handed to
// `speak_chunks` (a stand-in engine that exits at once, so the figure is an upper bound of
// the start delay), and chunking throughput on a 100 KB reply, whole and streamed.
#include "voice/zandrel_tts.h"

#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string reply_text(std::size_t bytes) {
    static const char* sentences[] = {
        "The weather today is mild with a light breeze from the west. ",
        "Your next meeting starts at half past three, in the small room on the second floor. ",
        "I found three results; the first one looks the most relevant, so I will start there. ",
        "Remember to water the plants before you leave for the weekend!\n",
        "Is there anything else you would like me to check for you? ",
    };
    std::string s;
    for (std::size_t i = 0; s.size() < bytes; ++i) s += sentences[i % 5];
    s.resize(bytes);
    return s;
}

// A stand-in "espeak-ng" (the true program) first on PATH for the process's lifetime.
struct StandInEngine {
    fs::path dir;
    StandInEngine() {
        char templ[] = "/tmp/zandrel-bench-tts-XXXXXX";
        dir = ::mkdtemp(templ);
        fs::create_symlink("/bin/true", dir / "espeak-ng");
        const char* old = std::getenv("PATH");
        ::setenv("PATH", (dir.string() + ":" + (old ? old : "")).c_str(), 1);
    }
    ~StandInEngine() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_SpeakChunksUntilEngineRan(benchmark::State& state) {
    static StandInEngine engine;
    zandrel_tts::ZandrelTTS tts({.engine = "espeak"});
    const auto chunks = zandrel_tts::split_speech_chunks(reply_text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) tts.speak_chunks(chunks, "en");
    state.counters["chunks"] = static_cast<double>(chunks.size());
}
BENCHMARK(BM_SpeakChunksUntilEngineRan)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

// The same stand-in run directly: what the figure above spends in the child itself.
void BM_BareEngineRun(benchmark::State& state) {
    static StandInEngine engine;
    process::SpawnOptions options;
    options.stdin_mode = "pipe";
    options.stdout_mode = "null";
    options.stderr_mode = "pipe";
    const std::vector<std::string> argv = {"espeak-ng", "-a", "90", "-s", "180", "-ven-us", "--stdin"};
    for (auto _ : state) benchmark::DoNotOptimize(process::run(argv, std::nullopt, "Hello there.", options));
}
BENCHMARK(BM_BareEngineRun)->Unit(benchmark::kMillisecond);

void BM_SplitSpeechChunks(benchmark::State& state) {
    const std::string reply = reply_text(100 * 1024);
    std::size_t n = 0;
    for (auto _ : state) {
        auto chunks = zandrel_tts::split_speech_chunks(reply);
        n = chunks.size();
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
    state.counters["chunks"] = static_cast<double>(n);
}
BENCHMARK(BM_SplitSpeechChunks)->Unit(benchmark::kMillisecond);

// The streaming path: 100 KB arriving in 16-byte deltas, as a model streams tokens.
void BM_TakeSpeechChunksStreamed(benchmark::State& state) {
    const std::string reply = reply_text(100 * 1024);
    for (auto _ : state) {
        std::string pending;
        std::size_t spoken = 0;
        for (std::size_t i = 0; i < reply.size(); i += 16) {
            pending.append(reply, i, 16);
            auto take = zandrel_tts::take_speech_chunks(pending);
            spoken += take.speak_now.size();
            pending = std::move(take.keep_for_next);
        }
        spoken += zandrel_tts::take_speech_chunks(pending, true).speak_now.size();
        benchmark::DoNotOptimize(spoken);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_TakeSpeechChunksStreamed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
