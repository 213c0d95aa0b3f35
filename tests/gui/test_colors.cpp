/*
 * Checks the colour arithmetic and the PNG writer. The colour tests feed texts and triples through
 * parsing, blending and contrast and compare exact results or a minimum contrast. The PNG tests
 * take the bytes apart by offset, inflate the pixel data with zlib, and at the end load a picture
 * into a real Tk interpreter to compare pixels.
 */
#include "gui/colors.h"
#include "gui_test_support.h"

#include <zlib.h>

#include <gtest/gtest.h>

using namespace zandrel_gui;

namespace {

// Reads four bytes, high byte first, as PNG stores its numbers. The step through uint8_t keeps a
// byte above 127 from being sign-extended. The caller makes sure that at + 3 is inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// The raw image inside the IDAT chunk, `size` bytes expected.
std::string inflate_idat(const std::string& png, std::size_t size) {
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, CRC 4), so the
    // IDAT length is at 33, its type at 37 and its data at 41.
    std::uint32_t n = be32(png, 33);
    std::string raw(size, '\0');
    uLongf raw_len = raw.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len,
                         reinterpret_cast<const Bytef*>(png.data() + 41), n),
              Z_OK);
    // uncompress() stored the real length, so data shorter than expected shows up as a shorter
    // string; longer data fails the check above.
    raw.resize(raw_len);
    return raw;
}

// Any key other than "foreground" is answered with bg.
struct FakeTheme {
    std::optional<std::string> fg, bg;
    std::optional<std::string> color(const std::string& key) const { return key == "foreground" ? fg : bg; }
};

}  // namespace

TEST(Colors, ColourTextsAndTheFallback) {
    struct Case {
        std::optional<std::string> text;
        Rgb want;
    } cases[] = {
        {"#FFF", {255, 255, 255}},  {"  #ffffff \t", {255, 255, 255}}, {"#1a2B3c", {26, 43, 60}},
        {"1a2b3c", FALLBACK_COLOR}, {"#12345", FALLBACK_COLOR},       {"#abcd", FALLBACK_COLOR},
        {"red", FALLBACK_COLOR},    {"#ggg", FALLBACK_COLOR},         {"", FALLBACK_COLOR},
        {std::nullopt, FALLBACK_COLOR}, {"#ab\xc3\xa9", FALLBACK_COLOR},
    };
    // The last row has three characters after the "#" but four bytes, so it fits neither the short
    // nor the long form.
    for (const auto& c : cases) EXPECT_EQ(_hex_to_rgb(c.text), c.want) << c.text.value_or("<none>");
    // Fractions are cut off, not rounded: 10.9 gives 10.
    EXPECT_EQ(_to_rgb(std::array<double, 3>{10.9, 20, 30}), (Rgb{10, 20, 30}));
    EXPECT_EQ(_to_rgb(std::string("#000")), (Rgb{0, 0, 0}));
    EXPECT_EQ(_to_rgb(std::monostate{}), FALLBACK_COLOR);
}

TEST(Colors, LuminanceBlendAndThemeTextColour) {
    // The weighted sum for mid grey lands a hair below 128. The theme cases below depend on that:
    // #808080 counts as dark and gets light text, #818181 gets dark text.
    EXPECT_DOUBLE_EQ(_luminance({128, 128, 128}), 127.99999999999999);
    EXPECT_LT(_luminance({128, 128, 128}), 128.0);
    // Half of 255 is 127.5, cut to 127, which is 7f.
    EXPECT_EQ(_blend_hex(std::string("#ffffff"), std::string("#000000"), 0.5), "#7f7f7f");
    EXPECT_EQ(_blend_hex(std::string("#12AB34"), std::string("#000000"), 1.0), "#12ab34");
    EXPECT_EQ(_blend_hex(std::string("#ffffff"), Rgb{1, 2, 3}, 0.0), "#010203");
    // An unreadable colour is replaced by the fallback before blending, and weight 1.0 then shows
    // it unmixed.
    EXPECT_EQ(_blend_hex(std::string("nonsense"), std::string("#ffffff"), 1.0), "#14161c");

    // The type is spelled out because it can't be deduced from nullptr.
    EXPECT_EQ(_theme_fg<FakeTheme>(nullptr), std::nullopt);
    struct Case {
        FakeTheme theme;
        std::string want;
    } cases[] = {
        {{std::nullopt, "#808080"}, "#e0e0e0"}, {{std::nullopt, "#818181"}, "#222222"},
        {{std::nullopt, std::nullopt}, "#222222"}, {{"", ""}, "#222222"},
        {{std::nullopt, "bogus"}, "#e0e0e0"},   {{"#123456", "#000000"}, "#123456"},
        {{"#123456", "#ffffff"}, "#123456"},
    };
    for (const auto& c : cases) EXPECT_EQ(_theme_fg(&c.theme), c.want) << c.theme.bg.value_or("<none>");
}

