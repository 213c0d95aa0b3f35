// Construction, the two layouts, the entry row, the canvas geometry and the diagnostics.
#include "gui/zandrel_gui.h"

#include "branding/zandrel_branding.h"
#include "gui/colors.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>

namespace zandrel_gui {

namespace {

logging::Logger& gui_log() { return logging::get_logger("Zandrel.GUI"); }

std::string pad_list(TkApp& app, int a, int b) { return app.make_list({std::to_string(a), std::to_string(b)}); }

constexpr double PaneGlassAlpha = 0.82;
// The bind tag after "Text" on the plain layout's read-only panes.
constexpr const char* ReadOnlyPaneTag = "ZandrelReadOnlyPane";

// A pane's text shows through nothing: it lies on the glass, and the glass lies over any
// artwork from black to white. The text must read over both ends; a glass too mid-toned for
// any text colour is darkened until one does.
std::string glass_text(const std::string& wanted, Rgb& tint, double alpha) {
    const double a = static_cast<int>(alpha * 255) / 255.0;  // the glass image's alpha byte
    for (int step = 0; step < 20; ++step) {
        std::vector<Rgb> behind{_over(tint, a, Rgb{0, 0, 0}), _over(tint, a, Rgb{255, 255, 255})};
        std::string fg = _readable_text(wanted, behind);
        Rgb f = _hex_to_rgb(fg);
        if (std::min(_contrast_ratio(f, behind[0]), _contrast_ratio(f, behind[1])) >= MIN_TEXT_CONTRAST) return fg;
        tint = _over(Rgb{0, 0, 0}, 0.15, tint);
    }
    return "#ffffff";
}

}  // namespace

ZandrelGUI::ZandrelGUI(SubmitFn submit, std::shared_ptr<WindowTheme> theme, const std::string& lang)
    : on_submit(std::move(submit)), _theme(std::move(theme)) {
    _language_setting = zandrel_i18n::normalize_setting(lang);
    set_language(zandrel_i18n::resolve_language(_language_setting));
    root_ = std::make_unique<TkApp>();
    root_->call({"wm", "title", ".", zandrel_branding::app_display_name()});
    root_->call({"wm", "geometry", ".", opening_geometry()});
    root_->call({"wm", "minsize", ".", "620", "320"});
    if (_theme) _theme->load_images(*root_);
    _build();
    // Not a command of one build: it must outlive every rebuild.
    close_command_ = root_->register_command("zandrel_gui_close", [this](const TkApp::Args&) {
        close();
        return std::string();
    });
    root_->call({"wm", "protocol", ".", "WM_DELETE_WINDOW", close_command_});
    poll_timer_ = root_->after(100, [this] { _poll(); });
}

ZandrelGUI::~ZandrelGUI() {
    if (_log_handler) _log_handler->detach();
    _closing = true;
    try {
        teardown();
        drop_retired_commands();
        // The theme's photo images belong to this interpreter, also when others hold the theme.
        if (_theme) _theme->release_images();
        _theme.reset();
    } catch (...) {
    }
}

// 980x560 at 1x; on a scaled display the same layout in its pixels (so that the utility
// column shows what it shows at 1x), cut down to what the screen holds.
std::string ZandrelGUI::opening_geometry() {
    const double s = ui_scale();
    auto fit = [&](int px, const char* screen_dim, std::size_t max_index) {
        long long limit = root_->winfo_int(screen_dim, ".");
        auto most = root_->split_list(root_->try_call({"wm", "maxsize", "."}).value_or(""));
        long long m = 0;
        if (most.size() == 2 && text::parse_int(most[max_index], m) && m > 0) limit = std::min(limit, m);
        long long want = std::lround(px * s);
        return std::to_string(limit > 0 ? std::min(want, limit) : want);
    };
    return fit(980, "screenwidth", 0) + "x" + fit(560, "screenheight", 1);
}

std::string ZandrelGUI::_t(const std::string& key, const zandrel_i18n::Values& values) const {
    return zandrel_i18n::tr(language, key, values);
}

void ZandrelGUI::set_language(std::string code) {
    std::lock_guard<std::mutex> lk(language_mu_);
    language = code;
    language_copy_ = std::move(code);
}

std::string ZandrelGUI::shown_language() const {
    std::lock_guard<std::mutex> lk(language_mu_);
    return language_copy_;
}

void ZandrelGUI::mainloop() {
    struct SetClosing {
        std::atomic<bool>& f;
        ~SetClosing() { f = true; }
    } guard{_closing};
    root_->mainloop();
}

void ZandrelGUI::close() { _close_main_thread(); }

void ZandrelGUI::when_shown(std::function<void()> fn) {
    root_->after(50, [this, fn = std::move(fn)]() mutable {
        if (_closing.load() || !root_->main_window_exists()) return;
        if (root_->try_call({"winfo", "viewable", "."}).value_or("") == "1") fn();
        else when_shown(std::move(fn));
    });
}

// --- registered Tcl pieces of one build --------------------------------------------------

std::string ZandrelGUI::command(std::function<void()> fn) {
    std::string name = root_->register_command("zandrel_gui_cmd", [fn = std::move(fn)](const TkApp::Args&) {
        fn();
        return std::string();
    });
    build_commands_.push_back(name);
    return name;
}

void ZandrelGUI::drop_retired_commands() {
    for (const auto& c : retired_commands_) root_->unregister_command(c);
    retired_commands_.clear();
}

std::string ZandrelGUI::new_var(const std::string& value) {
    std::string name = root_->unique_name("::zandrel_gui_var");
    root_->set_var(name, value);
    build_vars_.push_back(name);
    return name;
}

std::string ZandrelGUI::var_get(const std::string& var) { return root_->get_var(var).value_or(""); }

// Drops every widget but toplevels (an open settings window stays), with the panes, fonts,
// router, commands and variables of the build.
void ZandrelGUI::release_drawing() {
    router_.reset();
    for (Pane* p : {&log_text, &transcript_text}) {
        p->canvas.reset();
        p->font.reset();
    }
    _util_glass_photo.reset();
}

void ZandrelGUI::teardown() {
    release_drawing();
    log_text.widget.clear();
    transcript_text.widget.clear();
    if (root_->main_window_exists()) {
        for (const auto& child : root_->split_list(root_->try_call({"winfo", "children", "."}).value_or(""))) {
            if (root_->try_call({"winfo", "class", child}).value_or("") == "Toplevel") continue;
            root_->try_call({"destroy", child});
        }
    }
    // A rebuild usually runs inside one of these commands (a dropdown's selection): they are
    // dropped later, by the next poll, never while one may still be running.
    retired_commands_.insert(retired_commands_.end(), build_commands_.begin(), build_commands_.end());
    build_commands_.clear();
    for (const auto& v : build_vars_) root_->unset_var(v);
    build_vars_.clear();
    _util_windows.clear();
    _util_sb_item.reset();
    util_scrollbar.clear();
    _util_plain_height = 0;
    _canvas_bg.reset();
    _char_canvas_id.reset();
}

// The colour as the display shows it (Tk also takes colour names).
Rgb ZandrelGUI::tk_rgb(const std::string& colour) {
    auto parts = root_->split_list(root_->try_call({"winfo", "rgb", ".", colour}).value_or(""));
    if (parts.size() != 3) return _hex_to_rgb(colour);
    return Rgb{std::stoi(parts[0]) / 257, std::stoi(parts[1]) / 257, std::stoi(parts[2]) / 257};
}

// --- layouts -------------------------------------------------------------------------------

void ZandrelGUI::_build() {
    WindowTheme* theme = _theme.get();
    _canvas_mode = theme && theme->has_images();
    router_ = std::make_unique<CanvasPaneRouter>(*root_);
    if (_canvas_mode) _build_canvas(theme);
    else _build_plain(theme);
}

void ZandrelGUI::build_text_pane(Pane& pane, const std::string& name, WindowTheme* theme, int height,
                                 const std::string& family_key, const std::string& size_key,
                                 const std::string& def_family, int def_size, const std::string& bg_key,
                                 const std::string& fg_key) {
    TkApp& r = *root_;
    std::string frame = panes + "." + name;
    r.call({"ttk::frame", frame});
    pane.widget = frame + ".text";
    std::string sb = frame + ".sb";
    pane.font = _make_font(theme, family_key, size_key, def_family, def_size);
    r.call({"text", pane.widget, "-state", "disabled", "-wrap", "word", "-height", std::to_string(height), "-font",
            pane.font->name()});
    r.call({"ttk::scrollbar", sb, "-orient", "vertical", "-command", r.make_list({pane.widget, "yview"})});
    r.call({"pack", sb, "-side", "right", "-fill", "y"});
    r.call({"pack", pane.widget, "-side", "left", "-fill", "both", "-expand", "1"});
    if (theme) color_plain_pane(pane.widget, theme, bg_key, fg_key);
    bind_plain_pane(pane, sb);
}

// A text widget keeps its top line through a resize and is filled before it has a size: a
// pane at its end (as last drawn on screen) is put back at its end on every new size. A pane
// scrolled up keeps its place.
void ZandrelGUI::bind_plain_pane(Pane& pane, const std::string& scrollbar) {
    TkApp& r = *root_;
    Pane* p = &pane;
    p->follow = true;
    r.call({p->widget, "configure", "-yscrollcommand", register_build_command([this, p, scrollbar](const TkApp::Args& a) {
                if (a.size() < 2) return std::string();
                root_->try_call({scrollbar, "set", a[0], a[1]});
                double last = 1.0;
                if (root_->try_call({"winfo", "ismapped", p->widget}).value_or("0") == "1" && text::parse_double(a[1], last))
                    p->follow = last >= 1.0;
                return std::string();
            })});
    build_commands_.push_back(r.bind(p->widget, "<Configure>", {}, [this, p](const TkApp::Args&) {
        if (p->follow) root_->try_call({p->widget, "see", "end"});
        return std::string();
    }));
    r.call({"bindtags", p->widget, r.make_list({p->widget, "Text", ReadOnlyPaneTag, ".", "all"})});
}

// The toolkit gives the keys to a control the user clicks and leaves them there: once a
// control has done its work they go back to the entry row, where the next line is typed (a
// space would press the control again). Tab still reaches every control.
void ZandrelGUI::hand_keys_to_entry() {
    if (!entry.empty()) root_->try_call({"focus", entry});
}

// A press on a read-only pane gives the entry row the keys, whoever held them before (the
// pane itself, where the toolkit hands them to a pressed text widget, Send, a utility button,
// a dropdown), so what the user types next goes there.
void ZandrelGUI::keep_focus_off_panes() {
    build_commands_.push_back(root_->bind(ReadOnlyPaneTag, "<ButtonPress-1>", {}, [this](const TkApp::Args&) {
        hand_keys_to_entry();
        return std::string();
    }));
}

// The pane's background is its own key's colour; without either key of its own it is the
// theme's window colour (else white), and with only a text key the toolkit's own stays. Its
// text is its own key's colour, else the theme's text colour, else the one that reads on the
// background shown, and in every case it is made to read on that background.
void ZandrelGUI::color_plain_pane(const std::string& widget, WindowTheme* theme, const std::string& bg_key,
                                  const std::string& fg_key) {
    TkApp& r = *root_;
    auto given = [&](const std::string& key) -> std::optional<std::string> {
        auto c = theme->color(key);
        if (c && c->empty()) c.reset();
        return c;
    };
    const auto own_fg = given(fg_key);
    if (auto bg = given(bg_key)) r.call({widget, "configure", "-background", *bg});
    else if (!own_fg) r.call({widget, "configure", "-background", given("background").value_or("#ffffff")});
    const std::string shown = r.call({widget, "cget", "-background"});
    const Rgb under = tk_rgb(shown);
    std::string fg = own_fg.value_or(_theme_fg_colors(given("foreground"), shown).value_or("#222222"));
    r.call({widget, "configure", "-foreground", _readable_text(fg, {under})});
}

void ZandrelGUI::_build_plain(WindowTheme* theme) {
    TkApp& r = *root_;
    outer_panes = ".outer_panes";
    panes = outer_panes + ".panes";
    r.call({"ttk::panedwindow", outer_panes, "-orient", "horizontal"});
    r.call({"pack", outer_panes, "-fill", "both", "-expand", "1", "-padx", std::to_string(PaneGap), "-pady",
            pad_list(r, PaneGap, 0)});
    r.call({"ttk::panedwindow", panes, "-orient", "vertical"});
    build_text_pane(log_text, "log", theme, 16, "log_family", "log_size", "TkFixedFont", 9, "log_bg", "log_fg");
    r.call({panes, "add", panes + ".log", "-weight", "3"});
    build_text_pane(transcript_text, "transcript", theme, 10, "transcript_family", "transcript_size", "TkFixedFont",
                    10, "transcript_bg", "transcript_fg");
    r.call({panes, "add", panes + ".transcript", "-weight", "2"});
    r.call({outer_panes, "add", panes, "-weight", "1"});
    utility = outer_panes + ".utility";
    r.call({"ttk::labelframe", utility, "-text", _t("utility"), "-width", std::to_string(UtilityPaneWidth)});
    _build_utility_widgets(theme);
    // Added once its controls set its width: the pane keeps the width it had when added.
    r.call({outer_panes, "add", utility, "-weight", "0"});
    _build_entry_row();
    keep_focus_off_panes();
    router_->text_panes = {log_text.widget, transcript_text.widget};
    router_->bind_root_keys();
}

std::unique_ptr<TkFont> ZandrelGUI::_make_font(WindowTheme* theme, const std::string& family_key,
                                               const std::string& size_key, const std::string& def_family,
                                               int def_size) {
    auto [family, size] = theme ? theme->font(family_key, size_key) : std::pair<std::string, int>{def_family, def_size};
    try {
        return std::make_unique<TkFont>(*root_, family, size);
    } catch (const TkError&) {
        return std::make_unique<TkFont>(*root_, def_family, def_size);
    }
}

void ZandrelGUI::make_canvas_pane(Pane& pane, const std::string& tag, WindowTheme* theme,
                                  const std::string& family_key, const std::string& size_key,
                                  const std::string& def_family, int def_size, const std::string& fg_key,
                                  const std::string& bg_key, const std::string& tint_fallback) {
    pane.font = _make_font(theme, family_key, size_key, def_family, def_size);
    std::string fg = theme->color(fg_key).value_or(_theme_fg(theme).value_or("#f0f0f0"));
    auto tint = theme->color(bg_key);
    if (!tint) tint = theme->color("background");
    Rgb rgb = _hex_to_rgb(tint.value_or(tint_fallback));
    fg = glass_text(fg, rgb, PaneGlassAlpha);
    pane.canvas = std::make_unique<CanvasTextPane>(Canvas{root_.get(), canvas}, tag, 0, 0, 100, 100, *pane.font, fg,
                                                   rgb, PaneGlassAlpha, theme->color("accent").value_or("#88c0ff"));
}

void ZandrelGUI::_build_canvas(WindowTheme* theme) {
    TkApp& r = *root_;
    canvas = ".canvas";
    r.call({"canvas", canvas, "-highlightthickness", "0"});
    r.call({"pack", canvas, "-fill", "both", "-expand", "1"});
    if (auto bg = theme->color("background")) r.call({canvas, "configure", "-background", *bg});
    if (auto img = theme->bg_image())
        _canvas_bg = r.call({canvas, "create", "image", "0", "0", "-image", *img, "-anchor", "nw", "-tags", "bg"});
    make_canvas_pane(log_text, "panes::log", theme, "log_family", "log_size", "TkFixedFont", 9, "log_fg", "log_bg",
                     "#1c1c2e");
    make_canvas_pane(transcript_text, "panes::transcript", theme, "transcript_family", "transcript_size",
                     "TkFixedFont", 10, "transcript_fg", "transcript_bg", "#101522");
    std::string accent = theme->color("accent").value_or(_blend_hex(std::string("#ffffff"), log_text.canvas->tint_rgb, 0.22));
    _accent_bar_id = r.call({canvas, "create", "rectangle", "0", "0", "0", "0", "-outline", "", "-fill", accent,
                             "-tags", "accent"});
    _util_glass_photo = r.photo_from_png(_rgba_png(20, 22, 28, 1, 1, 1));
    _util_glass_cfg.reset();
    _util_glass_id = r.call({canvas, "create", "image", "0", "0", "-image", _util_glass_photo->name(), "-anchor", "nw",
                             "-tags", "utilglass"});
    _util_rect = {0, 0, _util_width, 100};
    _build_utility_widgets(theme);
    if (auto img = theme->char_image())
        _char_canvas_id =
            r.call({canvas, "create", "image", "0", "0", "-image", *img, "-anchor", "se", "-tags", "character"});
    build_commands_.push_back(r.bind(canvas, "<Configure>", {"%w", "%h"}, [this](const TkApp::Args& a) {
        _on_canvas_resize(std::pair<int, int>{std::stoi(a.at(0)), std::stoi(a.at(1))});
        return std::string();
    }));
    router_->_canvas_mode = true;
    router_->canvas = canvas;
    router_->log_text = log_text.canvas.get();
    router_->transcript_text = transcript_text.canvas.get();
    router_->bind_canvas(canvas);
    router_->bind_root_keys();
    _build_entry_row();
    router_->entry = entry;
    r.call({"update", "idletasks"});
    _on_canvas_resize();
}

void ZandrelGUI::_build_entry_row() {
    TkApp& r = *root_;
    entry_row = ".entry_row";
    entry = entry_row + ".entry";
    send_btn = entry_row + ".send_btn";
    r.call({"ttk::frame", entry_row});
    // Packed ahead of the panes so that the packer gives it its height first: a window too
    // short for everything clips the panes and the utility column, never the entry row.
    r.call({"pack", entry_row, "-side", "bottom", "-fill", "x", "-padx", std::to_string(PaneGap), "-pady",
            std::to_string(PaneGap), "-before", _canvas_mode ? canvas : outer_panes});
    r.call({"ttk::entry", entry});
    r.call({"ttk::button", send_btn, "-text", _t("send"), "-command", command([this] { _on_send(); })});
    // Send first: the field takes what width is left, however large its font.
    r.call({"pack", send_btn, "-side", "right", "-padx", pad_list(r, 6, 0)});
    r.call({"pack", entry, "-side", "left", "-fill", "x", "-expand", "1"});
    build_commands_.push_back(r.bind(entry, "<Return>", {}, [this](const TkApp::Args&) {
        _on_send();
        return std::string();
    }));
    r.call({"focus", entry});
}

void ZandrelGUI::_on_send() {
    hand_keys_to_entry();
    std::string typed = text::strip(root_->call({entry, "get"}));
    if (typed.empty()) return;
    root_->call({entry, "delete", "0", "end"});
    if (on_submit) on_submit(typed);
}

// --- canvas geometry ----------------------------------------------------------------------------

void ZandrelGUI::_on_canvas_resize(std::optional<std::pair<int, int>> size) {
    if (!_canvas_mode || !log_text.canvas || !transcript_text.canvas) return;
    TkApp& r = *root_;
    const int gap = PaneGap;
    int w, h;
    if (size) {
        std::tie(w, h) = *size;
    } else {
        r.call({"update", "idletasks"});
        // A canvas that was created at its final size gets no <Configure> of its own: take its
        // real size once it has one, the estimate from the root window before that.
        if (r.winfo("ismapped", canvas) == "1" && r.winfo_int("height", canvas) > 1) {
            w = r.winfo_int("width", canvas);
            h = r.winfo_int("height", canvas);
        } else {
            w = r.winfo_int("width", ".");
            h = std::max(r.winfo_int("height", ".") - EntryHeight - 2 * gap, 100);
        }
    }
    if (w < 10 || h < 10) return;
    const int left_w = std::max(w - _util_width - 3 * gap, 100);
    if (_canvas_bg && _theme && _theme->bg_image()) {
        try {
            auto [iw, ih] = r.photo_size(*_theme->bg_image());
            int cx = gap + std::max(0, (left_w - iw) / 2);
            int cy = gap + std::max(0, (h - 2 * gap - ih) / 2);
            r.call({canvas, "coords", *_canvas_bg, std::to_string(cx), std::to_string(cy)});
        } catch (const std::exception&) {
        }
    }
    const int log_h = static_cast<int>(h * 0.6);
    log_text.canvas->set_rect(gap, gap, left_w, log_h);
    const int accent_y = gap + log_h;
    r.call({canvas, "coords", _accent_bar_id, std::to_string(gap), std::to_string(accent_y),
            std::to_string(gap + left_w), std::to_string(accent_y + 4)});
    // The transcript ends at the canvas's lower edge, so its last line is never clipped.
    transcript_text.canvas->set_rect(gap, accent_y + 4, left_w, std::max(h - log_h - 4 - gap, 1));
    _util_rect = {w - _util_width - gap, gap, _util_width, h - gap};
    if (_char_canvas_id && _theme && _theme->char_image()) {
        double x = w - gap + _theme->character_offset("x_offset");
        double y = h + _theme->character_offset("y_offset");
        r.call({canvas, "coords", *_char_canvas_id, std::to_string(static_cast<long long>(x)),
                std::to_string(static_cast<long long>(y))});
    }
    log_text.canvas->draw();
    transcript_text.canvas->draw();
    _layout_utility();
}

// --- diagnostics ---------------------------------------------------------------------------------

void ZandrelGUI::log_layout_diagnostics() {
    auto& lg = gui_log();
    try {
        TkApp& r = *root_;
        r.call({"update", "idletasks"});
        if (!panes.empty() && !_canvas_mode) lg.info("GUI diag inner panes: " + r.call({panes, "panes"}));
        if (!outer_panes.empty() && !_canvas_mode) lg.info("GUI diag outer panes: " + r.call({outer_panes, "panes"}));
        const std::pair<const char*, std::string> widgets[] = {
            {"log_text", log_text.widget}, {"transcript_text", transcript_text.widget}, {"utility", _canvas_mode ? "" : utility}};
        for (const auto& [attr, path] : widgets) {
            if (path.empty()) throw TkError(std::string(attr) + " is not a widget in this layout");
            lg.info(text::format("GUI diag %s: class=%s mapped=%s viewable=%s manager=%s size=%sx%s at=%s,%s", attr,
                                 r.winfo("class", path).c_str(), r.winfo("ismapped", path).c_str(),
                                 r.winfo("viewable", path).c_str(), r.winfo("manager", path).c_str(),
                                 r.winfo("width", path).c_str(), r.winfo("height", path).c_str(),
                                 r.winfo("x", path).c_str(), r.winfo("y", path).c_str()));
        }
        try {
            std::string all = r.call({log_text.widget, "get", "1.0", "end"});
            lg.info(text::format("GUI diag log_text chars=%d", static_cast<int>(text::to_u32(all).size())));
        } catch (const std::exception& e) {
            lg.warning(std::string("GUI diag log_text read failed: ") + e.what());
        }
    } catch (const std::exception& e) {
        lg.warning(std::string("GUI layout diagnostics failed: ") + e.what());
    }
}

}  // namespace zandrel_gui
