// The utility pane: its controls, their layout in both layouts, the enable operations that
// wire them to the main program, and their handlers.
#include "gui/zandrel_gui.h"

#include "gui/colors.h"
#include "platform/text.h"
#include "platform/url.h"

#include <algorithm>
#include <cmath>

namespace zandrel_gui {

namespace {

logging::Logger& gui_log() { return logging::get_logger("Zandrel.GUI"); }

const std::vector<std::string> kResultChoices{"1", "2", "3", "4", "5", "6", "8", "10"};

}  // namespace

// --- building ------------------------------------------------------------------------------------

std::string ZandrelGUI::make_button(const std::string& name, const std::string& text, const std::string& style,
                                    std::function<void()> fn) {
    std::string path = (_canvas_mode ? canvas : utility) + "." + name;
    // The keys go back first, so that a window or box the button opens returns them there too.
    TkApp::Args a{"ttk::button", path, "-text", text, "-command", command([this, fn = std::move(fn)] {
                      hand_keys_to_entry();
                      fn();
                  })};
    if (!style.empty()) a.insert(a.end(), {"-style", style});
    root_->call(a);
    return path;
}

std::string ZandrelGUI::make_label(const std::string& name, const std::string& text,
                                   const std::optional<std::string>& fg, bool wrap) {
    std::string path = (_canvas_mode ? canvas : utility) + "." + name;
    TkApp::Args a{"ttk::label", path, "-text", text};
    if (fg && !fg->empty()) a.insert(a.end(), {"-foreground", *fg});
    if (_util_label_bg) a.insert(a.end(), {"-background", *_util_label_bg});
    if (wrap) a.insert(a.end(), {"-justify", "left", "-wraplength", std::to_string(_util_wrap)});
    root_->call(a);
    return path;
}

std::string ZandrelGUI::make_combo(const std::string& name, const std::string& var,
                                   const std::vector<std::string>& values, const std::string& state, int width,
                                   const std::string& style, std::function<void()> on_select) {
    std::string path = (_canvas_mode ? canvas : utility) + "." + name;
    TkApp::Args a{"ttk::combobox", path, "-textvariable", var, "-values", root_->make_list(values), "-state", state,
                  "-width", std::to_string(width)};
    if (!style.empty()) a.insert(a.end(), {"-style", style});
    root_->call(a);
    // The choice arrives after the dropdown took the keys back from its list: they go on to
    // the entry (after a rebuild that the choice made, to the new one).
    build_commands_.push_back(root_->bind(path, "<<ComboboxSelected>>", {}, [this, fn = std::move(on_select)](const TkApp::Args&) {
        fn();
        hand_keys_to_entry();
        return std::string();
    }));
    // The open list holds the keys. Closed without a choice (Escape, a second click on the
    // arrow, a click anywhere outside it) it is only hidden, and its class binding then hands
    // them back to the dropdown itself, where typing goes nowhere. The list's own binding is
    // put after the class's so that the keys end in the entry, choice or none. The list's
    // window is made now so that it can be bound before it first opens. Only keys that the
    // list or the dropdown still hold are taken: after a choice they are on already, and a
    // list hidden with the main window (withdrawn, iconified) leaves them with the window the
    // user is in, a settings window say.
    const std::string popdown = root_->call({"ttk::combobox::PopdownWindow", path});
    root_->call({"bindtags", popdown, root_->make_list({"ComboboxPopdown", popdown, "all"})});
    build_commands_.push_back(root_->bind(popdown, "<Unmap>", {"%W"}, [this, path, popdown](const TkApp::Args& a) {
        if (a.empty() || a[0] != popdown) return std::string();
        const std::string held = root_->try_call({"focus"}).value_or("");
        if (held.empty() || held == path || held == popdown || held.rfind(popdown + ".", 0) == 0) hand_keys_to_entry();
        return std::string();
    }));
    return path;
}

namespace {

Rgb rgb(const std::string& c) { return _hex_to_rgb(c); }

// A control's colours in each of its states, its text chosen against every fill it shows.
struct ControlColors {
    std::string fg, bg, active_bg, pressed_bg, disabled_fg;
};

// The button fill the text reads on (the pane's dark grey-blue under light text), a lighter
// fill under the pointer and a darker one while pressed.
ControlColors button_colors(const std::string& util_fg) {
    ControlColors c;
    const std::string dark = "#2c3040", light = "#e4e6ec";
    const bool on_dark = _contrast_ratio(rgb(util_fg), rgb(dark)) >= _contrast_ratio(rgb(util_fg), rgb(light));
    c.bg = on_dark ? dark : light;
    c.active_bg = _blend_hex(on_dark ? "#ffffff" : "#000000", c.bg, on_dark ? 0.12 : 0.06);
    c.pressed_bg = _blend_hex(std::string("#000000"), c.bg, on_dark ? 0.25 : 0.14);
    c.fg = _readable_text(util_fg, {rgb(c.bg), rgb(c.active_bg), rgb(c.pressed_bg)});
    c.disabled_fg = _readable_text(_blend_hex(c.fg, c.bg, 0.7), {rgb(c.bg)});
    return c;
}

// The dropdown field: dark under light text, white under dark text, in every state.
ControlColors field_colors(const std::string& util_fg) {
    ControlColors c;
    const bool on_dark =
        _contrast_ratio(rgb(util_fg), rgb("#1e1e2e")) >= _contrast_ratio(rgb(util_fg), rgb("#ffffff"));
    c.bg = c.active_bg = c.pressed_bg = on_dark ? "#1e1e2e" : "#ffffff";
    c.fg = _readable_text(util_fg, {rgb(c.bg)});
    c.disabled_fg = _readable_text(_blend_hex(c.fg, c.bg, 0.7), {rgb(c.bg)});
    return c;
}

// The highlighted text of a field or drop-down list: white on the selection colour, darkened
// as far as white needs.
std::pair<std::string, std::string> selection_pair(const std::string& sel_bg) {
    return {_readable_fill(sel_bg, "#ffffff"), "#ffffff"};
}

}  // namespace

// What the pane's labels stand on: in the canvas layout the glass over the theme's colour (a
// label is an opaque widget), in the plain layout the theme's colour, which the pane frame
// then takes too; none when the frame keeps the toolkit's own.
std::optional<std::string> ZandrelGUI::util_surface(WindowTheme* theme) {
    std::optional<std::string> bg = theme ? theme->color("background") : std::nullopt;
    if (bg && bg->empty()) bg.reset();
    if (_canvas_mode) {
        Rgb under = tk_rgb(bg.value_or(root_->call({canvas, "cget", "-background"})));
        return _blend_hex(UtilGlassRgb, under, UtilGlassAlpha / 255.0);
    }
    return bg ? std::optional<std::string>(_blend_hex(tk_rgb(*bg), tk_rgb(*bg), 1.0)) : std::nullopt;
}

// Styles of the pane's buttons and dropdowns from its text colour; returns the button style
// and sets the combobox style (both empty when the set-up fails). Every state the toolkit
// maps (hovered, pressed, read-only, disabled, selected) gets colours of its own, so none of
// its stock greys ends up under the pane's text.
std::string ZandrelGUI::configure_util_styles(WindowTheme* theme, const std::string& util_fg,
                                              std::string& combo_style) {
    TkApp& r = *root_;
    auto bg_lum = [&] { return _luminance(_hex_to_rgb(theme ? theme->color("background").value_or("#ffffff") : "#ffffff")); };
    auto style = [&](TkApp::Args a) {
        a.insert(a.begin(), "ttk::style");
        return r.call(a);
    };
    try {
        const ControlColors b = button_colors(util_fg);
        style({"configure", "Util.TButton", "-foreground", b.fg, "-background", b.bg});
        style({"map", "Util.TButton", "-background",
               r.make_list({"disabled", b.bg, "pressed", b.pressed_bg, "active", b.active_bg}), "-foreground",
               r.make_list({"disabled", b.disabled_fg, "pressed", b.fg, "active", b.fg})});
        const ControlColors f = field_colors(util_fg);
        const auto [sel_bg, sel_fg] = selection_pair("#4a6984");
        style({"configure", "Util.TCombobox", "-foreground", f.fg, "-fieldbackground", f.bg, "-selectbackground", sel_bg,
               "-selectforeground", sel_fg});
        style({"map", "Util.TCombobox", "-fieldbackground", r.make_list({"readonly", f.bg, "disabled", f.bg}),
               "-foreground", r.make_list({"disabled", f.disabled_fg, "readonly", f.fg}), "-selectbackground",
               r.make_list({"focus", sel_bg, "!focus", sel_bg}), "-selectforeground",
               r.make_list({"focus", sel_fg, "!focus", sel_fg})});
        bool dark = bg_lum() < 128;
        std::string list_bg = "#1e1e2e", list_fg = util_fg;
        if (!_canvas_mode) {
            list_bg = dark ? "#1e1e2e" : "#ffffff";
            list_fg = dark ? "#f0f0f0" : "#111111";
        }
        list_fg = _readable_text(list_fg, {rgb(list_bg)});
        const auto [list_sel_bg, list_sel_fg] = selection_pair("#4a90d9");
        r.try_call({"ttk::style", "configure", "TCombobox.Listbox", "-background", list_bg, "-foreground", list_fg,
                    "-selectbackground", list_sel_bg, "-selectforeground", list_sel_fg});
        r.try_call({"option", "add", "*TCombobox*Listbox.background", list_bg});
        r.try_call({"option", "add", "*TCombobox*Listbox.foreground", list_fg});
        r.try_call({"option", "add", "*TCombobox*Listbox.selectBackground", list_sel_bg});
        r.try_call({"option", "add", "*TCombobox*Listbox.selectForeground", list_sel_fg});
        combo_style = "Util.TCombobox";
        return "Util.TButton";
    } catch (const std::exception&) {
        combo_style.clear();
        return "";
    }
}

// The plain pane's frame and its caption take the labels' surface.
void ZandrelGUI::style_plain_utility_frame(const std::string& surface, const std::string& fg) {
    TkApp& r = *root_;
    r.try_call({"ttk::style", "configure", "Util.TLabelframe", "-background", surface});
    r.try_call({"ttk::style", "configure", "Util.TLabelframe.Label", "-background", surface, "-foreground", fg});
    r.try_call({utility, "configure", "-style", "Util.TLabelframe"});
}

// The toolkit draws scrollbars, dropdown and spin-box arrows and check-box indicators at a
// pixel size of its own, which the display's scaling leaves alone; they are sized with the
// text they stand beside (the settings window's rows take the same styles).
void ZandrelGUI::scale_ttk_arrows() {
    TkApp& r = *root_;
    struct Option {
        const char* style;
        const char* option;
        int fallback;
    };
    static constexpr Option options[] = {{"TScrollbar", "-arrowsize", 12},         {"TScrollbar", "-width", 12},
                                         {"TCombobox", "-arrowsize", 12},          {"TSpinbox", "-arrowsize", 10},
                                         {"TCheckbutton", "-indicatordiameter", 10}, {"TCheckbutton", "-indicatorsize", 10},
                                         {"TRadiobutton", "-indicatordiameter", 10}, {"TRadiobutton", "-indicatorsize", 10}};
    if (base_ttk_sizes_.empty()) {
        for (const auto& o : options) {
            long long px = 0;
            if (!text::parse_int(r.try_call({"ttk::style", "lookup", o.style, o.option}).value_or(""), px) || px <= 0)
                px = o.fallback;
            base_ttk_sizes_.push_back(static_cast<int>(px));
        }
    }
    const double s = ui_scale();
    for (std::size_t i = 0; i < std::size(options); ++i)
        r.try_call({"ttk::style", "configure", options[i].style, options[i].option,
                    std::to_string(std::lround(base_ttk_sizes_[i] * s))});
}

void ZandrelGUI::_build_utility_widgets(WindowTheme* theme) {
    scale_ttk_arrows();
    _util_windows.clear();
    _util_first = 0;
    _util_wrap = static_cast<int>(std::lround(UtilityWrapLength * ui_scale()));
    std::optional<std::string> util_fg = _canvas_mode ? std::optional<std::string>("#f0f0f0") : _theme_fg(theme);
    std::string btn_style, combo_style;
    if (util_fg && !util_fg->empty()) btn_style = configure_util_styles(theme, *util_fg, combo_style);
    // Labels: the pane's text colour, made to read on what they stand on.
    _util_label_bg = util_surface(theme);
    const std::string label_surface =
        _util_label_bg.value_or(root_->call({"ttk::style", "lookup", "TLabelframe", "-background"}));
    std::optional<std::string> label_fg;
    const Rgb surface_rgb = tk_rgb(label_surface);
    if (util_fg && !util_fg->empty()) label_fg = _readable_text(*util_fg, {surface_rgb});
    std::string note_fg = _readable_text(theme ? label_fg.value_or("#222222") : "#222222", {surface_rgb});
    if (!_canvas_mode && _util_label_bg) style_plain_utility_frame(*_util_label_bg, note_fg);

    goodbye_btn = make_button("goodbye_btn", _t("goodbye"), btn_style, [this] { _on_goodbye_click(); });
    _util_register(goodbye_btn, true);
    debug_var = new_var("0");
    debug_btn = make_button("debug_btn", "Kelvalog ON", btn_style, [this] { _on_debug_toggle(); });
    _util_register(debug_btn, true);

    results_var = new_var("6");
    results_label = make_label("results_label", _t("search_results"), label_fg, false);
    _util_register(results_label, false, "_results_enabled");
    results_combo = make_combo("results_combo", results_var, kResultChoices, "disabled", 5, combo_style,
                               [this] { _on_results_select(); });
    _util_register(results_combo, false, "_results_enabled");
    _on_results_change = nullptr;

    model_var = new_var(_model_display("large"));
    model_label = make_label("model_label", _t("model"), label_fg, false);
    _util_register(model_label, false, "_dual_enabled");
    model_combo = make_combo("model_combo", model_var, {_model_display("large"), _model_display("small")}, "disabled",
                             10, combo_style, [this] { _on_model_select(); });
    _util_register(model_combo, false, "_dual_enabled");
    _on_model_change = nullptr;

    theme_var = new_var(_theme_display("Default"));
    theme_label = make_label("theme_label", _t("theme"), label_fg, false);
    _util_register(theme_label, false, "_themes_enabled");
    theme_combo = make_combo("theme_combo", theme_var, {_theme_display("Default")}, "disabled", 16, combo_style,
                             [this] { _on_theme_select(); });
    _util_register(theme_combo, false, "_themes_enabled");

    language_var = new_var("");
    language_label = make_label("language_label", _t("language"), label_fg, false);
    _util_register(language_label, true);
    _language_choices = zandrel_i18n::language_choices(language);
    std::vector<std::string> shown;
    for (const auto& [setting, display] : _language_choices) shown.push_back(display);
    language_combo = make_combo("language_combo", language_var, shown, "readonly", 12, combo_style,
                                [this] { _on_language_select(); });
    _util_register(language_combo, true);
    root_->set_var(language_var, _language_display(_language_setting));

    backup_btn = make_button("backup_btn", _t("backup"), btn_style, [this] { _on_backup_click(); });
    _util_register(backup_btn, true);
    backup_status = make_label("backup_status", "", label_fg, true);
    _util_register(backup_status, false, "_backup_open");
    _on_backup_clicked = nullptr;
    _backup_open = false;

    settings_btn = make_button("settings_btn", _t("settings"), btn_style, [this] { _on_settings_click(); });
    _util_register(settings_btn, true);
    _privacy_url = DEFAULT_PRIVACY_URL;
    privacy_btn = make_button("privacy_btn", _t("privacy_policy"), btn_style, [this] { _on_privacy_click(); });
    _util_register(privacy_btn, true);
    utility_note_more.clear();
    const auto paragraphs = text::split(_t("utility_note"), "\n\n");
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        const std::string name = i == 0 ? "utility_note" : "utility_note_" + std::to_string(i + 1);
        const std::string label = make_label(name, paragraphs[i], note_fg, true);
        if (i == 0) utility_note = label;
        else utility_note_more.push_back(label);
        _util_register(label, true);
    }

