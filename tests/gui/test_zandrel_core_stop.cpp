// Stopping zandrel-core's window from outside: SIGINT, SIGTERM and SIGHUP end a --gui child
// through its shutdown sequence with exit 0, whether it is idle behind an open dialog (the
// first-run update question, the settings window) or inside a turn whose model server stalls.
#include "core_window.h"

#include "branding/zandrel_branding.h"
#include "fakes/fake_llm_server.h"
#include "gui/tk_app.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace fs = std::filesystem;
using guitest::CoreWindow;
using zandrel_gui::TkApp;

namespace {

enum class Busy { FirstRunQuestion, SettingsWindow, StalledTurn };

struct StopCase {
    int signal;
    Busy busy;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << "signal " << c.signal << " busy " << int(c.busy); }
};

std::string case_name(const testing::TestParamInfo<StopCase>& info) {
    const char* sig = info.param.signal == SIGINT ? "Int" : info.param.signal == SIGTERM ? "Term" : "Hup";
    const char* busy = info.param.busy == Busy::FirstRunQuestion ? "FirstRunQuestion"
                       : info.param.busy == Busy::SettingsWindow ? "SettingsWindow"
                                                                 : "StalledTurn";
    return std::string(sig) + busy;
}

// The child's toplevels other than "." (dialogs and the settings window).
std::vector<std::string> dialogs(TkApp& me, CoreWindow& w) {
    std::vector<std::string> out;
    for (const auto& c : me.split_list(w.eval({"winfo", "children", "."}).value_or("")))
        if (w.eval({"winfo", "toplevel", c}) == c) out.push_back(c);
    return out;
}

class ZandrelCoreStop : public testing::TestWithParam<StopCase> {};

}  // namespace

TEST_P(ZandrelCoreStop, SignalRunsTheShutdownSequenceAndExitsZero) {
    const StopCase c = GetParam();
    testsupport::TempDir home;
    fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
    fs::create_directories(userdata);
    const bool asked = c.busy != Busy::FirstRunQuestion;
    testsupport::write_text(userdata / "config.yaml", std::string("tts_engine: none\nindex_on_shutdown: false\n") +
                                                          (asked ? "update_check_prompted: true\n" : ""));
    fakes::FakeLlmServer llm;
    fakes::FakeLlmReply stall = fakes::FakeLlmReply::stream_text({"Let me think"}, false);
    stall.end = fakes::FakeLlmReply::End::Stall;
    llm.set_default(stall);

    process::Child child = guitest::spawn_window_core(home.path(), llm.base_url());
    guitest::KillOnFailure guard{child};

    TkApp me(true);
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    switch (c.busy) {
    case Busy::FirstRunQuestion:
        ASSERT_TRUE(w.wait_for([&] { return !dialogs(me, w).empty(); })) << "no first-run question";
        break;
    case Busy::SettingsWindow:
        w.eval({".outer_panes.utility.settings_btn", "invoke"});
        ASSERT_TRUE(w.wait_for([&] { return !dialogs(me, w).empty(); })) << "no settings window";
        break;
    case Busy::StalledTurn:
        w.type_line("are you there");
        ASSERT_TRUE(w.wait_for([&] { return llm.request_count() >= 1; })) << "the turn never reached the server";
        break;
    }

    ::kill(child.pid(), c.signal);
    auto code = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after the signal";
    std::string err = testsupport::read_text(home / "stderr.txt");
    EXPECT_EQ(*code, 0) << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    std::string log = testsupport::read_text(home / "appdata" / "KELVA-AI" / "zandrel.log");
    EXPECT_NE(log.find("Shutdown requested"), std::string::npos) << log;
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos) << log;
    EXPECT_EQ(log.find("GUI worker did not stop in time"), std::string::npos) << log;
    if (c.busy == Busy::FirstRunQuestion) {
        // The question went unanswered: it is asked again at the next start.
        EXPECT_EQ(testsupport::read_text(userdata / "config.yaml").find("update_check_prompted"), std::string::npos)
            << testsupport::read_text(userdata / "config.yaml") << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ZandrelCoreStop,
                         testing::Values(StopCase{SIGINT, Busy::FirstRunQuestion}, StopCase{SIGTERM, Busy::FirstRunQuestion},
                                         StopCase{SIGHUP, Busy::FirstRunQuestion}, StopCase{SIGTERM, Busy::SettingsWindow},
                                         StopCase{SIGINT, Busy::StalledTurn}, StopCase{SIGTERM, Busy::StalledTurn},
                                         StopCase{SIGHUP, Busy::StalledTurn}),
                         case_name);
