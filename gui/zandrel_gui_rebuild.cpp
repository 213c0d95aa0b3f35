// Theme and language switching: the whole window is built again and what the user saw and
// chose is carried across. A failed build falls back to the plain layout with the same texts
// and wirings, so the window always stays usable.
#include "gui/zandrel_gui.h"

#include "platform/text.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace zandrel_gui {

namespace {

logging::Logger& gui_log() { return logging::get_logger("Zandrel.GUI"); }

}  // namespace

// Where a pane's view starts: at its end (following new lines), or at a place the user
// scrolled to, as (logical line from 0, code point offset in it) in either layout.
struct PaneView {
    bool at_end = true;
    long long line = 0, offset = 0;
};

namespace {

PaneView capture_view(TkApp& r, ZandrelGUI::Pane& pane) {
    PaneView v;
    if (pane.canvas) {
        if (pane.canvas->pinned) return v;
        std::tie(v.line, v.offset) = pane.canvas->top_position();
    } else {
        if (pane.follow) return v;
        auto parts = text::split(r.call({pane.widget, "index", "@0,0"}), ".");
        if (parts.size() != 2 || !text::parse_int(parts[0], v.line) || !text::parse_int(parts[1], v.offset)) return v;
        v.line -= 1;
    }
    v.at_end = false;
    return v;
}

// After the refill: a canvas pane keeps at most its line cap of the newest lines, so the
// place moves up by the lines it dropped.
void restore_view(TkApp& r, ZandrelGUI::Pane& pane, const PaneView& v, const std::string& text) {
    if (v.at_end) return;
    if (pane.canvas) {
        const long long given = static_cast<long long>(std::count(text.begin(), text.end(), '\n')) + 1;
        const long long dropped = std::max<long long>(0, given - static_cast<long long>(pane.canvas->lines.size()));
        const bool gone = v.line < dropped;
        pane.canvas->show_from(gone ? 0 : v.line - dropped, gone ? 0 : v.offset);
        pane.canvas->draw();
    } else {
        r.call({pane.widget, "yview", std::to_string(v.line + 1) + "." + std::to_string(v.offset)});
        pane.follow = false;
    }
}

}  // namespace

struct ZandrelGUI::Captured {
    std::string log, transcript;
    PaneView log_view, transcript_view;
    bool backup_open = false;
    bool debug = false;
    std::string results, model_code, theme_label, language_setting;
    bool results_enabled = false, dual_enabled = false, themes_enabled = false, backup_enabled = false;
    std::vector<ThemeEntry> entries;
    std::function<void(long long)> on_results;
    std::function<void(const std::string&)> on_model, on_theme, on_language;
    std::string backup_text;
    std::function<void()> on_backup, on_settings;
    std::function<void(const Json&)> on_update;
    std::string privacy_url;
};

ZandrelGUI::Captured ZandrelGUI::capture_state() {
    Captured c;
    try {
        c.log = pane_text(log_text);
        c.transcript = pane_text(transcript_text);
    } catch (const std::exception&) {
        c.log.clear();
        c.transcript.clear();
    }
    try {
        c.log_view = capture_view(*root_, log_text);
        c.transcript_view = capture_view(*root_, transcript_text);
    } catch (const std::exception&) {
        c.log_view = c.transcript_view = PaneView{};
    }
    c.debug = debug_on();
    c.results = var_get(results_var);
    c.model_code = _model_code(var_get(model_var));
    c.theme_label = _theme_internal(var_get(theme_var));
    c.language_setting = _language_setting;
    c.results_enabled = _results_enabled;
    c.dual_enabled = _dual_enabled;
    c.themes_enabled = _themes_enabled;
    c.entries = _theme_entries;
    c.on_results = _on_results_change;
    c.on_model = _on_model_change;
    c.on_theme = _on_theme_change;
    c.on_language = _on_language_change;
    c.backup_enabled = _backup_enabled;
    c.backup_text = root_->try_call({backup_status, "cget", "-text"}).value_or("");
    c.backup_open = _backup_open;
    c.on_backup = _on_backup_clicked;
    c.on_settings = _on_settings_clicked;
    c.on_update = _on_update_result;
    c.privacy_url = _privacy_url;
    return c;
}

// Texts are logical lines without a final line break in both layouts; a plain pane gets the
// break back that every appended line carries, so later lines are never glued on.
// A pane the user had scrolled up shows the same place again, as a resize keeps it.
void ZandrelGUI::refill_panes(const Captured& c) {
    try {
        for (auto [pane, t, view] : {std::tuple<Pane*, const std::string*, const PaneView*>{&log_text, &c.log, &c.log_view},
                                     {&transcript_text, &c.transcript, &c.transcript_view}}) {
            if (text::strip(*t).empty()) continue;
            if (pane->canvas) {
                pane->canvas->set_content(*t);
                pane->canvas->draw();
            } else {
                root_->call({pane->widget, "configure", "-state", "normal"});
                root_->call({pane->widget, "insert", "1.0", *t + "\n"});
                root_->call({pane->widget, "see", "end"});
                root_->call({pane->widget, "configure", "-state", "disabled"});
            }
            restore_view(*root_, *pane, *view, *t);
        }
    } catch (const std::exception&) {
    }
}

void ZandrelGUI::restore_state(const Captured& c) {
    try {
        root_->set_var(debug_var, c.debug ? "1" : "0");
        _apply_debug();
    } catch (const std::exception&) {
    }
    if (c.results_enabled) enable_search_results(c.results, c.on_results);
    if (c.dual_enabled) enable_dual_mode(c.model_code, c.on_model);
    if (c.themes_enabled) enable_themes(c.entries, c.theme_label, c.on_theme);
    if (c.backup_enabled) {
        enable_backup(c.on_backup);
        // The line opens again only when it was open; its text is kept for when it opens.
        if (!c.backup_text.empty()) set_backup_status(c.backup_text, c.backup_open);
    }
    enable_settings(c.on_settings);
    enable_updates(c.on_update);
    enable_privacy(c.privacy_url);
    enable_language(c.on_language);
}

void ZandrelGUI::apply_theme(std::shared_ptr<WindowTheme> theme) {
    if (_closing.load()) return;
    Captured c = capture_state();
    teardown();
    _language_setting = c.language_setting;
    set_language(zandrel_i18n::resolve_language(_language_setting));
    // The theme let go may live on with another holder; its photo images belong to this
    // interpreter and go now, not after the interpreter.
    std::shared_ptr<WindowTheme> previous = std::exchange(_theme, std::move(theme));
    if (previous && previous != _theme) previous->release_images();
    // The theme kept (a language switch) has its pictures already: loading them again would
    // report a refused one a second time.
    if (_theme && _theme != previous) {
        try {
            _theme->load_images(*root_);
        } catch (const std::exception&) {
        }
    }
    try {
        _build();
        refill_panes(c);
        restore_state(c);
    } catch (const std::exception& e) {
        gui_log().warning(std::string("Window rebuild failed, using the plain layout: ") + e.what());
        teardown();
        if (_theme) _theme->release_images();
        _theme.reset();
        _build();
        refill_panes(c);
        restore_state(c);
    }
}

void ZandrelGUI::apply_language(const std::string& setting) {
    std::string s = zandrel_i18n::normalize_setting(setting);
    if (s == _language_setting) return;
    _language_setting = s;
    apply_theme(_theme);
}

}  // namespace zandrel_gui
