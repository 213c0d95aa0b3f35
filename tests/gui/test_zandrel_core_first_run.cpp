// zandrel-core --gui on a fresh install, on a display without a window manager: the first-run
// update question opens over the window once it is on screen, holding the keyboard focus, so
// that Return pressed as a user presses it answers it; typing then reaches the entry row.
#include "core_window.h"
#include "xtest_input.h"

#include "branding/zandrel_branding.h"
#include "fakes/fake_llm_server.h"
#include "gui/tk_app.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using guitest::CoreWindow;
using zandrel_gui::TkApp;

TEST(ZandrelCoreFirstRun, QuestionOpensOverTheWindowAndReturnAnswersIt) {
    testsupport::TempDir home;
    fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
    fs::create_directories(userdata);
    testsupport::write_text(userdata / "config.yaml", "tts_engine: none\nindex_on_shutdown: false\n");
    fakes::FakeLlmServer llm;
    llm.push(fakes::FakeLlmReply::stream_text({"Howdy."}));
    process::Child child = guitest::spawn_window_core(home.path(), llm.base_url());
    guitest::KillOnFailure guard{child};

    TkApp me(true);
    CoreWindow w(me);
    ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
    const std::string box = ".__tk__messagebox";
    auto focus_top = [&] {
        const std::string f = w.eval({"focus"}).value_or("");
        return f.empty() ? std::string() : w.eval({"winfo", "toplevel", f}).value_or("");
    };
    ASSERT_TRUE(w.wait_for([&] { return w.eval({"winfo", "ismapped", box}) == "1" && focus_top() == box; }))
        << "the question did not open with the focus";
    EXPECT_EQ(w.eval({"winfo", "viewable", "."}), "1");
    auto order = me.split_list(w.eval({"wm", "stackorder", "."}).value_or(""));
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), box) << "the question lies under the window";

    // Return with the pointer over the window beside the question.
    guitest::XTestInput input;
    const int wx = std::stoi(w.eval({"winfo", "rootx", "."}).value_or("0"));
    const int wy = std::stoi(w.eval({"winfo", "rooty", "."}).value_or("0"));
    input.move(wx + 30, wy + 30);
    input.key("Return");
    ASSERT_TRUE(w.wait_for([&] { return w.eval({"winfo", "exists", box}) == "0"; })) << "Return did not answer";
    ASSERT_TRUE(w.wait_for([&] {
        return testsupport::read_text(userdata / "config.yaml").find("update_check_prompted: true") != std::string::npos;
    }));
    EXPECT_NE(testsupport::read_text(userdata / "config.yaml").find("update_check_enabled: false"), std::string::npos);

    // The keys reach the entry row again: a typed line and Return make a turn.
    ASSERT_TRUE(w.wait_for([&] { return w.eval({"focus"}) == ".entry_row.entry"; }));
    input.type("hello window");
    input.key("Return");
    ASSERT_TRUE(w.wait_for([&] { return w.transcript().find("Tavio: Howdy.") != std::string::npos; })) << w.transcript();
    EXPECT_EQ(w.transcript(), "You: hello window\nTavio: Howdy.\n");
    child.terminate();
    auto code = child.wait(std::chrono::seconds(40));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}
