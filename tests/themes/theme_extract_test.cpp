// Safe extraction: pack layouts, manifest search, the caps, and the hostile corpus.
#include "theme_test_util.h"

#include "platform/fs_util.h"
#include "themes/zandrel_theme.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

using namespace zandrel_theme;
using testsupport::TempDir;
using testsupport::read_text;
using themetest::LogCapture;
using themetest::ZipMember;
using themetest::files_below;
using themetest::make_zip;
using themetest::manifest;
using themetest::write_zip;

namespace {

// Each test gets its own folder tree and library. The members are declared in the order they
// depend on each other, so the library is destroyed before the temporary folder it works in.
class Extract : public ::testing::Test {
protected:
    TempDir tmp;
    // Two levels down, so every escape the corpus tries still lands inside this test's folder.
    fs::path themes = tmp / "home" / "themes";
    std::unique_ptr<ThemeLibrary> lib = std::make_unique<ThemeLibrary>(themes);

    // Writes the members as an archive next to the home folder, outside the themes folder, and
    // returns the slug of the installed pack, or nothing when the archive is refused. A second
    // call with the same file name replaces the archive. That name appears in the log messages,
    // which is why the tests look for "zip p.zip: ".
    std::optional<std::string> extract(const std::vector<ZipMember>& members, const std::string& file = "p.zip") {
        fs::path z = tmp / file;
        write_zip(z, members);
        return lib->_extract_zip(z);
    }
    // True when no folder entry begins with ".staging_", so neither a finished nor a refused
    // extraction left its work behind. The iterator throws if the themes folder does not exist.
    bool no_staging() const {
        for (const auto& e : fs::directory_iterator(themes))
            if (e.path().filename().string().rfind(".staging_", 0) == 0) return false;
        return true;
    }
};

}  // namespace

TEST_F(Extract, PackLayouts) {
    struct Case {
        std::string what;
        std::vector<ZipMember> members;
        std::string slug;
        std::set<std::string> files;
        std::string manifest_name;  // expected name: in the installed theme.yaml
    } cases[] = {
        {"top-level", {{"theme.yaml", manifest("Ocean")}, {"img/bg.png", "B"}}, "ocean", {"theme.yaml", "img/bg.png"}, "Ocean"},
        {"wrapped with readme",
         {{"README.txt", "r"}, {"Neon/theme.yaml", manifest("Neon")}, {"Neon/a.png", "A"}},
         "neon", {"theme.yaml", "a.png"}, "Neon"},
        {"other manifest name", {{"x/pack.yaml", manifest("Neon Nights")}, {"x/p.png", "P"}},
         "neon_nights", {"theme.yaml", "p.png"}, "Neon Nights"},
        {"subfolder first", {{"theme.yaml", manifest("Top")}, {"Alpha/theme.yaml", manifest("Alpha")}},
         "alpha", {"theme.yaml"}, "Alpha"},
        {"yaml before yml", {{"a/theme.yml", manifest("A")}, {"b/theme.yaml", manifest("B")}}, "b", {"theme.yaml"}, "B"},
        {"broken theme.yaml", {{"theme.yaml", "name: [x\n"}, {"other.yaml", manifest("Other")}},
         "other", {"theme.yaml"}, "Other"},
        {"list and plain mapping skipped",
         {{"a.yaml", "- 1\n"}, {"b.yaml", "foo: 1\n"}, {"c/d.yaml", manifest("Deep")}}, "deep", {"d.yaml"}, "Deep"},
        {"unnamed keeps its folder's name", {{"Sunset Glow/look.yaml", "colors:\n  accent: '#fff'\n"}},
         "Sunset Glow", {"theme.yaml"}, ""},
        {"unnamed in a folder that cannot be a pack folder", {{".hidden/theme.yaml", "colors:\n  accent: '#fff'\n"}},
         "hidden", {"theme.yaml"}, ""},
        {"unnamed at the top takes the archive's name", {{"theme.yaml", "assets: {}\n"}}, "p", {"theme.yaml"}, ""},
        {"dot segments and double slashes", {{"theme.yaml", manifest("Dots")}, {"./a/./b.png", "B"}, {"c//d.png", "D"}},
         "dots", {"theme.yaml", "a/b.png", "c/d.png"}, "Dots"},
    };
    for (auto& c : cases) {
        // A fresh folder and library for each case, since several cases would otherwise find slugs
        // or files of an earlier one.
        TempDir t;
        ThemeLibrary l(t / "themes");
        write_zip(t / "p.zip", c.members);
        LogCapture logs("Zandrel.Theme");
        auto slug = l._extract_zip(t / "p.zip");
        // Stops the test on a mismatch, because the checks below read the folder named by the
        // expected slug.
        ASSERT_EQ(slug, c.slug) << c.what;
        auto files = files_below(t / "themes" / c.slug);
        // In these two the manifest had another name in the archive, pack.yaml and d.yaml, and
        // must be installed as theme.yaml.
        if (c.what == "other manifest name" || c.what == "list and plain mapping skipped") {
            EXPECT_TRUE(files.count("theme.yaml")) << c.what;
        }
        files.erase("theme.yaml");
        std::set<std::string> want = c.files;
        want.erase("theme.yaml");
        // The d.yaml of the "Deep" case is taken out of the expected set alone. Had it been
        // installed under its old name as well, it would still be in files and the comparison
        // would fail.
        want.erase("d.yaml");
        EXPECT_EQ(files, want) << c.what;
        // The packs without a name have an empty manifest_name, so there is no name line to look
        // for.
        if (!c.manifest_name.empty()) {
            EXPECT_NE(read_text(t / "themes" / c.slug / "theme.yaml").find("name: " + c.manifest_name), std::string::npos)
                << c.what;
        }
        EXPECT_TRUE(fs::exists(t / "p.zip")) << "the archive is only read";
        if (c.what == "broken theme.yaml") {
            EXPECT_TRUE(logs.any_message_contains("Unparsable theme manifest "));
        }
    }
}

