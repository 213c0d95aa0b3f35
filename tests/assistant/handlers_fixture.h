// An App with just the services the window's handlers reach, over a real config.yaml in a
// fresh folder; `open_window` adds the real main window (and the theme library) on a private
// X server started for the test's process.
#pragma once

#include "assistant/app.h"
#include "assistant/gui_mode.h"
#include "assistant/theme_services.h"
#include "llm/zandrel_llm.h"
#include "llm/zandrel_search.h"
#include "platform/logging.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace handlers_test {

namespace fs = std::filesystem;

class HandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = tmp.path() / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        config_path = tmp / "config.yaml";
        app.logger = &logging::get_logger("Zandrel");
        app.RESOURCE_DIR = tmp / "install";
        app.SCRIPT_DIR = tmp / "install";
        app.USER_ZANDROOT = tmp / "user";
        app.THEMES_DIR = tmp / "user" / "themes";
        fs::create_directories(app.USER_ZANDROOT);
        app.config.set_debug_log(app.logd_fn());
        app.llm = std::make_unique<zandrel_llm::ZandrelLLM>("http://127.0.0.1:9", "http://127.0.0.1:9",
                                                            "http://127.0.0.1:9");
        app.search = std::make_unique<zandrel_search::ZandrelSearch>("http://127.0.0.1:9");
    }

    // config.yaml with `text`, loaded as the record in use.
    void use_config(const std::string& text) {
        testsupport::write_text(config_path, text);
        app.CONFIG_PATH = config_path;
        app.config.set_path(config_path);
        app.config.load();
    }
    std::string config_text() const { return testsupport::read_text(config_path); }
    // Files left beside config.yaml other than itself (temporary siblings).
    std::vector<std::string> siblings() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(config_path.parent_path()))
            if (e.is_regular_file() && e.path() != config_path) out.push_back(e.path().filename().string());
        return out;
    }

    // The main window and the theme library, as window-mode start-up makes them.
    void open_window() {
        if (!xvfb) xvfb = std::make_unique<testsupport::XvfbServer>();
        app.GUI_ENABLED = true;
        app.gui_mode = std::make_unique<zandrel_gui_mode::GuiMode>(app);
        app.themes = std::make_unique<zandrel_theme_services::ThemeServices>(app, nullptr);
    }
    zandrel_gui::ZandrelGUI& gui() { return app.gui_mode->window(); }
    void pump() {
        gui().root().update();
        gui().root().update();
    }
    std::string var(const std::string& name) { return gui().root().get_var(name).value_or("<unset>"); }

    // A pack folder `slug` in the library with the manifest name `name`.
    fs::path add_pack(const std::string& slug, const std::string& name, const std::string& background = "#203040") {
        fs::path d = app.THEMES_DIR / slug;
        fs::create_directories(d);
        testsupport::write_text(d / "theme.yaml", "name: " + name + "\ncolors:\n  background: '" + background + "'\n");
        return d;
    }

    testsupport::TempDir tmp;
    fs::path home, config_path;
    testsupport::LogCapture log{"Zandrel"};
    // Declared before the App: the window goes before its X server.
    std::unique_ptr<testsupport::XvfbServer> xvfb;
    zandrel_app::App app{{"zandrel-core"}};
};

}  // namespace handlers_test
