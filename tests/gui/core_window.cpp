/*
 * Starts the core with its window and drives that window from another Tk interpreter through Tk's
 * send command. find() must succeed first, as it stores the interpreter name that eval()
 * addresses; typing, choosing and reading the transcript go through eval().
 */
#include "core_window.h"

#include "support/core_env.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace guitest {

process::SpawnOptions window_child_options(const std::filesystem::path& home, std::map<std::string, std::string> extra) {
    // A DISPLAY given in `extra` wins over the inherited one; with neither, it is passed as empty.
    if (!extra.count("DISPLAY")) {
        const char* display = std::getenv("DISPLAY");
        extra["DISPLAY"] = display ? display : "";
    }
    process::SpawnOptions opt;
    opt.env = testsupport::core_env(home, std::move(extra));
    opt.cwd = home;
    opt.stdout_mode = "null";
    opt.stderr_mode = (home / "stderr.txt").string();
    return opt;
}

process::Child spawn_window_core(const std::filesystem::path& home, const std::string& llm_url,
                                 std::map<std::string, std::string> extra) {
    std::filesystem::path core = testsupport::binary_dir() / "assistant" / "zandrel-core";
    return process::spawn({core.string(), "--gui", "--llm-url", llm_url}, window_child_options(home, std::move(extra)));
}

bool CoreWindow::find(const std::string& title) {
    // Up to 600 rounds with 50 ms pauses, so about 30 seconds plus the time of the calls.
    for (int i = 0; i < 600; ++i) {
        for (const auto& name : me_.split_list(me_.call({"winfo", "interps"}))) {
            if (name == me_.call({"tk", "appname"})) continue;
            // An interpreter that doesn't answer yields no value and is passed over; the next
            // round asks again.
            auto t = me_.try_call({"send", name, "wm title ."});
            if (t && *t == title) {
                name_ = name;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<std::string> CoreWindow::eval(const std::vector<std::string>& cmd) {
    // Sent as one Tcl list, so a word with spaces such as "a b" stays a single argument on the
    // other side.
    return me_.try_call({"send", name_, me_.make_list(cmd)});
}

// Tests before sleeping, so a condition already true costs no wait; 20 tries sleep about one
// second in all.
bool CoreWindow::wait_for(const std::function<bool()>& pred, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void CoreWindow::type_line(const std::string& line) {
    // Index 0 puts the line before any text already in the entry.
    eval({".entry_row.entry", "insert", "0", line});
    eval({".entry_row.send_btn", "invoke"});
}

void CoreWindow::choose(const std::string& combo, const std::string& value) {
    eval({combo, "set", value});
    // Setting a combobox from a script doesn't raise this event, so it is generated after the
    // value is in place for handlers to read.
    eval({"event", "generate", combo, "<<ComboboxSelected>>"});
}

std::string CoreWindow::transcript() {
    // "end-1c" leaves out the newline Tk keeps at the end of a text widget. A failed call also
    // gives "", just like an empty transcript.
    return eval({".outer_panes.panes.transcript.text", "get", "1.0", "end-1c"}).value_or("");
}

}  // namespace guitest
