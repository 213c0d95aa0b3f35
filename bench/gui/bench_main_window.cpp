// Main-window costs on a real Tk under the benchmark's Xvfb: a line posted from a worker
// thread until it is on screen (the poll's 100 ms period included), a theme rebuild of a
// canvas-layout window whose log and transcript panes hold their full 5000 lines, and, from a
// window process of its own, start to first paint, idle CPU and memory in both layouts.
#include "gui/colors.h"
#include "gui/zandrel_gui.h"
#include "platform/json_text.h"
#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

using namespace zandrel_gui;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f << data;
}

fs::path theme_folder() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("zandrel-bench-theme-" + std::to_string(::getpid()));
        fs::create_directories(d);
        write_file(d / "theme.yaml", "name: Bench\ncolors:\n  background: '#203040'\nassets:\n  background: bg.png\n");
        write_file(d / "bg.png", _rgba_png(90, 60, 30, 255, 600, 400));
        return d;
    }();
    return dir;
}

std::string line(long long i) {
    return "2026-12-26 12:00:00,123 | Heard from Unknown: what is the weather like tomorrow, item " + std::to_string(i);
}

void BM_WorkerPostToScreen(benchmark::State& state) {
    ZandrelGUI gui(nullptr, std::make_shared<FolderTheme>(theme_folder()));
    gui.root().update();
    long long i = 0;
    for (auto _ : state) {
        std::string text = line(i++);
        std::thread([&] { gui.push_transcript(text); }).join();
        while (gui.transcript_text.canvas->lines.empty() || gui.transcript_text.canvas->lines.back() != text)
            gui.root().do_one_event(true);
        gui.root().call({"update", "idletasks"});
    }
}
BENCHMARK(BM_WorkerPostToScreen)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ThemeRebuildWithFullPanes(benchmark::State& state) {
    auto theme = std::make_shared<FolderTheme>(theme_folder());
    ZandrelGUI gui(nullptr, theme);
    for (long long i = 0; i < 5000; ++i) {
        gui.log_text.canvas->add_text(line(i));
        gui.transcript_text.canvas->add_text(line(i));
    }
    gui.log_text.canvas->draw();
    gui.transcript_text.canvas->draw();
    gui.root().update();
    for (auto _ : state) {
        gui.apply_theme(theme);
        gui.root().call({"update", "idletasks"});
    }
    state.counters["log_lines"] = static_cast<double>(gui.log_text.canvas->lines.size());
}
BENCHMARK(BM_ThemeRebuildWithFullPanes)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The probe's figures for one layout: start to first paint, idle CPU and memory with 5000
// lines in each pane, measured in a window process of its own.
void BM_WindowProcess(benchmark::State& state, const char* layout) {
    Json figures;
    for (auto _ : state) {
        auto run = process::run({WINDOW_PROBE, layout, "3"}, std::chrono::seconds(120));
        if (run.exit_code != 0) {
            state.SkipWithError(("window probe failed: " + run.err).c_str());
            return;
        }
        figures = Json::parse(run.out);
    }
    state.counters["first_paint_ms"] = figures["first_paint_s"].get<double>() * 1000.0;
    state.counters["idle_cpu_pct"] = figures["idle_cpu_pct"].get<double>();
    state.counters["rss_MiB"] = figures["rss_mib"].get<double>();
    state.counters["peak_rss_MiB"] = figures["peak_rss_mib"].get<double>();
}
BENCHMARK_CAPTURE(BM_WindowProcess, plain, "plain")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_WindowProcess, canvas, "canvas")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
