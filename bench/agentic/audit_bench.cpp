// Audit log figures: append rate (file lock, one write per record), opening a 100,000-record
// log (the chain head; with the first append, which also counts the records) and its
// verification speed.
//   bench_agentic_audit                      Google Benchmark cases
//   bench_agentic_audit --make-log=PATH [N]  writes an N-record log (default 100000)
//   bench_agentic_audit --verify-log=PATH    best of 5 verify() runs, prints MB/s
//   bench_agentic_audit --open-log=PATH      best of 5 of each: open, open + first append,
//                                            verify; prints the three in milliseconds
#include "agentic/audit.h"
#include "platform/fs_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The index varies the query and the count, so successive records differ: i = 12 ends the query in
// "12" and gives a result_count of 2.
Json sample_detail(long i) {
    return Json{{"query", "weather in cologne tomorrow " + std::to_string(i)},
                {"result_count", i % 10},
                {"success", true},
                {"urls", Json::array({"https://example.org/a", "https://example.org/b"})}};
}

// Any earlier file is removed first, so the log holds exactly n records and not n more; removing a
// missing file is no error.
void make_log(const fs::path& path, long n) {
    fs::remove(path);
    agentic::AuditLog log(path);
    for (long i = 0; i < n; ++i)
        log.append("web_search", "web.search", {.resource = "searxng", .task_id = "bench", .detail = sample_detail(i)});
}

