// ZandrelGUI: the assistant's one Tk main window: live log over the conversation transcript
// on the left, the utility pane on the right, the entry row across the bottom; a plain layout
// of stock widgets, or a canvas layout of translucent panes over the theme's artwork. Theme
// and language changes rebuild every widget and carry texts, toggles and wirings across.
//
// Threads: the thread that constructs the window is its Tk thread and runs everything here,
// except the six posting operations (push_log, push_transcript, push_backup_status,
// push_update_result, request_goodbye, request_close) and `closing`, which any thread may
// call. Posts go on a FIFO queue that a 100 ms Tk timer drains; a message whose handling fails
// is logged and skipped, and the timer always re-arms until the window closes.
//
// Ownership: the window owns its Tk interpreter, panes, fonts, router and the theme it draws
// with. Callbacks it stores must stay callable for the window's life.
#pragma once

#include "gui/canvas_text_pane.h"
#include "gui/colors.h"
#include "gui/tk_app.h"
#include "gui/window_theme.h"
#include "gui/zandrel_i18n.h"
#include "platform/json_text.h"
#include "platform/logging.h"
#include "platform/os_layer.h"

#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_gui {

inline constexpr int PaneGap = 6;
// The utility column's width and its labels' wrap length at 1x scaling.
inline constexpr int UtilityPaneWidth = 200;
inline constexpr int UtilityWrapLength = 160;
inline constexpr int EntryHeight = 40;
// The dark glass behind the canvas layout's utility column.
inline constexpr std::array<int, 3> UtilGlassRgb{14, 16, 22};
inline constexpr int UtilGlassAlpha = 200;

// The built-in privacy-policy page (also the default of `privacy_policy_url`).
inline constexpr const char* DEFAULT_PRIVACY_URL = "https://www.kelva.example/privacy.php";

// A (kind, payload) pair of the window's queue: "log", "transcript", "backup_status"
// (text, flag), "update_result" (release), "themes_refresh", "goodbye", "quit".
struct WindowMessage {
    std::string kind;
    std::string text;
    bool flag = false;
    Json release;
};

// (slug, label) of the Theme dropdown; the list begins with ("default", "Default").
using ThemeEntry = std::pair<std::string, std::string>;

class ZandrelGUI;

// The log pane's sink on the "Zandrel" logger: "%(asctime)s | %(message)s" lines posted
// through push_log, at INFO, or DEBUG while the debug toggle is on. Never raises into the
// logging thread. `detach` (Tk thread, before the window goes) makes later records no-ops.
class GuiLogHandler : public logging::Handler {
public:
    explicit GuiLogHandler(ZandrelGUI& gui);
    void set_debug(bool enabled);
    int min_level() const { return min_level_.load(); }
    void detach();

protected:
    void emit(const logging::Record& r, const std::string& formatted) override;

private:
    std::atomic<ZandrelGUI*> gui_;
    std::atomic<int> min_level_{logging::INFO};
};

class ZandrelGUI {
public:
    using SubmitFn = std::function<void(const std::string&)>;
    static constexpr int _SHUTDOWN_SECONDS = 10;
    static constexpr const char* _HIGH_PERFORMANCE_GUID = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

    // Builds the whole window and arms the first poll; throws TkError when Tk cannot start.
    explicit ZandrelGUI(SubmitFn on_submit = {}, std::shared_ptr<WindowTheme> theme = {},
                        const std::string& language = "auto");
    ~ZandrelGUI();
    ZandrelGUI(const ZandrelGUI&) = delete;
    ZandrelGUI& operator=(const ZandrelGUI&) = delete;

