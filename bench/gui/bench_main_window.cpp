// Main-window costs on a real Tk under the benchmark's Xvfb: a line posted from a worker
// thread until it is on screen (the poll's 100 ms period included), and a theme rebuild of a
// canvas-layout window whose log and transcript panes hold their full 5000 lines.
#include "gui/colors.h"
#include "gui/zandrel_gui.h"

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