TEST(Colors, ContrastRatioAndReadableColours) {
    // (1 + 0.05) / (0 + 0.05) = 21 is the largest possible ratio, and swapping the two colours
    // must not change it.
    EXPECT_NEAR(_contrast_ratio({0, 0, 0}, {255, 255, 255}), 21.0, 1e-9);
    EXPECT_NEAR(_contrast_ratio({255, 255, 255}, {0, 0, 0}), 21.0, 1e-9);
    EXPECT_NEAR(_contrast_ratio(_hex_to_rgb(std::string("#f0f0f0")), _hex_to_rgb(std::string("#d9d9d9"))), 1.24, 0.01);
    EXPECT_NEAR(_contrast_ratio(_hex_to_rgb(std::string("#ffffff")), _hex_to_rgb(std::string("#4a90d9"))), 3.34, 0.01);

    struct Case {
        std::string wanted;
        std::vector<Rgb> on;
        std::string want;  // empty: any readable change of `wanted`
    } cases[] = {
        {"#f0f0f0", {{30, 30, 46}}, "#f0f0f0"},               // already readable: kept
        {"#e0e0e0", {{255, 255, 255}}, ""},                    // light on white: darkened
        {"#f0f0f0", {{217, 217, 217}}, ""},                    // the stock grey
        {"#888888", {{122, 122, 122}}, ""},                    // mid on mid
        {"#ffffff", {{0, 0, 0}, {255, 255, 255}}, "#000000"},  // no colour reads on both: the better end
    };
    for (const auto& c : cases) {
        std::string got = _readable_text(c.wanted, c.on);
        // Where no exact colour is pinned, the result must differ from the wanted one and reach
        // the minimum contrast on the backgrounds given.
        if (!c.want.empty()) {
            EXPECT_EQ(got, c.want) << c.wanted;
            continue;
        }
        EXPECT_NE(got, c.wanted);
        for (const auto& b : c.on) EXPECT_GE(_contrast_ratio(_hex_to_rgb(got), b), MIN_TEXT_CONTRAST) << c.wanted << " -> " << got;
    }
    // A fill under light text darkens, under dark text lightens, only as far as needed.
    std::string under_white = _readable_fill(std::string("#4a90d9"), std::string("#ffffff"));
    EXPECT_GE(_contrast_ratio(_hex_to_rgb(under_white), {255, 255, 255}), MIN_TEXT_CONTRAST);
    EXPECT_LT(_luminance(_hex_to_rgb(under_white)), _luminance(_hex_to_rgb(std::string("#4a90d9"))));
    std::string under_black = _readable_fill(std::string("#404040"), std::string("#000000"));
    EXPECT_GE(_contrast_ratio(_hex_to_rgb(under_black), {0, 0, 0}), MIN_TEXT_CONTRAST);
    // Already readable under the light text, so the fill comes back unchanged.
    EXPECT_EQ(_readable_fill(std::string("#1e1e2e"), std::string("#f0f0f0")), "#1e1e2e");
}

