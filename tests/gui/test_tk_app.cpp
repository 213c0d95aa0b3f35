// The Tk layer: argument-vector commands, callbacks, timers, variables, fonts, clipboard and
// the thread check.
#include "gui/tk_app.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zandrel_gui;

class TkAppTest : public guitest::TkTest {};

TEST_F(TkAppTest, OutsideTextIsNeverEvaluatedAsScript) {
    app->set_var("::probe", "untouched");
    // Holds what Tcl would act on in a script: a bracketed command, a variable, an open brace and
    // a trailing backslash. Were it evaluated anywhere, ::probe would change or the call would
    // fail.
    const std::string hostile = "[set ::probe pwned] $::probe {unbalanced \\";
    app->call({"ttk::label", ".l", "-text", hostile});
    EXPECT_EQ(app->call({".l", "cget", "-text"}), hostile);
    EXPECT_EQ(app->get_var("::probe"), "untouched");
    app->set_var("::v", hostile);
    EXPECT_EQ(app->get_var("::v"), hostile);
    EXPECT_EQ(app->split_list(app->make_list({"a b", hostile, ""})), (std::vector<std::string>{"a b", hostile, ""}));

    app->clipboard_clear();
    // Tk would take a leading "-type" for an option unless the call marks where the options end.
    app->clipboard_append("-type STRING");
    EXPECT_EQ(app->clipboard_get(), "-type STRING");
    EXPECT_THROW(app->call({"no_such_command"}), TkError);
    EXPECT_EQ(app->try_call({"no_such_command"}), std::nullopt);
}

TEST_F(TkAppTest, CommandsBindingsAndTimers) {
    std::vector<std::string> seen;
    std::string cmd = app->register_command("probe", [&](const TkApp::Args& a) {
        seen.insert(seen.end(), a.begin(), a.end());
        return std::string("result");
    });
    EXPECT_EQ(app->call({cmd, "x y", "[z]"}), "result");
    EXPECT_EQ(seen, (std::vector<std::string>{"x y", "[z]"}));

    // "break" from a binding stops the later binding tags.
    int later = 0;
    app->call({"ttk::button", ".b"});
    app->call({"pack", ".b"});
    // Tk replaces %K with the key's name. A key on .b goes to the button, its class and then its
    // toplevel ".", so without the "break" the binding below would count it.
    app->bind(".b", "<Key-a>", {"%K"}, [](const TkApp::Args& a) { return a.at(0) == "a" ? "break" : ""; });
    app->bind(".", "<Key-a>", {}, [&](const TkApp::Args&) {
        ++later;
        return std::string();
    });
    settle();
    app->call({"focus", "-force", ".b"});
    settle();
    app->call({"event", "generate", ".b", "<Key-a>"});
    app->update();
    EXPECT_EQ(later, 0);
    // The button has no binding for this key, so it reaches ".". This shows that the zero above
    // came from "break" and not from a key that never arrived.
    app->bind(".", "<Key-b>", {}, [&](const TkApp::Args&) {
        ++later;
        return std::string();
    });
    app->call({"event", "generate", ".b", "<Key-b>"});
    app->update();
    EXPECT_EQ(later, 1);

    // A failing callback is reported, not thrown through Tk.
    std::string failing = app->register_command("fail", [](const TkApp::Args&) -> std::string {
        throw std::runtime_error("boom");
    });
    app->call({"after", "0", failing});
    wait_for([&] { return !background_errors.empty(); });
    ASSERT_EQ(background_errors.size(), 1u);
    EXPECT_NE(background_errors[0].find("boom"), std::string::npos);
    background_errors.clear();

    int fired = 0;
    app->after(0, [&] { ++fired; });
    // Adds 100 so that a cancelled timer that still ran would show in the total.
    auto cancelled = app->after(0, [&] { fired += 100; });
    app->after_cancel(cancelled);
    wait_for([&] { return fired > 0; });
    // One more pass of the event loop gives a timer that was not really cancelled the chance to
    // fire before the count is checked.
    app->update();
    EXPECT_EQ(fired, 1);
}

TEST_F(TkAppTest, OnlyTheTkThreadMayUseIt) {
    std::string error;
    // The error is caught inside the thread, since an exception leaving it would end the process.
    // After join the text can be read without a race.
    std::thread([&] {
        try {
            app->call({"set", "::x", "1"});
        } catch (const TkError& e) {
            error = e.what();
        }
    }).join();
    EXPECT_NE(error.find("off its Tk thread"), std::string::npos);
    // The variable was never set: the call was refused before Tcl ran it.
    EXPECT_EQ(app->get_var("::x"), std::nullopt);
}

TEST_F(TkAppTest, FontMeasuresAsTkDoes) {
    TkFont font(*app, "TkFixedFont", 10);
    TkFont prop(*app, "Helvetica", 12);
    // Tk's own answers are the reference, for a fixed and a proportional font. The texts include
    // an empty one, characters of several bytes, an emoji beyond 16 bits, and a tab and carriage
    // return.
    for (const TkFont* f : {&font, &prop}) {
        EXPECT_EQ(std::to_string(f->linespace()), app->call({"font", "metrics", f->name(), "-linespace"}));
        for (std::string s : {"", "plain words", "Ünïcödé ñandú", "漢字かな", "emoji 😀 mix", "tab\there\r", "WWWiii"})
            EXPECT_EQ(std::to_string(f->measure(s)), app->call({"font", "measure", f->name(), s})) << s;
    }
    EXPECT_EQ(app->call({"font", "actual", font.name(), "-size"}), "10");
}
