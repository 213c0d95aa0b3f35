// The theme library: drop zones, scans, quarantine, the registry, listing and resolving.
#include "theme_test_util.h"

#include "platform/fs_util.h"
#include "platform/json_text.h"
#include "themes/zandrel_theme.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace zandrel_theme;
using testsupport::TempDir;
using testsupport::read_text;
using testsupport::write_text;
using themetest::LogCapture;
using themetest::files_below;
using themetest::make_zip;
using themetest::manifest;
using themetest::pack_zip;

namespace {

// The library gets its themes folder plus two wider zones, the docs folder above it and home.
// Archives in the themes folder are installed and removed, while those in the other zones stay
// where they are. The tests call make() again on the same folders to stand for the next start, so
// what the new library knows must come from disk.
struct Library : ::testing::Test {
    TempDir tmp;
    fs::path themes = tmp / "docs" / "themes";
    fs::path home = tmp / "home";
    // Creates home alone. The themes folder is left to the library or the test, so that a start
    // without one is covered too.
    void SetUp() override { fs::create_directories(home); }
    std::unique_ptr<ThemeLibrary> make() { return std::make_unique<ThemeLibrary>(themes, std::vector<fs::path>{tmp / "docs", home}); }
};

}  // namespace

TEST_F(Library, ZonesAreCanonicalUniqueAndThemesFirst) {
    fs::create_directories(themes);
    fs::current_path(tmp.path());
    // Gives five zones besides the themes folder, which come down to three. "home" is relative and
    // is the same as home because the working directory was set to the test's folder. The themes
    // folder is spelled once with a trailing slash and once through "..", and both fall together
    // with the first entry.
    ThemeLibrary lib(themes, {home, themes / "", "home", tmp / "docs" / "themes" / ".." / "themes", tmp / "later"});
    ASSERT_EQ(lib.drop_dirs.size(), 3u);
    EXPECT_EQ(lib.drop_dirs[0], fs::canonical(themes));
    EXPECT_EQ(lib.drop_dirs[1], fs::canonical(home));
    // This folder does not exist yet, so its path can be made canonical only as far as it exists,
    // yet it must be kept as a zone.
    EXPECT_EQ(lib.drop_dirs[2], fs::weakly_canonical(tmp / "later"));
    // A zone that appears later is scanned once it exists.
    fs::create_directories(tmp / "later");
    fs_util::write_file(tmp / "later" / "p.zip", make_zip({{"theme.yaml", manifest("Later")}}));
    EXPECT_EQ(lib.scan_drop_zone(), std::vector<std::string>{"later"});
}

