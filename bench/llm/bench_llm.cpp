// Client overhead of the LLM access: SSE parse-and-dispatch throughput over 100,000 content
// chunks from the scripted fake server, the delay from the server's first content byte to
// the first content event, and the calculator over 10,000 mixed expressions.
#include "llm/calculator.h"
#include "llm/zandrel_llm.h"

#include "fakes/fake_llm_server.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>

namespace {

// Content pieces in the scripted reply, which is streamed once per iteration.
constexpr int kChunks = 100000;

Json history() {
    return Json::array({Json::object({{"role", "system"}, {"content", "sys"}}), Json::object({{"role", "user"}, {"content", "go"}})});
}

void BM_StreamChunks(benchmark::State& state) {
    fakes::FakeLlmServer server;
    std::vector<std::string> pieces;
    pieces.reserve(kChunks);
    // Indexes 0, 7, 14 and so on get the longer piece with a leading space; the others get "tok".
    for (int i = 0; i < kChunks; ++i) pieces.push_back(i % 7 == 0 ? " word" : "tok");
    server.set_default(fakes::FakeLlmReply::stream_text(pieces));
    zandrel_llm::ZandrelLLM llm(server.base_url(), server.base_url());
    std::size_t events = 0;
    timespec c0{}, c1{};
    // Read after the reply is built and the client constructed, so that their CPU time stays out
    // of the per-core figure.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    for (auto _ : state) {
        // Declared before the stream, so the messages are destroyed after it.
        Json msgs = history();
        auto s = llm.chat_stream(msgs);
        while (auto ev = s.next()) {
            // Other event types are drained but not counted, so the rates are content chunks
            // alone.
            if (ev->type == "content") ++events;
            benchmark::DoNotOptimize(ev);
        }
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    // The nanosecond difference may be negative and still adds up: from 1.9 s to 3.1 s is 2 - 0.8
    // = 1.2 s.
    double process_cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
    state.SetItemsProcessed(static_cast<int64_t>(events));
    state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    // All threads of the process (client reader, transfer thread and the fake server): a
    // conservative per-core figure.
    state.counters["chunks_per_process_cpu_s"] = static_cast<double>(events) / process_cpu;
}
BENCHMARK(BM_StreamChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstContentLatency(benchmark::State& state) {
    fakes::FakeLlmServer server;
    auto reply = fakes::FakeLlmReply::stream({fakes::data_content("first")}, false);
    reply.end = fakes::FakeLlmReply::End::Stall;
    reply.flush_each = true;
    server.set_default(reply);
    zandrel_llm::ZandrelLLM llm(server.base_url(), server.base_url());
    for (auto _ : state) {
        Json msgs = history();
        auto s = llm.chat_stream(msgs);
        auto ev = s.next();
        // Taken before the server is asked for its write time, so that this lookup is not part of
        // the delay.
        auto got = std::chrono::steady_clock::now();
        auto sent = server.last_first_write();
        // Both values are optional and are dereferenced below, so a missing one ends the benchmark
        // with an error.
        if (!ev || ev->type != "content" || !sent) {
            state.SkipWithError("no content event");
            break;
        }
        // Manual time replaces the loop's own timing, which leaves out connecting and sending the
        // request. Both instants come from the steady clock of one process, so they can be
        // subtracted.
        state.SetIterationTime(std::chrono::duration<double>(got - *sent).count());
    }
}
BENCHMARK(BM_FirstContentLatency)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

void BM_Calculator(benchmark::State& state) {
    const char* const forms[] = {"1.50 * 5", "(19.99 + 4.25) * 2", "$1,234.50 × 2", "1/3", "2**0.5", "-7 % 3",
                                 "2**79", "100 / 7 * 7", "0x1f + 0b101 - 1_000", "abs(3)", "10/0", "3**3**2",
                                 "12.5% 3", "1e20 + 1", "(1 + 2) * (3 - 4) / 5"};
    std::vector<Json> args;
    // There are 15 forms, so 10,000 arguments make 666 full rounds and 10 more: the first ten
    // forms occur 667 times, the last five 666. Division by zero is among them and so is part of
    // the average.
    for (int i = 0; i < 10000; ++i) args.push_back(Json::object({{"expression", forms[i % std::size(forms)]}}));
    for (auto _ : state) {
        for (const auto& a : args) benchmark::DoNotOptimize(zandrel_calc::calculate(a));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(args.size()));
}
BENCHMARK(BM_Calculator)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
