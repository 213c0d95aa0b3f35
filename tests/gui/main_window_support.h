// Main-window test helpers: a window per test (its own Tk interpreter on the test process's
// Xvfb), event pumping, pane texts, theme folders of the pack form, and a recording power-plan
// layer.
#pragma once

#include "gui/zandrel_gui.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace guitest {

class RecordingPowerPlan : public os_layer::PowerPlanControl {
public:
    Outcome set_active(const std::string& guid, std::chrono::milliseconds timeout) override {
        calls.push_back(guid);
        timeouts.push_back(timeout);
        return result;
    }
    std::vector<std::string> calls;
    std::vector<std::chrono::milliseconds> timeouts;
    Outcome result{true, ""};
};

// A theme folder: theme.yaml with the given body, and solid PNGs of the given size for each
// asset name listed (e.g. {"bg.png", 400, 300}).
struct ThemeImage {
    std::string file;
    int w, h;
    int r, g, b;
};
void write_theme(const std::filesystem::path& folder, const std::string& manifest,
                 const std::vector<ThemeImage>& images = {});

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A new window (dropping the previous one).
    zandrel_gui::ZandrelGUI& open(std::shared_ptr<zandrel_gui::WindowTheme> theme = nullptr,
                                  const std::string& language = "en");
    void settle();
    bool wait_for(const std::function<bool()>& pred, int ms = 3000);
    std::string log_lines() { return gui->pane_text(gui->log_text); }
    std::string transcript_lines() { return gui->pane_text(gui->transcript_text); }

    std::unique_ptr<zandrel_gui::ZandrelGUI> gui;
    RecordingPowerPlan plan;
    testsupport::TempDir tmp;
    std::vector<std::string> background_errors;
};

}  // namespace guitest