TEST_F(Extract, NullNameWithoutSectionsIsNoManifest) {
    LogCapture logs("Zandrel.Theme");
    // A null name counts as no name. The unnamed packs in PackLayouts are accepted because they
    // have a colors or assets section; this one has neither.
    EXPECT_FALSE(extract({{"theme.yaml", "name: null\n"}}));
    EXPECT_TRUE(logs.any_message_contains("zip p.zip: no theme manifest (theme.yaml/*.yaml with a name:) found"));
    EXPECT_FALSE(extract({{"a.png", "x"}}));
    EXPECT_TRUE(no_staging());
}

TEST_F(Extract, MemberCountAndSizeCaps) {
    std::vector<ZipMember> many{{"theme.yaml", manifest("Many")}};
    // Makes f1 to f199, which with theme.yaml is 200 files, the most that is accepted. The "dir/"
    // entry added next brings the archive to 201 entries and it still installs, so folders do not
    // count. The file after that is the 201st and is refused.
    for (int i = 1; i < 200; ++i) many.push_back({"f" + std::to_string(i), "x"});
    many.push_back({"dir/", ""});
    EXPECT_EQ(extract(many), "many");
    many.push_back({"one-more", "x"});
    LogCapture logs("Zandrel.Theme");
    EXPECT_FALSE(extract(many));
    EXPECT_TRUE(logs.any_message_contains("zip p.zip: too many members (201)"));

    // Declared sizes are checked before any data is read.
    EXPECT_FALSE(extract({{"theme.yaml", manifest("Big")}, {"a.png", "x", 0, false, 15728641}}));
    // The entry holds one byte but declares 15728641, one more than the 15728640 that the blocks
    // below are allowed.
    EXPECT_TRUE(logs.any_message_contains("zip p.zip: member too large (a.png)"));

    // Stored (uncompressed) entries that add up to the total cap exactly, one of them at the
    // member cap itself.
    const std::string m = manifest("Four");
    std::string block(15728640, '\0');
    // Fills the block with a varying pattern worked out from the index, so it is the same on each
    // run.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The last block is shortened by the manifest's length, so the sum is exactly 4 * 15728640 =
    // 62914560 bytes. That is still accepted; the 1000 bytes added afterwards go over it, though
    // each member is within its own cap.
    std::vector<ZipMember> four{{"theme.yaml", m}, {"b0", block}, {"b1", block}, {"b2", block},
                                {"b3", block.substr(0, block.size() - m.size())}};
    EXPECT_EQ(extract(four), "four");
    four.push_back({"b9", std::string(1000, 'q')});
    EXPECT_FALSE(extract(four));
    EXPECT_TRUE(logs.any_message_contains("zip p.zip: total size exceeds cap"));
    EXPECT_TRUE(no_staging());
}

