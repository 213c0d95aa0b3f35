// The update prompts answered through their real message boxes, from Tk timers.
#include "gui/zandrel_settings.h"
#include "gui_test_support.h"
#include "main_window_support.h"
#include "xtest_input.h"

#include <gtest/gtest.h>

using namespace zandrel_settings;

namespace {

class UpdatePrompts : public guitest::TkTest {
protected:
    // Once the box is up: records its title and message, then runs act(box path). A box that
    // is still open long after is cancelled, so a missed answer fails instead of hanging.
    void when_box_shows(std::function<void(const std::string&)> act, int tries = 0) {
        app->after(20, [this, act, tries] {
            const std::string box = ".__tk__messagebox";
            if (!app->winfo_exists(box) || app->call({"winfo", "ismapped", box}) != "1") {
                if (tries < 1000) when_box_shows(act, tries + 1);
                return;
            }
            title = app->call({"wm", "title", box});
            message = app->call({box + ".msg", "cget", "-text"});
            std::string id = app->winfo("id", box);
            act(box);
            app->after(10000, [this, box, id] {
                if (!app->winfo_exists(box) || app->winfo("id", box) != id) return;
                ADD_FAILURE() << "message box still open";
                app->call(app->split_list(app->call({"wm", "protocol", box, "WM_DELETE_WINDOW"})));
            });
        });
    }
    void press(const std::string& button) {
        when_box_shows([this, button](const std::string& box) { app->call({box + "." + button, "invoke"}); });
    }
    // A key pressed in the box with the keyboard focus on its default button, where the box
    // puts it (the box itself when it names none).
    void key(const std::string& seq) {
        when_box_shows([this, seq](const std::string& box) {
            std::string target = box;
            for (const auto& w : app->split_list(app->call({"winfo", "children", box})))
                if (app->winfo("class", w) == "TButton" && app->call({w, "cget", "-default"}) == "active") target = w;
            app->call({"focus", "-force", target});
            app->update();
            app->call({"event", "generate", target, seq});
        });
    }
    TrFn tr_en = [](const std::string& k, const zandrel_i18n::Values& v) { return zandrel_i18n::tr("en", k, v); };
    TrFn tr_es = [](const std::string& k, const zandrel_i18n::Values& v) { return zandrel_i18n::tr("es", k, v); };
    std::string title, message;
};

}  // namespace

TEST_F(UpdatePrompts, FirstRunAnswersAndDefaults) {
    press("yes");
    EXPECT_TRUE(show_first_run(*app, ".", tr_en));
    EXPECT_EQ(title, "Check for updates?");
    EXPECT_EQ(message, zandrel_i18n::tr("en", "update_first_run_msg"));
    press("no");
    EXPECT_FALSE(show_first_run(*app, ".", tr_en, true));

    key("<Return>");  // Enter at once takes the default: No unless asked otherwise
    EXPECT_FALSE(show_first_run(*app, ".", tr_en));
    key("<Return>");
    EXPECT_TRUE(show_first_run(*app, ".", tr_es, true));
    EXPECT_EQ(title, "¿Buscar actualizaciones?");
}

TEST_F(UpdatePrompts, NoticeOutcomes) {
    Json release = {{"version", "1.4.0"}, {"notes", "Faster replies"}, {"file", "x.zip"}};
    struct Case {
        std::function<void()> answer;
        std::string want;
    } cases[] = {
        {[&] { press("yes"); }, "download"},
        {[&] { press("no"); }, "later"},
        {[&] { press("cancel"); }, "disable"},
        {[&] { key("<Escape>"); }, "disable"},
        {[&] { key("<Return>"); }, "download"},  // Yes is the first button and the default
        {[&] {
             when_box_shows([this](const std::string& box) {
                 app->call(app->split_list(app->call({"wm", "protocol", box, "WM_DELETE_WINDOW"})));
             });
         },
         "disable"},
    };
    for (auto& c : cases) {
        c.answer();
        EXPECT_EQ(show_update_notice(*app, ".", tr_en, release, "https://example.invalid/x.zip"), c.want);
        EXPECT_EQ(title, "Update available");
        EXPECT_EQ(message, "Version 1.4.0 is available.\n\nFaster replies");
    }
}

TEST_F(UpdatePrompts, NoticeShowsOddRecordsAsText) {
    press("no");
    EXPECT_EQ(show_update_notice(*app, ".", tr_es, Json::object(), ""), "later");
    EXPECT_EQ(message, "La versión  está disponible.\n\n");
    press("no");
    show_update_notice(*app, ".", tr_en, Json{{"version", 2}, {"notes", "[b] $x {y"}}, "");
    EXPECT_EQ(message, "Version 2 is available.\n\n[b] $x {y");
}

TEST_F(UpdatePrompts, BoxesStandAboveTheirWindowAndGoWithIt) {
    std::string transient, top;
    when_box_shows([&](const std::string& box) {
        transient = app->call({"wm", "transient", box});
        auto order = app->split_list(app->call({"wm", "stackorder", "."}));
        top = order.empty() ? "" : order.back();
        app->call({box + ".no", "invoke"});
    });
    show_first_run(*app, ".", tr_en);
    EXPECT_EQ(transient, ".");
    EXPECT_EQ(top, ".__tk__messagebox");

    // The window closing under an open box (the program is stopping) ends the box without
    // an error: no answer was given, the preset one is returned.
    when_box_shows([&](const std::string& box) {
        app->call({"destroy", box});
        app->call({"destroy", "."});
    });
    EXPECT_FALSE(show_first_run(*app, ".", tr_en, false));
    EXPECT_FALSE(app->main_window_exists());
}

