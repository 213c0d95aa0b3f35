// zandrel-core's window mode: the main window on the main thread, one worker thread that
// listens for the wake word and takes the typed lines off a FIFO queue, handing both to the
// conversation core one at a time (slash commands to the commands), and replies coming back
// through the window's own queue.
//
// The window is opened early in start-up (open_window); `run` then wires the controls, starts
// the worker, runs the Tk loop until the window closes (goodbye countdown or close box) and
// stops the worker, waiting for it (bounded) before the services it uses are shut down.
#pragma once

#include "assistant/conversation.h"
#include "assistant/settings_handlers.h"
#include "assistant/theme_services.h"
#include "assistant/voice_loop.h"
#include "gui/zandrel_gui.h"

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zandrel_app {
class App;
}

namespace zandrel_gui_mode {

class GuiMode {
public:
    // Opens the window on the calling thread and adds its log sink; throws when Tk cannot
    // start (no display).
    explicit GuiMode(zandrel_app::App& app);
    ~GuiMode();
    GuiMode(const GuiMode&) = delete;
    GuiMode& operator=(const GuiMode&) = delete;

    zandrel_gui::ZandrelGUI& window() { return *gui_; }
    // The settings window behind the Settings button.
    zandrel_settings_handlers::SettingsHandlers& settings() { return *settings_; }
    // Replies and the goodbye request of the conversation core go to the window.
    void wire_conversation(zandrel_conversation::Hooks& hooks);
    // Until the window has closed and the worker has stopped; throws Interrupted when Ctrl+C
    // or a closed console closed it.
    void run();

    // The typed-line queue (Tk thread puts, the worker takes).
    void submit(const std::string& text);

private:
    void wire_controls();
    void report_theme_warnings();
    void start_worker();
    void stop_worker();

    zandrel_app::App& app_;
    std::unique_ptr<zandrel_gui::ZandrelGUI> gui_;
    std::shared_ptr<zandrel_gui::GuiLogHandler> sink_;
    // What the start-up theme load warned of (a refused picture) while only zandrel.log listened.
    std::vector<logging::Record> theme_warnings_;
    std::unique_ptr<zandrel_settings_handlers::SettingsHandlers> settings_;
    zandrel_voice_loop::CommandQueue command_queue_;
    std::unique_ptr<zandrel_voice_loop::VoiceHost> host_;
    std::thread worker_;
    std::future<void> worker_done_;
};

// The window for start-up, or none (after the warning "GUI unavailable: ...") when it cannot
// be opened; start-up then goes on in a console mode.
std::unique_ptr<GuiMode> open_window(zandrel_app::App& app);

}  // namespace zandrel_gui_mode