TEST_F(Extract, NotAZipAndMissingArchive) {
    LogCapture logs("Zandrel.Theme");
    testsupport::write_text(tmp / "junk.zip", "this is not a zip");
    EXPECT_FALSE(lib->_extract_zip(tmp / "junk.zip"));
    EXPECT_TRUE(logs.any_message_contains("zip junk.zip: not a valid zip ("));
    EXPECT_FALSE(lib->_extract_zip(tmp / "gone.zip"));
    // A missing archive is reported as a failed extraction, not as an invalid zip, so the two can
    // be told apart in the log.
    EXPECT_TRUE(logs.any_message_contains("zip gone.zip: extract failed ("));
    // A corrupted entry fails its CRC check.
    std::string z = make_zip({{"theme.yaml", manifest("Crc")}, {"a.png", "abcdefgh"}});
    // Relies on make_zip storing the entry uncompressed, so that its text can be found in the
    // archive. One byte is changed in place, so the sizes and offsets stay right and the checksum
    // alone no longer fits.
    z[z.find("abcdefgh")] = 'X';
    testsupport::write_text(tmp / "crc.zip", z);
    EXPECT_FALSE(lib->_extract_zip(tmp / "crc.zip"));
    EXPECT_TRUE(logs.any_message_contains("zip crc.zip: not a valid zip ("));
    EXPECT_TRUE(no_staging());
}

TEST_F(Extract, ASecondArchiveReplacesThePackWhole) {
    ASSERT_EQ(extract({{"theme.yaml", manifest("Neon")}, {"old.png", "O"}}), "neon");
    ASSERT_EQ(extract({{"theme.yaml", manifest("Neon")}, {"new.png", "N"}}), "neon");
    // The old.png of the first archive must be gone: the new pack takes the folder's place and is
    // not merged into it.
    EXPECT_EQ(files_below(themes / "neon"), (std::set<std::string>{"theme.yaml", "new.png"}));
    // A name with a leading dot would be a staging folder or a set-aside old pack left over from
    // the exchange.
    for (const auto& e : fs::directory_iterator(themes)) EXPECT_NE(e.path().filename().string()[0], '.');
}

// The hostile corpus: every archive is refused with its reason, nothing is written anywhere
// outside the themes folder, and the installed pack of the same name stays as it was.
TEST_F(Extract, HostileCorpusIsRefusedAndLeavesTheInstalledPack) {
    // Every hostile archive whose manifest is good has this pack's name, so a refusal that came
    // too late would show as a change in this folder.
    ASSERT_EQ(extract({{"theme.yaml", manifest("Neon")}, {"keep.png", "K"}}), "neon");
    const auto installed = files_below(themes / "neon");
    const std::string good = manifest("Neon");
    struct Case {
        std::string what;
        std::vector<ZipMember> members;
        std::string message;
    };
    // The absolute path points into the test's own folder, so a file written there would be seen
    // by the checks below and removed with the folder.
    const std::string absolute = (tmp / "evil").string();
    // Each archive should be refused for the reason given, so the sizes are chosen to trip one cap
    // at a time. The three members of "ratio bomb" are each at the member cap and add up to
    // 47185920 bytes, under the total cap of 62914560, which leaves the compression ratio. "lying
    // sizes" holds 8388608 bytes but declares 1000, so it is caught while its data is read. The
    // mode 0120777 marks a symbolic link whose target is the member's data.
    std::vector<Case> cases = {
        {"parent", {{"theme.yaml", good}, {"../x", "evil"}}, "zip-slip member '../x'"},
        {"nested parent", {{"theme.yaml", good}, {"a/../../x", "evil"}}, "zip-slip member 'a/../../x'"},
        {"backslash parent", {{"theme.yaml", good}, {"a\\..\\x", "evil"}}, "zip-slip member"},
        {"absolute", {{"theme.yaml", good}, {absolute, "evil"}}, "unsafe member path '" + absolute + "'"},
        {"backslash absolute", {{"theme.yaml", good}, {"\\x", "evil"}}, "unsafe member path"},
        {"drive", {{"theme.yaml", good}, {"C:x", "evil"}}, "unsafe member path 'C:x'"},
        {"drive slash", {{"theme.yaml", good}, {"c:/x", "evil"}}, "unsafe member path 'c:/x'"},
        {"link out", {{"theme.yaml", good}, {"up", "../../..", 0, false, {}, 0120777}, {"up/evil", "x"}},
         "link escapes staging 'up'"},
        {"absolute link", {{"theme.yaml", good}, {"etc", "/etc", 0, false, {}, 0120777}}, "link escapes staging 'etc'"},
        {"duplicate", {{"theme.yaml", good}, {"a.png", "1"}, {"a.png", "2"}}, "duplicate member 'a.png'"},
        {"duplicate spelled otherwise", {{"theme.yaml", good}, {"a/b.png", "1"}, {"a//./b.png", "2"}}, "duplicate member"},
        {"non-UTF-8 name", {{"theme.yaml", good}, {"\xff\xfe.png", "x"}}, "unsafe member path"},
        {"1 GB bomb", {{"theme.yaml", good}, {"bomb.png", "", 1ull << 30, true}}, "member too large (bomb.png)"},
        {"ratio bomb",
         {{"theme.yaml", good}, {"z1", "", 15728640, true}, {"z2", "", 15728640, true}, {"z3", "", 15728640, true}},
         "compression ratio exceeds cap"},
        {"lying sizes", {{"theme.yaml", good}, {"liar.png", "", 8u << 20, true, 1000}}, "member larger than declared (liar.png)"},
        {"manifest wrong types", {{"theme.yaml", "name: {a: 1}\n"}, {"x.yaml", "name: [x, y]\nauthor: 3\n"}},
         "no theme manifest"},
        {"manifest not YAML", {{"theme.yaml", "name: {a: 1\n"}}, "no theme manifest"},
        {"manifest missing fields", {{"theme.yaml", "author: me\n"}}, "no theme manifest"},
    };
    // Taken after the good pack was installed, so it covers that pack, its archive and everything
    // else in the test's folder.
    const auto outside_before = files_below(tmp.path());
    for (const auto& c : cases) {
        LogCapture logs("Zandrel.Theme");
        EXPECT_FALSE(extract(c.members, "hostile.zip")) << c.what;
        // The refusal must be logged as a warning; the same text at another level does not count.
        EXPECT_TRUE(logs.any_message_contains("zip hostile.zip: " + c.message, logging::WARNING))
            << c.what << ": " << (logs.messages().empty() ? "" : logs.messages().back());
        EXPECT_EQ(files_below(themes / "neon"), installed) << c.what;
        EXPECT_EQ(read_text(themes / "neon" / "keep.png"), "K");
        EXPECT_TRUE(no_staging()) << c.what;
        auto now = files_below(tmp.path());
        // The hostile archive itself is the one new file the test expects, so it is left out of
        // the comparison.
        now.erase("hostile.zip");
        auto before = outside_before;
        before.erase("hostile.zip");
        EXPECT_EQ(now, before) << c.what;
    }
    EXPECT_FALSE(fs::exists(tmp / "x"));
    EXPECT_FALSE(fs::exists(tmp / "evil"));
}