    size_utility_column();
    relayout_utility();
}

void ZandrelGUI::_util_register(const std::string& widget, bool always, const std::string& flag) {
    _util_windows.push_back(UtilEntry{widget, std::nullopt, always, flag});
}

bool ZandrelGUI::_util_visible(const UtilEntry& e) const {
    if (e.always) return true;
    if (e.flag == "_results_enabled") return _results_enabled;
    if (e.flag == "_dual_enabled") return _dual_enabled;
    if (e.flag == "_themes_enabled") return _themes_enabled;
    if (e.flag == "_backup_open") return _backup_open;
    return false;
}

// --- layout ----------------------------------------------------------------------------------------

void ZandrelGUI::relayout_utility() {
    if (_canvas_mode) _layout_utility();
    else _repack_utility_plain();
}

std::string ZandrelGUI::pack_top_pad(const UtilEntry& e) {
    if (e.widget == utility_note ||
        std::find(utility_note_more.begin(), utility_note_more.end(), e.widget) != utility_note_more.end())
        return "14";
    if (e.widget == backup_status) return "2";
    std::string cls = root_->try_call({"winfo", "class", e.widget}).value_or("");
    if (cls == "TCombobox") return "2";
    if (cls == "TLabel") return "12";
    return "10";
}

// --- display texts ---------------------------------------------------------------------------------

