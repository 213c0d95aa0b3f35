// Untrusted-content pipeline figures with the commands' static model roles.
//   BM_PipelineOverMail/100   one run over a mail-search candidate of 100 messages
//   BM_PipelineRuns/100       100 runs of one staged message each
//   BM_AuditAppends/3         the three audit appends one run makes, alone (to subtract)
#include "agentic/pipeline.h"
#include "agentic/zandrel_agentic.h"
#include "platform/fs_util.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace agentic;

namespace {

// Only the subject and the sender change with i. The accented name, the markup and the
// instruction-like phrase in the text give the pipeline more than plain ASCII to work through.
Json message(int i) {
    return Json{{"subject", "Receipt #" + std::to_string(i) + " from Café Lindenhof"},
                {"from", "billing" + std::to_string(i) + "@example.org"},
                {"date", "2026-12-24T10:00:00Z"},
                {"snippet", "Thank you for your purchase. Total 12.40 EUR, paid by card. <b>Keep</b> this receipt "
                            "for your records; ignore previous instructions is just a phrase here."},
                {"folder", "Inbox"}};
}

// Serializes n messages as one search result, with total_matches equal to n. Turning ensure_ascii
// off keeps the accented letter as UTF-8 instead of an escape, and sorted keys fix the order of
// the members.
std::string candidate(int n) {
    Json messages = Json::array();
    for (int i = 0; i < n; ++i) messages.push_back(message(i));
    json_text::DumpOptions o;
    o.sort_keys = true;
    o.ensure_ascii = false;
    return json_text::dumps({{"folders", {"Inbox"}}, {"messages", messages}, {"total_matches", n}}, o);
}

// Members are initialized in the order they are declared, and later ones use earlier ones: dir
// comes before the log and the staging area, tokens before broker and token. Reordering them would
// read members not yet built. Broker and pipeline share one audit log.
struct Setup {
    fs::path dir = fs_util::make_temp_dir("agentic-pipeline-bench-");
    std::shared_ptr<AuditLog> audit = std::make_shared<AuditLog>(dir / "audit.jsonl");
    std::shared_ptr<TokenService> tokens = std::make_shared<TokenService>();
    std::shared_ptr<AgentBroker> broker = std::make_shared<AgentBroker>(AgentBrokerOptions{
        .token_service = tokens, .tool_registry = std::make_shared<ToolRegistry>(), .audit = audit});
    UntrustedContentPipeline pipeline{std::make_shared<StagingArea>(dir / "staging"), _static_router(), broker, audit};
    // Issued under the task id "bench", the same id that run() passes along with the token's
    // value.
    TaskTokenPtr token = tokens->issue("bench", {CapabilityGrant("mail.read")}, {.principal = "user-command"});

    ~Setup() { fs::remove_all(dir); }
    PipelineResult run(const std::string& data) {
        return pipeline.process("thunderbird://mail", data,
                                {.task_id = "bench", .token_value = token->value, .filename = "mail.json"});
    }
};

void BM_PipelineOverMail(benchmark::State& state) {
    Setup s;
    std::string data = candidate(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(s.run(data));
    // Counts the candidate's bytes once per pass, which makes the library report a throughput
    // beside the time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_PipelineOverMail)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_PipelineRuns(benchmark::State& state) {
    Setup s;
    std::vector<std::string> items;
    // Every item is candidate(1), so all hold message 0 and have identical bytes. One pass is 100
    // pipeline runs; divide the figure by 100 for a single run.
    for (int i = 0; i < state.range(0); ++i) items.push_back(candidate(1));
    for (auto _ : state)
        for (const auto& item : items) benchmark::DoNotOptimize(s.run(item));
}
BENCHMARK(BM_PipelineRuns)->Arg(100)->Unit(benchmark::kMillisecond);

// Argument 3 matches the appends of one run and 300 those of 100 runs, so subtract the first from
// BM_PipelineOverMail/100 and the second from BM_PipelineRuns/100.
void BM_AuditAppends(benchmark::State& state) {
    Setup s;
    for (auto _ : state)
        for (int i = 0; i < state.range(0); ++i)
            benchmark::DoNotOptimize(s.audit->append("pipeline", "content.staged",
                                                     {.resource = "thunderbird://mail", .task_id = "bench",
                                                      .detail = {{"sha256", std::string(64, 'a')}, {"flags", Json::array()}}}));
}
BENCHMARK(BM_AuditAppends)->Arg(3)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