// Archives in the themes folder itself are used up: a pack is installed and its archive deleted,
// and one that is no pack is renamed to .bad.zip.
TEST_F(Library, PrimaryZoneInstallsDeletesAndQuarantines) {
    auto lib = make();
    LogCapture logs("Zandrel.Theme");
    EXPECT_TRUE(lib->scan_drop_zone().empty());
    EXPECT_FALSE(fs::exists(themes / REGISTRY_FILE)) << "an empty scan writes nothing";
    fs_util::write_file(themes / "Ocean.ZIP", pack_zip("Ocean"));
    // A valid pack, but its name ends in .bad.zip in other letter case, so the scan must pass it
    // over.
    fs_util::write_file(themes / "old.Bad.Zip", pack_zip("Old"));
    fs_util::write_file(themes / "junk.zip", make_zip({{"readme.txt", "hi"}}));
    fs_util::write_file(themes / "junk.bad.zip", "older bad copy");
    // One result from four archives: Ocean.ZIP is installed despite its upper-case ending, the two
    // .bad.zip files are skipped and junk.zip has no manifest.
    EXPECT_EQ(lib->scan_drop_zone(), std::vector<std::string>{"ocean"});
    EXPECT_FALSE(fs::exists(themes / "Ocean.ZIP"));
    EXPECT_TRUE(fs::exists(themes / "old.Bad.Zip"));
    EXPECT_FALSE(fs::exists(themes / "junk.zip"));
    // The rename of junk.zip to junk.bad.zip must replace the older file of that name instead of
    // failing on it.
    EXPECT_NE(read_text(themes / "junk.bad.zip"), "older bad copy");
    EXPECT_TRUE(logs.any_message_contains("Theme installed: Ocean.ZIP -> themes/ocean/"));
    const std::string digest = lib->registry()["ocean"].get<std::string>();
    EXPECT_EQ(digest.size(), 32u);

    // The same archive again: installed anew but nothing saved or logged.
    logs.clear();
    fs_util::write_file(themes / "again.zip", pack_zip("Ocean"));
    // The slug is returned for an unchanged archive as well, so the result tells what was
    // installed and not what was new.
    EXPECT_EQ(lib->scan_drop_zone(), std::vector<std::string>{"ocean"});
    EXPECT_FALSE(logs.any_message_contains("Theme installed"));
    // A changed archive is saved and logged; two archives of one slug both install in order.
    fs_util::write_file(themes / "a.zip", pack_zip("Ocean", "#000000"));
    fs_util::write_file(themes / "b.zip", pack_zip("Ocean", "#ffffff"));
    EXPECT_EQ(lib->scan_drop_zone(), (std::vector<std::string>{"ocean", "ocean"}));
    // a.zip is read before b.zip and both go to the folder ocean, so the colour of b.zip is the
    // one that stays.
    EXPECT_NE(read_text(themes / "ocean" / "theme.yaml").find("#ffffff"), std::string::npos);
    EXPECT_NE(lib->registry()["ocean"], digest);
}

// In the wider zones the library is a guest: it reads archives, installs real packs and remembers
// what it saw, but moves and deletes nothing.
TEST_F(Library, OtherZonesNeverDeleteAndAreNotReRead) {
    auto lib = make();
    fs_util::write_file(home / "holiday.zip", make_zip({{"photo.jpg", "x"}}));
    fs_util::write_file(home / "pack.zip", pack_zip("Home Pack"));
    // A named YAML file under another name would do as a manifest in the themes folder. In a wider
    // zone a theme.yaml is required, or archives of other programs would be installed as themes.
    fs_util::write_file(home / "compose.zip", make_zip({{"x/docker.yaml", "name: web\n"}}));
    LogCapture logs("Zandrel.Theme");
    EXPECT_EQ(lib->scan_drop_zone(), std::vector<std::string>{"home_pack"});
    EXPECT_TRUE(fs::exists(home / "holiday.zip"));
    EXPECT_TRUE(fs::exists(home / "pack.zip")) << "an archive outside the themes folder is never deleted";
    EXPECT_TRUE(fs::exists(home / "compose.zip"));
    EXPECT_FALSE(lib->theme_dir("web")) << "only a real theme manifest installs from another zone";
    EXPECT_TRUE(logs.any_message_contains("zip " + (home / "holiday.zip").string() + " is not a theme pack; leaving it in place"));
    EXPECT_TRUE(logs.any_message_contains("zip " + (home / "compose.zip").string() + " is not a theme pack"));

    // Nothing changed: the next scan reads nothing and says nothing.
    logs.clear();
    EXPECT_TRUE(lib->scan_drop_zone().empty());
    EXPECT_TRUE(logs.messages().empty());
    // A changed file is looked at again.
    fs_util::write_file(home / "holiday.zip", make_zip({{"photo2.jpg", "y"}}));
    // Moves the time forward by hand, because a rewrite within the clock's resolution could leave
    // the file with the time already recorded.
    fs::last_write_time(home / "holiday.zip", fs::last_write_time(home / "holiday.zip") + std::chrono::seconds(5));
    // No pack comes out of it, so the result is empty; the log line below is what shows that the
    // file was read again.
    EXPECT_TRUE(lib->scan_drop_zone().empty());
    EXPECT_TRUE(logs.any_message_contains("holiday.zip is not a theme pack"));
    // A new library (next start) does not reinstall the pack it already holds.
    auto again = make();
    logs.clear();
    // An installation replaces the folder whole, as the extraction tests show, so this file
    // survives only if the pack is not extracted a second time.
    fs_util::write_file(themes / "home_pack" / "marker", "user edit");
    EXPECT_TRUE(again->scan_drop_zone().empty());
    EXPECT_FALSE(logs.any_message_contains("Theme installed"));
    EXPECT_TRUE(fs::exists(themes / "home_pack" / "marker")) << "not extracted again";
}

