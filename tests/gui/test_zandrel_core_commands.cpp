// Slash commands typed into zandrel-core's window (a --gui child on this process's Xvfb):
// their answers show in the log pane, the recovery words there too but in no file, and
// nothing of a command reaches the transcript.
#include "core_window.h"

#include "branding/zandrel_branding.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_portal.h"
#include "gui/tk_app.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using guitest::CoreWindow;
using zandrel_gui::TkApp;

// One child window is driven through the harmless commands, then the backup setup, then a goodbye
// that ends it. The words are cut out of the log pane and become the search key for a scan of the
// whole temporary home. The scan comes after the exit, so it also covers what shutdown writes.
TEST(ZandrelCoreWindowCommands, AnswersGoToTheLogPaneAndTheWordsToNoFile) {
    testsupport::TempDir home;
    fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
    fs::create_directories(userdata);
    testsupport::write_text(userdata / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\n");
    fakes::FakePortal portal;
    fakes::FakeLlmServer llm;
    // The only queued reply is for the goodbye turn.
    llm.push(fakes::FakeLlmReply::stream_text({"Bye now."}));

    process::Child child = guitest::spawn_window_core(home.path(), llm.base_url(), {{"KELVA_API_URL", portal.base_url()}});
    guitest::KillOnFailure guard{child};

    TkApp me(true);
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    // A failed eval reads as an empty pane, so a wait simply tries again.
    auto log_pane = [&] { return w.eval({".outer_panes.panes.log.text", "get", "1.0", "end"}).value_or(""); };
    auto shows = [&](const std::string& s) { return w.wait_for([&] { return log_pane().find(s) != std::string::npos; }); };

    // The window's help names its own way out (the goodbye below), not the text prompt's words.
    w.type_line("/help");
    EXPECT_TRUE(shows("Interactive Commands:\n  /speaker <Name>  - Set current speaker\n")) << log_pane();
    EXPECT_TRUE(shows("  /help            - Show this help\n"
                      "  bye / goodbye    - Say goodbye: the window closes 10 seconds after the reply\n"))
        << log_pane();
    // Absence means something only because the waits above have already seen the help's last line.
    EXPECT_EQ(log_pane().find("exit / quit"), std::string::npos) << log_pane();
    w.type_line("/nonsense");
    EXPECT_TRUE(shows("Unknown command. Type /help for available commands.")) << log_pane();
    w.type_line("/speaker Ann");
    EXPECT_TRUE(shows("Speaker set to: Ann\nIn the window this name is not used")) << log_pane();

    w.type_line("/backup setup");
    const std::string label = "WRITE DOWN THESE 24 WORDS and keep them somewhere safe:\n";
    // Waits for the closing hint, not the label, so the words are in the pane before it is copied.
    ASSERT_TRUE(shows("Run /backup confirm once you have stored them.")) << log_pane();
    const std::string pane = log_pane();
    // With the 56-character label at 100, the words start at 156; a newline at 300 makes them 144
    // characters long.
    const auto at = pane.find(label) + label.size();
    const std::string seed = pane.substr(at, pane.find('\n', at) - at);
    // An empty seed would match every file at position 0.
    EXPECT_EQ(text::split_ws(seed).size(), 24u) << pane;
    EXPECT_EQ(w.transcript(), "");

    w.type_line("ok goodbye");
    // Leaves room for the 10 seconds between reply and closing, plus the shutdown.
    auto code = child.wait(std::chrono::seconds(40));
    if (!code) child.kill();
    ASSERT_TRUE(code.has_value()) << "zandrel-core did not end";
    EXPECT_EQ(*code, 0);
    for (auto& e : fs::recursive_directory_iterator(home.path())) {
        if (!e.is_regular_file()) continue;
        const std::string data = testsupport::read_text(e.path());
        const auto hit = data.find(seed);
        // On failure, prints up to 600 characters around the hit: one at 1000 prints from 700, one
        // at 120 from 0.
        EXPECT_EQ(hit, std::string::npos) << e.path() << " holds the words: "
                                          << data.substr(hit == std::string::npos ? 0 : (hit > 300 ? hit - 300 : 0), 600);
    }
    // The label does reach the log, so the scan read a log that recorded the setup without its
    // words.
    EXPECT_NE(testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log")
                  .find("| INFO | WRITE DOWN THESE 24 WORDS"),
              std::string::npos);
}
