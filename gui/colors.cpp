/*
 * Turns colour settings into RGB triples, mixes them, picks legible text and fill colours, and
 * encodes a flat translucent colour as an in-memory PNG. Colour values pass through _to_rgb, which
 * hands strings to _hex_to_rgb; a string that does not parse becomes FALLBACK_COLOR instead of an
 * error. _readable_text and _readable_fill step a colour toward black or white with _over until
 * _contrast_ratio reaches MIN_TEXT_CONTRAST. The functions keep no state between calls.
 */
#include "gui/colors.h"

#include "platform/text.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zandrel_gui {

namespace {

bool is_hex_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// One two-character piece as a base-16 number the way the original number parser takes it:
// surrounding white space and one sign allowed.
std::optional<int> parse_hex_piece(std::u32string_view piece) {
    std::string s = text::strip(text::to_utf8(piece));
    std::u32string u = text::to_u32(s);
    bool negative = false;
    std::size_t i = 0;
    if (i < u.size() && (u[i] == '+' || u[i] == '-')) negative = u[i++] == '-';
    if (i >= u.size()) return std::nullopt;
    int v = 0;
    for (; i < u.size(); ++i) {
        if (!is_hex_digit(u[i])) return std::nullopt;
        v = v * 16 + (u[i] <= '9' ? u[i] - '0' : u[i] - 'a' + 10);
    }
    // A piece such as "-1" yields a negative channel, so later code cannot assume 0 to 255:
    // channel_light clamps, while rgb_text and _blend_hex keep the low eight bits.
    return negative ? -v : v;
}

// PNG stores integers most significant byte first, whatever the host's byte order; 258 becomes the
// bytes 0, 0, 1, 2.
void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 255));
    out.push_back(static_cast<char>((v >> 16) & 255));
    out.push_back(static_cast<char>((v >> 8) & 255));
    out.push_back(static_cast<char>(v & 255));
}

void put_chunk(std::string& out, const char* type, std::string_view data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers type and data but not the length, so these two are joined while the
    // length, which counts data only, is written separately.
    std::string body(type, 4);
    body.append(data);
    out.append(body);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    put_u32(out, static_cast<std::uint32_t>(crc & 0xffffffffUL));
}

std::string zlib_compress(const std::string& raw) {
    uLongf cap = compressBound(static_cast<uLong>(raw.size()));
    std::string out(cap, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    // compress2 has replaced cap, the worst-case size, with the number of bytes written; this cuts
    // off the unused tail.
    out.resize(cap);
    return out;
}

}  // namespace

Rgb _hex_to_rgb(const std::optional<std::string>& color) {
    std::u32string s = text::to_u32(text::lower(text::strip(color.value_or(""))));
    if (s.empty() || s[0] != '#' || (s.size() != 4 && s.size() != 7)) return FALLBACK_COLOR;
    // The length check above counted the hash, and all leading hashes go here, so "####abc" passes
    // and reads as abc.
    std::size_t hashes = s.find_first_not_of(U'#');
    s.erase(0, hashes == std::u32string::npos ? s.size() : hashes);
    if (s.size() == 3) s = {s[0], s[0], s[1], s[1], s[2], s[2]};
    Rgb out{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Extra hashes can leave fewer than six digits, and min keeps the start within the string.
        // "##12" leaves "12", whose second piece is empty and so gives the fallback.
        std::u32string_view piece = std::u32string_view(s).substr(std::min(s.size(), 2 * i), 2);
        auto v = parse_hex_piece(piece);
        if (!v) return FALLBACK_COLOR;
        out[i] = *v;
    }
    return out;
}

Rgb _to_rgb(const ColorValue& color) {
    if (const auto* t = std::get_if<Rgb>(&color)) return *t;
    if (const auto* d = std::get_if<std::array<double, 3>>(&color))
        return Rgb{static_cast<int>(std::trunc((*d)[0])), static_cast<int>(std::trunc((*d)[1])),
                   static_cast<int>(std::trunc((*d)[2]))};
    if (const auto* s = std::get_if<std::string>(&color)) return _hex_to_rgb(*s);
    return _hex_to_rgb(std::nullopt);
}

// The weights sum to 1 and apply to raw channel values, so black gives 0 and white about 255;
// relative_luminance linearises the channels first.
double _luminance(const Rgb& rgb) {
    double sum = 0.299 * rgb[0] + 0.587 * rgb[1];
    sum = sum + 0.114 * rgb[2];
    return sum;
}

std::string _blend_hex(const ColorValue& fg, const ColorValue& bg, double amount) {
    Rgb f = _to_rgb(fg), b = _to_rgb(bg);
    long long out[3];
    for (int i = 0; i < 3; ++i) {
        double v = f[i] * amount;
        v = v + b[i] * (1.0 - amount);
        // Truncates where _over rounds: 255 over 0 at amount 0.5 gives 127 here and 128 there. The
        // mask wraps instead of clamping, so 256 would become 0.
        out[i] = static_cast<long long>(std::trunc(v)) & 255;
    }
    return text::format("#%02llx%02llx%02llx", out[0], out[1], out[2]);
}

std::optional<std::string> _theme_fg_colors(const std::optional<std::string>& foreground,
                                            const std::optional<std::string>& background) {
    if (foreground && !foreground->empty()) return foreground;
    if (!background || background->empty()) return std::string("#222222");
    // Pure red has a luminance of about 76 and gets the light text; an unparsable background is
    // judged as FALLBACK_COLOR.
    return _luminance(_hex_to_rgb(background)) < 128 ? "#e0e0e0" : "#222222";
}