TEST_F(Library, UnreadableArchiveStaysInPlace) {
    // File permissions do not stop root from reading, so the case cannot be set up there.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    auto lib = make();
    fs_util::write_file(themes / "locked.zip", pack_zip("Locked"));
    fs::permissions(themes / "locked.zip", fs::perms::none);
    LogCapture logs("Zandrel.Theme");
    EXPECT_TRUE(lib->scan_drop_zone().empty());
    // An archive that cannot be read may still be a good pack, so it is neither renamed to
    // .bad.zip nor deleted.
    EXPECT_TRUE(fs::exists(themes / "locked.zip"));
    EXPECT_TRUE(logs.any_message_contains("zip unreadable " + (themes / "locked.zip").string() + ": "));
    fs::permissions(themes / "locked.zip", fs::perms::owner_all);
    // Once readable it installs with the same library object, so the failed attempt was not held
    // against it.
    EXPECT_EQ(lib->scan_drop_zone(), std::vector<std::string>{"locked"});
}

TEST_F(Library, RegistryReadAndWrite) {
    // Valid JSON of the wrong kind, an empty object, broken JSON and an empty file must all be
    // read as an empty registry. The next installation then writes a proper object over the bad
    // content.
    for (const char* bad : {"[1, 2]", "null", "3", "\"\"", "{}", "{not json", ""}) {
        TempDir t;
        fs::create_directories(t / "themes");
        write_text(t / "themes" / REGISTRY_FILE, bad);
        ThemeLibrary lib(t / "themes");
        EXPECT_EQ(lib.registry(), Json::object()) << bad;
        fs_util::write_file(t / "themes" / "p.zip", pack_zip("Caf\u00e9 Noir"));
        lib.scan_drop_zone();
        auto saved = json_text::parse(read_text(t / "themes" / REGISTRY_FILE));
        // "Café Noir" becomes caf_noir: the accented letter is dropped, the space becomes an
        // underscore and the rest is lower case.
        EXPECT_TRUE(saved.is_object() && saved.contains("caf_noir")) << bad;
    }
    auto lib = make();
    lib->_portal_map();
    fs_util::write_file(themes / "z.zip", pack_zip("Zed"));
    fs_util::write_file(themes / "a.zip", pack_zip("Ay"));
    lib->scan_drop_zone();
    const std::string text = read_text(themes / REGISTRY_FILE);
    // The archives were written with Zed first, so this order comes from sorting and not from the
    // order in which the files were made.
    EXPECT_LT(text.find("\"ay\""), text.find("\"zed\"")) << "keys sorted";
    // The searched text starts with a line break and two spaces, so it must begin exactly three
    // characters before the quoted key.
    EXPECT_EQ(text.find("\n  \"ay\": \""), text.find("\"ay\"") - 3) << "two-space indentation";
    for (const auto& e : fs::directory_iterator(themes))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "written through a sibling";
}

TEST_F(Library, FailedRegistrySaveIsLoggedAndInstallsGoOn) {
    auto lib = make();
    // A folder at the registry's path makes saving fail whatever user runs the test, unlike a
    // change of permissions.
    fs::create_directories(themes / REGISTRY_FILE);  // a folder where the file belongs
    fs_util::write_file(themes / "p.zip", pack_zip("Stubborn"));
    LogCapture logs("Zandrel.Theme");
    EXPECT_EQ(lib->scan_drop_zone(), std::vector<std::string>{"stubborn"});
    EXPECT_TRUE(logs.any_message_contains("theme_registry save failed: "));
    // The entry is kept in memory even though it could not be written, so this library still knows
    // the pack.
    EXPECT_TRUE(lib->registry().contains("stubborn"));
}

