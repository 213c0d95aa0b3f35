// A zandrel-core --gui child on this process's Xvfb, driven through Tk's `send` from a window
// of the test's own.
#pragma once

#include "gui/tk_app.h"
#include "platform/process.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace guitest {

// How a zandrel-core --gui child on this process's display is started: kept inside `home`
// (core_env plus `extra`), standard output dropped, standard error in home/stderr.txt.
process::SpawnOptions window_child_options(const std::filesystem::path& home,
                                           std::map<std::string, std::string> extra = {});

// zandrel-core --gui against the LLM server at llm_url, started with window_child_options.
process::Child spawn_window_core(const std::filesystem::path& home, const std::string& llm_url,
                                 std::map<std::string, std::string> extra = {});

// Kills and reaps the child when the test leaves before it ended (a failed assertion).
struct KillOnFailure {
    process::Child& child;
    ~KillOnFailure() {
        if (child.running()) {
            child.kill();
            child.wait();
        }
    }
};

class CoreWindow {
public:
    explicit CoreWindow(zandrel_gui::TkApp& me) : me_(me) {}
    // The child's interpreter, found by its window title.
    bool find(const std::string& title);
    std::optional<std::string> eval(const std::vector<std::string>& cmd);
    // Polls pred for about twenty seconds.
    bool wait_for(const std::function<bool()>& pred, int tries = 400);
    void type_line(const std::string& line);
    void choose(const std::string& combo, const std::string& value);
    std::string transcript();

private:
    zandrel_gui::TkApp& me_;
    std::string name_;
};

}  // namespace guitest