    // ---- any thread
    void push_log(const std::string& text);
    void push_transcript(const std::string& text);
    void push_backup_status(const std::string& text, bool open_panel = false);
    void push_update_result(const Json& release);
    void request_goodbye();
    void request_close();
    // Asks the Tk thread to rebuild the theme control's list (set_theme_refresh).
    void push_theme_refresh();
    bool closing() const { return _closing.load(); }
    // A flag another thread sets to end the program (Ctrl+C, a closed console): the poll
    // closes every dialog and the window once it sees it. Set before mainloop; the flag must
    // outlive the window.
    void watch_stop_flag(const std::atomic<bool>* flag) { stop_flag_ = flag; }
    bool stop_requested() const { return stop_flag_ && stop_flag_->load(); }

    // ---- Tk thread: life
    TkApp& root() { return *root_; }
    void mainloop();
    void close();
    // Runs fn from the event loop once the window is mapped on screen (at once after that),
    // so that a dialog opened by it stands over the window; never once the window closed.
    void when_shown(std::function<void()> fn);
    void set_on_submit(SubmitFn fn) { on_submit = std::move(fn); }
    std::string _t(const std::string& key, const zandrel_i18n::Values& values = {}) const;
    // A copy of `language` that any thread may read (texts built off the Tk thread).
    std::string shown_language() const;
    void log_layout_diagnostics();

    // ---- Tk thread: wiring by the main program
    void attach_log_handler(std::shared_ptr<GuiLogHandler> handler);
    void enable_search_results(const std::string& initial = "6", std::function<void(long long)> on_change = {});
    void set_search_results(const std::string& value);
    void enable_dual_mode(const std::string& initial = "large", std::function<void(const std::string&)> on_change = {});
    void enable_backup(std::function<void()> on_backup = {});
    void enable_settings(std::function<void()> on_settings = {});
    void enable_updates(std::function<void(const Json&)> on_result = {});
    void enable_privacy(const std::optional<std::string>& url = std::nullopt);
    void enable_themes(std::vector<ThemeEntry> entries, const std::string& current = "Default",
                       std::function<void(const std::string&)> on_change = {});
    void refresh_themes(std::vector<ThemeEntry> entries);
    void set_theme_watchdog(std::function<void()> fn) { _theme_watchdog = std::move(fn); }
    // The entries for refresh_themes when a theme refresh message arrives.
    void set_theme_refresh(std::function<std::vector<ThemeEntry>()> fn) { _theme_refresh = std::move(fn); }
    void enable_language(std::function<void(const std::string&)> on_change = {}) {
        _on_language_change = std::move(on_change);
    }
    void set_backup_status(const std::string& text, bool open_panel = false);
    void _clear_backup_status();

    // ---- Tk thread: rebuilds
    void apply_theme(std::shared_ptr<WindowTheme> theme);
    // The theme painted now, or none (the built-in look).
    const WindowTheme* theme() const { return _theme.get(); }
    void apply_language(const std::string& setting);

    // ---- Tk thread: handlers (bound to the widgets; public for tests)
    void _on_send();
    void _on_goodbye_click() { _start_shutdown_countdown(); }
    void _on_debug_toggle();
    void _apply_debug();
    void _on_results_select();
    void _on_model_select();
    void _on_theme_select();
    void _on_language_select();
    void _on_backup_click();
    void _on_settings_click();
    void _on_privacy_click();
    void _poll();
    void _close_main_thread();
    // Closes the open dialogs (message boxes, the settings window), then the window.
    void _close_for_stop();
    void _start_shutdown_countdown();
    void _tick_shutdown();
    void _restore_power_plan();
    void _on_canvas_resize(std::optional<std::pair<int, int>> size = std::nullopt);
    void _layout_utility();
    void _repack_utility_plain();
    // The utility column scrolled by delta controls; false when all of it is shown.
    bool _util_scroll(int delta);
    void _on_util_scrollbar(const TkApp::Args& a);

    // ---- display texts and values
    std::string _model_display(const std::string& code) const;
    std::string _model_code(const std::string& display) const;
    std::string _theme_display(const std::string& label) const;
    std::string _theme_internal(const std::string& text) const;
    std::string _language_display(const std::string& setting) const;
    std::string _language_setting_for_display(const std::string& display) const;

