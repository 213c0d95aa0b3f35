// A pack dropped into the themes folder is installed, offered in the theme choice, and
// switching to it redraws a real Tk window under a private Xvfb with the pack's colours and
// images: probed on the photos and on the screen itself.
#include "theme_test_util.h"

#include "gui/tk_app.h"
#include "platform/fs_util.h"
#include "platform/process.h"
#include "support/xvfb.h"
#include "themes/zandrel_theme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace zandrel_theme;
using testsupport::TempDir;
using zandrel_gui::Rgba;
using zandrel_gui::TkApp;

namespace {

// The window's side of the image contract: a Tk photo made from the asset's bytes.
struct TkThemeImage : ThemeImage {
    explicit TkThemeImage(std::unique_ptr<zandrel_gui::PhotoImage> p) : photo(std::move(p)) {}
    const std::string& name() const override { return photo->name(); }
    std::unique_ptr<zandrel_gui::PhotoImage> photo;
};

ImageFactory tk_images(TkApp& app) {
    return [&app](const std::string& bytes) -> std::unique_ptr<ThemeImage> {
        return std::make_unique<TkThemeImage>(app.photo_from_png(bytes));
    };
}

struct ThemeWindow : ::testing::Test {
    static inline std::unique_ptr<testsupport::XvfbServer> xvfb;
    static void SetUpTestSuite() { xvfb = std::make_unique<testsupport::XvfbServer>(); }
    static void TearDownTestSuite() { xvfb.reset(); }

    TempDir tmp;
    std::unique_ptr<TkApp> app = std::make_unique<TkApp>();
    std::unique_ptr<Theme> shown;  // the theme the window draws with, kept alive while shown

    void settle() {
        for (int i = 0; i < 5; ++i) {
            app->update();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // What the window does on a theme switch: images first, then the layout from them.
    void apply(std::unique_ptr<Theme> theme) {
        theme->load_images(tk_images(*app));
        if (app->winfo_exists(".c")) app->call({"destroy", ".c"});
        app->call({"wm", "geometry", ".", "200x150+0+0"});
        app->call({"canvas", ".c", "-width", "200", "-height", "150", "-highlightthickness", "0", "-borderwidth", "0",
                   "-background", theme->color("background").value_or("#000000")});
        app->call({"pack", ".c"});
        if (theme->has_images()) {
            if (theme->bg_image) app->call({".c", "create", "image", "0", "0", "-anchor", "nw", "-image", theme->bg_image->name()});
            if (theme->char_image)
                app->call({".c", "create", "image", "200", "150", "-anchor", "se", "-image", theme->char_image->name()});
        }
        shown = std::move(theme);  // the previous theme and its photos go here
        settle();
    }

    // One pixel of the X screen.
    Rgba screen(int x, int y) {
        fs::path shot = tmp / "shot.xwd";
        auto r = process::run({"xwd", "-root", "-silent", "-out", shot.string()}, std::chrono::seconds(20));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto c = process::run({"convert", "xwd:" + shot.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                               "-depth", "8", "rgb:-"},
                              std::chrono::seconds(20));
        EXPECT_EQ(c.out.size(), 3u) << c.err;
        if (c.out.size() < 3) return {};
        auto u = [&](int i) { return static_cast<int>(static_cast<unsigned char>(c.out[i])); };
        return {u(0), u(1), u(2), 255};
    }
    // The X server draws in its own time: the pixel once it shows `want`, else what it shows
    // after 30 s.
    Rgba screen_until(int x, int y, Rgba want) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Rgba seen = screen(x, y);
        while (!(seen == want) && std::chrono::steady_clock::now() < give_up) {
            app->update();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen = screen(x, y);
        }
        return seen;
    }
};

}  // namespace

TEST_F(ThemeWindow, DroppedPackInstallsAndSwitchingRedrawsTheWindow) {
    ThemeLibrary lib(tmp / "themes");
    fs_util::write_file(tmp / "themes" / "neon.zip", themetest::pack_zip("Neon", "#102030", {90, 20, 140}, {200, 100, 50}));
    fs_util::write_file(tmp / "themes" / "ember.zip", themetest::pack_zip("Ember", "#f0e0d0", {10, 200, 30}, {5, 5, 250}, "Ember/"));
    ASSERT_EQ(lib.scan_drop_zone(), (std::vector<std::string>{"ember", "neon"}));

    // The theme choice: "Default" first, then the library's packs.
    std::vector<std::pair<std::string, std::string>> choice{{"default", "Default"}};
    for (const auto& t : lib.installed_themes()) choice.emplace_back(t.slug, t.label);
    EXPECT_EQ(choice, (std::vector<std::pair<std::string, std::string>>{{"default", "Default"}, {"ember", "Ember"}, {"neon", "Neon"}}));

    apply(lib.build_theme("neon"));
    ASSERT_TRUE(shown->has_images());
    EXPECT_EQ(app->photo_pixel(shown->bg_image->name(), 3, 3), (Rgba{90, 20, 140, 255}));
    EXPECT_EQ(app->photo_pixel(shown->char_image->name(), 0, 0), (Rgba{200, 100, 50, 255}));
    EXPECT_EQ(app->call({".c", "cget", "-background"}), "#102030");
    EXPECT_EQ(screen_until(2, 2, Rgba{90, 20, 140, 255}), (Rgba{90, 20, 140, 255})) << "background artwork at the top left";
    EXPECT_EQ(screen_until(198, 148, Rgba{200, 100, 50, 255}), (Rgba{200, 100, 50, 255})) << "character at the bottom right";
    EXPECT_EQ(screen_until(100, 75, Rgba{0x10, 0x20, 0x30, 255}), (Rgba{0x10, 0x20, 0x30, 255})) << "the theme's background colour";
    const std::string old_bg = shown->bg_image->name();

    apply(lib.build_theme("ember"));
    EXPECT_EQ(screen_until(2, 2, Rgba{10, 200, 30, 255}), (Rgba{10, 200, 30, 255}));
    EXPECT_EQ(screen_until(198, 148, Rgba{5, 5, 250, 255}), (Rgba{5, 5, 250, 255}));
    EXPECT_EQ(screen_until(100, 75, Rgba{0xf0, 0xe0, 0xd0, 255}), (Rgba{0xf0, 0xe0, 0xd0, 255}));
    EXPECT_EQ(app->try_call({"image", "width", old_bg}), std::nullopt) << "the old theme's photos are gone";
}
