// screen_reply on a 4,000-character final reply with 4,000 characters of tool evidence: the
// screen runs on every final reply while the guardrails are on.
#include "llm/zandrel_guards.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Appends whole copies until there are at least n bytes, then cuts to exactly n, even in mid-word:
// fill("abc", 7) builds "abcabcabc" and returns "abcabca". The sentence must not be empty, or the
// loop would not end.
std::string fill(const std::string& sentence, std::size_t n) {
    std::string out;
    while (out.size() < n) out += sentence;
    return out.substr(0, n);
}

// These texts are built once at program start, before a benchmark runs, so filling them costs no
// measured time.
const std::string kReply = fill(
    "The forecast for Portland calls for light rain in the morning, clearing by the afternoon with highs near "
    "52 degrees. Winds from the west at ten miles an hour, and the evening should stay dry and mild for the "
    "parade downtown. ",
    4000);
const std::string kEvidence = fill(
    "1. Portland Weather Forecast (source: web)\n   https://weather.example/portland\n   Light Rain Expected "
    "Tuesday Morning Across The Metro Area, Highs Near Fifty Two, Portland, OR and Vancouver, WA. ",
    4000);
const std::string kUser = "what is the weather in Portland today?";

void BM_ScreenReplyWeatherWithEvidence(benchmark::State& state) {
    for (auto _ : state) {
        // The result is handed to DoNotOptimize so that the compiler cannot drop the call as
        // unused.
        auto r = zandrel_guards::screen_reply(kReply, kEvidence, kUser);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ScreenReplyWeatherWithEvidence)->Unit(benchmark::kMicrosecond);

void BM_ScreenReplyNoEvidence(benchmark::State& state) {
    // Built outside the loop, so that the loop times the screening alone. With the evidence empty,
    // nothing in the reply can be matched to a tool result.
    const std::string reply = fill(
        "Based on what I know, you could ask Dr. Quill at Harbor Clinic; there is a 30 percent chance the "
        "deduction applies, and I will check back tomorrow. ",
        4000);
    for (auto _ : state) {
        auto r = zandrel_guards::screen_reply(reply, "", kUser);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ScreenReplyNoEvidence)->Unit(benchmark::kMicrosecond);

void BM_ScreenReplyCleanWithEvidence(benchmark::State& state) {
    // This reply has no digits, capital letters or place names, unlike the other two, while the
    // evidence stays at full length.
    const std::string reply = fill("it is mild and calm here with nothing much going on at all today and ", 4000);
    for (auto _ : state) {
        auto r = zandrel_guards::screen_reply(reply, kEvidence, "how is it going");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ScreenReplyCleanWithEvidence)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