    // A pane of the window: a read-only Tk text widget (plain layout) or a canvas pane.
    struct Pane {
        std::string widget;                      // text widget path (plain layout)
        std::unique_ptr<CanvasTextPane> canvas;  // canvas layout
        std::unique_ptr<TkFont> font;
        // A plain pane follows new lines and resizes while its view ends at its last line.
        bool follow = true;
    };
    void _append(Pane& pane, const std::string& text);
    // The pane's logical lines, without a final line break.
    std::string pane_text(Pane& pane);

    // A registered utility control.
    struct UtilEntry {
        std::string widget;
        std::optional<std::string> item;  // canvas window item id
        bool always = false;
        std::string flag;
    };
    void _util_register(const std::string& widget, bool always = false, const std::string& flag = "");
    bool _util_visible(const UtilEntry& e) const;

    // ---- state (names as the rest of the program knows them)
    SubmitFn on_submit;
    std::mutex queue_mu_;
    std::deque<WindowMessage> _queue;
    std::atomic<bool> _closing{false};
    std::shared_ptr<GuiLogHandler> _log_handler;
    std::shared_ptr<WindowTheme> _theme;
    std::string _language_setting;
    std::string language;
    std::function<void(const std::string&)> _on_language_change;
    bool _dual_enabled = false;
    std::function<void(const std::string&)> _on_model_change;
    bool _results_enabled = false;
    std::function<void(long long)> _on_results_change;
    bool _themes_enabled = false;
    std::vector<ThemeEntry> _theme_entries;
    std::function<void(const std::string&)> _on_theme_change;
    bool _backup_enabled = false;
    bool _backup_open = false;
    std::function<void()> _on_backup_clicked;
    std::function<void()> _on_settings_clicked;
    std::function<void(const Json&)> _on_update_result;
    std::function<void()> _theme_watchdog;
    std::function<std::vector<ThemeEntry>()> _theme_refresh;
    long long _poll_tick = 0;
    int _shutdown_remaining = 0;
    std::string _privacy_url = DEFAULT_PRIVACY_URL;

    bool _canvas_mode = false;
    Pane log_text, transcript_text;
    std::string outer_panes, panes, utility, canvas;
    std::string entry_row, entry, send_btn;
    std::string goodbye_btn, debug_btn, results_label, results_combo, model_label, model_combo, theme_label,
        theme_combo, language_label, language_combo, backup_btn, backup_status, settings_btn, privacy_btn,
        utility_note;
    // The note's paragraphs after its first, each a label of its own, so that a column too short
    // for the whole note still scrolls to every line of it.
    std::vector<std::string> utility_note_more;
    // Tcl variable names of the utility controls.
    std::string debug_var, results_var, model_var, theme_var, language_var;
    std::vector<std::pair<std::string, std::string>> _language_choices;
    std::vector<UtilEntry> _util_windows;
    std::optional<std::string> _canvas_bg, _char_canvas_id;
    std::string _accent_bar_id, _util_glass_id;
    std::unique_ptr<PhotoImage> _util_glass_photo;
    std::optional<std::pair<int, int>> _util_glass_cfg;
    std::array<int, 4> _util_rect{0, 0, UtilityPaneWidth, 100};
    // The column's width and wrap length at the display's scaling, the first visible control
    // it shows, and its scrollbar (shown only while the controls do not all fit).
    int _util_width = UtilityPaneWidth;
    int _util_wrap = UtilityWrapLength;
    int _util_first = 0;
    std::string util_scrollbar;
    std::optional<std::string> _util_sb_item;
    int _util_plain_height = 0;
    // The background the utility labels are given (none: their frame's own).
    std::optional<std::string> _util_label_bg;