std::string ZandrelGUI::_model_display(const std::string& code) const {
    if (code == "large") return _t("model_large");
    if (code == "small") return _t("model_small");
    return code;
}

std::string ZandrelGUI::_model_code(const std::string& display) const {
    if (display == _t("model_large")) return "large";
    if (display == _t("model_small")) return "small";
    return display;
}

std::string ZandrelGUI::_theme_display(const std::string& label) const {
    return label == "Default" ? _t("theme_default") : label;
}

std::string ZandrelGUI::_theme_internal(const std::string& shown) const {
    return shown == _t("theme_default") ? "Default" : shown;
}

std::string ZandrelGUI::_language_display(const std::string& setting) const {
    std::string s = zandrel_i18n::normalize_setting(setting);
    for (const auto& [set, display] : _language_choices)
        if (set == s) return display;
    return _language_choices.empty() ? std::string() : _language_choices.front().second;
}

std::string ZandrelGUI::_language_setting_for_display(const std::string& display) const {
    for (const auto& [set, shown] : _language_choices)
        if (shown == display) return set;
    return "auto";
}

// --- enable operations -------------------------------------------------------------------------------

void ZandrelGUI::enable_search_results(const std::string& initial, std::function<void(long long)> on_change) {
    _on_results_change = std::move(on_change);
    root_->set_var(results_var, initial);
    root_->call({results_combo, "configure", "-state", "readonly"});
    _results_enabled = true;
    relayout_utility();
}

