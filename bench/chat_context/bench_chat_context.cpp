// Fitting a chat history to a server's context: one ContextBook::ask over a conversation of
// 10 to 200 finished turns whose oldest ones no longer fit, with the tool definitions sent
// beside it, the server's answer given at once (no sockets). The time a turn costs should not
// grow faster than the history does: per turn of history it stays flat.
#include "platform/chat_context.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

namespace {

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

Json msg(const char* role, std::string content) { return Json::object({{"role", role}, {"content", std::move(content)}}); }

Json tools() {
    Json out = Json::array();
    for (int i = 0; i < 12; ++i) {
        Json params = Json::object({{"type", "object"},
                                    {"properties", Json::object({{"query", Json::object({{"type", "string"},
                                                                                         {"description", "What to look up, in the user's words"}})}})},
                                    {"required", Json::array({"query"})}});
        out.push_back(Json::object({{"type", "function"},
                                    {"function", Json::object({{"name", "tool_" + std::to_string(i)},
                                                               {"description", "A tool of the assistant that does one thing well " + std::to_string(i)},
                                                               {"parameters", params}})}}));
    }
    return out;
}

Json history(int turns) {
    Json h = Json::array({msg("system", std::string(3000, 's'))});
    for (int i = 0; i < turns; ++i) {
        h.push_back(msg("user", "question " + std::to_string(i) + " about the garden " + std::string(200, 'q')));
        h.push_back(msg("assistant", "an answer about the garden and the weather " + std::string(400, 'a')));
    }
    h.push_back(msg("user", "and now?"));
    return h;
}

void BM_FitTurn(benchmark::State& state) {
    const int turns = static_cast<int>(state.range(0));
    const Json full = history(turns);
    const Json defs = tools();
    chat_context::ContextBook book(false);
    const std::string url = "http://127.0.0.1:1/v1/chat/completions";
    // Four characters a token and a context of 4,000 tokens: about twenty turns fit.
    const long long n_ctx = 16000;
    auto server = [&](const Json& sent) {
        chat_context::Attempt a;
        const auto tokens = static_cast<long long>(chat_context::prompt_chars(sent)) / 4 + 1200;
        a.refused_for_size = tokens > n_ctx / 4;
        a.answered = !a.refused_for_size;
        a.sizes = a.refused_for_size ? chat_context::Sizes{tokens, n_ctx / 4} : chat_context::Sizes{tokens, 0};
        return a;
    };
    {
        Json first = full;
        book.ask(first, url, 400, server, defs);
    }
    double cpu_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Json h = full;
        state.ResumeTiming();
        const double t0 = thread_cpu_us();
        auto f = book.ask(h, url, 400, server, defs);
        cpu_us += thread_cpu_us() - t0;
        benchmark::DoNotOptimize(f);
    }
    state.counters["cpu_us_per_history_turn"] = cpu_us / static_cast<double>(state.iterations()) / turns;
}
BENCHMARK(BM_FitTurn)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