// Sets up one folder for each way a pack can be listed, listed under its folder's name, or left
// out, then compares the whole list.
TEST_F(Library, ListingAndResolving) {
    auto lib = make();
    auto pack = [&](const std::string& folder, const std::string& yaml) {
        fs::create_directories(themes / folder);
        write_text(themes / folder / "theme.yaml", yaml);
    };
    pack("beta", "name: Beta Theme\n");
    // A number as the name is taken as its text, so the label is "12".
    pack("Alpha", "name: 12\n");
    // This folder and the next two have a manifest that does not parse, is a list, or has an empty
    // name. They are still listed, with the folder's name as label.
    pack("broken", "name: [x\n");
    pack("listed", "- a\n");
    pack("noname", "name: ''\n");
    // Names that begin with a dot or an underscore are kept for the library's own use, so this
    // folder and the next are not listed, though their manifests are good.
    pack(".staging_0123abcd", "name: Hidden\n");
    pack("_portal", "name: Reserved\n");
    fs::create_directories(themes / "empty");
    // Here theme.yaml is itself a folder, so checking that the name exists would not be enough.
    fs::create_directories(themes / "dirmanifest" / "theme.yaml");
    write_text(themes / "loose.txt", "x");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& t : lib->installed_themes()) got.emplace_back(t.slug, t.label);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"Alpha", "12"}, {"beta", "Beta Theme"}, {"broken", "broken"}, {"listed", "listed"}, {"noname", "noname"}}));
    EXPECT_EQ(lib->theme_dir("beta"), themes / "beta");
    // The slug must be the name of a pack directly in the themes folder. "..", a path with "../"
    // and the empty string would lead to folders that are no packs.
    for (const char* no : {"empty", "dirmanifest", "missing", ".staging_0123abcd", "_portal", "..", "../docs", ""})
        EXPECT_FALSE(lib->theme_dir(no)) << no;
    EXPECT_FALSE(lib->build_theme("missing"));
    auto theme = lib->build_theme("beta");
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme->name, "Beta Theme");
    fs::remove_all(themes);
    // With the themes folder gone the list is empty; the call must not throw.
    EXPECT_TRUE(lib->installed_themes().empty());
}

