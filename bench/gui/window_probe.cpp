// One main window in a process of its own, measured as its user meets it: the time from the
// start of construction until the window is on screen and painted, then, with 5000 lines in
// each pane, the CPU it takes while idle (once settled) and its resident memory. Prints one JSON line.
//
//   window_probe plain|canvas [idle seconds]
#include "gui/colors.h"
#include "gui/zandrel_gui.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

using namespace zandrel_gui;
namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// A /proc/self/status figure in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return -1;
}

fs::path canvas_theme() {
    fs::path d = fs::temp_directory_path() / ("zandrel-probe-theme-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::ofstream(d / "theme.yaml") << "name: Probe\ncolors:\n  background: '#203040'\nassets:\n  background: bg.png\n";
    std::ofstream(d / "bg.png", std::ios::binary) << _rgba_png(90, 60, 30, 255, 600, 400);
    return d;
}

std::string line(long long i) {
    return "2026-12-26 12:00:00,123 | Heard from Unknown: what is the weather like tomorrow, item " + std::to_string(i);
}

}  // namespace

int main(int argc, char** argv) {
    const bool canvas = argc > 1 && std::string(argv[1]) == "canvas";
    const double idle_s = argc > 2 ? std::stod(argv[2]) : 3.0;
    std::shared_ptr<WindowTheme> theme;
    fs::path theme_dir;
    if (canvas) theme = std::make_shared<FolderTheme>(theme_dir = canvas_theme());

    const auto t0 = std::chrono::steady_clock::now();
    ZandrelGUI gui(nullptr, theme);
    TkApp& r = gui.root();
    while (r.winfo("viewable", gui.send_btn) != "1") r.do_one_event(true);
    r.update();
    const double first_paint = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    for (long long i = 0; i < 5000; ++i) {
        gui._append(gui.log_text, line(i));
        gui._append(gui.transcript_text, line(i));
    }
    r.update();

    // Idle means after the text widgets' background line measuring has settled.
    bool done = false;
    r.after(2000, [&] { done = true; });
    while (!done) r.do_one_event(true);
    done = false;
    r.after(static_cast<int>(idle_s * 1000), [&] { done = true; });
    const double cpu0 = cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    while (!done) r.do_one_event(true);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double idle_pct = 100.0 * (cpu_seconds() - cpu0) / wall;

    std::printf("{\"first_paint_s\": %.4f, \"idle_cpu_pct\": %.3f, \"rss_mib\": %.1f, \"peak_rss_mib\": %.1f}\n",
                first_paint, idle_pct, status_mib("VmRSS"), status_mib("VmHWM"));
    gui.close();
    if (!theme_dir.empty()) fs::remove_all(theme_dir);
    return 0;
}