void ZandrelGUI::set_search_results(const std::string& value) { root_->set_var(results_var, value); }

void ZandrelGUI::enable_dual_mode(const std::string& initial, std::function<void(const std::string&)> on_change) {
    _on_model_change = std::move(on_change);
    root_->set_var(model_var, _model_display(_model_code(initial)));
    root_->call({model_combo, "configure", "-state", "readonly", "-values",
                 root_->make_list({_model_display("large"), _model_display("small")})});
    _dual_enabled = true;
    relayout_utility();
}

void ZandrelGUI::enable_backup(std::function<void()> on_backup) {
    _on_backup_clicked = std::move(on_backup);
    _backup_enabled = true;
}

void ZandrelGUI::enable_settings(std::function<void()> on_settings) { _on_settings_clicked = std::move(on_settings); }

void ZandrelGUI::enable_updates(std::function<void(const Json&)> on_result) { _on_update_result = std::move(on_result); }

void ZandrelGUI::enable_privacy(const std::optional<std::string>& url) {
    if (url && !url->empty()) _privacy_url = *url;
}

void ZandrelGUI::enable_themes(std::vector<ThemeEntry> entries, const std::string& current,
                               std::function<void(const std::string&)> on_change) {
    _theme_entries = std::move(entries);
    _on_theme_change = std::move(on_change);
    std::vector<std::string> shown;
    bool found = false;
    std::string label = _theme_internal(current);
    for (const auto& [slug, l] : _theme_entries) {
        shown.push_back(_theme_display(l));
        found = found || l == label;
    }
    if (!found) label = "Default";
    root_->set_var(theme_var, _theme_display(label));
    root_->call({theme_combo, "configure", "-state", "readonly", "-values", root_->make_list(shown)});
    _themes_enabled = true;
    relayout_utility();
}

