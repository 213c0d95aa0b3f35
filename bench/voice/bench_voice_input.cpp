// Voice input figures: wake-word scoring cost per 80 ms step on one core, the listening
// loop's work per 32 ms block (read through the file-plugin microphone plus scoring; with a
// real device the read itself waits in the driver, so this is the loop's CPU per block), and
// the delay from the end of an utterance to its speech-to-text request arriving at a loopback
// server.
#include "support/file_microphone.h"
#include "voice/wake_word_model.h"
#include "voice/zandrel_audio.h"
#include "voice/zandrel_whisper.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

fs::path hey_jarvis() { return fs::path(ZANDREL_THIRD_PARTY_DIR) / "test-models" / "openwakeword" / "hey_jarvis_v0.1.onnx"; }

std::vector<float> noise(std::size_t n) {
    std::mt19937 rng(7);
    std::normal_distribution<float> d(0.0f, 800.0f);
    std::vector<float> out(n);
    for (auto& v : out) v = d(rng);
    return out;
}

void BM_WakeWordStep80ms(benchmark::State& state) {
    zandrel_audio::WakeWordModel model(hey_jarvis());
    const auto step = noise(zandrel_audio::WakeWordModel::STEP_SAMPLES);
    for (auto _ : state) benchmark::DoNotOptimize(model.predict(step));
    state.counters["core_share_pct"] = benchmark::Counter(
        0.080 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WakeWordStep80ms)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// read_chunk + detect_wake_word per block; the file microphone never runs dry (silence past
// its end).
void BM_ListeningLoopPerBlock(benchmark::State& state) {
    auto speech = testsupport::speech_samples("hey jarvis, what is the weather like today");
    testsupport::FileMicrophone mic(speech);
    zandrel_audio::ZandrelAudio audio("hey jarvis", hey_jarvis().string(), 0.5);
    audio.read_chunk();  // opens the stream and warms up
    for (auto _ : state) benchmark::DoNotOptimize(audio.detect_wake_word(audio.read_chunk()));
    state.counters["core_share_pct"] = benchmark::Counter(
        0.032 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListeningLoopPerBlock)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// Call of transcribe with a 5 s utterance until the request is complete at the server.
void BM_UtteranceToRequestOnTheWire(benchmark::State& state) {
    httplib::Server server;
    std::atomic<long long> arrived_ns{0};
    server.Post("/inference", [&](const httplib::Request&, httplib::Response& res) {
        arrived_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        res.set_content(R"({"text":"ok"})", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    zandrel_whisper::ZandrelWhisper w("http://127.0.0.1:" + std::to_string(port));
    const auto utterance = noise(5 * 16000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now().time_since_epoch().count();
        w.transcribe(utterance);
        state.SetIterationTime(static_cast<double>(arrived_ns.load() - start) / 1e9);
    }
    server.stop();
    t.join();
}
BENCHMARK(BM_UtteranceToRequestOnTheWire)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
