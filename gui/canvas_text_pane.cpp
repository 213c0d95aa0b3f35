/*
 * Draws scrollable, selectable text panes as items on a Tk canvas and hands pointer, wheel, page
 * and copy events to them. A pane keeps logical lines and a lazily built cache of wrapped display
 * lines, with a mapping from each display line to its logical line; drawing, hit tests, scrolling
 * and selection count in display lines. An empty scroll value stands for the end of the text, and
 * the pinned flag makes new text keep the pane there. A width change drops the cache but first
 * notes the top text position, which the next rebuild turns back into a scroll index. The router
 * picks the pane under the pointer, gives it the event and tells Tk whether other bindings may
 * still run.
 */
#include "gui/canvas_text_pane.h"

#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>

namespace zandrel_gui {

namespace {

// Cuts toward zero: 3.9 gives 3 and -3.9 gives -3.
long long to_int(double v) { return static_cast<long long>(std::trunc(v)); }

// Quotient rounded toward minus infinity; b must not be 0. With 18-pixel rows a point 5 pixels
// above the first row gives -1, where plain division would give 0 and count it as that row.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string num(long long v) { return std::to_string(v); }

// Text split at every "\n"; k newlines give k + 1 pieces.
std::vector<std::string> split_lines(const std::string& text) { return text::split(text, "\n"); }

// Byte offsets of the code points of s, plus s.size() at the end.
std::vector<std::size_t> code_point_offsets(std::string_view s) {
    // Bytes of the form 10xxxxxx continue a code point and are skipped. "aé" has three bytes and
    // gives 0, 1, 3, so code point i spans out[i] up to out[i + 1], the last one included.
    std::vector<std::size_t> out;
    out.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
    out.push_back(s.size());
    return out;
}

}  // namespace

// The pane keeps a pointer to the measurer, not a copy, so the measurer must outlive the pane.
CanvasTextPane::CanvasTextPane(Canvas canvas_, std::string tag_, double x, double y, double w, double h,
                               const TextMeasurer& font_, std::string fg_, Rgb tint_rgb_, double tint_alpha_,
                               std::string sel_color_, long long max_lines_)
    : canvas(std::move(canvas_)),
      tag(std::move(tag_)),
      rect{to_int(x), to_int(y), to_int(w), to_int(h)},
      font(&font_),
      fg(std::move(fg_)),
      tint_rgb(tint_rgb_),
      tint_alpha(tint_alpha_),
      sel_color(std::move(sel_color_)),
      max_lines(max_lines_) {
    // Row height with two pixels of air, at least 14: a line space of 11 gives 13 and is raised to
    // 14, one of 15 gives 17.
    _line_h = std::max<long long>(font->linespace() + 2, 14);
    // A text colour Tk cannot read would make every draw fail; the colour functions' fallback
    // stands in for it.
    if (canvas.app && !canvas.app->try_call({"winfo", "rgb", ".", fg})) {
        std::string fallback = _blend_hex(fg, fg, 1.0);
        logging::get_logger("Zandrel.GUI").warning("Unreadable pane text colour " + text::repr(fg) + "; using " + fallback);
        fg = fallback;
    }
}

// ------------------------------------------------------------------ text model

void CanvasTextPane::set_rect(double x, double y, double w, double h) {
    std::array<long long, 4> r{to_int(x), to_int(y), to_int(w), to_int(h)};
    // A pane at its end stays there whatever the new size shows; one scrolled up keeps its
    // top line, also when the new width wraps it differently.
    if (r[2] != rect[2]) {
        // Must run before rect changes: top_position reads the old wrapping, and _ensure_display
        // would rewrap to the new width. An anchor still waiting for a rebuild is kept, since
        // scroll does not reflect it yet.
        if (!pinned && _display && !_top_anchor) _top_anchor = top_position();
        _display.reset();
    }
    rect = r;
    // A number left by the last draw would hold the old end; an empty scroll is worked out afresh
    // from the new height.
    if (pinned) scroll.reset();
}

// Both edges count as inside, so a point on an edge shared by two panes is in both; the router
// then takes the first of its list.
bool CanvasTextPane::contains(double x, double y) const {
    auto [rx, ry, rw, rh] = rect;
    return rx <= x && x <= rx + rw && ry <= y && y <= ry + rh;
}

void CanvasTextPane::clear() {
    lines.clear();
    _display.reset();
    // The 0 does not hold the pane at the top: pinned is set, so the next add_text or set_content
    // empties scroll and the pane follows its end.
    scroll = 0;
    pinned = true;
}

// The thumb's column is set aside even when no thumb shows, so the wrapping does not change when
// one appears. The floor of 10 keeps the width positive for _wrap.
long long CanvasTextPane::_text_width() const { return std::max<long long>(rect[2] - 2 * _pad_x - _thumb_w, 10); }

// Each call starts a new logical line; nothing is joined to the previous one, and "a\n" adds "a"
// and an empty line. The pane is not redrawn here.
void CanvasTextPane::add_text(const std::string& raw) {
    std::string text = text::sanitize_utf8(raw);
    long long width = _text_width();
    for (auto& piece : split_lines(text)) {
        lines.push_back(std::move(piece));
        // A cache of the right width is extended by the new line alone, so a long log is not
        // rewrapped for each message. Otherwise the cache is dropped and _ensure_display rebuilds
        // it when next needed.
        if (_display && _wrap_width == width) append_wrapped(lines.back(), width);
        else _display.reset();
    }
    trim_to_cap();
    if (pinned) scroll.reset();
}

// Expects piece to be the last entry of lines already, since its index is taken from the size, and
// a valid cache wrapped at this width.
void CanvasTextPane::append_wrapped(const std::string& piece, long long width) {
    long long index = static_cast<long long>(lines.size()) - 1;
    for (auto& d : _wrap(piece, width)) {
        _display->push_back(std::move(d));
        _mapping.push_back(index);
    }
}

// Drops the oldest logical lines over the cap. A valid cache loses their display lines and
// keeps the rest, so the result equals a full rewrap without doing one.
void CanvasTextPane::trim_to_cap() {
    // A cap of 0 or less means no limit. With a cap of 3 and 5 lines, 2 are dropped: a mapping of
    // 0 0 1 2 3 4 loses its first three entries and the rest, 2 3 4, become 0 1 2.
    if (max_lines <= 0 || static_cast<long long>(lines.size()) <= max_lines) return;
    long long drop = static_cast<long long>(lines.size()) - max_lines;
    lines.erase(lines.begin(), lines.begin() + drop);
    // A waiting anchor moves with its line; if that line was dropped, it goes to the start of the
    // oldest line left.
    if (_top_anchor) *_top_anchor = _top_anchor->first < drop ? std::pair<long long, long long>{0, 0}
                                                              : std::pair<long long, long long>{_top_anchor->first - drop, _top_anchor->second};
    if (!_display) return;
    while (!_mapping.empty() && _mapping.front() < drop) {
        _mapping.pop_front();
        _display->pop_front();
    }
    for (auto& m : _mapping) m -= drop;
}

std::string CanvasTextPane::content() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// No value is treated as empty text, which leaves one empty line, whereas clear leaves none;
// content gives "" for both. A pane scrolled up keeps its scroll number, and draw clamps it to the
// new text.
void CanvasTextPane::set_content(const std::optional<std::string>& text) {
    lines.clear();
    for (auto& piece : split_lines(text::sanitize_utf8(text.value_or("")))) lines.push_back(std::move(piece));
    _display.reset();
    trim_to_cap();
    if (pinned) scroll.reset();
}

bool CanvasTextPane::fits(std::string_view s, long long width) const { return font->measure(s) <= width; }

// Longest prefixes that fit, at least one code point each. The search doubles a bound first,
// so a huge word costs measures of about the piece's length, not of the whole rest.
void CanvasTextPane::break_word(const std::string& word, long long width, std::vector<std::string>& out) const {
    // Cuts happen at code point bounds, so no piece splits a UTF-8 sequence. The search relies on
    // a longer prefix not measuring narrower than a shorter one.
    std::vector<std::size_t> cp = code_point_offsets(word);
    std::size_t start = 0;  // code point index
    const std::size_t total = cp.size() - 1;
    auto prefix_fits = [&](std::size_t n) {
        return fits(std::string_view(word).substr(cp[start], cp[start + n] - cp[start]), width);
    };
    while (start < total) {
        std::size_t len = total - start;
        // The minimum of 1 is taken without measuring, so the loop advances even when a single
        // code point is wider than the line.
        std::size_t lo = 1, hi = len;
        std::size_t probe = 2;
        while (probe < len && prefix_fits(probe)) {
            lo = probe;
            probe *= 2;
        }
        // If the doubling stopped on a probe that did not fit, the answer lies below it; if it ran
        // past the end, the whole rest is still possible. With 11 of 100 fitting, 2, 4 and 8 fit
        // and 16 does not, so the search goes on in 8 to 15 and tries 12, 10 and 11.
        hi = probe < len ? probe - 1 : len;
        while (lo < hi) {
            // Rounded up on purpose: with lo 4 and hi 5, rounding down would give 4 again and the
            // loop would not end.
            std::size_t mid = (lo + hi + 1) / 2;
            if (prefix_fits(mid)) lo = mid;
            else hi = mid - 1;
        }
        out.push_back(word.substr(cp[start], cp[start + lo] - cp[start]));
        start += lo;
    }
}

// Greedy wrap at single spaces: a word joins the current piece while the whole still fits. With
// room for five characters of equal width, "aa bb cc" gives "aa bb" and "cc"; the space at the
// break is in neither piece.
std::vector<std::string> CanvasTextPane::_wrap(const std::string& text, long long width) const {
    if (width <= 0) return {text};
    std::vector<std::string> out;
    std::string current;
    for (const auto& w : text::split(text, " ")) {
        std::string trial = current.empty() ? w : current + " " + w;
        if (fits(trial, width)) {
            current = std::move(trial);
            continue;
        }
        // The piece so far must go out first, because break_word appends straight to out and would
        // otherwise overtake it.
        if (!current.empty()) {
            out.push_back(std::move(current));
            current.clear();
        }
        if (fits(w, width)) {
            current = w;
            continue;
        }
        // The last fragment of a broken word is a finished piece, so the next word starts a new
        // one.
        break_word(w, width, out);
    }
    if (!current.empty()) out.push_back(std::move(current));
    // An empty line still yields one piece, so it takes a row on screen and has an entry in the
    // mapping, which display_index_of relies on.
    if (out.empty()) out.emplace_back();
    return out;
}

// Brings the cache in step with lines and width; code that reads display lines goes through here
// first. If the first logical line wraps into two pieces and the second into one, the mapping is 0
// 0 1, in rising order.
CanvasTextPane::DisplayView CanvasTextPane::_ensure_display() {
    long long width = _text_width();
    if (!_display || _wrap_width != width) {
        _wrap_width = width;
        _mapping.clear();
        _display.emplace();
        for (std::size_t i = 0; i < lines.size(); ++i)
            for (auto& d : _wrap(lines[i], width)) {
                _display->push_back(std::move(d));
                _mapping.push_back(static_cast<long long>(i));
            }
        // Done after the fill, because display_index_of reads the new mapping and pieces. The
        // anchor is used once, so later scrolling is not pulled back to it.
        if (_top_anchor) {
            scroll = display_index_of(*_top_anchor);
            _top_anchor.reset();
        }
    }
    return DisplayView{_mapping, *_display};
}

// Counts whole rows: 90 pixels between the paddings hold five rows of 18, 89 hold four. At least
// 1, so paging and the thumb ratio work in a very low pane.
long long CanvasTextPane::_visible_count() const {
    return std::max<long long>(floor_div(rect[3] - 2 * _pad_y, _line_h), 1);
}

// Largest useful index for the top row: 12 display lines with 5 visible give 7, and text that fits
// gives 0.
long long CanvasTextPane::_bottom_scroll(const std::deque<long long>& mapping) const {
    return std::max<long long>(static_cast<long long>(mapping.size()) - _visible_count(), 0);
}

// Exceptions end here, so a caller that is tearing down the window can carry on.
void CanvasTextPane::cleanup() {
    try {
        if (canvas.app) canvas.app->try_call({canvas.path, "delete", tag});
    } catch (...) {
    }
}

// ------------------------------------------------------------------ drawing

void CanvasTextPane::call(const TkApp::Args& args) { canvas.app->call(args); }

// The stored number is returned unclamped; it may exceed bottom after lines were dropped, until
// the next draw corrects it.
long long CanvasTextPane::current_scroll(long long bottom) const { return scroll ? *scroll : bottom; }

// n must not be 0. The thumb takes the visible share of the height, at least 14 pixels: in a pane
// 200 high, 10 visible of 50 lines give 40, while 10 of 500 would give 4 and become 14. The track
// leaves one pixel free at each end.
CanvasTextPane::ThumbGeometry CanvasTextPane::thumb_size(long long n) const {
    long long h = rect[3];
    double ratio = static_cast<double>(_visible_count()) / static_cast<double>(n);
    return ThumbGeometry{std::max<long long>(14, to_int(static_cast<double>(h) * ratio)), h - 2};
}

// No thumb when the lines fit or when it would have no room to move; a returned geometry thus has
// a positive travel.
std::optional<CanvasTextPane::ThumbGeometry> CanvasTextPane::thumb_geometry(long long n) const {
    if (n <= _visible_count()) return std::nullopt;
    ThumbGeometry g = thumb_size(n);
    if (g.track_h <= g.thumb_h) return std::nullopt;
    return g;
}

// Maps the scroll range onto the free travel. For a pane at y 100 with a track of 198 and a thumb
// of 40, start 20 of bottom 40 gives 100 + 79 + 1 = 180. on_drag inverts this formula, so the two
// must change together.
long long CanvasTextPane::thumb_top(long long start, long long bottom, const ThumbGeometry& g) const {
    double frac = static_cast<double>(start) / static_cast<double>(std::max<long long>(bottom, 1));
    return rect[1] + to_int(frac * static_cast<double>(g.track_h - g.thumb_h)) + 1;
}

// Returns the row fill, then the text colour on it. A light selection colour gets dark text, a
// dark one light text.
std::pair<std::string, std::string> CanvasTextPane::selection_colors() const {
    if (_luminance(_hex_to_rgb(sel_color)) > 140) return {_blend_hex("#ffffff", sel_color, 0.85), "#101418"};
    // Light text on the selection colour itself, darkened as far as the text needs.
    return {_readable_fill(sel_color, "#f0f4f8"), "#f0f4f8"};
}

// Removes the pane's items by tag and creates them anew. Tk stacks later items above earlier ones,
// so the order matters: glass, frame, selection, text, thumb.
void CanvasTextPane::draw() {
    auto [x, y, w, h] = rect;
    if (w <= 10 || h <= 10) return;
    const std::string& c = canvas.path;
    call({c, "delete", tag});
    call({c, "create", "image", num(x), num(y), "-anchor", "nw", "-image", _glass(w, h).name(), "-tags", tag});
    call({c, "create", "rectangle", num(x), num(y), num(x + w), num(y + h), "-fill", "", "-outline",
          _blend_hex(fg, tint_rgb, 0.35), "-width", "1", "-tags", tag});

    DisplayView view = _ensure_display();
    long long n = static_cast<long long>(view.display.size());
    long long bottom = _bottom_scroll(view.mapping);
    // This stores a number even for a pane that follows its end, which is why add_text and
    // set_content must empty scroll again while pinned.
    scroll = std::clamp<long long>(current_scroll(bottom), 0, bottom);
    long long start = *scroll;
    long long end = std::min(start + _visible_count(), n);
    long long cy = y + _pad_y;
    auto selected = [&](long long i) { return _sel_disp && _sel_disp->first <= i && i <= _sel_disp->second; };
    auto [sel_fill, sel_text_color] = selection_colors();

    // Selection fills get a pass of their own before the text; in a shared loop, a row's fill
    // would lie above the text of the row before it.
    for (long long i = start; i < end; ++i) {
        if (!selected(i)) continue;
        long long ty = cy + (i - start) * _line_h;
        call({c, "create", "rectangle", num(x + 1), num(ty), num(x + w - 1), num(ty + _line_h - 1), "-fill", sel_fill,
              "-outline", "", "-tags", tag});
    }
    for (long long i = start; i < end; ++i) {
        long long ty = cy + (i - start) * _line_h;
        call({c, "create", "text", num(x + _pad_x), num(ty), "-anchor", "nw", "-text", view.display[i], "-font",
              font->name(), "-fill", selected(i) ? sel_text_color : fg, "-tags", tag});
    }
    if (auto g = thumb_geometry(n)) {
        long long tx = x + w - _thumb_w - 1;
        call({c, "create", "image", num(tx), num(thumb_top(start, bottom, *g)), "-anchor", "nw", "-image",
              _thumb(static_cast<double>(g->thumb_h)).name(), "-tags", tag});
    }
}

// The image is made again when the whole-pixel size or the tint changes, so scrolling reuses it.
// The key is stored last: if making the image throws, the next call tries again.
PhotoImage& CanvasTextPane::_glass(double w, double h) {
    TintKey key{to_int(w), to_int(h), tint_rgb, tint_alpha};
    if (_tint_cfg != key) {
        // Opacity from 0 to 1 becomes 0 to 255, cut down: 0.35 gives 89.
        long long a = to_int(tint_alpha * 255);
        _tint_photo = canvas.app->photo_from_png(_rgba_png(tint_rgb[0], tint_rgb[1], tint_rgb[2], a, key.w, key.h));
        _tint_cfg = key;
    }
    return *_tint_photo;
}

PhotoImage& CanvasTextPane::_thumb(double thumb_h) {
    std::pair<long long, long long> key{_thumb_w, to_int(thumb_h)};
    if (_thumb_cfg != key) {
        _thumb_photo = canvas.app->photo_from_png(_rgba_png(255, 255, 255, 150, key.first, key.second));
        _thumb_cfg = key;
    }
    return *_thumb_photo;
}

// Uses the same geometry helpers as draw, so the area that reacts to the pointer matches the thumb
// on screen. No value when no thumb is shown.
std::optional<CanvasTextPane::ThumbRect> CanvasTextPane::_sb_rect() {
    DisplayView view = _ensure_display();
    long long n = static_cast<long long>(view.display.size());
    long long bottom = _bottom_scroll(view.mapping);
    auto g = thumb_geometry(n);
    if (!g) return std::nullopt;
    long long start = std::max<long long>(0, std::min(current_scroll(bottom), bottom));
    return ThumbRect{rect[0] + rect[2] - _thumb_w - 1, thumb_top(start, bottom, *g), _thumb_w, g->thumb_h};
}

// Shared by paging, track clicks and thumb drags. Reaching the end pins the pane again, so new
// text scrolls it; stopping anywhere above unpins it.
void CanvasTextPane::_set_scroll(double cur) {
    long long bottom = _bottom_scroll(_ensure_display().mapping);
    long long v = std::max<long long>(0, std::min(to_int(cur), bottom));
    scroll = v;
    pinned = v >= bottom;
    draw();
}

namespace {

// Wrapped pieces of a line are parted at single spaces (or inside a word too long for a
// line): the piece after one that starts at `start` starts one past its end, or right at it.
long long next_piece_start(long long start, const std::string& piece, const std::u32string& whole) {
    // Counts code points, not bytes. In "ab cd" the piece "ab" ends at 2, on a space, so the next
    // starts at 3; in "abcdef" cut after "abc" the next starts at 3 directly.
    long long next = start + static_cast<long long>(text::to_u32(piece).size());
    if (next < static_cast<long long>(whole.size()) && whole[static_cast<std::size_t>(next)] == U' ') ++next;
    return next;
}

}  // namespace

// Names the top row by logical line and code point offset, which keep their meaning when the width
// changes, unlike a display index. If "ab cd ef" is wrapped into three words and "ef" is on top,
// the offset is 6.
std::pair<long long, long long> CanvasTextPane::top_position() {
    DisplayView view = _ensure_display();
    if (view.mapping.empty()) return {0, 0};
    const long long top = std::clamp<long long>(current_scroll(_bottom_scroll(view.mapping)), 0,
                                                static_cast<long long>(view.mapping.size()) - 1);
    const long long line = view.mapping[static_cast<std::size_t>(top)];
    long long first = top;
    while (first > 0 && view.mapping[static_cast<std::size_t>(first - 1)] == line) --first;
    long long offset = 0;
    const std::u32string whole = text::to_u32(lines[static_cast<std::size_t>(line)]);
    for (long long i = first; i < top; ++i) offset = next_piece_start(offset, view.display[static_cast<std::size_t>(i)], whole);
    return {line, offset};
}

// Reverse of top_position under the present wrapping: finds the last piece of the line that starts
// at or before the offset. Offset 6 in "ab cd ef" gives the second piece when wrapped as "ab cd"
// and "ef", and the first when the text fits on one row.
long long CanvasTextPane::display_index_of(std::pair<long long, long long> place) const {
    if (_mapping.empty()) return 0;
    const long long line = std::clamp<long long>(place.first, 0, _mapping.back());
    // The mapping is sorted and each logical line has at least one entry, so this lands on the
    // line's first piece.
    auto it = std::lower_bound(_mapping.begin(), _mapping.end(), line);
    long long index = it - _mapping.begin();
    const std::u32string whole = text::to_u32(lines[static_cast<std::size_t>(line)]);
    long long offset = 0;
    for (long long i = index; i < static_cast<long long>(_mapping.size()) && _mapping[static_cast<std::size_t>(i)] == line; ++i) {
        if (offset > place.second) break;
        index = i;
        offset = next_piece_start(offset, (*_display)[static_cast<std::size_t>(i)], whole);
    }
    return index;
}

// Takes effect at the next _ensure_display: the anchor is read during a rebuild, so the cache is
// dropped to force one. Unpinning keeps later text from moving the pane to its end. Nothing is
// drawn here.
void CanvasTextPane::show_from(long long line, long long offset) {
    _top_anchor = std::pair<long long, long long>{line, offset};
    _display.reset();
    pinned = false;
}

void CanvasTextPane::page(long long delta) {
    long long bottom = _bottom_scroll(_ensure_display().mapping);
    long long cur = current_scroll(bottom);
    // One row less than a page, so a row of the old view stays in sight: 10 visible rows move by
    // 9.
    long long step = std::max<long long>(1, _visible_count() - 1);
    _set_scroll(static_cast<double>(delta > 0 ? cur + step : cur - step));
}

// Moves one row per event whatever the size of delta: negative goes toward the end, anything else
// toward the start.
void CanvasTextPane::on_wheel(long long delta) {
    long long bottom = _bottom_scroll(_ensure_display().mapping);
    long long cur = current_scroll(bottom);
    if (delta < 0) {
        cur = std::min(cur + 1, bottom);
    } else {
        cur = std::max<long long>(cur - 1, 0);
        pinned = false;
    }
    scroll = cur;
    // Also covers text that fits whole: a turn upward has just unpinned the pane, but with bottom
    // 0 it is still at its end and must keep following.
    if (cur >= bottom) pinned = true;
    draw();
}

// ------------------------------------------------------------------ pointer and selection

std::optional<long long> CanvasTextPane::_view_line_at(double x, double y) {
    // Gives an index into all display lines, not a row on screen, or no value outside the pane or
    // past the last line.
    if (!contains(x, y)) return std::nullopt;
    DisplayView view = _ensure_display();
    long long n = static_cast<long long>(view.display.size());
    long long s = current_scroll(_bottom_scroll(view.mapping));
    long long idx = floor_div(to_int(y) - rect[1] - _pad_y, _line_h) + s;
    if (0 <= idx && idx < n) return idx;
    return std::nullopt;
}

void CanvasTextPane::on_press(double x, double y) {
    // A grab has no release event here; it lasts until the next press ends it.
    _thumb_grab.reset();
    // The thumb's column lies inside the pane, so it is tested before the text. It reacts two
    // pixels beyond each side of the thumb; a press above or below the thumb moves by a page.
    if (auto sb = _sb_rect()) {
        long long ry = rect[1], rh = rect[3];
        bool in_column = sb->tx - 2 <= x && x <= sb->tx + sb->tw + 2 && ry <= y && y <= ry + rh;
        if (in_column) {
            long long bottom = _bottom_scroll(_ensure_display().mapping);
            long long cur = current_scroll(bottom);
            if (sb->ty <= y && y <= sb->ty + sb->th) {
                // Keeps the pointer height and the scroll of the press, from which on_drag works
                // out each move.
                _thumb_grab = std::pair<long long, long long>{to_int(y), cur};
                return;
            }
            long long step = std::max<long long>(1, _visible_count() - 1);
            if (y < sb->ty) _set_scroll(static_cast<double>(std::max<long long>(cur - step, 0)));
            else _set_scroll(static_cast<double>(std::min(cur + step, bottom)));
            return;
        }
    }
    auto idx = _view_line_at(x, y);
    if (!idx) return;
    // The anchor stays at the pressed line while a drag moves the other end; both are display line
    // indexes, and the selection includes both ends.
    _anchor_disp = *idx;
    _sel_disp = std::pair<long long, long long>{*idx, *idx};
    draw();
}

void CanvasTextPane::on_drag(double x, double y) {
    if (_thumb_grab) {
        auto [grab_y, grab_scroll] = *_thumb_grab;
        DisplayView view = _ensure_display();
        long long n = static_cast<long long>(view.display.size());
        if (n == 0) return;  // a grab needs a shown thumb; nothing to move without lines
        long long y0 = rect[1];
        ThumbGeometry g = thumb_size(n);
        long long bottom = _bottom_scroll(view.mapping);
        long long ty0 = thumb_top(grab_scroll, bottom, g);  // where the thumb stood at the press
        // The distance from thumb top to pointer is taken from the press, not from the last move,
        // so rounding does not add up over a long drag.
        long long off = grab_y - ty0;
        long long ty = to_int(y) - off;
        long long rz = std::max<long long>(g.track_h - g.thumb_h, 1);
        // Solves thumb_top for the scroll index, to the nearest row. With y0 0, a travel of 158
        // and bottom 40, a thumb top of 159 gives 40 * 158 / 158 = 40, the end.
        double s = std::nearbyint(static_cast<double>(bottom * (ty - y0 - 1)) / static_cast<double>(rz));
        _set_scroll(s);
        return;
    }
    if (!_anchor_disp) return;
    auto idx = _view_line_at(x, y);
    if (!idx) {
        long long s = current_scroll(_bottom_scroll(_ensure_display().mapping));
        // A point on no line counts as the last visible row when it is at or below the lower edge,
        // otherwise as the top row.
        idx = y >= rect[1] + rect[3] ? s + _visible_count() - 1 : s;
    }
    _sel_disp = std::minmax(*_anchor_disp, *idx);
    draw();
}

// Copies display lines, so a wrapped line comes out with a newline at each wrap. The range is cut
// to the lines that exist now, since trimming or a rewrap may have left fewer than when it was
// made.
std::optional<std::string> CanvasTextPane::selection_text() {
    if (!_sel_disp) return std::nullopt;
    auto [lo, hi] = *_sel_disp;
    const auto& display = _ensure_display().display;
    long long n = static_cast<long long>(display.size());
    if (n == 0) return std::nullopt;
    lo = std::max<long long>(lo, 0);
    hi = std::min(hi, n - 1);
    if (lo > hi) return std::nullopt;
    std::string out;
    for (long long i = lo; i <= hi; ++i) {
        if (i > lo) out += '\n';
        out += display[i];
    }
    return out;
}

void CanvasTextPane::clear_selection() {
    // The router calls this on the other panes at each press; without a selection there is no
    // needless redraw.
    if (!_sel_disp) return;
    _sel_disp.reset();
    _anchor_disp.reset();
    draw();
}

// ------------------------------------------------------------------ event routing

CanvasPaneRouter::~CanvasPaneRouter() {
    // The bound callbacks hold a pointer to this router, so they must go before it does. Each
    // binding is removed before its command, and a failure with one does not stop the rest.
    for (const auto& b : bindings_) {
        try {
            if (root_.main_window_exists() && (b.tag == "." || root_.winfo_exists(b.tag)))
                root_.try_call({"bind", b.tag, b.sequence, ""});
            root_.unregister_command(b.command);
        } catch (...) {
        }
    }
}

// The order counts: the first match wins in hit tests and in copying.
std::vector<CanvasTextPane*> CanvasPaneRouter::panes() const {
    std::vector<CanvasTextPane*> out;
    for (CanvasTextPane* p : {log_text, transcript_text})
        if (p) out.push_back(p);
    return out;
}

CanvasTextPane* CanvasPaneRouter::_pane_under(double x, double y) {
    if (!_canvas_mode) return nullptr;
    for (CanvasTextPane* p : panes())
        if (p->contains(x, y)) return p;
    return nullptr;
}

std::string CanvasPaneRouter::_on_canvas_press(const PaneEvent& e) {
    CanvasTextPane* pane = _pane_under(static_cast<double>(e.x), static_cast<double>(e.y));
    // Clearing the other panes leaves at most the pressed one with a highlight, so a copy is
    // unambiguous. A press outside the panes clears them all.
    for (CanvasTextPane* p : panes())
        if (p != pane) p->clear_selection();
    if (!pane) return "";
    // The keys go to the entry row, whoever held them (Send, a utility button, a dropdown):
    // what the user types next goes there. Its selection, older than the pane's highlight, is
    // let go, so Ctrl+C (bound on the root window) copies the line just highlighted.
    if (!entry.empty() && root_.try_call({"winfo", "exists", entry}).value_or("0") == "1") {
        root_.try_call({"focus", entry});
        root_.try_call({entry, "selection", "clear"});
    }
    // Needed when the focus did not move to the entry: _on_copy gives a selection in the focused
    // widget precedence over the pane's.
    clear_focus_selection();
    pane->on_press(static_cast<double>(e.x), static_cast<double>(e.y));
    return "break";
}

// Goes to the pane now under the pointer, not the one pressed; a pane with neither a grab nor an
// anchor ignores it.
std::string CanvasPaneRouter::_on_canvas_drag(const PaneEvent& e) {
    CanvasTextPane* pane = _pane_under(static_cast<double>(e.x), static_cast<double>(e.y));
    if (!pane) return "";
    pane->on_drag(static_cast<double>(e.x), static_cast<double>(e.y));
    return "break";
}

std::string CanvasPaneRouter::_on_canvas_wheel(const PaneEvent& e) {
    CanvasTextPane* pane = _pane_under(static_cast<double>(e.x), static_cast<double>(e.y));
    if (!pane) return "";
    long long delta = e.delta;
    // Button events carry no wheel delta, and bind turns text that is not a number into 0; button
    // 4 then means up and any other down.
    if (delta == 0) delta = e.num == 4 ? 1 : -1;
    pane->on_wheel(delta > 0 ? 1 : -1);
    return "break";
}

std::string CanvasPaneRouter::_on_canvas_page(const PaneEvent& e, long long delta) {
    if (!_canvas_mode) return "";
    // The keys are bound on the root window, so the screen position is used and turned into canvas
    // coordinates: pointer 740 with the canvas at 100 gives 640. With no pane there, the log pane
    // is paged.
    long long cx = e.x_root - root_.winfo_int("rootx", canvas);
    long long cy = e.y_root - root_.winfo_int("rooty", canvas);
    CanvasTextPane* pane = _pane_under(static_cast<double>(cx), static_cast<double>(cy));
    if (!pane) pane = log_text;
    if (!pane) return "";
    pane->page(delta);
    return "break";
}

// Text widgets keep their selection as a tag, entry-like widgets answer "selection present", so
// the class decides the question. A failed call counts as no selection.
bool CanvasPaneRouter::focus_holds_selection() {
    auto focus = root_.try_call({"focus"});
    if (!focus || focus->empty()) return false;
    auto cls = root_.try_call({"winfo", "class", *focus});
    if (!cls) return false;
    if (*cls == "Text") {
        auto r = root_.try_call({*focus, "tag", "ranges", "sel"});
        return r && !r->empty();
    }
    if (*cls == "Entry" || *cls == "TEntry" || *cls == "Spinbox" || *cls == "TSpinbox" || *cls == "TCombobox") {
        auto r = root_.try_call({*focus, "selection", "present"});
        return r && *r == "1";
    }
    return false;
}

void CanvasPaneRouter::clear_focus_selection() {
    if (!focus_holds_selection()) return;
    const std::string focus = root_.try_call({"focus"}).value_or("");
    if (root_.try_call({"winfo", "class", focus}).value_or("") == "Text") root_.try_call({focus, "tag", "remove", "sel", "1.0", "end"});
    else root_.try_call({focus, "selection", "clear"});
}

std::string CanvasPaneRouter::_on_copy() {
    // An empty result lets the focused widget's own copy binding run.
    if (focus_holds_selection()) return "";
    for (CanvasTextPane* p : panes()) {
        auto sel = p->selection_text();
        if (!sel || sel->empty()) continue;
        try {
            // Cleared first, because Tk's append adds to what the clipboard already holds.
            root_.clipboard_clear();
            root_.clipboard_append(*sel);
            return "break";
        } catch (const TkError&) {
            continue;
        }
    }
    for (const auto& w : text_panes) {
        auto ranges = root_.try_call({w, "tag", "ranges", "sel"});
        if (!ranges || ranges->empty()) continue;
        auto sel = root_.try_call({w, "get", "sel.first", "sel.last"});
        if (!sel || sel->empty()) continue;
        root_.clipboard_clear();
        root_.clipboard_append(*sel);
        return "break";
    }
    return "";
}

// Tk passes the values in the order of fields, so position i of the arguments belongs to
// fields[i]. The command name is recorded for the destructor to unbind.
void CanvasPaneRouter::bind(const std::string& tag, const std::string& seq, const std::vector<std::string>& fields,
                            std::function<std::string(const PaneEvent&)> fn) {
    std::string cmd = root_.bind(tag, seq, fields, [fields, fn = std::move(fn)](const TkApp::Args& a) {
        PaneEvent e;
        for (std::size_t i = 0; i < fields.size() && i < a.size(); ++i) {
            long long v = 0;
            if (!text::parse_int(a[i], v)) v = 0;
            const std::string& f = fields[i];
            if (f == "%x") e.x = v;
            else if (f == "%y") e.y = v;
            else if (f == "%X") e.x_root = v;
            else if (f == "%Y") e.y_root = v;
            else if (f == "%D") e.delta = v;
            else if (f == "%b") e.num = v;
        }
        return fn(e);
    });
    bindings_.push_back({tag, seq, cmd});
}

void CanvasPaneRouter::bind_canvas(const std::string& canvas_path) {
    canvas = canvas_path;
    bind(canvas_path, "<Button-1>", {"%x", "%y"}, [this](const PaneEvent& e) { return _on_canvas_press(e); });
    bind(canvas_path, "<B1-Motion>", {"%x", "%y"}, [this](const PaneEvent& e) { return _on_canvas_drag(e); });
    // X11 may report wheel turns as presses of buttons 4 and 5, so both forms share one handler.
    for (const char* seq : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
        bind(canvas_path, seq, {"%x", "%y", "%D", "%b"}, [this](const PaneEvent& e) { return _on_canvas_wheel(e); });
}

void CanvasPaneRouter::bind_root_keys() {
    bind(".", "<Prior>", {"%X", "%Y"}, [this](const PaneEvent& e) { return _on_canvas_page(e, -1); });
    bind(".", "<Next>", {"%X", "%Y"}, [this](const PaneEvent& e) { return _on_canvas_page(e, +1); });
    // Tk tells the two apart by letter case, so Ctrl+C also works with Caps Lock on.
    for (const char* seq : {"<Control-c>", "<Control-C>"})
        bind(".", seq, {}, [this](const PaneEvent&) { return _on_copy(); });
}

}  // namespace zandrel_gui