// The choice is kept by its value: its label changes when a pack of the same name comes or goes.
void ZandrelGUI::refresh_themes(std::vector<ThemeEntry> entries) {
    const std::string current = _theme_internal(var_get(theme_var));
    std::optional<std::string> chosen;
    for (const auto& [slug, l] : _theme_entries)
        if (l == current) chosen = slug;
    _theme_entries = std::move(entries);
    if (!_themes_enabled) return;
    std::vector<std::string> shown;
    std::string label = "Default";
    for (const auto& [slug, l] : _theme_entries) {
        shown.push_back(_theme_display(l));
        if (chosen ? slug == *chosen : l == current) label = l;
    }
    root_->call({theme_combo, "configure", "-values", root_->make_list(shown)});
    root_->set_var(theme_var, _theme_display(label));
}

void ZandrelGUI::set_backup_status(const std::string& status, bool open_panel) {
    if (!root_->try_call({backup_status, "configure", "-text", status})) return;
    if (!open_panel && !_backup_open) return;
    _backup_open = true;
    // Re-laid out in registration order, so the line sits under the Backup button; a shown
    // text that changed may wrap to another number of lines, and what follows moves with it.
    relayout_utility();
}

void ZandrelGUI::_clear_backup_status() {
    root_->try_call({backup_status, "configure", "-text", ""});
    if (!_backup_open) return;
    _backup_open = false;
    if (_canvas_mode) _layout_utility();
    else root_->try_call({"pack", "forget", backup_status});
}