// zandrel-core never sets its locale, and a window may start without a UTF-8 one: names
// flagged as UTF-8 are read as UTF-8 all the same.
TEST_F(Extract, UtfEightMemberNamesWithoutAUtfEightLocale) {
    ::unsetenv("LANG");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_CTYPE");
    // Clearing the variables affects later calls that read the locale from the environment; this
    // call resets the one already in force.
    std::setlocale(LC_ALL, "C");
    // Takes the list by value and marks each name as UTF-8, the flag an archive carries per
    // member.
    auto flagged = [](std::vector<ZipMember> members) {
        for (auto& m : members) m.utf8 = true;
        return members;
    };
    // The slug drops the accented letter and turns the space into an underscore, so the name
    // becomes "caf_nights", while the file names keep their non-ASCII letters.
    EXPECT_EQ(extract(flagged({{"theme.yaml", manifest("Caf\u00e9 Nights")},
                               {"caf\u00e9.png", "png bytes"},
                               {"\u65e5\u672c/bg.png", "more bytes"}})),
              "caf_nights");
    EXPECT_EQ(files_below(themes / "caf_nights"),
              (std::set<std::string>{"theme.yaml", "caf\u00e9.png", "\u65e5\u672c/bg.png"}));
    EXPECT_EQ(read_text(themes / "caf_nights" / "\u65e5\u672c" / "bg.png"), "more bytes");

    // Warnings name the member as it is called.
    LogCapture logs("Zandrel.Theme");
    EXPECT_FALSE(extract(flagged({{"theme.yaml", manifest("Slip")}, {"../\u65e5\u672c.png", "x"}})));
    EXPECT_TRUE(logs.any_message_contains("zip p.zip: zip-slip member '../\u65e5\u672c.png'")) << logs.messages().size();
    // The member must be refused for its parent step, not because its name could not be converted
    // and came out empty.
    EXPECT_FALSE(logs.any_message_contains("unsafe member path ''"));
    EXPECT_TRUE(no_staging());
}

TEST_F(Extract, ListingStopsAtTheMemberLimit) {
    std::vector<ZipMember> many{{"theme.yaml", manifest("Many")}, {"photos/", ""}};
    for (int i = 0; i < 5000; ++i) many.push_back({"photos/" + std::to_string(i) + ".jpg", ""});
    LogCapture logs("Zandrel.Theme");
    EXPECT_FALSE(extract(many));
    // The count is theme.yaml plus the 5000 pictures; the "photos/" folder entry is not in it.
    EXPECT_TRUE(logs.any_message_contains("zip p.zip: too many members (5001)"));
    EXPECT_TRUE(no_staging());
}
