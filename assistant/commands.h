// The pieces of zandrel-core's slash commands that the dispatcher (App::handle_command) and
// the tests share: the split of a typed line, the "/backup" command, and the screen-only
// output of the recovery words.
//
// Output: answers go through App::print (the console at the text prompt, the log pane in the
// window) or, for the backup command, through App::log (zandrel.log as well). The recovery
// words go only to the screen (show_on_screen_only), never through the logger.
// Threads: run on the caller's thread, one command at a time (the window's worker, or the
// text prompt's main thread).
#pragma once

#include <string>
#include <vector>

namespace zandrel_app {
class App;
}

namespace zandrel_commands {

// The trimmed line split at its first run of white space: the command word, then (only when
// more text follows) the rest with its leading white space removed and its inner text kept.
std::vector<std::string> split_command(const std::string& trimmed);

// Runs one "/backup" command (parts as split_command gives them; the subcommand is the first
// word after the command word, in any letter case). Reports every outcome as a line through
// App::log and returns true.
bool _backup_command(zandrel_app::App& app, const std::string& command, const std::vector<std::string>& parts);

// Shows a line on the screen alone: the window's log pane, else standard output. It bypasses
// the logger, so neither zandrel.log nor any other log file receives it.
void show_on_screen_only(zandrel_app::App& app, const std::string& line);

}  // namespace zandrel_commands
