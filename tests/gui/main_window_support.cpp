/*
 * Writes theme folders and drives one main window at a time. open() replaces the window and wires
 * it to the fixture's recording power plan, temporary folder and error list. settle() and
 * wait_for() pump its events, and TearDown() fails the test if a background error was collected.
 */
#include "main_window_support.h"

#include "gui/colors.h"

#include <chrono>
#include <thread>

namespace guitest {

void write_theme(const std::filesystem::path& folder, const std::string& manifest,
                 const std::vector<ThemeImage>& images) {
    std::filesystem::create_directories(folder);
    testsupport::write_text(folder / "theme.yaml", manifest);
    for (const auto& i : images)
        testsupport::write_text(folder / i.file, zandrel_gui::_rgba_png(i.r, i.g, i.b, 255, i.w, i.h));
}

void MainWindowTest::SetUp() {}

void MainWindowTest::TearDown() {
    EXPECT_TRUE(background_errors.empty()) << background_errors.front();
    gui.reset();
}

zandrel_gui::ZandrelGUI& MainWindowTest::open(std::shared_ptr<zandrel_gui::WindowTheme> theme,
                                              const std::string& language) {
    // Dropped first, because the assignment below on its own would build the new window while the
    // old one still lived.
    gui.reset();
    gui = std::make_unique<zandrel_gui::ZandrelGUI>(nullptr, std::move(theme), language);
    gui->root().set_error_hook([this](const std::string& m) { background_errors.push_back(m); });
    gui->power_plan = &plan;
    gui->power_plan_file = tmp / "power_plan.txt";
    // A test that gets here without setting its own open_url must not start a browser.
    gui->open_url = [](const std::string&) { throw std::runtime_error("no browser in tests"); };
    settle();
    return *gui;
}

void MainWindowTest::settle() {
    if (!gui->root().main_window_exists()) return;
    gui->root().update();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asked again because the first update may have run a handler that destroyed the window.
    if (gui->root().main_window_exists()) gui->root().update();
}

bool MainWindowTest::wait_for(const std::function<bool()>& pred, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (pred()) return true;
        if (gui->root().main_window_exists()) gui->root().update();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace guitest