    // Platform seams: the browser opener, the power-plan layer and where the bootstrapper's
    // saved plan lies (empty: the shared data folder's power_plan.txt).
    std::function<void(const std::string&)> open_url = os_layer::open_in_browser;
    os_layer::PowerPlanControl* power_plan = &os_layer::system_power_plan();
    std::filesystem::path power_plan_file;

private:
    void post(WindowMessage m);
    bool debug_on();
    std::string var_get(const std::string& var);
    void _build();
    void _build_plain(WindowTheme* theme);
    void _build_canvas(WindowTheme* theme);
    void build_text_pane(Pane& pane, const std::string& name, WindowTheme* theme, int height,
                         const std::string& family_key, const std::string& size_key, const std::string& def_family,
                         int def_size, const std::string& bg_key, const std::string& fg_key);
    void make_canvas_pane(Pane& pane, const std::string& tag, WindowTheme* theme, const std::string& family_key,
                          const std::string& size_key, const std::string& def_family, int def_size,
                          const std::string& fg_key, const std::string& bg_key, const std::string& tint_fallback);
    std::unique_ptr<TkFont> _make_font(WindowTheme* theme, const std::string& family_key, const std::string& size_key,
                                       const std::string& def_family, int def_size);
    void _build_entry_row();
    void _build_utility_widgets(WindowTheme* theme);
    std::string configure_util_styles(WindowTheme* theme, const std::string& util_fg, std::string& combo_style);
    std::optional<std::string> util_surface(WindowTheme* theme);
    Rgb tk_rgb(const std::string& colour);
    void bind_plain_pane(Pane& pane, const std::string& scrollbar);
    void hand_keys_to_entry();
    void keep_focus_off_panes();
    void color_plain_pane(const std::string& widget, WindowTheme* theme, const std::string& bg_key,
                          const std::string& fg_key);
    void style_plain_utility_frame(const std::string& surface, const std::string& fg);
    std::string make_button(const std::string& name, const std::string& text, const std::string& style,
                            std::function<void()> fn);
    std::string make_label(const std::string& name, const std::string& text, const std::optional<std::string>& fg,
                           bool wrap);
    std::string make_combo(const std::string& name, const std::string& var, const std::vector<std::string>& values,
                           const std::string& state, int width, const std::string& style, std::function<void()> on_select);
    std::string new_var(const std::string& value);
    std::string command(std::function<void()> fn);
    void relayout_utility();
    double ui_scale();
    void scale_ttk_arrows();
    std::string opening_geometry();
    void size_utility_column();
    std::string register_build_command(TkApp::Command fn);
    void bind_util_scrolling(const std::string& widget);
    struct UtilView {
        std::vector<std::size_t> shown;  // indices of the visible controls
        int first = 0, count = 0, last_first = 0;
        bool overflow = false;
    };
    int util_extent(const UtilEntry& e);
    int util_room();
    UtilView util_view();
    void set_util_scrollbar(const UtilView& v);
    void place_util_item(std::optional<std::string>& item, const std::string& widget, int x, int y);
    std::string pack_top_pad(const UtilEntry& e);
    void teardown();
    void release_drawing();
    void drop_retired_commands();
    struct Captured;
    Captured capture_state();
    void refill_panes(const Captured& c);
    void restore_state(const Captured& c);
    std::filesystem::path power_plan_path() const;
    void report_message_failure(const WindowMessage& m, const std::string& what);
    void drain_queue();
    void set_language(std::string code);

    mutable std::mutex language_mu_;
    std::string language_copy_;
    std::unique_ptr<TkApp> root_;
    std::unique_ptr<CanvasPaneRouter> router_;
    std::string close_command_;
    std::vector<std::string> build_commands_, retired_commands_;
    std::vector<std::string> build_vars_;
    std::optional<std::uint64_t> poll_timer_, tick_timer_;
    // A drain is under way (a poll inside a box that one of its messages opened only looks
    // for a stop).
    bool draining_ = false;
    const std::atomic<bool>* stop_flag_ = nullptr;
    // The toolkit theme's own arrow and indicator sizes (pixels at 1x), read once.
    std::vector<int> base_ttk_sizes_;
};

}  // namespace zandrel_gui