// --- handlers ----------------------------------------------------------------------------------------

void ZandrelGUI::_on_results_select() {
    if (!_on_results_change) return;
    long long n = 0;
    try {
        std::size_t used = 0;
        std::string v = text::strip(var_get(results_var));
        n = std::stoll(v, &used);
        if (used != v.size()) return;
    } catch (const std::exception&) {
        return;
    }
    try {
        _on_results_change(n);
    } catch (const std::invalid_argument&) {
    }
}

void ZandrelGUI::_on_model_select() {
    if (_on_model_change) _on_model_change(_model_code(var_get(model_var)));
}

void ZandrelGUI::_on_theme_select() {
    if (!_on_theme_change) return;
    std::string label = _theme_internal(var_get(theme_var));
    for (const auto& [slug, l] : _theme_entries)
        if (l == label) return _on_theme_change(slug);
    _on_theme_change(label);
}

void ZandrelGUI::_on_language_select() {
    std::string setting = _language_setting_for_display(var_get(language_var));
    if (_on_language_change) _on_language_change(setting);
}

void ZandrelGUI::_on_backup_click() {
    if (_on_backup_clicked) _on_backup_clicked();
}

void ZandrelGUI::_on_settings_click() {
    if (_on_settings_clicked) _on_settings_clicked();
}

// Only web addresses go to the browser: a configured file: or other address would open a
// local program or document instead of a page.
void ZandrelGUI::_on_privacy_click() {
    std::string address = _privacy_url.empty() ? std::string(DEFAULT_PRIVACY_URL) : _privacy_url;
    try {
        auto parts = url_util::parse(address);
        if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
            throw std::runtime_error("not a web address");
        if (open_url) open_url(address);
    } catch (const std::exception& e) {
        gui_log().log(logging::DEBUG, text::format("Failed to open privacy policy URL: %s", address.c_str()), e.what());
    }
}

void ZandrelGUI::_on_debug_toggle() {
    root_->set_var(debug_var, debug_on() ? "0" : "1");
    _apply_debug();
}

bool ZandrelGUI::debug_on() {
    std::string v = var_get(debug_var);
    return v == "1" || v == "true";
}

void ZandrelGUI::_apply_debug() {
    bool on = debug_on();
    root_->try_call({debug_btn, "configure", "-text", on ? "KELVA" : "Kelvalog ON"});
    if (_log_handler) _log_handler->set_debug(on);
}

void ZandrelGUI::attach_log_handler(std::shared_ptr<GuiLogHandler> handler) {
    _log_handler = std::move(handler);
    _apply_debug();
}

}  // namespace zandrel_gui
