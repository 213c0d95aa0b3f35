// Slash commands typed at the text prompt or into the window.
#include "assistant/app.h"

#include "platform/text.h"

namespace zandrel_app {

bool App::handle_command(const std::string& text_in) {
    std::string t = text::strip(text_in);
    if (!text::starts_with(t, "/")) return false;
    const std::string word = text::lower(t.substr(0, t.find_first_of(" \t\r\n")));
    if (word == "/agentic" || word == "/receipts") {
        _agentic_reply(run_agent_command(t));
        return true;
    }
    print("Unknown command. Type /help for available commands.\n");
    return true;
}

}  // namespace zandrel_app
