// How long config.yaml takes to be refused (or typed) when it is hostile: each of these must
// end with the configuration error well under a second. BM_NormalConfig loads the shipped
// config.yaml the way start-up does (target: under 1 ms).
#include "branding/zandrel_config.h"
#include "support/hostile_yaml.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Parses the same text once per iteration. A refusal is caught inside the loop, so refused and
// accepted documents are timed alike, the cost of the throw included. Only ConfigError is
// expected: another exception type would leave the loop and end the run. Callers build the text
// before the call, so making it is never timed.
void load(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(zandrel_config::parse_yaml_record(doc));
        } catch (const zandrel_config::ConfigError&) {
        }
    }
    // Counts the whole text for every iteration, also when the parse ended in a refusal, so the
    // reported rate is document size over time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

}  // namespace

// A user copy that has been through the settings window: every key the program reads.
const char* const kNormalConfig = R"(# Settings of the assistant.
gui_language: auto
oww_sync_enabled: true
wake_word_source: portal
llm_primary_url: http://127.0.0.1:8080
llm_secondary_url: http://127.0.0.1:8081
whisper_url: http://127.0.0.1:8082
asr_language: auto
asr_beam_size: 2
searxng_url: http://127.0.0.1:8888
sample_rate: 16000
chunk_size: 512
model_name: local-model
wake_word: hey tavio
ai_name: Tavio
max_context_chars: 24000
conversations_dir: '%DOCUMENTS_DIR%\KELVA-AI\conversations'
tts_engine: auto
tts_rate: 150
tts_volume: 0.9
tts_voice_en: system
tts_voice_es: auto
temperature: 0.65
max_tokens: 1024
update_check_enabled: false
update_check_url: https://updates.example.invalid/feed.json
update_check_interval_hours: 24
update_check_last_check: '2026-12-20T08:00:00+00:00'
update_check_prompted: true
privacy_policy_url: https://example.invalid/privacy.php
vector_db_dir: '%DOCUMENTS_DIR%\KELVA-AI\vector_db'
models_dir: '%APPDATA%\KELVA-AI\models'
embedding_model_path: ''
embedding_tokenizer_path: ''
voices_dir: '%APPDATA%\KELVA-AI\voices'
oww_model_path: "C:\\Users\\me\\AppData\\Roaming\\KELVA-AI\\models\\hey_tavio.onnx"
oww_model_sha256: 2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda
oww_model_synced_at: '2026-12-20T08:00:01+00:00'
oww_threshold: 0.5
capture_silence_sec: 1.5
capture_settle_sec: 0.35
v5_guardrails_enabled: false
v5_memory_min_similarity: 0.25
calculator_enabled: 'true'
home_api_enabled: true
home_api_token: ''
home_api_data_dir: '%DOCUMENTS_DIR%\KELVA-AI\home_api'
home_api_portal_base: ''
home_api_bind_host: ''
home_api_port: 8787
home_api_system_prompt: ''
home_api_max_context_chars: 8000
follow_user_language: 'true'
system_prompt_small: ''
system_prompt_large: ''
latitude: 40.4168
longitude: -3.7038
city: "S\_Paulo"
theme: neon_nights
search_results_small: 2
search_results_large: 6
voice_ack: speech
backup_enabled: true
backup_interval_days: 7
backup_keep: 5
custom_models_sync_enabled: true
index_on_shutdown: true
announce_memory_save_on_shutdown: true
shutdown_index_budget_secs: 60
agentic_connectors_config: '%APPDATA%\KELVA-AI\agentic_connectors.json'
agentic_connectors_enabled: false
update_check_last_notified_version: 1.4.2
)";

// The literal becomes a std::string once, as the argument, and lives until load returns.
static void BM_NormalConfig(benchmark::State& s) { load(s, kNormalConfig); }
static void BM_HostileNestedKeys40(benchmark::State& s) { load(s, testsupport::yaml_nested_keys(40)); }
// The depth matters here: a parser that recursed once per level could run out of stack, which the
// catch in load could not turn into a refusal.
static void BM_HostileLists100000Deep(benchmark::State& s) {
    load(s, testsupport::yaml_nested_lists(100000));
}
// The list anchored as a contains itself, so 11 bytes describe a cycle, and following the alias by
// plain expansion would never end.
static void BM_HostileSelfAlias(benchmark::State& s) { load(s, "a: &a [*a]\n"); }
static void BM_HostileBillionLaughs(benchmark::State& s) { load(s, testsupport::yaml_laughs(9)); }
// All keys differ, from key_0 to key_49999, so comparing each new key with all earlier ones would
// take about 1.25 billion comparisons.
static void BM_Mapping50000Keys(benchmark::State& s) {
    std::string doc;
    for (int i = 0; i < 50000; ++i) doc += "key_" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    load(s, doc);
}
// A plain number far beyond the 19 digits a signed 64-bit integer can hold.
static void BM_Scalar30000Digits(benchmark::State& s) { load(s, "k: " + std::string(30000, '7') + "\n"); }
// Scalars read again from the source: one line of 100,000 quoted texts and explicit tags, and
// an alias the parser reads on after 20,000 quoted texts that look like anchors.
static void BM_FlowLine100000TaggedQuoted(benchmark::State& s) {
    std::string doc = "k: [";
    // Even i adds the tagged 7, odd i the empty text: 50,000 of each, 750,007 bytes in all with
    // both ends.
    for (int i = 0; i < 100000; ++i) doc += i % 2 ? "\"\", " : "!!int \"7\", ";
    // The bare x follows the last comma and closes the list; the only newline comes after it, so
    // finding a scalar by rescanning its line would grow quadratically.
    load(s, doc + "x]\n");
}
static void BM_AliasAfter20000AnchorLikeTexts(benchmark::State& s) {
    // The one real anchor is on the first line and its alias on the last, with all the quoted
    // look-alikes between them.
    std::string doc = "a: &b x\nl:\n";
    for (int i = 0; i < 20000; ++i) doc += "- \"note: &y:z\"\n";
    load(s, doc + "- *b:\n");
}

// Shown in microseconds because its target is under 1 ms, a reading below 1000; the others use
// milliseconds.
BENCHMARK(BM_NormalConfig)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlowLine100000TaggedQuoted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AliasAfter20000AnchorLikeTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileNestedKeys40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileLists100000Deep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileSelfAlias)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileBillionLaughs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scalar30000Digits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mapping50000Keys)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
