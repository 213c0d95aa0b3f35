#include "assistant/gui_mode.h"

#include "assistant/app.h"
#include "assistant/background_jobs.h"
#include "branding/zandrel_config.h"
#include "platform/fs_util.h"
#include "platform/text.h"
#include "themes/zandrel_theme.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace zandrel_gui_mode {

namespace fs = std::filesystem;
using zandrel_gui::ThemeEntry;
using zandrel_gui::WindowTheme;

namespace {

bool names_default(const std::string& spec) {
    std::string s = text::lower(spec);
    return s.empty() || s == "none" || s == "default";
}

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

}  // namespace

GuiMode::GuiMode(zandrel_app::App& app) : app_(app) {
    gui_ = std::make_unique<zandrel_gui::ZandrelGUI>(nullptr, early_theme(app));
    sink_ = std::make_shared<zandrel_gui::GuiLogHandler>(*gui_);
    app.logger->add_handler(sink_);
    gui_->attach_log_handler(sink_);
    app.logger->info("GUI window active");
}

GuiMode::~GuiMode() {
    stop_worker();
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

std::string GuiMode::theme_spec() const {
    std::string spec = app_.args.theme.empty() ? app_.config.cfg_str("theme", "") : app_.args.theme;
    return text::strip(spec);
}

std::string GuiMode::theme_label_for_spec(const std::string& spec) const {
    if (names_default(spec)) return "Default";
    std::error_code ec;
    for (const auto& t : themes_->library().installed_themes()) {
        if (t.slug == spec || fs::equivalent(t.folder, fs::path(spec), ec)) return t.label;
    }
    fs::path p = fs::path(spec);
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}

void GuiMode::wire_themes(zandrel_theme_services::ThemeServices& themes) {
    themes_ = &themes;
    std::string current_spec = theme_spec();
    std::string current_label = theme_label_for_spec(current_spec);
    std::vector<ThemeEntry> entries = themes.entries();
    bool listed = std::any_of(entries.begin(), entries.end(), [&](const ThemeEntry& e) { return e.second == current_label; });
    if (current_label != "Default" && !listed)
        entries.emplace_back(current_spec.empty() ? current_label : current_spec, current_label);
    apply_theme_spec(current_spec);
    gui_->enable_themes(entries, current_label, [this](const std::string& spec) { on_theme_change(spec); });
    gui_->set_theme_watchdog([&themes] { themes.kick_watchdog(); });
    gui_->set_theme_refresh([&themes] { return themes.entries(); });
}

void GuiMode::apply_theme_spec(const std::string& spec_in, bool force) {
    std::string spec = text::strip(spec_in);
    auto dir = zandrel_theme::resolve_theme_value(spec, themes_ ? &themes_->library() : nullptr,
                                                  zandrel_theme_services::shipped_default_theme(app_.RESOURCE_DIR));
    std::shared_ptr<WindowTheme> theme = zandrel_gui::theme_from_folder(dir);
    const WindowTheme* painted = gui_->theme();
    auto painted_dir = painted ? painted->dir() : std::nullopt;
    if (!force && painted_dir == (theme ? theme->dir() : std::nullopt)) return;
    gui_->apply_theme(theme);
    app_.log("Theme applied: " + (theme && !theme->name().empty() ? theme->name() : std::string("Default")));
}

void GuiMode::on_theme_change(const std::string& spec_in) {
    std::string spec = text::strip(spec_in);
    std::string lowered = text::lower(spec);
    app_.config.set("theme", lowered == "none" || lowered == "default" ? std::string() : spec);
    app_.config.write_in_place();
    apply_theme_spec(spec, true);
}

void GuiMode::wire_controls() {
    zandrel_gui::ZandrelGUI& g = *gui_;
    g.enable_language([this](const std::string& setting) { gui_->apply_language(setting); });
    g.apply_language(app_.config.cfg_str("gui_language", "auto"));
    g.enable_search_results(std::to_string(app_.search_results_limit()));
    g.enable_privacy(app_.config.cfg_str("privacy_policy_url", zandrel_gui::DEFAULT_PRIVACY_URL));
    g.set_on_submit([this](const std::string& t) { submit(t); });
    if (os_layer::getenv("KELVA_GUI_DIAG").value_or("") == "1")
        g.root().after(2000, [this] { gui_->log_layout_diagnostics(); });
}

void GuiMode::submit(const std::string& t) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        commands_.push_back(t);
    }
    cv_.notify_one();
}

void GuiMode::run() {
    wire_controls();
    if (app_.jobs) app_.jobs->wire_window(*gui_);
    auto done = std::make_shared<std::promise<void>>();
    worker_done_ = done->get_future();
    worker_ = std::thread([this, done] {
        worker_loop();
        done->set_value();
    });
    gui_->mainloop();
    stop_worker();
}

void GuiMode::worker_loop() {
    for (;;) {
        std::string line;
        {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return stop_ || !commands_.empty(); });
            if (stop_ || gui_->closing()) return;
            if (commands_.empty()) continue;
            line = std::move(commands_.front());
            commands_.pop_front();
        }
        try {
            handle_line(line);
        } catch (const zandrel_app::Interrupted&) {
            return;
        }
    }
}

void GuiMode::handle_line(const std::string& line) {
    try {
        if (text::starts_with(line, "/")) {
            app_.handle_command(line);
            return;
        }
        gui_->push_transcript("You: " + line);
        app_.process_text(line, "Unknown");
    } catch (const zandrel_app::ExitRequest&) {
    } catch (const zandrel_app::Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        app_.logger->log(logging::ERROR, std::string("GUI worker error: ") + e.what(), e.what());
        gui_->push_transcript(std::string("Error: ") + e.what());
    }
}

// The worker may be inside a turn: give it a moment, then stop the turn's requests, and wait
// a bounded time more before start-up's shutdown sequence takes the services down.
void GuiMode::stop_worker() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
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
