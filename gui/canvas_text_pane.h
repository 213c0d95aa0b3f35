// CanvasTextPane: a translucent text pane drawn entirely as items on a Tk canvas (a glass
// image of the pane's exact size, word-wrapped display lines, a slim scrollbar thumb and a
// line-granular selection), and CanvasPaneRouter, which routes the canvas's pointer events
// and the root window's Page Up / Page Down / Ctrl+C keys to the pane concerned.
//
// Vocabulary: a logical line is one stored line (no "\n"); a display line is one wrapped piece
// of it as drawn; scroll positions and selections count display lines.
//
// Text operations never redraw; their caller calls `draw`, which deletes every item carrying
// the pane's tag and creates them again. The wrap cache is extended in place while it is valid
// at the current width, also when the line cap trims the oldest lines.
//
// Tk thread only (see tk_app.h). The pane does not own its canvas or font; both must outlive
// it. It owns its glass and thumb images. Panes and the router must not outlive the TkApp;
// the router removes its bindings when dropped.
#pragma once

#include "gui/colors.h"
#include "gui/tk_app.h"

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zandrel_gui {

// A canvas widget: the interpreter and the widget path. The app may be unset for text-model
// use only (no drawing).
struct Canvas {
    TkApp* app = nullptr;
    std::string path;
};

class CanvasTextPane {
public:
    CanvasTextPane(Canvas canvas, std::string tag, double x, double y, double w, double h, const TextMeasurer& font,
                   std::string fg, Rgb tint_rgb, double tint_alpha = 0.7, std::string sel_color = "#88c0ff",
                   long long max_lines = 5000);
    CanvasTextPane(const CanvasTextPane&) = delete;
    CanvasTextPane& operator=(const CanvasTextPane&) = delete;

    // ---- text model and geometry
    void set_rect(double x, double y, double w, double h);
    bool contains(double x, double y) const;
    void clear();
    long long _text_width() const;
    void add_text(const std::string& text);
    std::string content() const;
    void set_content(const std::optional<std::string>& text);
    std::vector<std::string> _wrap(const std::string& text, long long width) const;
    struct DisplayView {
        const std::deque<long long>& mapping;
        const std::deque<std::string>& display;
    };
    DisplayView _ensure_display();
    long long _bottom_scroll(const std::deque<long long>& mapping) const;
    long long _visible_count() const;
    void cleanup();

    // ---- drawing and scrolling
    void draw();
    PhotoImage& _glass(double w, double h);
    PhotoImage& _thumb(double thumb_h);
    struct ThumbRect {
        long long tx, ty, tw, th;
    };
    std::optional<ThumbRect> _sb_rect();
    void _set_scroll(double cur);
    // The first shown display line as (logical line, code point offset in it), and the view
    // that starts at the display line holding such a place (resolved at the next wrap, so it
    // holds whatever width the pane then has).
    std::pair<long long, long long> top_position();
    void show_from(long long line, long long offset);
    void page(long long delta);
    void on_wheel(long long delta);

    // ---- pointer and selection
    std::optional<long long> _view_line_at(double x, double y);
    void on_press(double x, double y);
    void on_drag(double x, double y);
    std::optional<std::string> selection_text();
    void clear_selection();

    // ---- fields
    Canvas canvas;
    std::string tag;
    std::array<long long, 4> rect;  // x, y, w, h
    const TextMeasurer* font;
    std::string fg;
    Rgb tint_rgb;
    double tint_alpha;
    std::string sel_color;
    long long max_lines;
    std::deque<std::string> lines;
    std::optional<long long> scroll = 0;
    bool pinned = true;
    std::deque<long long> _mapping;
    std::optional<std::deque<std::string>> _display;
    // A view scrolled up waiting for the next wrap: (logical line, code point offset).
    std::optional<std::pair<long long, long long>> _top_anchor;
    std::optional<long long> _wrap_width;
    std::unique_ptr<PhotoImage> _tint_photo;
    struct TintKey {
        long long w, h;
        Rgb rgb;
        double alpha;
        bool operator==(const TintKey&) const = default;
    };
    std::optional<TintKey> _tint_cfg;
    std::unique_ptr<PhotoImage> _thumb_photo;
    std::optional<std::pair<long long, long long>> _thumb_cfg;
    std::optional<long long> _anchor_disp;
    std::optional<std::pair<long long, long long>> _sel_disp;
    std::optional<std::pair<long long, long long>> _thumb_grab;
    long long _line_h;
    long long _pad_y = 4;
    long long _pad_x = 8;
    long long _thumb_w = 6;

private:
    struct ThumbGeometry {
        long long thumb_h, track_h;
    };
    bool fits(std::string_view s, long long width) const;
    void break_word(const std::string& word, long long width, std::vector<std::string>& out) const;
    void append_wrapped(const std::string& piece, long long width);
    void trim_to_cap();
    long long current_scroll(long long bottom) const;
    // The display line holding (logical line, code point offset); needs a valid wrap.
    long long display_index_of(std::pair<long long, long long> place) const;
    // Thumb height and track height for n display lines; thumb_geometry gives no value when
    // no thumb is shown.
    ThumbGeometry thumb_size(long long n) const;
    std::optional<ThumbGeometry> thumb_geometry(long long n) const;
    long long thumb_top(long long start, long long bottom, const ThumbGeometry& g) const;
    std::pair<std::string, std::string> selection_colors() const;
    void call(const TkApp::Args& args);
};

// The fields a pointer or key event handler reads; missing ones read as 0.
struct PaneEvent {
    long long x = 0, y = 0, x_root = 0, y_root = 0, delta = 0, num = 0;
};

// The window's routing of canvas events to its two panes (log first, then transcript).
// A pane pointer that is null stands for "not a canvas pane" (the plain layout's widgets).
// Handlers return "break" when they acted on a pane and "" otherwise.
class CanvasPaneRouter {
public:
    explicit CanvasPaneRouter(TkApp& root) : root_(root) {}
    ~CanvasPaneRouter();
    CanvasPaneRouter(const CanvasPaneRouter&) = delete;
    CanvasPaneRouter& operator=(const CanvasPaneRouter&) = delete;

    bool _canvas_mode = false;
    CanvasTextPane* log_text = nullptr;
    CanvasTextPane* transcript_text = nullptr;
    std::string canvas;  // path of the canvas layout's canvas
    std::string entry;   // the entry row, which a press on a pane gives the keys
    // The plain layout's read-only text widgets, whose selection Ctrl+C copies.
    std::vector<std::string> text_panes;

    CanvasTextPane* _pane_under(double x, double y);
    std::string _on_canvas_press(const PaneEvent& e);
    std::string _on_canvas_drag(const PaneEvent& e);
    std::string _on_canvas_wheel(const PaneEvent& e);
    std::string _on_canvas_page(const PaneEvent& e, long long delta);
    // Copies the first pane selection (canvas panes, then text panes), unless the focused
    // widget holds a selection of its own (the entry row's Ctrl+C copies that one).
    std::string _on_copy();

    // "<Button-1>", "<B1-Motion>", "<MouseWheel>", "<Button-4>", "<Button-5>" on the canvas.
    void bind_canvas(const std::string& canvas_path);
    // "<Prior>", "<Next>", "<Control-c>", "<Control-C>" on the root window.
    void bind_root_keys();

private:
    std::vector<CanvasTextPane*> panes() const;
    bool focus_holds_selection();
    void clear_focus_selection();
    void bind(const std::string& tag, const std::string& seq, const std::vector<std::string>& fields,
              std::function<std::string(const PaneEvent&)> fn);

    TkApp& root_;
    struct Binding {
        std::string tag, sequence, command;
    };
    std::vector<Binding> bindings_;
};

}  // namespace zandrel_gui
