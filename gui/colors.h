// Colour texts, blending, brightness, the readable text colour of a theme, and solid RGBA PNG
// images made in memory at an exact pixel size (the Tk 8.6 canvas cannot scale image items).
// Pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zandrel_gui {

using Rgb = std::array<int, 3>;
// A colour value: nothing, a colour text ("#rrggbb" / "#rgb"), or an RGB triple (reals are
// truncated toward zero).
using ColorValue = std::variant<std::monostate, std::string, std::array<double, 3>, Rgb>;

inline constexpr Rgb FALLBACK_COLOR{20, 22, 28};

// Colour text -> triple; the fallback colour for anything that is not a colour text.
Rgb _hex_to_rgb(const std::optional<std::string>& color);
Rgb _to_rgb(const ColorValue& color);
// 0.299 r + 0.587 g + 0.114 b, summed in that order.
double _luminance(const Rgb& rgb);
// fg weighted by amount over bg, "#rrggbb"; channels truncated, low 8 bits kept.
std::string _blend_hex(const ColorValue& fg, const ColorValue& bg, double amount);

// The text colour for a theme's window from its foreground and background colour texts.
std::optional<std::string> _theme_fg_colors(const std::optional<std::string>& foreground,
                                            const std::optional<std::string>& background);
// `theme` is any type with `std::optional<std::string> color(key) const`; no theme gives
// nothing (callers keep Tk's default colours).
template <class ThemeT>
std::optional<std::string> _theme_fg(const ThemeT* theme) {
    if (!theme) return std::nullopt;
    return _theme_fg_colors(theme->color("foreground"), theme->color("background"));
}

// Text must stand out from what it is drawn on by at least this contrast ratio.
inline constexpr double MIN_TEXT_CONTRAST = 4.5;
// The contrast ratio of two colours by their relative luminance (1 for equal, 21 for black on
// white), as accessibility checks measure it.
double _contrast_ratio(const Rgb& a, const Rgb& b);
// `wanted` as "#rrggbb" when it reaches MIN_TEXT_CONTRAST on every one of `backgrounds`; else
// the least blend of it toward black or white that does; black or white, whichever reads
// better, when no blend does.
std::string _readable_text(const ColorValue& wanted, const std::vector<Rgb>& backgrounds);
// A fill for text in `text_color`: `wanted` when the text reads on it, else the least blend of
// it away from the text (toward black under light text, toward white under dark) that does.
std::string _readable_fill(const ColorValue& wanted, const ColorValue& text_color);
// `top` at opacity alpha (0 to 1) over `under`, as the screen shows it.
Rgb _over(const Rgb& top, double alpha, const Rgb& under);

// The largest image drawn: a PNG declaring more is refused before any pixel is decoded (a small
// file can declare billions of pixels). The pixel bound guards memory; the side bound is the
// display's own: an X pixmap holds at most 32767 pixels a side, and a photo any wider or taller
// makes the server refuse its pixmap, which ends the program.
inline constexpr long long MAX_IMAGE_SIDE = 32767;
inline constexpr long long MAX_IMAGE_PIXELS = 32LL * 1024 * 1024;
// The width and height a PNG declares in its header, or nothing when the bytes do not begin
// with a PNG signature and header chunk.
std::optional<std::pair<long long, long long>> _png_declared_size(std::string_view png);

// A w x h truecolour-with-alpha PNG (signature, IHDR, one IDAT, IEND), every pixel
// (r, g, b, a) with each channel's low 8 bits; sizes below 1 become 1, fractions truncated.
std::string _rgba_png(long long r, long long g, long long b, long long a, double w = 1, double h = 1);

}  // namespace zandrel_gui
