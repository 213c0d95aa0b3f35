// Canvas text pane costs on a real Tk canvas under a private Xvfb, measured with a real Tk
// font: one line appended to a pane at its 5000-line cap and redrawn, and a full rewrap and
// redraw after a width change.
#include "gui/canvas_text_pane.h"
#include "support/xvfb.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace zandrel_gui;

namespace {

TkApp* g_app = nullptr;

std::string log_line(long long i) {
    return "2026-12-26 12:00:00,123 | Heard from Unknown: what is the weather like tomorrow in the city, item " +
           std::to_string(i) + " of a long conversation with several words to wrap";
}

struct FullPane {
    FullPane() : font(*g_app, "TkFixedFont", 9) {
        g_app->try_call({"destroy", ".c"});
        g_app->call({"canvas", ".c", "-width", "900", "-height", "700"});
        g_app->call({"pack", ".c"});
        g_app->update();
        pane = std::make_unique<CanvasTextPane>(Canvas{g_app, ".c"}, "panes::log", 6, 6, 600, 420, font, "#e0e0e0",
                                                Rgb{14, 16, 22}, 0.82);
        for (long long i = 0; i < 5000; ++i) pane->add_text(log_line(i));
        pane->draw();
    }
    TkFont font;
    std::unique_ptr<CanvasTextPane> pane;
};

void BM_AppendAtCapAndDraw(benchmark::State& state) {
    FullPane f;
    long long i = 5000;
    for (auto _ : state) {
        f.pane->add_text(log_line(i++));
        f.pane->draw();
    }
    state.counters["lines"] = static_cast<double>(f.pane->lines.size());
}
BENCHMARK(BM_AppendAtCapAndDraw)->Unit(benchmark::kMicrosecond);

void BM_RewrapFullPaneAfterResize(benchmark::State& state) {
    FullPane f;
    long long w = 600;
    for (auto _ : state) {
        w = w == 600 ? 640 : 600;
        f.pane->set_rect(6, 6, static_cast<double>(w), 420);
        f.pane->draw();
    }
    state.counters["display_lines"] = static_cast<double>(f.pane->_ensure_display().display.size());
}
BENCHMARK(BM_RewrapFullPaneAfterResize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    testsupport::XvfbServer xvfb;
    TkApp app;
    g_app = &app;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_app = nullptr;
    return 0;
}
