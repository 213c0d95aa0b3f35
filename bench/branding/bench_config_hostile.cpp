// How long config.yaml takes to be refused (or typed) when it is hostile: each of these must
// end with the configuration error well under a second.
#include "branding/zandrel_config.h"
#include "support/hostile_yaml.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void load(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(zandrel_config::parse_yaml_record(doc));
        } catch (const zandrel_config::ConfigError&) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

}  // namespace

static void BM_HostileNestedKeys40(benchmark::State& s) { load(s, testsupport::yaml_nested_keys(40)); }
static void BM_HostileLists100000Deep(benchmark::State& s) {
    load(s, testsupport::yaml_nested_lists(100000));
}
static void BM_HostileSelfAlias(benchmark::State& s) { load(s, "a: &a [*a]\n"); }
static void BM_HostileBillionLaughs(benchmark::State& s) { load(s, testsupport::yaml_laughs(9)); }
static void BM_Mapping50000Keys(benchmark::State& s) {
    std::string doc;
    for (int i = 0; i < 50000; ++i) doc += "key_" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    load(s, doc);
}
static void BM_Scalar30000Digits(benchmark::State& s) { load(s, "k: " + std::string(30000, '7') + "\n"); }

BENCHMARK(BM_HostileNestedKeys40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileLists100000Deep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileSelfAlias)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileBillionLaughs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scalar30000Digits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mapping50000Keys)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
