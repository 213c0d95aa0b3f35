#include "assistant/gui_mode.h"

#include "assistant/app.h"
#include "assistant/background_jobs.h"
#include "branding/zandrel_config.h"
#include "llm/zandrel_llm.h"
#include "platform/fs_util.h"
#include "platform/text.h"
#include "themes/zandrel_theme.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace zandrel_gui_mode {

namespace fs = std::filesystem;
using zandrel_gui::WindowTheme;

namespace {

// The install copy's `theme` key; nothing when the file is missing or cannot be read.
std::string install_copy_theme(const fs::path& resource_dir) {
    std::error_code ec;
    fs::path pre_cfg = resource_dir / "config.yaml";
    if (!fs::exists(pre_cfg, ec)) return "";
    try {
        Json doc = zandrel_config::parse_yaml_document(fs_util::read_file(pre_cfg));
        if (doc.is_null() || !doc.is_object()) return "";
        if (!doc.contains("theme") || doc["theme"].is_null()) return "";
        return doc["theme"].is_string() ? doc["theme"].get<std::string>() : doc["theme"].dump();
    } catch (const std::exception&) {
        return "";
    }
}

// The theme the window opens with: --theme, else the install copy's `theme`, else the shipped
// default; a value that is no pack folder (a library slug) waits for the theme control.
std::shared_ptr<WindowTheme> early_theme(zandrel_app::App& app) {
    std::string theme_arg = app.args.theme;
    if (theme_arg.empty()) theme_arg = install_copy_theme(app.RESOURCE_DIR);
    if (theme_arg.empty()) {
        if (auto d = zandrel_theme_services::shipped_default_theme(app.RESOURCE_DIR)) theme_arg = d->string();
    }
    if (theme_arg.empty()) return nullptr;
    auto theme = zandrel_gui::theme_from_folder(fs::path(theme_arg));
    if (theme) app.logger->info(text::format("Theme loaded: %s", (theme->name().empty() ? theme_arg : theme->name()).c_str()));
    return theme;
}

// Keeps the warnings one logger gets from the calling thread while in scope (other threads'
// records are theirs to report).
class ThreadWarnings {
public:
    ThreadWarnings(const std::string& logger, std::vector<logging::Record>& out)
        : logger_(logging::get_logger(logger)), thread_(std::this_thread::get_id()) {
        handler_ = std::make_shared<logging::CallbackHandler>([this, &out](const logging::Record& r, const std::string&) {
            if (r.level >= logging::WARNING && std::this_thread::get_id() == thread_) out.push_back(r);
        });
        logger_.add_handler(handler_);
    }
    ~ThreadWarnings() { logger_.remove_handler(handler_); }
    ThreadWarnings(const ThreadWarnings&) = delete;
    ThreadWarnings& operator=(const ThreadWarnings&) = delete;

private:
    logging::Logger& logger_;
    std::thread::id thread_;
    std::shared_ptr<logging::Handler> handler_;
};

}  // namespace

GuiMode::GuiMode(zandrel_app::App& app) : app_(app) {
    {
        // The theme is read and its pictures loaded before the log pane or the console listen.
        ThreadWarnings watch("Zandrel.Theme", theme_warnings_);
        gui_ = std::make_unique<zandrel_gui::ZandrelGUI>(nullptr, early_theme(app));
    }
    sink_ = std::make_shared<zandrel_gui::GuiLogHandler>(*gui_);
    app.logger->add_handler(sink_);
    gui_->attach_log_handler(sink_);
    // In the log pane before any later line, so that it keeps time order.
    for (const auto& r : theme_warnings_) sink_->handle(r);
    settings_ = std::make_unique<zandrel_settings_handlers::SettingsHandlers>(app, *gui_);
    app.logger->info("GUI window active");
}

GuiMode::~GuiMode() {
    stop_worker();
    settings_.reset();
    if (sink_) {
        sink_->detach();
        app_.logger->remove_handler(sink_);
    }
}

void GuiMode::wire_conversation(zandrel_conversation::Hooks& hooks) {
    zandrel_gui::ZandrelGUI* g = gui_.get();
    hooks.push_transcript = [g](const std::string& t) { g->push_transcript(t); };
    hooks.request_goodbye = [g] { g->request_goodbye(); };
}

void GuiMode::wire_controls() {
    namespace sh = zandrel_settings_handlers;
    zandrel_gui::ZandrelGUI& g = *gui_;
    g.enable_language([this](const std::string& setting) { sh::_on_gui_language_change(app_, setting); });
    g.apply_language(app_.config.cfg_str("gui_language", "auto"));
    g.enable_search_results(std::to_string(sh::search_results_limit(app_)),
                            [this](long long limit) { sh::on_search_results_change(app_, limit); });
    if (app_.llm && app_.llm->is_dual)
        g.enable_dual_mode(app_.llm->get_model_name(), [this](const std::string& tier) { sh::on_model_tier_change(app_, tier); });
    g.enable_settings([this] { settings_->_open_settings(); });
    g.enable_privacy(app_.config.cfg_str("privacy_policy_url", zandrel_gui::DEFAULT_PRIVACY_URL));
    g.set_on_submit([this](const std::string& t) { submit(t); });
    g.watch_stop_flag(&app_.interrupted);
    if (os_layer::getenv("KELVA_GUI_DIAG").value_or("") == "1")
        g.root().after(2000, [this] { gui_->log_layout_diagnostics(); });
}

void GuiMode::submit(const std::string& t) { command_queue_.put(t); }

// zandrel.log has these already; the log pane got them as it began to listen, the console
// gets them now that it listens, so a picture refused at start is not shown as a theme loaded
// fine.
void GuiMode::report_theme_warnings() {
    for (const auto& r : theme_warnings_)
        if (app_._ch) app_._ch->handle(r);
    theme_warnings_.clear();
}

void GuiMode::run() {
    wire_controls();
    report_theme_warnings();
    if (app_.jobs) app_.jobs->wire_window(*gui_);
    start_worker();
    gui_->mainloop();
    stop_worker();
    // Ctrl+C or a closed console ended the loop: the main branch reports it as such.
    if (app_.interrupted.load()) throw zandrel_app::Interrupted();
}

void GuiMode::start_worker() {
    host_ = zandrel_voice_loop::make_app_voice_host(app_);
    auto done = std::make_shared<std::promise<void>>();
    worker_done_ = done->get_future();
    worker_ = std::thread([this, done] {
        zandrel_voice_loop::GuiWorker(*host_, command_queue_).run();
        done->set_value();
    });
}

// The worker may be inside a turn: give it a moment, then stop the turn's requests, and wait
// a bounded time more before start-up's shutdown sequence takes the services down.
void GuiMode::stop_worker() {
    if (!worker_.joinable()) return;
    command_queue_.close();
    if (worker_done_.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        app_.stop_source.request_stop();
        if (worker_done_.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
            app_.logger->warning("GUI worker did not stop in time");
            worker_.detach();
            return;
        }
    }
    worker_.join();
}

std::unique_ptr<GuiMode> open_window(zandrel_app::App& app) {
    try {
        return std::make_unique<GuiMode>(app);
    } catch (const std::exception& e) {
        app.logger->warning(text::format("GUI unavailable: %s", e.what()));
        return nullptr;
    }
}

}  // namespace zandrel_gui_mode