namespace {

class FirstRunOverTheWindow : public guitest::MainWindowTest {};

}  // namespace

// On a display without a window manager: the question waits for the window to be on screen,
// opens over it with the keyboard focus, and Return pressed as a user presses it (the pointer
// over the window, not over the box) answers it; the keys then go to the entry again.
TEST_F(FirstRunOverTheWindow, OpensOverTheShownWindowAndTakesReturn) {
    gui = std::make_unique<zandrel_gui::ZandrelGUI>(nullptr, nullptr, "en");
    auto& g = *gui;
    auto& r = g.root();
    std::vector<std::string> sent;
    g.set_on_submit([&](const std::string& t) { sent.push_back(t); });
    r.call({"wm", "geometry", ".", "980x560+0+0"});
    std::optional<bool> answer;
    std::string main_viewable_at_open;
    g.when_shown([&] {
        main_viewable_at_open = r.winfo("viewable", ".");
        TrFn tr = [](const std::string& k, const zandrel_i18n::Values& v) { return zandrel_i18n::tr("en", k, v); };
        answer = show_first_run(r, ".", tr, false);
    });
    // The box waits in a loop of its own: what a user does happens from timers inside it.
    const std::string box = ".__tk__messagebox";
    guitest::XTestInput input;
    std::string top, focus_in, order;
    int tries = 0;
    std::function<void()> when_up = [&] {
        const bool up = r.winfo_exists(box) && r.winfo("ismapped", box) == "1";
        if (up) {
            order = r.call({"wm", "stackorder", "."});
            top = r.split_list(order).back();
            const std::string f = r.call({"focus"});
            focus_in = f.empty() ? "" : r.call({"winfo", "toplevel", f});
        }
        if (!up || top != box || focus_in != box) {
            if (++tries < 500) return (void)r.after(20, when_up);
            if (!up) return;
        }
        // The user's key comes a moment later, over the window beside the box.
        r.after(150, [&] {
            input.move(r.winfo_int("rootx", ".") + 30, r.winfo_int("rooty", ".") + 30);
            input.key("Return");
        });
        r.after(10000, [&] {
            if (answer || !r.winfo_exists(box)) return;
            ADD_FAILURE() << "Return did not answer the question";
            r.call(r.split_list(r.call({"wm", "protocol", box, "WM_DELETE_WINDOW"})));
        });
    };
    r.after(20, when_up);
    ASSERT_TRUE(wait_for([&] { return answer.has_value(); }, 20000));
    EXPECT_EQ(main_viewable_at_open, "1");
    EXPECT_EQ(top, box) << order;
    EXPECT_EQ(focus_in, box);
    EXPECT_FALSE(*answer);  // No is the preset answer
    settle();
    EXPECT_EQ(r.call({"focus"}), g.entry);
    input.type("hi there");
    input.key("Return");
    ASSERT_TRUE(wait_for([&] { return !sent.empty(); }));
    EXPECT_EQ(sent.back(), "hi there");
}

// A stop (the flag Ctrl+C and SIGTERM set) while a box is open closes the box and the window,
// whether the box came from a timer (the first-run question) or from the window's queue (an
// update result): the main loop returns, and the box's caller sees no answer.
TEST_F(FirstRunOverTheWindow, AStopClosesEveryBoxAndTheWindow) {
    const std::string box = ".__tk__messagebox";
    const TrFn tr = [](const std::string& k, const zandrel_i18n::Values& v) { return zandrel_i18n::tr("en", k, v); };
    const struct {
        const char* name;
        std::function<void(zandrel_gui::ZandrelGUI&, std::optional<std::string>&)> open_box;
    } cases[] = {
        {"update notice from the queue",
         [&](zandrel_gui::ZandrelGUI& g, std::optional<std::string>& answer) {
             g.enable_updates([&](const Json& release) {
                 answer = show_update_notice(g.root(), ".", tr, release, "");
                 EXPECT_TRUE(g.closing()) << "the box returned while the window stays";
             });
             g.push_update_result(Json{{"version", "9.9.9"}, {"notes", "n"}});
         }},
        {"first-run question from a timer",
         [&](zandrel_gui::ZandrelGUI& g, std::optional<std::string>& answer) {
             g.when_shown([&] { answer = show_first_run(g.root(), ".", tr, true) ? "yes" : "no"; });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        gui = std::make_unique<zandrel_gui::ZandrelGUI>(nullptr, nullptr, "en");
        auto& g = *gui;
        auto& r = g.root();
        g.watch_stop_flag(&stop);
        r.call({"wm", "geometry", ".", "980x560+0+0"});
        std::optional<std::string> answer;
        c.open_box(g, answer);
        // The stop comes once the box is on screen (from a timer of the box's own loop).
        int tries = 0;
        std::function<void()> when_up = [&] {
            if (r.main_window_exists() && r.winfo_exists(box) && r.winfo("ismapped", box) == "1") return stop.store(true);
            if (++tries < 1500) r.after(20, when_up);
        };
        r.after(20, when_up);
        // A window the stop did not close is closed after a long wait, failing the case.
        r.after(60000, [&] {
            if (!r.main_window_exists()) return;
            ADD_FAILURE() << "the stop left the window open";
            g._close_for_stop();
        });
        g.mainloop();
        EXPECT_TRUE(stop.load()) << "the box never opened";
        EXPECT_FALSE(r.main_window_exists());
        EXPECT_TRUE(g.closing());
        EXPECT_TRUE(answer.has_value()) << "the box's caller never got back";
        gui.reset();
    }
}
