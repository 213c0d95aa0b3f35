// The utility column's size and scrolling, in both layouts. Its width and the wrap length of
// its labels follow the display's scaling (and widen for a control that needs more); when its
// controls do not fit its height, it shows them from a first one on, moved by a scrollbar and
// by the wheel over any of them.
#include "gui/zandrel_gui.h"

#include "platform/text.h"

#include <algorithm>
#include <cmath>

namespace zandrel_gui {

namespace {

constexpr int UtilPadX = 10;
// The plain column's frame border on both sides, and the canvas scrollbar's inset.
constexpr int ColumnBorders = 4;
// What the plain column's frame takes above and below its controls besides its caption.
constexpr int PlainFrameInset = 8;
// The canvas column's controls start this far below its top, and keep this gap between them.
constexpr int CanvasTopPad = 10;
constexpr int CanvasGap = 8;

int scaled(int px, double s) { return static_cast<int>(std::lround(px * s)); }

}  // namespace

// Desktop scalings come in quarter steps; the toolkit's pixels per point at 96 dpi is 1x.
double ZandrelGUI::ui_scale() {
    double points = 96.0 / 72.0;
    if (auto v = root_->try_call({"tk", "scaling"})) text::parse_double(*v, points);
    if (!std::isfinite(points)) return 1.0;
    return std::max(1.0, std::round(points / (96.0 / 72.0) * 4) / 4);
}

// Called once the column's controls exist: the width that holds the widest of them (shown or
// not, so that the column keeps its width as controls come and go) and the scrollbar.
void ZandrelGUI::size_utility_column() {
    TkApp& r = *root_;
    const std::string parent = _canvas_mode ? canvas : utility;
    util_scrollbar = parent + ".util_sb";
    r.call({"ttk::scrollbar", util_scrollbar, "-orient", "vertical", "-command",
            register_build_command([this](const TkApp::Args& a) {
                _on_util_scrollbar(a);
                return std::string();
            })});
    r.call({"update", "idletasks"});
    int widest = 0;
    for (const auto& e : _util_windows) widest = std::max(widest, r.winfo_int("reqwidth", e.widget));
    const int sb = r.winfo_int("reqwidth", util_scrollbar);
    // The plain column pads its controls on both sides; the canvas one only on the left.
    const int beside = (_canvas_mode ? 1 : 2) * UtilPadX + sb + ColumnBorders;
    _util_width = std::max(scaled(UtilityPaneWidth, ui_scale()), widest + beside);
    for (const auto& e : _util_windows) bind_util_scrolling(e.widget);
    bind_util_scrolling(util_scrollbar);
    if (_canvas_mode) return;
    r.call({utility, "configure", "-width", std::to_string(_util_width)});
    r.call({"pack", "propagate", utility, "0"});
    build_commands_.push_back(r.bind(utility, "<Configure>", {"%h"}, [this](const TkApp::Args& a) {
        long long h = 0;
        if (!a.empty() && text::parse_int(a[0], h) && h != _util_plain_height) {
            _util_plain_height = static_cast<int>(h);
            _repack_utility_plain();
        }
        return std::string();
    }));
}

std::string ZandrelGUI::register_build_command(TkApp::Command fn) {
    std::string name = root_->register_command("zandrel_gui_cmd", std::move(fn));
    build_commands_.push_back(name);
    return name;
}

void ZandrelGUI::bind_util_scrolling(const std::string& widget) {
    TkApp& r = *root_;
    auto wheel = [this](const TkApp::Args& a) {
        long long delta = 0, button = 0;
        if (a.size() >= 2) {
            text::parse_int(a[0], delta);
            text::parse_int(a[1], button);
        }
        if (delta == 0) delta = button == 4 ? 1 : -1;
        // Without anything to scroll the wheel keeps its own meaning (a dropdown's value).
        return _util_scroll(delta > 0 ? -1 : 1) ? std::string("break") : std::string();
    };
    for (const char* seq : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
        build_commands_.push_back(r.bind(widget, seq, {"%D", "%b"}, wheel));
}

// --- what fits -------------------------------------------------------------------------------------

int ZandrelGUI::util_extent(const UtilEntry& e) {
    const int h = root_->winfo_int("reqheight", e.widget);
    if (_canvas_mode) return h + CanvasGap;
    long long pad = 0;
    text::parse_int(pack_top_pad(e), pad);
    return h + static_cast<int>(pad);
}

int ZandrelGUI::util_room() {
    TkApp& r = *root_;
    if (_canvas_mode) return _util_rect[3] - CanvasTopPad;
    long long caption = 0;
    text::parse_int(r.try_call({"font", "metrics", "TkDefaultFont", "-linespace"}).value_or("0"), caption);
    return r.winfo_int("height", utility) - static_cast<int>(caption) - PlainFrameInset;
}

// The visible controls, their heights, and the shown range [first, first + count).
ZandrelGUI::UtilView ZandrelGUI::util_view() {
    UtilView v;
    for (std::size_t i = 0; i < _util_windows.size(); ++i)
        if (_util_visible(_util_windows[i])) v.shown.push_back(i);
    std::vector<int> heights;
    for (std::size_t i : v.shown) heights.push_back(util_extent(_util_windows[i]));
    const int room = util_room();
    const int n = static_cast<int>(v.shown.size());
    auto fitting = [&](int first) {
        int used = 0, count = 0;
        for (int i = first; i < n && used + heights[i] <= room; ++i) used += heights[i], ++count;
        return std::max(count, std::min(1, n - first));  // the first one always shows
    };
    // The last first control worth scrolling to: from it on, all the rest fit.
    int last_first = 0;
    for (int f = n - 1; f >= 0; --f)
        if (fitting(f) == n - f) last_first = f;
        else break;
    v.first = std::clamp(_util_first, 0, last_first);
    v.count = fitting(v.first);
    v.overflow = v.count < n;
    v.last_first = last_first;
    return v;
}

// --- scrolling ----------------------------------------------------------------------------------

bool ZandrelGUI::_util_scroll(int delta) {
    UtilView v = util_view();
    if (!v.overflow) return false;
    _util_first = std::clamp(v.first + delta, 0, v.last_first);
    relayout_utility();
    return true;
}

// "moveto fraction" or "scroll n units|pages", as a scrollbar sends them.
void ZandrelGUI::_on_util_scrollbar(const TkApp::Args& a) {
    UtilView v = util_view();
    if (!v.overflow || a.empty()) return;
    const int n = static_cast<int>(v.shown.size());
    if (a[0] == "moveto" && a.size() >= 2) {
        double f = 0;
        if (!text::parse_double(a[1], f) || !std::isfinite(f)) return;
        _util_first = std::clamp(static_cast<int>(std::lround(f * n)), 0, v.last_first);
    } else if (a[0] == "scroll" && a.size() >= 3) {
        long long k = 0;
        if (!text::parse_int(a[1], k)) return;
        const long long step = a[2] == "pages" ? std::max(1, v.count - 1) : 1;
        _util_first = static_cast<int>(std::clamp<long long>(v.first + k * step, 0, v.last_first));
    } else {
        return;
    }
    relayout_utility();
}

void ZandrelGUI::set_util_scrollbar(const UtilView& v) {
    const double n = static_cast<double>(std::max<std::size_t>(v.shown.size(), 1));
    root_->try_call({util_scrollbar, "set", std::to_string(v.first / n), std::to_string((v.first + v.count) / n)});
}

// --- the two layouts ---------------------------------------------------------------------------------

void ZandrelGUI::_repack_utility_plain() {
    if (_canvas_mode) {
        _layout_utility();
        return;
    }
    TkApp& r = *root_;
    for (const auto& e : _util_windows) r.try_call({"pack", "forget", e.widget});
    r.try_call({"pack", "forget", util_scrollbar});
    r.try_call({"update", "idletasks"});
    UtilView v = util_view();
    _util_first = v.first;
    if (v.overflow) {
        r.call({"pack", util_scrollbar, "-in", utility, "-side", "right", "-fill", "y", "-pady", "2"});
        set_util_scrollbar(v);
    }
    for (int i = v.first; i < v.first + v.count; ++i) {
        const UtilEntry& e = _util_windows[v.shown[static_cast<std::size_t>(i)]];
        r.call({"pack", e.widget, "-in", utility, "-side", "top", "-anchor", "w", "-padx", std::to_string(UtilPadX),
                "-pady", r.make_list({pack_top_pad(e), "0"})});
    }
}

void ZandrelGUI::_layout_utility() {
    if (!_canvas_mode) return;
    TkApp& r = *root_;
    auto [x, y, w, h] = _util_rect;
    if (w <= 0) return;
    if (!_util_glass_cfg || *_util_glass_cfg != std::pair<int, int>{w, h}) {
        _util_glass_photo = r.photo_from_png(_rgba_png(UtilGlassRgb[0], UtilGlassRgb[1], UtilGlassRgb[2], UtilGlassAlpha, w, h));
        _util_glass_cfg = std::pair<int, int>{w, h};
    }
    r.call({canvas, "coords", _util_glass_id, std::to_string(x), std::to_string(y)});
    r.try_call({canvas, "itemconfigure", _util_glass_id, "-image", _util_glass_photo->name()});
    r.try_call({"update", "idletasks"});
    UtilView v = util_view();
    _util_first = v.first;
    std::vector<bool> placed(_util_windows.size(), false);
    int ycur = y + CanvasTopPad;
    for (int i = v.first; i < v.first + v.count; ++i) {
        const std::size_t k = v.shown[static_cast<std::size_t>(i)];
        place_util_item(_util_windows[k].item, _util_windows[k].widget, x + UtilPadX, ycur);
        placed[k] = true;
        ycur += util_extent(_util_windows[k]);
    }
    for (std::size_t k = 0; k < _util_windows.size(); ++k)
        if (!placed[k] && _util_windows[k].item) r.try_call({canvas, "itemconfigure", *_util_windows[k].item, "-state", "hidden"});
    if (v.overflow) {
        const int sb = r.winfo_int("reqwidth", util_scrollbar);
        place_util_item(_util_sb_item, util_scrollbar, x + w - sb - 2, y + 2);
        r.try_call({canvas, "itemconfigure", *_util_sb_item, "-height", std::to_string(std::max(h - 4, 1))});
        set_util_scrollbar(v);
    } else if (_util_sb_item) {
        r.try_call({canvas, "itemconfigure", *_util_sb_item, "-state", "hidden"});
    }
}

void ZandrelGUI::place_util_item(std::optional<std::string>& item, const std::string& widget, int x, int y) {
    TkApp& r = *root_;
    if (!item) {
        item = r.call({canvas, "create", "window", std::to_string(x), std::to_string(y), "-window", widget, "-anchor", "nw"});
    } else {
        r.call({canvas, "coords", *item, std::to_string(x), std::to_string(y)});
    }
    r.try_call({canvas, "itemconfigure", *item, "-state", "normal"});
}

}  // namespace zandrel_gui
