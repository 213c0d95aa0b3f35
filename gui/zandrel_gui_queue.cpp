// The window's message queue (posting from any thread, the 100 ms drain on the Tk thread),
// pane appends, closing, the goodbye countdown with the power-plan restore, and the log sink.
#include "gui/zandrel_gui.h"

#include "branding/zandrel_branding.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <chrono>

namespace zandrel_gui {

namespace {

logging::Logger& gui_log() { return logging::get_logger("Zandrel.GUI"); }

}  // namespace

// --- posting (any thread) ----------------------------------------------------------------------

void ZandrelGUI::post(WindowMessage m) {
    if (_closing.load()) return;
    std::lock_guard<std::mutex> lk(queue_mu_);
    _queue.push_back(std::move(m));
}

void ZandrelGUI::push_log(const std::string& t) { post({"log", t}); }
void ZandrelGUI::push_transcript(const std::string& t) { post({"transcript", t}); }
void ZandrelGUI::push_backup_status(const std::string& t, bool open_panel) { post({"backup_status", t, open_panel}); }
void ZandrelGUI::push_update_result(const Json& release) { post({"update_result", "", false, release}); }
void ZandrelGUI::request_goodbye() { post({"goodbye"}); }
void ZandrelGUI::request_close() { post({"quit"}); }
void ZandrelGUI::push_theme_refresh() { post({"themes_refresh"}); }

// --- drain (Tk thread) ---------------------------------------------------------------------------

void ZandrelGUI::report_message_failure(const WindowMessage& m, const std::string& what) {
    gui_log().warning(text::format("Window message %s failed: %s", m.kind.c_str(), what.c_str()));
}

// The next poll is armed before the drain: a message whose handler shows a box waits in the
// box's own event loop, and the polls that run there still see a stop (and close the box) but
// leave the queue to the drain that is under way.
void ZandrelGUI::_poll() {
    poll_timer_.reset();
    if (stop_requested()) {
        _close_for_stop();
        return;
    }
    if (_closing.load()) return;
    if (!root_->main_window_exists()) return;
    poll_timer_ = root_->after(100, [this] { _poll(); });
    if (draining_) return;
    draining_ = true;
    struct EndDrain {
        bool& on;
        ~EndDrain() { on = false; }
    } end_drain{draining_};
    drop_retired_commands();
    drain_queue();
}

void ZandrelGUI::drain_queue() {
    for (;;) {
        WindowMessage m;
        {
            std::lock_guard<std::mutex> lk(queue_mu_);
            if (_queue.empty()) break;
            m = std::move(_queue.front());
            _queue.pop_front();
        }
        if (m.kind == "goodbye") {
            _start_shutdown_countdown();
            return;
        }
        if (m.kind == "quit") {
            _close_main_thread();
            return;
        }
        // One failing message must not stop the later ones (nor "goodbye").
        try {
            if (m.kind == "log") _append(log_text, m.text);
            else if (m.kind == "transcript") _append(transcript_text, m.text);
            else if (m.kind == "backup_status") set_backup_status(m.text, m.flag);
            else if (m.kind == "update_result" && _on_update_result) _on_update_result(m.release);
            else if (m.kind == "themes_refresh" && _theme_refresh) refresh_themes(_theme_refresh());
        } catch (const std::exception& e) {
            report_message_failure(m, e.what());
        } catch (...) {
            report_message_failure(m, "unknown error");
        }
        if (_closing.load()) return;  // a handler closed the window
    }
    ++_poll_tick;
    if (_poll_tick % 300 == 0 && _theme_watchdog) {
        try {
            _theme_watchdog();
        } catch (const std::exception& e) {
            gui_log().warning(text::format("theme watchdog failed: %s", e.what()));
        }
    }
}

void ZandrelGUI::_append(Pane& pane, const std::string& t) {
    if (pane.canvas) {
        pane.canvas->add_text(t);
        pane.canvas->draw();
        return;
    }
    // Follows the end only while the user is at it: a view scrolled up to read stays put.
    auto view = root_->split_list(root_->call({pane.widget, "yview"}));
    double last = 1.0;
    const bool at_end = view.size() != 2 || !text::parse_double(view[1], last) || last >= 1.0;
    root_->call({pane.widget, "configure", "-state", "normal"});
    root_->call({pane.widget, "insert", "end", t + "\n"});
    if (at_end) root_->call({pane.widget, "see", "end"});
    root_->call({pane.widget, "configure", "-state", "disabled"});
}

std::string ZandrelGUI::pane_text(Pane& pane) {
    if (pane.canvas) return pane.canvas->content();
    std::string all = root_->call({pane.widget, "get", "1.0", "end-1c"});
    // Every appended line ends with a line break; the pane's logical lines end before it.
    if (!all.empty() && all.back() == '\n') all.pop_back();
    return all;
}

// --- closing --------------------------------------------------------------------------------------

void ZandrelGUI::_close_main_thread() {
    _closing = true;
    try {
        // Fonts must go while the main window still exists.
        release_drawing();
        if (root_->main_window_exists()) root_->call({"destroy", "."});
    } catch (...) {
    }
}

// A message box waits in a nested event loop of its own; destroying it ends that loop, and
// destroying "." ends the main loop once the nested one has returned.
void ZandrelGUI::_close_for_stop() {
    _closing = true;
    try {
        if (root_->main_window_exists()) {
            for (const auto& child : root_->split_list(root_->try_call({"winfo", "children", "."}).value_or(""))) {
                if (root_->try_call({"winfo", "toplevel", child}).value_or("") == child) root_->try_call({"destroy", child});
            }
        }
    } catch (...) {
    }
    _close_main_thread();
}

void ZandrelGUI::_start_shutdown_countdown() {
    if (_closing.load()) return;
    _closing = true;
    _restore_power_plan();
    _shutdown_remaining = _SHUTDOWN_SECONDS;
    _append(log_text, "Saving this conversation to memory\u2026");
    _append(log_text, "Shutting down in " + std::to_string(_shutdown_remaining) + " seconds...");
    _tick_shutdown();
}

void ZandrelGUI::_tick_shutdown() {
    tick_timer_.reset();
    if (stop_requested()) {
        _close_for_stop();
        return;
    }
    if (_shutdown_remaining <= 0) {
        _close_main_thread();
        return;
    }
    --_shutdown_remaining;
    if (_shutdown_remaining > 0)
        _append(log_text, "Shutting down in " + std::to_string(_shutdown_remaining) + " seconds...");
    tick_timer_ = root_->after(1000, [this] { _tick_shutdown(); });
}

std::filesystem::path ZandrelGUI::power_plan_path() const {
    if (!power_plan_file.empty()) return power_plan_file;
    return zandrel_branding::programdata_dir() / "power_plan.txt";
}

// Puts back the plan the bootstrapper saved. The file goes only once that plan is active
// again (or there is nothing to restore), so a failed restore can be retried.
void ZandrelGUI::_restore_power_plan() {
    try {
        std::filesystem::path path = power_plan_path();
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            _append(log_text, "No saved power plan to restore.");
            return;
        }
        std::string guid = text::strip(fs_util::read_file(path));
        if (!guid.empty() && guid != _HIGH_PERFORMANCE_GUID) {
            if (!os_layer::is_power_scheme_guid(guid)) throw std::runtime_error("the saved plan id is not a scheme id");
            auto outcome = power_plan->set_active(guid, std::chrono::seconds(5));
            if (!outcome.ok) throw std::runtime_error(outcome.message);
            _append(log_text, "Power plan restored.");
        }
        std::filesystem::remove(path);
    } catch (const std::exception& e) {
        try {
            _append(log_text, std::string("Power plan restore skipped: ") + e.what());
        } catch (...) {
        }
    }
}

// --- log sink ----------------------------------------------------------------------------------------

GuiLogHandler::GuiLogHandler(ZandrelGUI& gui) : gui_(&gui) {
    set_formatter(logging::Formatter("%(asctime)s | %(message)s"));
}

void GuiLogHandler::set_debug(bool enabled) { min_level_ = enabled ? logging::DEBUG : logging::INFO; }

// Under the handler's lock, so no record is still being posted to a window that goes.
void GuiLogHandler::detach() {
    std::lock_guard<std::mutex> lk(mu_);
    gui_ = nullptr;
}

void GuiLogHandler::emit(const logging::Record& r, const std::string& formatted) {
    try {
        if (r.level < min_level_.load()) return;
        if (ZandrelGUI* g = gui_.load()) g->push_log(formatted);
    } catch (...) {
    }
}

}  // namespace zandrel_gui
