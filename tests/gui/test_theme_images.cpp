// What a theme pack hands the window that it must not trust: PNG files that declare more
// pixels than any window draws (refused from the header, before a pixel is decoded, with the
// theme loading without them), and character offsets that are no usable pixel numbers.
#include "gui_test_support.h"
#include "main_window_support.h"

#include "gui/colors.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>

using zandrel_gui::FolderTheme;

namespace {

using guitest::png_declaring;

// Fixture for the tests that open a main window on a theme folder; reading a header needs no
// window, so PngHeader is a plain test.
class ThemeImages : public guitest::MainWindowTest {};

}  // namespace

TEST(PngHeader, DeclaredSizeIsReadFromTheHeader) {
    EXPECT_EQ(zandrel_gui::_png_declared_size(zandrel_gui::_rgba_png(1, 2, 3, 4, 7, 5)), (std::pair<long long, long long>{7, 5}));
    EXPECT_EQ(zandrel_gui::_png_declared_size(png_declaring(30000, 30000)), (std::pair<long long, long long>{30000, 30000}));
    // The largest 32-bit value has to be read as unsigned: in a signed 32-bit integer it would
    // become -1 and slip under any upper bound.
    EXPECT_EQ(zandrel_gui::_png_declared_size(png_declaring(0xffffffffLL, 1)), (std::pair<long long, long long>{0xffffffffLL, 1}));
    EXPECT_FALSE(zandrel_gui::_png_declared_size("GIF89a...................."));
    // Twenty bytes hold the signature (8), the chunk length and type (8) and the width (4). The
    // height is cut off, so there is no size to report.
    EXPECT_FALSE(zandrel_gui::_png_declared_size(zandrel_gui::_rgba_png(1, 2, 3, 4).substr(0, 20)));
}

TEST_F(ThemeImages, OversizedPicturesAreRefusedAndTheThemeLoadsWithoutThem) {
    // Two limits are at work. A side of 32768 is refused even at 32768x16, only 524,288 pixels,
    // while 32767 passes. 8192x8192 has acceptable sides but 67,108,864 pixels and is refused for
    // the product; 9000x600, with 5.4 million, loads.
    struct Case {
        long long w, h;
        bool refused;
    } cases[] = {
        {30000, 30000, true}, {32768, 16, true}, {16, 32768, true}, {8192, 8192, true},  // 64 megapixels
        {0xffffffffLL, 0xffffffffLL, true}, {8192, 2, false}, {2, 8192, false},
        {9000, 600, false}, {32767, 4, false}, {4, 32767, false},  // wide and tall, well under the pixel bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // A new capture for each case, so a warning from an earlier picture is not counted again.
        testsupport::LogCapture logs("Zandrel.Theme");
        auto folder = tmp / ("pack" + std::to_string(c.w) + "x" + std::to_string(c.h));
        guitest::write_theme(folder, "name: Big\nassets:\n  background: bg.png\n  character: ch.png\n",
                             {{"ch.png", 20, 30, 0, 255, 0}});
        // Only the small ones are real pictures: the big ones must never reach the decoder.
        testsupport::write_text(folder / "bg.png", c.refused ? png_declaring(c.w, c.h) : zandrel_gui::_rgba_png(1, 2, 3, 255, c.w, c.h));
        auto theme = std::make_shared<FolderTheme>(folder);
        const auto start = std::chrono::steady_clock::now();
        auto& g = open(theme);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_TRUE(g._canvas_mode);  // the character still loads
        EXPECT_TRUE(theme->char_image().has_value());
        EXPECT_EQ(theme->bg_image().has_value(), !c.refused);
        bool warned = false;
        for (const auto& m : logs.messages(logging::WARNING))
            warned = warned || m.find("Failed to load theme asset bg.png: ") != std::string::npos;
        // Checked both ways: a picture that is accepted must not be reported as failed.
        EXPECT_EQ(warned, c.refused);
    }
}

TEST_F(ThemeImages, UnusableCharacterOffsetsTakeTheDefault) {
    // Infinite, not-a-number and huge values give 0, and so do a quoted '5' and null, which are
    // not numbers in YAML. 3000000000 is finite but does not fit a signed 32-bit integer. Only
    // 12.5 and -7 come through unchanged.
    struct Case {
        std::string x, y;
        double want_x, want_y;
    } cases[] = {
        {".inf", "-.inf", 0, 0}, {".nan", ".NaN", 0, 0}, {"1e300", "-1e300", 0, 0},
        {"3000000000", "-3000000000", 0, 0}, {"12.5", "-7", 12.5, -7}, {"'5'", "null", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x + " / " + c.y);
        auto folder = tmp / "offsets";
        // The cases share one folder, so the files of the case before are removed first.
        std::filesystem::remove_all(folder);
        guitest::write_theme(folder,
                             "name: Odd\nassets:\n  character: ch.png\ncharacter:\n  x_offset: " + c.x +
                                 "\n  y_offset: " + c.y + "\n",
                             {{"ch.png", 20, 30, 0, 255, 0}});
        auto theme = std::make_shared<FolderTheme>(folder);
        EXPECT_EQ(theme->character_offset("x_offset"), c.want_x);
        EXPECT_EQ(theme->character_offset("y_offset"), c.want_y);
        auto& g = open(theme);
        ASSERT_TRUE(g._char_canvas_id.has_value());
        g._on_canvas_resize(std::pair<int, int>{800, 500});
        auto xy = g.root().split_list(g.root().call({g.canvas, "coords", *g._char_canvas_id}));
        ASSERT_EQ(xy.size(), 2u);
        // The character is placed from the right edge less the gap, and from the bottom edge. The
        // cast drops the fraction: at 800x500, 12.5 gives x = 812 - PaneGap, and -7 gives y = 493.
        EXPECT_EQ(std::stod(xy[0]), 800 - zandrel_gui::PaneGap + static_cast<long long>(c.want_x));
        EXPECT_EQ(std::stod(xy[1]), 500 + static_cast<long long>(c.want_y));
    }
}
