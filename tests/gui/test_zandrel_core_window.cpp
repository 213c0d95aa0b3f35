// zandrel-core --gui as a child on this process's Xvfb, driven through Tk's `send` from a
// window of the test's own: a typed line becomes a turn against the scripted LLM server, the
// reply shows in the transcript, the debug toggle, a language and a theme switch keep the
// panes, and a shutdown phrase runs the goodbye countdown and the shutdown sequence.
#include "core_window.h"

#include "branding/zandrel_branding.h"
#include "fakes/fake_llm_server.h"
#include "gui/colors.h"
#include "gui/tk_app.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using zandrel_gui::TkApp;

using guitest::CoreWindow;

// One child process carries every step, so the order matters: the debug toggle and the first
// exchange made early are what the later language and theme switches must leave intact. The
// goodbye comes last because it ends the child.
TEST(ZandrelCoreWindow, TypedLineReplyTogglesSwitchesAndGoodbye) {
    testsupport::TempDir home;
    fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
    fs::create_directories(userdata);
    testsupport::write_text(userdata / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\n");
    fs::path night = userdata / "themes" / "night";
    fs::create_directories(night);
    // The pack lies unpacked in the themes folder before the child starts, so the dropdown can
    // offer it. Its background picture matters: a pack with pictures is shown in the `.canvas`
    // layout checked below.
    testsupport::write_text(night / "theme.yaml", "name: Night\ncolors:\n  background: '#203040'\nassets:\n  background: bg.png\n");
    testsupport::write_text(night / "bg.png", zandrel_gui::_rgba_png(90, 60, 30, 255, 300, 200));

    fakes::FakeLlmServer llm;
    // Streamed as two chunks, which must come out as the single transcript line "Tavio: Howdy,
    // partner."
    llm.push(fakes::FakeLlmReply::stream_text({"Howdy, ", "partner."}));
    llm.push(fakes::FakeLlmReply::stream_text({"See you soon."}));

    process::Child child = guitest::spawn_window_core(home.path(), llm.base_url());
    // A failed ASSERT returns from the test body at once and skips the orderly end at the bottom.
    // Declared after the child, the guard is destroyed before it.
    guitest::KillOnFailure guard{child};

    TkApp me(true);
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    EXPECT_EQ(w.eval({"winfo", "exists", ".outer_panes.panes.log.text"}), "1");

    w.type_line("hello window");
    ASSERT_TRUE(w.wait_for([&] { return w.transcript().find("Tavio: Howdy, partner.") != std::string::npos; }))
        << w.transcript();
    EXPECT_EQ(w.transcript(), "You: hello window\nTavio: Howdy, partner.\n");
    // " | " follows the time stamp in a log line, so finding it shows that formatted log lines
    // reach the pane.
    EXPECT_TRUE(w.wait_for([&] {
        return w.eval({".outer_panes.panes.log.text", "get", "1.0", "end"}).value_or("").find(" | ") != std::string::npos;
    }));

    w.eval({".outer_panes.utility.debug_btn", "invoke"});
    // This caption marks the toggled state; it is read again after the language switch to show
    // that the toggle was kept.
    EXPECT_EQ(w.eval({".outer_panes.utility.debug_btn", "cget", "-text"}), "KELVA");

    w.choose(".outer_panes.utility.language_combo", "Español");
    EXPECT_EQ(w.eval({".entry_row.send_btn", "cget", "-text"}), "Enviar");
    EXPECT_EQ(w.eval({".outer_panes.utility.debug_btn", "cget", "-text"}), "KELVA");
    EXPECT_EQ(w.transcript(), "You: hello window\nTavio: Howdy, partner.\n");

    w.choose(".outer_panes.utility.theme_combo", "Night");
    EXPECT_EQ(w.eval({"winfo", "exists", ".canvas"}), "1");
    // The window is still Spanish, so the default theme goes by its translated label. The
    // dropdown's path has changed too, as the picture layout has its own under `.canvas`.
    w.choose(".canvas.theme_combo", "Predeterminado");
    EXPECT_EQ(w.eval({"winfo", "exists", ".canvas"}), "0");
    EXPECT_EQ(w.transcript(), "You: hello window\nTavio: Howdy, partner.\n");

    w.type_line("ok goodbye");
    EXPECT_TRUE(w.wait_for([&] {
        return w.eval({".outer_panes.panes.log.text", "get", "1.0", "end"})
                   .value_or("")
                   .find("Shutting down in 10 seconds...") != std::string::npos;
    }));
    // The limit has to cover the ten-second countdown as well as the shutdown sequence after it.
    auto code = child.wait(std::chrono::seconds(40));
    if (!code) child.kill();
    ASSERT_TRUE(code.has_value()) << "zandrel-core did not end";
    std::string err = testsupport::read_text(home / "stderr.txt");
    // Only the last 4000 characters are shown: 5000 characters start at 1000. The size test keeps
    // the unsigned subtraction from wrapping on shorter output.
    EXPECT_EQ(*code, 0) << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    std::string log = testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log");
    EXPECT_NE(log.find("GUI window active"), std::string::npos);
    EXPECT_NE(log.find("Theme applied: Night"), std::string::npos);
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
    EXPECT_EQ(log.find("GUI unavailable"), std::string::npos);
}

// The settings window lists the installed voices, asking every speech engine for them. One
// this system cannot have is no error: opening the window leaves no ERROR line about it in
// zandrel.log, however often it opens.
TEST(ZandrelCoreWindow, OpeningSettingsLogsNoErrorForAnEngineThisSystemCannotHave) {
    testsupport::TempDir home;
    fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
    fs::create_directories(userdata);
    // Unlike the test above, this leaves `tts_engine` unset instead of switching speech off.
    testsupport::write_text(userdata / "config.yaml", "index_on_shutdown: false\nupdate_check_prompted: true\n");
    fakes::FakeLlmServer llm;

    process::Child child = guitest::spawn_window_core(home.path(), llm.base_url());
    guitest::KillOnFailure guard{child};

    TkApp me(true);
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    // Collects the direct children of the root window whose path starts with `.zandrel_settings`.
    // Only mapped ones count, so a window that exists but isn't on screen is not taken as open.
    auto settings_windows = [&] {
        std::vector<std::string> out;
        for (const auto& c : me.split_list(w.eval({"winfo", "children", "."}).value_or("")))
            if (c.rfind(".zandrel_settings", 0) == 0 && w.eval({"winfo", "ismapped", c}) == "1") out.push_back(c);
        return out;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("opening " + std::to_string(round + 1));
        w.eval({".outer_panes.utility.settings_btn", "invoke"});
        std::vector<std::string> open;
        // The predicate also stores the list it found, so `open.front()` below is the window that
        // ended the wait.
        ASSERT_TRUE(w.wait_for([&] { return !(open = settings_windows()).empty(); }, 1200)) << "no settings window";
        w.eval({open.front() + ".outer.bar.close", "invoke"});
        // Without this wait the second round could find the window of the first and pass without a
        // new one opening.
        ASSERT_TRUE(w.wait_for([&] { return settings_windows().empty(); }, 1200)) << "the settings window stayed";
    }

    ::kill(child.pid(), SIGTERM);
    // An exit code of 0 shows that SIGTERM led to an orderly shutdown, since the signal's default
    // action would end the process without one. The log is read only after the exit, so it holds
    // the shutdown lines too.
    auto code = child.wait(std::chrono::seconds(120));
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after SIGTERM";
    std::string err = testsupport::read_text(home / "stderr.txt");
    EXPECT_EQ(*code, 0) << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    const std::string log = testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log");
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos) << log;
    for (const auto& line : text::split(log, "\n"))
        EXPECT_FALSE(text::contains(line, "| ERROR |") && text::contains(text::lower(line), "sapi")) << line;
    // Stricter than the log check: on stderr the engine's name may not appear at any level.
    EXPECT_EQ(err.find("sapi5"), std::string::npos) << err;
}