// Names without an ASCII letter or digit all slug to "theme", as "Theme" does, and "Theme 2" or a
// nameless folder "theme_2" land on the same folders: each distinct pack still gets a folder of its
// own, a new version of one replaces only its own, across starts too.
TEST_F(Library, NamesWithoutAsciiLettersNeverShareAFolder) {
    // The order of the drops matters, because each expected slug depends on the folders taken
    // before it. The three stars give "theme"; the next name gives the same slug but is another
    // pack, so it gets theme_2. stars-2.zip has the first name again and goes back to "theme".
    // "Theme 2" would be theme_2, but that and the numbers up to 5 are taken, so it gets theme_6,
    // and the nameless folder theme_2 gets theme_7.
    struct Drop {
        const char* archive;
        std::string zip;
        const char* slug;
    } drops[] = {
        {"stars.zip", pack_zip("\u2605\u2605\u2605", "#aa0000"), "theme"},
        {"nihon.zip", pack_zip("\u65e5\u672c", "#00aa00"), "theme_2"},
        {"stars-2.zip", pack_zip("\u2605\u2605\u2605", "#bb0000"), "theme"},
        {"\u2606.zip", make_zip({{"theme.yaml", "colors:\n  background: '#0000aa'\n"}}), "theme_3"},
        {"glow.zip", make_zip({{"Sunset Glow/theme.yaml", "colors:\n  background: '#aaaa00'\n"}}), "Sunset Glow"},
        {"nihon-2.zip", pack_zip("\u65e5\u672c", "#00bb00"), "theme_2"},
        {"plain.zip", pack_zip("Theme"), "theme_4"},
        {"\u25c7.zip", make_zip({{"theme.yaml", "colors:\n  background: '#0000bb'\n"}}), "theme_5"},
        {"two.zip", pack_zip("Theme 2", "#222222"), "theme_6"},
        {"folder.zip", make_zip({{"theme_2/theme.yaml", "colors:\n  background: '#333333'\n"}}), "theme_7"},
        {"two-2.zip", pack_zip("Theme 2", "#232323"), "theme_6"},
    };
    fs::create_directories(themes);
    for (auto& d : drops) {
        SCOPED_TRACE(d.archive);
        fs_util::write_file(themes / d.archive, d.zip);
        // A new library for each archive, so which folder belongs to which pack must be found from
        // what is on disk.
        EXPECT_EQ(make()->scan_drop_zone(), std::vector<std::string>{d.slug});
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& t : make()->installed_themes()) got.emplace_back(t.slug, t.label);
    // Packs with a name show it as their label, whatever folder they got; the nameless ones show
    // the folder.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Sunset Glow", "Sunset Glow"},
                                                                     {"theme", "\u2605\u2605\u2605"},
                                                                     {"theme_2", "\u65e5\u672c"},
                                                                     {"theme_3", "theme_3"},
                                                                     {"theme_4", "Theme"},
                                                                     {"theme_5", "theme_5"},
                                                                     {"theme_6", "Theme 2"},
                                                                     {"theme_7", "theme_7"}}));
    // These three packs were dropped twice, and each folder must hold the colour of its second
    // version.
    EXPECT_NE(read_text(themes / "theme" / "theme.yaml").find("#bb0000"), std::string::npos);
    EXPECT_NE(read_text(themes / "theme_6" / "theme.yaml").find("#232323"), std::string::npos);
    EXPECT_NE(read_text(themes / "theme_2" / "theme.yaml").find("#00bb00"), std::string::npos);
    // A new version goes to its own folder, not to one the user freed before it.
    fs::remove_all(themes / "theme");
    fs_util::write_file(themes / "nihon-3.zip", pack_zip("\u65e5\u672c", "#00cc00"));
    EXPECT_EQ(make()->scan_drop_zone(), std::vector<std::string>{"theme_2"});
    EXPECT_FALSE(fs::exists(themes / "theme"));
    // Its own folder is found however many free numbers lie before it.
    fs::rename(themes / "theme_2", themes / "theme_20");
    fs_util::write_file(themes / "nihon-4.zip", pack_zip("\u65e5\u672c", "#00dd00"));
    // At this point "theme", theme_2 and the numbers 8 to 19 are free. A search that stopped at
    // the first gap would install a second copy there, so the folder the pack already has must be
    // looked for first.
    EXPECT_EQ(make()->scan_drop_zone(), std::vector<std::string>{"theme_20"});
    EXPECT_FALSE(fs::exists(themes / "theme"));
    EXPECT_FALSE(fs::exists(themes / "theme_2"));
}

// Packs that share a display name are listed apart, so that each can be picked by its label.
TEST_F(Library, PacksSharingADisplayNameGetDistinctLabels) {
    fs::create_directories(themes);
    fs_util::write_file(themes / "a.zip", pack_zip("Ocean", "#0000aa"));
    // Has no name, so it keeps its folder's name, "Ocean". That differs from the slug "ocean" of
    // the first pack in letter case alone, so the test needs a file system that tells the two
    // apart.
    fs_util::write_file(themes / "b.zip", make_zip({{"Ocean/theme.yaml", "colors:\n  background: '#00aa00'\n"}}));
    fs_util::write_file(themes / "c.zip", pack_zip("Reef"));
    auto lib = make();
    ASSERT_EQ(lib->scan_drop_zone(), (std::vector<std::string>{"ocean", "Ocean", "reef"}));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& t : lib->installed_themes()) got.emplace_back(t.slug, t.label);
    // The folder's name is added in brackets to both labels that would be equal, while "Reef" is
    // unique and stays as it is.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"Ocean", "Ocean (Ocean)"}, {"ocean", "Ocean (ocean)"}, {"reef", "Reef"}}));
}