namespace {

double channel_light(int c) {
    double v = std::clamp(c, 0, 255) / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double relative_luminance(const Rgb& c) {
    return 0.2126 * channel_light(c[0]) + 0.7152 * channel_light(c[1]) + 0.0722 * channel_light(c[2]);
}

std::string rgb_text(const Rgb& c) { return text::format("#%02x%02x%02x", c[0] & 255, c[1] & 255, c[2] & 255); }

double worst_contrast(const Rgb& fg, const std::vector<Rgb>& backgrounds) {
    // 21 is the largest possible ratio, white against black: 1.05 / 0.05. An empty list therefore
    // returns 21.
    double worst = 21.0;
    for (const auto& b : backgrounds) worst = std::min(worst, _contrast_ratio(fg, b));
    return worst;
}

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// The least blend of `from` toward `to` (in twentieths) that `good` accepts.
template <class Good>
std::optional<Rgb> least_blend(const Rgb& from, const Rgb& to, Good good) {
    // Step 0 tries the starting colour itself and step 20 the pure end colour.
    for (int step = 0; step <= 20; ++step) {
        Rgb c = _over(to, step / 20.0, from);
        if (good(c)) return c;
    }
    return std::nullopt;
}

}  // namespace

double _contrast_ratio(const Rgb& a, const Rgb& b) {
    double la = relative_luminance(a), lb = relative_luminance(b);
    // Sorting the two makes argument order irrelevant and the ratio at least 1; the 0.05 keeps the
    // divisor above zero for black.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb _over(const Rgb& top, double alpha, const Rgb& under) {
    Rgb out{};
    for (int i = 0; i < 3; ++i) out[i] = static_cast<int>(std::lround(top[i] * alpha + under[i] * (1.0 - alpha)));
    return out;
}

std::string _readable_text(const ColorValue& wanted, const std::vector<Rgb>& backgrounds) {
    const Rgb w = _to_rgb(wanted);
    auto good = [&](const Rgb& c) { return worst_contrast(c, backgrounds) >= MIN_TEXT_CONTRAST; };
    if (good(w)) return rgb_text(w);
    // Try first the end that reads better on these backgrounds.
    bool dark_first = worst_contrast(kBlack, backgrounds) >= worst_contrast(kWhite, backgrounds);
    // The other end is worth trying because a midway step can succeed where both ends fail:
    // against black and white backgrounds together, each end has contrast 1 with one of them,
    // while a mid grey stands out from both.
    for (const Rgb& end : dark_first ? std::array<Rgb, 2>{kBlack, kWhite} : std::array<Rgb, 2>{kWhite, kBlack})
        if (auto c = least_blend(w, end, good)) return rgb_text(*c);
    // No step was good enough, so the result is the better end even though it misses the
    // threshold.
    return rgb_text(dark_first ? kBlack : kWhite);
}

std::string _readable_fill(const ColorValue& wanted, const ColorValue& text_color) {
    const Rgb w = _to_rgb(wanted), t = _to_rgb(text_color);
    auto good = [&](const Rgb& c) { return _contrast_ratio(c, t) >= MIN_TEXT_CONTRAST; };
    // The fill moves away from the text colour: white text has contrast 21 with black and 1 with
    // white, so its fill darkens.
    const bool light_text = _contrast_ratio(t, kBlack) >= _contrast_ratio(t, kWhite);
    if (auto c = least_blend(w, light_text ? kBlack : kWhite, good)) return rgb_text(*c);
    return rgb_text(light_text ? kBlack : kWhite);
}

std::optional<std::pair<long long, long long>> _png_declared_size(std::string_view png) {
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    // 24 bytes reach just past the height: signature 8, chunk length 4, type 4, width 4, height 4.
    if (png.size() < 24 || png.substr(0, 8) != signature || png.substr(12, 4) != "IHDR") return std::nullopt;
    auto be32 = [&](std::size_t at) {
        long long v = 0;
        // Without the unsigned cast, a byte of 128 or more could sign-extend and overwrite the
        // higher bits of v.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return std::pair<long long, long long>{be32(16), be32(20)};
}

std::string _rgba_png(long long r, long long g, long long b, long long a, double w, double h) {
    long long width = std::max(1LL, static_cast<long long>(std::trunc(w)));
    long long height = std::max(1LL, static_cast<long long>(std::trunc(h)));
    const char pixel[4] = {static_cast<char>(r & 255), static_cast<char>(g & 255), static_cast<char>(b & 255),
                           static_cast<char>(a & 255)};
    // Each PNG row starts with a filter byte, 0 meaning unfiltered. A 2 by 3 image has rows of 9
    // bytes, 27 in total before compression.
    std::string row(1, '\0');
    row.reserve(1 + 4 * width);
    for (long long x = 0; x < width; ++x) row.append(pixel, 4);
    std::string raw;
    raw.reserve(row.size() * height);
    for (long long y = 0; y < height; ++y) raw += row;

    std::string ihdr;
    put_u32(ihdr, static_cast<std::uint32_t>(width));
    put_u32(ihdr, static_cast<std::uint32_t>(height));
    // Eight bits per channel, colour type 6 (RGBA), then standard compression, standard filtering
    // and no interlacing.
    ihdr += std::string{'\x08', '\x06', '\x00', '\x00', '\x00'};

    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", zlib_compress(raw));
    put_chunk(png, "IEND", "");
    return png;
}

}  // namespace zandrel_gui
