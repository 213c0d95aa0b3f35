#include "assistant/gui_mode.h"

#include "assistant/app.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace zandrel_gui_mode {

namespace fs = std::filesystem;
using zandrel_gui::ThemeEntry;
using zandrel_gui::WindowTheme;

namespace {

// A folder that holds theme.yaml gives its theme; anything else none (the built-in look).
std::shared_ptr<WindowTheme> theme_from_folder(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_regular_file(folder / "theme.yaml", ec)) return nullptr;
    auto t = std::make_shared<zandrel_gui::FolderTheme>(folder);
    return t->dir() ? t : nullptr;
}

}  // namespace

GuiMode::GuiMode(zandrel_app::App& app) : app_(app) {
    auto theme = theme_from_folder(app.args.theme);
    gui_ = std::make_unique<zandrel_gui::ZandrelGUI>(nullptr, theme);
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

std::vector<ThemeEntry> GuiMode::theme_entries() const {
    std::vector<ThemeEntry> out{{"default", "Default"}};
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_.THEMES_DIR, ec)) {
        std::string name = e.path().filename().string();
        if (e.is_directory(ec) && !name.empty() && name[0] != '.' && fs::is_regular_file(e.path() / "theme.yaml", ec))
            folders.push_back(e.path());
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& f : folders) {
        zandrel_gui::FolderTheme t(f);
        std::string slug = f.filename().string();
        out.emplace_back(slug, t.name().empty() ? slug : t.name());
    }
    return out;
}

void GuiMode::apply_theme_choice(const std::string& slug_in) {
    std::string slug = text::strip(slug_in);
    std::shared_ptr<WindowTheme> theme;
    if (!slug.empty() && text::lower(slug) != "default" && text::lower(slug) != "none") {
        // Only a pack of the user's library: a slug is a plain folder name.
        if (slug.find('/') == std::string::npos && slug != "." && slug != "..") theme = theme_from_folder(app_.THEMES_DIR / slug);
    }
    gui_->apply_theme(theme);
    app_.log("Theme applied: " + (theme && !theme->name().empty() ? theme->name() : std::string("Default")));
}

void GuiMode::wire_controls() {
    zandrel_gui::ZandrelGUI& g = *gui_;
    g.enable_language([this](const std::string& setting) { gui_->apply_language(setting); });
    g.apply_language(app_.config.cfg_str("gui_language", "auto"));
    g.enable_search_results(std::to_string(app_.search_results_limit()));
    g.enable_themes(theme_entries(), "Default", [this](const std::string& slug) { apply_theme_choice(slug); });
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
