// MCP round trips to a child that answers at once, a 10,000-request run counting lost answers,
// and peak memory while the child floods notifications.
//   bench_connectors_mcp                 Google Benchmark round trip (time per request)
//   bench_connectors_mcp --run=N         N requests; prints requests, lost, microseconds each
//   bench_connectors_mcp --flood=N       N requests against a flooding child; prints peak RSS
#include "agentic/connectors/mcp.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace agentic::connectors::mcp;

namespace {

// A memory figure of this process from /proc/self/status ("VmHWM:" peak, "VmRSS:" now), KiB.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

// Requests with distinct arguments; an answer that is not the request's own counts as lost.
int run_requests(StdioMcpClient& client, int n, double* us_each) {
    int lost = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        try {
            if (client.call_tool("echo", {{"i", i}}) != "{\"i\":" + std::to_string(i) + "}") ++lost;
        } catch (const std::exception&) {
            ++lost;
        }
    }
    auto t1 = std::chrono::steady_clock::now();
    *us_each = std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
    return lost;
}

void BM_McpRoundTrip(benchmark::State& state) {
    StdioMcpClient client({SCRIPTED_MCP_SERVER});
    client.call_tool("echo");
    for (auto _ : state) benchmark::DoNotOptimize(client.call_tool("echo", {{"n", 1}}));
    client.close();
}
BENCHMARK(BM_McpRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--run=", 6) == 0) {
            int n = std::atoi(argv[i] + 6);
            StdioMcpClient client({SCRIPTED_MCP_SERVER});
            client.call_tool("echo");
            double us = 0;
            int lost = run_requests(client, n, &us);
            client.close();
            std::printf("requests: %d\nlost: %d\nper request: %.1f us\n", n, lost, us);
            return lost == 0 ? 0 : 1;
        }
        if (std::strncmp(argv[i], "--flood=", 8) == 0) {
            int n = std::atoi(argv[i] + 8);
            long before = status_kib("VmRSS:");
            StdioMcpClient client({SCRIPTED_MCP_SERVER, "--notify-forever"});
            client.call_tool("echo");
            double us = 0;
            int lost = run_requests(client, n, &us);
            std::printf("flooding child: requests %d, lost %d, %.1f us each\n", n, lost, us);
            std::printf("rss before %ld KiB, peak %ld KiB, queued now %zu bytes in %zu messages\n", before, status_kib("VmHWM:"),
                        client.queued_bytes(), client.queued_messages());
            client.close();
            return lost == 0 ? 0 : 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