// An installation that was cut short can leave a staging folder, a set-aside old pack or a partial
// download. The first and the last are deleted, while the old pack is put back because it may be
// the user's only copy.
TEST_F(Library, LeftoversOfAKilledInstallAreSweptAtStart) {
    fs::create_directories(themes / ".staging_0123abcd" / "x");
    // The part after the last dot is the folder the pack came from, so this one must return as
    // "neon".
    fs::create_directories(themes / ".old_89abcdef.neon");
    write_text(themes / ".old_89abcdef.neon" / "theme.yaml", "name: Neon\n");
    write_text(themes / ".portal_0123abcd.zip", "partial");
    auto lib = make();
    // No scan was run, so the clean-up is done when the library is constructed.
    EXPECT_EQ(files_below(themes), (std::set<std::string>{"neon/theme.yaml"}));
    EXPECT_EQ(lib->installed_themes().size(), 1u);
}

TEST_F(Library, ConfiguredThemeValuesResolve) {
    auto lib = make();
    // Lies outside the themes folder and stands for the theme used when nothing else is chosen.
    const fs::path shipped = tmp / "shipped";
    fs::create_directories(shipped);
    write_text(shipped / "theme.yaml", "name: Shipped\n");
    fs::create_directories(themes / "neon");
    write_text(themes / "neon" / "theme.yaml", "name: Neon\n");
    LogCapture logs("Zandrel.Theme");
    EXPECT_EQ(resolve_theme_value("neon", lib.get(), shipped), themes / "neon");
    // A full path to a pack folder works without a library, whereas a bare slug needs one to look
    // it up.
    EXPECT_EQ(resolve_theme_value((themes / "neon").string(), nullptr, shipped), themes / "neon");
    // The empty value and the default words, in any of these letter cases and with spaces around
    // them, mean the default by choice, so no warning is logged.
    for (const char* d : {"", "None", "DEFAULT", " default "}) EXPECT_EQ(resolve_theme_value(d, lib.get(), shipped), shipped) << d;
    EXPECT_TRUE(logs.messages().empty());
    // A pack that was removed since it was chosen: the default, with a line saying so.
    EXPECT_EQ(resolve_theme_value("ocean", lib.get(), shipped), shipped);
    EXPECT_TRUE(logs.any_message_contains("Theme 'ocean' is not installed; using the default theme"));
    // Neither an installed slug nor a full path, and no default is given to fall back on, so the
    // result is empty.
    EXPECT_EQ(resolve_theme_value("../shipped", lib.get(), std::nullopt), std::nullopt);
    // A default folder that does not exist is not handed out either.
    EXPECT_EQ(resolve_theme_value("default", lib.get(), tmp / "nothing"), std::nullopt);
}