TEST(Colors, PngLayoutChunksAndCrcs) {
    std::string png = _rgba_png(20, 22, 28, 1);
    // 57 is the size without pixel data: 8 for the signature, 25 for IHDR, 12 around IDAT and 12
    // for IEND. The test stops here if the string is shorter, since the fixed offsets below would
    // run past its end.
    ASSERT_GE(png.size(), 57u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(be32(png, 8), 13u);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), 1u);
    EXPECT_EQ(be32(png, 20), 1u);
    EXPECT_EQ(png.substr(24, 5), std::string("\x08\x06\x00\x00\x00", 5));
    // A chunk's CRC covers its type and data but not its length field, hence 4 + 13 = 17 bytes for
    // IHDR.
    auto crc = [&](std::size_t from, std::size_t len) {
        return std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data() + from), uInt(len)));
    };
    EXPECT_EQ(be32(png, 29), crc(12, 17));
    std::uint32_t n = be32(png, 33);
    EXPECT_EQ(png.substr(37, 4), "IDAT");
    EXPECT_EQ(be32(png, 41 + n), crc(37, 4 + n));
    EXPECT_EQ(be32(png, 45 + n), 0u);
    EXPECT_EQ(png.substr(49 + n, 4), "IEND");
    EXPECT_EQ(be32(png, 53 + n), crc(49 + n, 4));
    EXPECT_EQ(png.size(), 57u + n);
    // One filter byte 0, then the pixel 20, 22, 28, 1 in hex.
    EXPECT_EQ(inflate_idat(png, 5), std::string("\x00\x14\x16\x1c\x01", 5));
}

TEST(Colors, PngSizesAndChannelsAreReduced) {
    struct Case {
        double w, h;
        std::uint32_t want_w, want_h;
    } cases[] = {{0, 1, 1, 1}, {-3, -1, 1, 1}, {2.9, 3.99, 2, 3}, {7, 5, 7, 5}};
    // Sizes lose their fraction and are at least 1: 2.9 x 3.99 becomes 2 x 3, and -3 becomes 1.
    for (const auto& c : cases) {
        std::string png = _rgba_png(1, 2, 3, 4, c.w, c.h);
        EXPECT_EQ(be32(png, 16), c.want_w) << c.w;
        EXPECT_EQ(be32(png, 20), c.want_h) << c.h;
    }
    // Channels keep their low eight bits: 256 gives 0, -1 and 511 give 255, and 1000 gives 232,
    // which is e8.
    EXPECT_EQ(inflate_idat(_rgba_png(256, -1, 511, 1000), 5), std::string("\x00\x00\xff\xff\xe8", 5));
    // Two rows of one filter byte and two 4-byte pixels: 2 * 9 = 18.
    EXPECT_EQ(inflate_idat(_rgba_png(1, 2, 3, 4, 2, 2), 18),
              std::string("\x00\x01\x02\x03\x04\x01\x02\x03\x04\x00\x01\x02\x03\x04\x01\x02\x03\x04", 18));
}

class ColorsTk : public guitest::TkTest {};

TEST_F(ColorsTk, PngLoadsAsAPhotoWithEveryPixelAsMade) {
    auto photo = app->photo_from_png(_rgba_png(14, 16, 22, 200, 37, 9));
    EXPECT_EQ(app->photo_size(photo->name()), (std::pair<int, int>{37, 9}));
    // The four corners and the centre of the 37 x 9 picture.
    for (auto [x, y] : {std::pair{0, 0}, {36, 0}, {0, 8}, {36, 8}, {18, 4}})
        EXPECT_EQ(app->photo_pixel(photo->name(), x, y), (Rgba{14, 16, 22, 200})) << x << "," << y;
    EXPECT_EQ(app->call({"image", "type", photo->name()}), "photo");
    // Copied, because the name is still needed after the handle is gone. Releasing the handle must
    // delete the image in Tk, so the search for it gives -1.
    std::string name = photo->name();
    photo.reset();
    EXPECT_EQ(app->call({"lsearch", "-exact", app->call({"image", "names"}), name}), "-1");
}
