// The Theme object: manifest reading, defaults, colour and font rules, asset files and images.
#include "theme_test_util.h"

#include "themes/zandrel_theme.h"

#include <gtest/gtest.h>

using namespace zandrel_theme;
using testsupport::TempDir;
using testsupport::write_text;
using themetest::LogCapture;

namespace {

// Exercises Theme against small packs written to temporary folders. pack() writes the manifest,
// the Theme constructor reads it and merges it over the defaults, and load_images() later reads
// the asset files and hands their bytes to an image factory. Bad input does not throw out of
// Theme: it shows up as a default, an absent value or a log line. That is why a LogCapture is
// created before the Theme whose messages a test checks.
struct NamedImage : ThemeImage {
    explicit NamedImage(std::string n) : n_(std::move(n)) {}
    const std::string& name() const override { return n_; }
    std::string n_;
};

// Records the bytes it is given; refuses bytes that start with "BAD".
struct RecordingFactory {
    // Holds accepted bytes only, in call order, so an empty list proves that nothing usable
    // reached the factory.
    std::vector<std::string> seen;
    ImageFactory fn() {
        // The lambda keeps a pointer to this object, so the RecordingFactory must outlive the
        // function it returns. The refusal comes before the push, so refused bytes neither appear
        // in seen nor use up an image number.
        return [this](const std::string& bytes) -> std::unique_ptr<ThemeImage> {
            if (bytes.rfind("BAD", 0) == 0) throw std::runtime_error("image refused");
            seen.push_back(bytes);
            return std::make_unique<NamedImage>("img" + std::to_string(seen.size()));
        };
    }
};

// The folder name is fixed, so a second call with the same TempDir overwrites the first manifest.
// Tests that need two separate packs use two TempDirs.
fs::path pack(const TempDir& t, const std::string& yaml) {
    fs::path d = t / "pack";
    fs::create_directories(d);
    write_text(d / "theme.yaml", yaml);
    return d;
}

}  // namespace

TEST(ThemeObject, DefaultsWithoutAFolder) {
    Theme t;
    EXPECT_FALSE(t.dir);
    EXPECT_EQ(t.color("accent"), "#4a90d9");
    EXPECT_EQ(t.color("background"), std::nullopt);
    EXPECT_EQ(t.color("nonsense"), std::nullopt);
    // font() returns the family first and the size second. The log keys have defaults of their
    // own, while unknown keys fall back to TkDefaultFont and 10.
    EXPECT_EQ(t.font("log_family", "log_size"), std::make_pair(Json("TkFixedFont"), Json(9)));
    EXPECT_EQ(t.font("x_family", "x_size"), std::make_pair(Json("TkDefaultFont"), Json(10)));
    RecordingFactory f;
    t.load_images(f.fn());
    EXPECT_FALSE(t.has_images());
    EXPECT_TRUE(f.seen.empty());
}

TEST(ThemeObject, MissingFolderOrManifestLeavesDirAbsent) {
    TempDir tmp;
    LogCapture logs("Zandrel.Theme");
    Theme a(tmp / "nope");
    EXPECT_FALSE(a.dir);
    EXPECT_TRUE(logs.any_message_contains("Theme directory not found: " + (tmp / "nope").string()));
    Theme b(tmp.path());
    EXPECT_FALSE(b.dir);
    EXPECT_TRUE(logs.any_message_contains("No theme.yaml in " + tmp.path().string()));
}