// A home folder full of unrelated archives: only those whose directory names a theme.yaml
// are read, each once across starts, and start-up's half of the scan leaves them alone.
TEST_F(Library, WiderZonesAreLookedAtOnceAcrossStarts) {
    fs_util::write_file(home / "holiday.zip", make_zip({{"photos/a.jpg", "x"}, {"photos/b.jpg", "y"}}));
    fs_util::write_file(home / "compose.zip", make_zip({{"x/docker.yaml", "name: web\n"}}));
    fs_util::write_file(home / "notes.zip", "not a zip at all");
    fs_util::write_file(home / "pack.zip", pack_zip("Home Pack"));
    LogCapture logs("Zandrel.Theme");
    {
        auto lib = make();
        // The first half of the scan must not touch home, which may hold many large archives;
        // scan_wider_zones does that part as a separate call.
        EXPECT_TRUE(lib->scan_primary_zone().empty());
        EXPECT_FALSE(lib->theme_dir("home_pack")) << "start-up's half reads only the themes folder";
        EXPECT_FALSE(logs.any_message_contains("holiday.zip"));
        EXPECT_EQ(lib->scan_wider_zones(), std::vector<std::string>{"home_pack"});
        for (const char* name : {"holiday.zip", "compose.zip", "notes.zip"})
            EXPECT_TRUE(logs.any_message_contains("zip " + (home / name).string() + " is not a theme pack; leaving it in place")) << name;
        // Messages from an extraction begin with the bare file name, while the line about leaving
        // an archive in place has the full path. The absence of the first kind shows that the
        // listing alone was enough to reject it.
        EXPECT_FALSE(logs.any_message_contains("zip holiday.zip:")) << "no extraction of an archive without a manifest";
    }
    // The next start reads none of them again.
    logs.clear();
    auto again = make();
    // The second library learns what was already looked at from the record on disk, since the
    // first one is gone.
    EXPECT_TRUE(again->scan_drop_zone().empty());
    EXPECT_TRUE(logs.messages(logging::WARNING).empty());
    EXPECT_FALSE(logs.any_message_contains("Theme installed"));

    // A changed archive is looked at again; one that went is forgotten; a pack whose folder the
    // user removed stays removed while its archive lies there unchanged, at this start and the next.
    fs_util::write_file(home / "holiday.zip", pack_zip("Holiday"));
    // The time is set forward so that the file differs from its record even when the rewrite falls
    // within the same clock tick.
    fs::last_write_time(home / "holiday.zip", fs::last_write_time(home / "holiday.zip") + std::chrono::seconds(5));
    fs::remove(home / "notes.zip");
    fs::remove_all(themes / "home_pack");
    auto third = make();
    // holiday.zip now is a pack and installs. pack.zip is unchanged since it was recorded, so the
    // missing home_pack folder is taken as the user's decision and not as something to repair.
    EXPECT_EQ(third->scan_drop_zone(), (std::vector<std::string>{"holiday"}));
    EXPECT_TRUE(third->scan_drop_zone().empty());
    EXPECT_TRUE(make()->scan_drop_zone().empty());
    EXPECT_FALSE(fs::exists(themes / "home_pack"));
    // The record has one entry per archive, under its full path. An empty slug, as for
    // compose.zip, means it was looked at and is no pack, and an entry goes away with its file.
    const Json seen = json_text::parse(read_text(themes / SEEN_FILE));
    EXPECT_FALSE(seen.contains((home / "notes.zip").string()));
    EXPECT_EQ(seen[(home / "holiday.zip").string()]["slug"], "holiday");
    EXPECT_EQ(seen[(home / "compose.zip").string()]["slug"], "");

    // Dropped anew (copied there again), the same archive installs the pack again.
    fs_util::write_file(home / "pack.zip", pack_zip("Home Pack"));
    // The content and size are the same as before, so the changed time is what marks the archive
    // as dropped again.
    fs::last_write_time(home / "pack.zip", fs::last_write_time(home / "pack.zip") + std::chrono::seconds(10));
    EXPECT_EQ(third->scan_drop_zone(), (std::vector<std::string>{"home_pack"}));
    EXPECT_TRUE(fs::is_regular_file(themes / "home_pack" / "theme.yaml"));
}

TEST_F(Library, DamagedOrHalfWrittenDropZoneRecordIsReadAsEmpty) {
    fs::create_directories(themes);
    fs_util::write_file(home / "pack.zip", pack_zip("Home Pack"));
    // The cases are a list, an entry whose size is text instead of a number, broken JSON and an
    // empty file. Each must count as having seen nothing, which costs a second look at the
    // archives but loses none.
    for (const char* bad : {"[1]", "{\"x\": {\"size\": \"1\"}}", "{not json", ""}) {
        fs_util::write_file(themes / SEEN_FILE, bad);
        fs_util::write_file(themes / (std::string(SEEN_FILE) + ".tmp-Ab3xY9"), "half");
        // Removes what the round before installed, so the pack's slug in the result comes from a
        // new installation.
        fs::remove_all(themes / "home_pack");
        auto lib = make();
        // Checked before the scan, so the half-written sibling must already be removed when the
        // library is constructed.
        EXPECT_FALSE(fs::exists(themes / (std::string(SEEN_FILE) + ".tmp-Ab3xY9"))) << bad;
        EXPECT_EQ(lib->scan_drop_zone(), std::vector<std::string>{"home_pack"}) << bad;
        EXPECT_TRUE(json_text::parse(read_text(themes / SEEN_FILE)).is_object()) << bad;
    }
}