void BM_AuditAppend(benchmark::State& state) {
    fs::path dir = fs_util::make_temp_dir("agentic-bench-");
    {
        // The inner scope ends the log object before remove_all deletes the directory under it.
        agentic::AuditLog log(dir / "audit.jsonl");
        long i = 0;
        for (auto _ : state) {
            auto rec = log.append("web_search", "web.search", {.resource = "searxng", .detail = sample_detail(i++)});
            benchmark::DoNotOptimize(rec);
        }
        state.SetItemsProcessed(state.iterations());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_AuditAppend);

// Two objects on one file alternate, so every append re-reads the chain head.
void BM_AuditAppendTwoWriters(benchmark::State& state) {
    fs::path dir = fs_util::make_temp_dir("agentic-bench-");
    {
        agentic::AuditLog a(dir / "audit.jsonl");
        agentic::AuditLog b(dir / "audit.jsonl");
        long i = 0;
        for (auto _ : state) {
            // Even counts go to a and odd ones to b, so neither object ever writes twice in a row
            // and the head it remembers is out of date at each append.
            auto& log = (i % 2) ? b : a;
            benchmark::DoNotOptimize(log.append("w", "x", {.detail = sample_detail(i)}));
            ++i;
            // The counter is raised before this test, so the file goes after appends 1000, 2000
            // and so on, always with a as the next writer. The timer is paused so that the removal
            // stays out of the figure.
            if (i % 1000 == 0) {  // keep the file short so the figure stays comparable
                state.PauseTiming();
                fs::remove(dir / "audit.jsonl");
                state.ResumeTiming();
            }
        }
        state.SetItemsProcessed(state.iterations());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_AuditAppendTwoWriters);

void BM_AuditVerify100k(benchmark::State& state) {
    fs::path dir = fs_util::make_temp_dir("agentic-bench-");
    fs::path path = dir / "audit.jsonl";
    make_log(path, 100000);
    // Built once outside the timed loop, so only verify() is measured. The size is also taken
    // once, as verification is expected to leave the file's length alone.
    agentic::AuditLog log(path);
    auto size = static_cast<int64_t>(fs::file_size(path));
    for (auto _ : state) {
        auto result = log.verify();
        if (!result.first) state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * size);
    fs::remove_all(dir);
}
// A fixed five passes keep the run short, since the library would otherwise choose the count
// itself.
BENCHMARK(BM_AuditVerify100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AuditOpen100k(benchmark::State& state) {
    fs::path dir = fs_util::make_temp_dir("agentic-bench-");
    fs::path path = dir / "audit.jsonl";
    make_log(path, 100000);
    for (auto _ : state) {
        // Built and destroyed within each pass, so the figure covers the destructor as well as the
        // open.
        agentic::AuditLog log(path);
        benchmark::DoNotOptimize(log.last_hash());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_AuditOpen100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the first web search of a run pays: the open and the first append.
void BM_AuditOpenAndFirstAppend100k(benchmark::State& state) {
    fs::path dir = fs_util::make_temp_dir("agentic-bench-");
    fs::path path = dir / "audit.jsonl";
    make_log(path, 100000);
    long i = 0;
    for (auto _ : state) {
        agentic::AuditLog log(path);
        // Each pass leaves one more record behind, so the fifth opens a log of 100,004. Against
        // 100,000 that growth does not matter, and it avoids rebuilding the file between passes.
        benchmark::DoNotOptimize(log.append("web_search", "web.search", {.detail = sample_detail(i++)}));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_AuditOpenAndFirstAppend100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Runs the callable five times and keeps the shortest time in milliseconds, the run least
// disturbed by other load. The start value is so large that the first run always replaces it. The
// callable has to be repeatable, since whatever it changes stays changed for the next run.
template <typename Fn>
double best_ms(Fn&& fn) {
    double best = 1e99;
    for (int k = 0; k < 5; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Measures the three figures one after the other on the same file. The middle one writes: its five
// runs add five records, so verification covers N + 5 and the log given on the command line stays
// longer afterwards.
int open_figures(const fs::path& path) {
    double open = best_ms([&] { benchmark::DoNotOptimize(agentic::AuditLog(path).last_hash()); });
    long i = 0;
    double first = best_ms([&] {
        agentic::AuditLog log(path);
        benchmark::DoNotOptimize(log.append("web_search", "web.search", {.detail = sample_detail(i++)}));
    });
    bool ok = true;
    // Opened outside the timed callable, and after the appends, so the verify figure holds no
    // opening time.
    agentic::AuditLog opened(path);
    // One failure sticks: ok stays false and the short circuit skips the later verify() calls. No
    // figures are printed then, and the exit status is 1.
    double verify = best_ms([&] { ok = ok && opened.verify().first; });
    if (!ok) {
        std::fprintf(stderr, "verify failed\n");
        return 1;
    }
    std::printf("%.2f %.1f %.1f\n", open, first, verify);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own options count only as the first argument and return before Google
    // Benchmark sees the command line. The numbers 11 and 13 are the lengths of the option
    // prefixes, so adding them to argv[1] leaves the path; a renamed option needs both places
    // changed.
    if (argc >= 2 && std::strncmp(argv[1], "--make-log=", 11) == 0) {
        long n = argc >= 3 ? std::stol(argv[2]) : 100000;
        make_log(argv[1] + 11, n);
        return 0;
    }
    if (argc >= 2 && std::strncmp(argv[1], "--verify-log=", 13) == 0) {
        fs::path path = argv[1] + 13;
        agentic::AuditLog log(path);
        double best = 1e99;
        for (int k = 0; k < 5; ++k) {
            auto t0 = std::chrono::steady_clock::now();
            auto result = log.verify();
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // A failed pass ends the command at once, so a speed is printed only when all five
            // passes succeeded.
            if (!result.first) {
                std::fprintf(stderr, "verify failed\n");
                return 1;
            }
            if (s < best) best = s;
        }
        // Bytes over 1e6 over seconds gives decimal megabytes: 30,000,000 bytes in 0.1 s print as
        // 300.0.
        std::printf("%.1f\n", static_cast<double>(fs::file_size(path)) / 1e6 / best);
        return 0;
    }
    if (argc >= 2 && std::strncmp(argv[1], "--open-log=", 11) == 0) return open_figures(argv[1] + 11);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