TEST(ThemeObject, EmptyListAndBrokenManifests) {
    struct Case {
        std::string yaml;
        bool loaded_line;
    } cases[] = {
        {"", true},
        {"- a\n- b\n", true},
        {"name: [unclosed\n", false},
        {"name: \"\xff\xfe\"\n", false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        LogCapture logs("Zandrel.Theme");
        Theme t(pack(tmp, c.yaml));
        // dir is set once a manifest file is found, even if it cannot be parsed. Only a missing
        // folder or a missing theme.yaml leaves it absent.
        EXPECT_TRUE(t.dir) << c.yaml;
        EXPECT_EQ(t.name, "") << c.yaml;
        EXPECT_EQ(t.color("accent"), "#4a90d9");
        // The two spaces are deliberate: name, version and author are all empty here, so nothing
        // stands between the fixed words of the message.
        EXPECT_EQ(logs.any_message_contains("Theme loaded:  v by "), c.loaded_line) << c.yaml;
        EXPECT_EQ(logs.any_message_contains("Failed to parse theme.yaml: "), !c.loaded_line) << c.yaml;
    }
}

TEST(ThemeObject, ColoursAreSanitised) {
    TempDir tmp;
    LogCapture logs("Zandrel.Theme");
    Theme t(pack(tmp, "name: N\ncolors:\n  accent: '#ABC'\n  background: '  #112233 '\n  foreground: red\n"
                      "  log_bg: '112233'\n  log_fg: '#12345'\n  transcript_bg: '#abcdefa'\n  panel_bg: '#000000'\n"
                      "  utility_bg: 7\n  transcript_fg: #comment\n"));
    // The short form doubles each digit and keeps its case: A, B, C become AA, BB, CC. In the next
    // check the surrounding blanks are trimmed.
    EXPECT_EQ(t.color("accent"), "#AABBCC");
    EXPECT_EQ(t.color("background"), "#112233");
    // These fail in different ways: no hash sign, five digits, seven digits, or a number instead
    // of text. The unquoted #comment is a YAML comment, so transcript_fg is simply null.
    for (const char* k : {"foreground", "log_bg", "log_fg", "transcript_bg", "utility_bg", "transcript_fg"})
        EXPECT_EQ(t.color(k), std::nullopt) << k;
    // The value is a valid colour, but the key is not a known one, so it is dropped without a
    // warning.
    EXPECT_FALSE(t.colors.contains("panel_bg"));
    EXPECT_TRUE(logs.any_message_contains("Theme color 'red' is not a #rgb/#rrggbb hex \u2014 using default None"));
    EXPECT_TRUE(logs.any_message_contains("Theme color 7 is not a #rgb/#rrggbb hex"));
    EXPECT_FALSE(logs.any_message_contains("panel_bg"));
    // A null accent keeps its default silently.
    TempDir tmp2;
    LogCapture quiet("Zandrel.Theme");
    Theme u(pack(tmp2, "colors:\n  accent: null\n"));
    EXPECT_EQ(u.color("accent"), "#4a90d9");
    EXPECT_FALSE(quiet.any_message_contains("Theme color"));
}

TEST(ThemeObject, FontsTextAndPlacementMerge) {
    TempDir tmp;
    Theme t(pack(tmp, "name: 42\nauthor: true\nversion: 1.5\ndescription: null\n"
                      "fonts:\n  log_size: '12'\n  log_family: Mono\n  transcript_family: '123'\n"
                      "  transcript_size: 12pt\n  odd: 3\n  utility_size: null\n"
                      "character:\n  x_offset: 40\naccent:\n  position: top\n  extra: 1\ncolors: 5\n"));
    // Scalars of other types become text: 42 gives "42", true gives "True" with a capital, and
    // null leaves the field absent.
    EXPECT_EQ(t.name, "42");
    EXPECT_EQ(t.author, "True");
    EXPECT_EQ(t.version, "1.5");
    EXPECT_EQ(t.description, std::nullopt);
    EXPECT_EQ(t.fonts["log_size"], 12);
    EXPECT_EQ(t.fonts["log_family"], "Mono");
    // Quoted digits turn into numbers whatever the key, so even a family of '123' becomes 123,
    // while 12pt stays text.
    EXPECT_EQ(t.fonts["transcript_family"], 123);
    EXPECT_EQ(t.fonts["transcript_size"], "12pt");
    EXPECT_FALSE(t.fonts.contains("odd"));
    // An explicit null is kept as null; it does not bring back the fallback size of 10.
    EXPECT_TRUE(t.font("utility_family", "utility_size").second.is_null());
    // Only x_offset was given, so anchor and y_offset keep their defaults. Unlike fonts and
    // colours, these sections keep unknown keys, as extra shows below.
    EXPECT_EQ(t.character_cfg, Json({{"anchor", "se"}, {"x_offset", 40}, {"y_offset", 0}}));
    EXPECT_EQ(t.accent_cfg, Json({{"position", "top"}, {"extra", 1}}));
    // A colors section that is not a mapping is ignored as a whole.
    EXPECT_EQ(t.colors, _DEFAULT_COLORS());
}

TEST(ThemeObject, ImagesLoadThroughTheFactory) {
    TempDir tmp;
    fs::path d = pack(tmp, "assets:\n  icon: icon.png\n  background: ''\n  character: gone.png\n  accent: 5\n");
    write_text(d / "icon.png", "ICON");
    LogCapture logs("Zandrel.Theme");
    Theme t(d);
    RecordingFactory f;
    // Constructing the Theme only reads the manifest; no image exists until load_images() runs.
    EXPECT_FALSE(t.has_images());
    t.load_images(f.fn());
    ASSERT_TRUE(t.icon_image);
    EXPECT_EQ(f.seen, std::vector<std::string>{"ICON"});
    EXPECT_FALSE(t.has_images());  // the icon does not count
    EXPECT_FALSE(t.bg_image);
    EXPECT_TRUE(logs.any_message_contains("Theme asset not found: " + (d / "gone.png").string()));
    // An asset that is not text fails on its own, and the icon still loads.
    EXPECT_TRUE(logs.any_message_contains("Failed to load theme asset 5: "));
    EXPECT_TRUE(logs.any_message_contains("Loaded theme asset: icon.png (icon)"));
}

TEST(ThemeObject, AssetsOutsideThePackAreRefused) {
    TempDir tmp;
    write_text(tmp / "secret.png", "SECRET");
    fs::path d = pack(tmp, "assets:\n  background: ../secret.png\n  character: /etc/hostname\n  accent: sub/../a.png\n"
                           "  icon: BAD.png\n");
    write_text(d / "a.png", "A");
    write_text(d / "BAD.png", "BAD bytes");
    fs::create_directories(d / "sub");
    fs::create_symlink(tmp / "secret.png", d / "link.png");
    LogCapture logs("Zandrel.Theme");
    Theme t(d);
    RecordingFactory f;
    t.load_images(f.fn());
    // The path sub/../a.png is accepted because it resolves to a file inside the pack; containing
    // ".." is not in itself a reason for refusal. The outside files never reach the factory, and
    // BAD.png reaches it but is refused there.
    EXPECT_EQ(f.seen, std::vector<std::string>{"A"});
    EXPECT_FALSE(t.bg_image);
    EXPECT_FALSE(t.char_image);
    EXPECT_TRUE(t.accent_image);
    EXPECT_FALSE(t.icon_image);
    EXPECT_TRUE(logs.any_message_contains("Failed to load theme asset ../secret.png: asset lies outside the pack folder"));
    EXPECT_TRUE(logs.any_message_contains("Failed to load theme asset /etc/hostname: asset lies outside"));
    // An exception from the factory is caught per asset, and its text ends up in the log.
    EXPECT_TRUE(logs.any_message_contains("Failed to load theme asset BAD.png: image refused"));
    // A link inside the pack that points out is refused the same way.
    write_text(d / "theme.yaml", "assets:\n  background: link.png\n");
    Theme l(d);
    RecordingFactory g;
    l.load_images(g.fn());
    EXPECT_TRUE(g.seen.empty());
}

TEST(ThemeObject, SlugRule) {
    EXPECT_EQ(_slugify(std::string("Neon Nights")), "neon_nights");
    // A run of other characters collapses into one underscore, and underscores at the ends are
    // trimmed. So the dash and the space each give one, and the final "!" leaves none.
    EXPECT_EQ(_slugify(std::string("Dark\u2014Mode 2!")), "dark_mode_2");
    EXPECT_EQ(_slugify(std::string("Caf\u00e9")), "caf");
    // Nothing usable remains here, so the fixed word "theme" is returned instead of an empty slug.
    EXPECT_EQ(_slugify(std::string("!!!")), "theme");
    EXPECT_EQ(_slugify(std::string("__x__")), "x");
    EXPECT_EQ(_slugify(Json(12)), "12");
    for (const char* bad : {"", "_portal", "..", ".hidden", "a/b", "a\\b", "c:x"}) EXPECT_FALSE(_is_safe_slug(bad)) << bad;
    // The check is looser than _slugify: capitals and blanks pass. It turns down empty names, a
    // leading underscore or dot, slashes, backslashes and colons.
    EXPECT_TRUE(_is_safe_slug("Sunset Glow"));
}
