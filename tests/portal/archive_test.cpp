// Members are listed as short aggregates; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "archive_util.h"
#include "platform/archive_names.h"
#include "platform/process.h"
#include "portal/zandrel_backup.h"
#include "portal_test_util.h"
#include "support/pinned_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <set>
#include <stop_token>
#include <thread>

using namespace zandrel_backup;
using portal_test::list_members;
using portal_test::make_archive;
using portal_test::Member;
using portal_test::member_names;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

// The object sets how names are read for as long as it lives, so it must stand before
// member_names(). The set drops order and repeats; tests that check order use member_names()
// directly.
std::set<std::string> name_set(const std::string& gz) {
    text::ArchiveNameCtype raw(text::ArchiveNameCtype::Reading);  // names as their bytes
    auto v = member_names(gz);
    return {v.begin(), v.end()};
}

// Paths are relative to root, so a source tree and its restored copy can be compared as sets.
// Folders are left out, and a root that does not exist gives an empty set.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).string());
    }
    return out;
}

// Turns the refusal into text that can be compared. Only BackupDataError is caught: another
// exception type would fail the test that calls this, and success gives "no error".
std::string escape_error(const std::string& gz, const fs::path& dest) {
    try {
        extract_archive(gz, dest);
    } catch (const BackupDataError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(Archive, EmptyUserRootGivesAnEmptyValidArchiveAndNoLogLines) {
    TempDir root;
    portal_test::LogCapture logs("Zandrel.Backup");
    const std::string gz = build_archive(root.path());
    // An archive without members is little more than zero bytes at the end of a tar, which
    // compress to almost nothing.
    EXPECT_LT(gz.size(), 200u);
    EXPECT_TRUE(member_names(gz).empty());
    EXPECT_TRUE(logs.messages().empty());
    TempDir dest;
    extract_archive(gz, dest / "out");
    // The destination is made even when there is no member to put in it; is_empty() would throw on
    // a missing folder.
    EXPECT_TRUE(fs::is_empty(dest / "out"));
}

TEST(Archive, TakesOnlyTheNamedFoldersAndFiles) {
    TempDir root;
    write_text(root / "conversations/2026-01-01.jsonl", "a\n");
    write_text(root / "conversations/archive/2025-12-31.jsonl", "b\n");
    write_text(root / "conversations/deep/er/.hidden", "c");
    write_text(root / "memory/user_biography.md", "# bio\n");
    write_text(root / "vector_db/vector_registry.json", "{}");
    write_text(root / "config.yaml", "k: v\n");
    write_text(root / "notes.txt", "not archived");
    write_text(root / "home_api/tokens.json", "{}");
    // The backup folder stays out as a whole: with it the archive would carry the key beside the
    // data, and every new backup would hold the earlier ones.
    write_text(root / "backup/backup.key", std::string(32, 'k'));
    write_text(root / "backup/backups/x.kelvabak", "env");
    fs::create_directories(root / "vector_db/empty/also_empty");

    portal_test::LogCapture logs("Zandrel.Backup");
    const std::string gz = build_archive(root.path());
    // Hidden files and empty folders are members like the others, and each folder has an entry of
    // its own ending in "/". The notes, home_api and backup entries must not show up.
    EXPECT_EQ(name_set(gz), (std::set<std::string>{"conversations/", "conversations/2026-01-01.jsonl",
                                                   "conversations/archive/", "conversations/archive/2025-12-31.jsonl",
                                                   "conversations/deep/", "conversations/deep/er/",
                                                   "conversations/deep/er/.hidden", "memory/",
                                                   "memory/user_biography.md", "vector_db/",
                                                   "vector_db/vector_registry.json", "vector_db/empty/",
                                                   "vector_db/empty/also_empty/", "config.yaml"}));
    // Folder order, each folder before what it holds, then the two single files.
    auto names = member_names(gz);
    EXPECT_EQ(names.back(), "config.yaml");
    EXPECT_EQ(names[0], "conversations/");
    // The counts are of files, not members: conversations/ has 3 files although its folders are
    // listed as well. config.yaml, a single file, gets no line.
    EXPECT_EQ(logs.messages(logging::INFO),
              (std::vector<std::string>{"backup: included 3 files from conversations/",
                                        "backup: included 1 files from memory/",
                                        "backup: included 1 files from vector_db/"}));
}

TEST(Archive, FolderWithOnlyEmptySubfoldersIsPresentButEmpty) {
    TempDir root;
    fs::create_directories(root / "memory/a/b");
    write_text(root / "ambience.yaml", "city: x\n");
    portal_test::LogCapture logs("Zandrel.Backup");
    const std::string gz = build_archive(root.path());
    EXPECT_EQ(member_names(gz), (std::vector<std::string>{"memory/", "memory/a/", "memory/a/b/", "ambience.yaml"}));
    // The folder has three members, yet no files, and the log goes by files.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"backup: memory/ present but empty"});
    TempDir dest;
    extract_archive(gz, dest / "out");
    EXPECT_TRUE(fs::is_directory(dest / "out/memory/a/b"));
}

// Folders come back as they were: private ones stay private, empty ones are there, and each
// has its time once filled. A folder the owner could not write to comes back writable by its
// owner, so the restored copy can be replaced and removed.
TEST(Archive, FoldersComeBackWithTheirModesAndTimes) {
    TempDir root;
    write_text(root / "memory/private/inner/diary.md", "secret");
    fs::create_directories(root / "memory/empty");
    fs::create_directories(root / "conversations");
    struct Folder {
        const char* rel;
        unsigned mode;
        long mtime;
    } folders[] = {{"memory/private/inner", 0750, 1'500'000'001}, {"memory/private", 0700, 1'500'000'002},
                   {"memory/empty", 0711, 1'500'000'003},        {"memory", 0755, 1'500'000'004},
                   {"conversations", 0700, 1'500'000'005}};
    // Modes and times are set after everything has been created, because making an entry in a
    // folder changes the folder's time.
    for (const Folder& f : folders) {
        fs::permissions(root / f.rel, fs::perms(f.mode), fs::perm_options::replace);
        // The 250 nanoseconds check that the part below a second survives too.
        const struct timespec ts[2] = {{f.mtime, 250}, {f.mtime, 250}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / f.rel).c_str(), ts, 0), 0) << f.rel;
    }
    TempDir dest;
    extract_archive(build_archive(root.path()), dest / "staging");
    for (const Folder& f : folders) {
        const fs::path back = dest / "staging" / f.rel;
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(back))) << f.rel;
        EXPECT_EQ(fs::status(back).permissions(), fs::perms(f.mode)) << f.rel;
        // The restore has the same problem as the set-up above: a time given to "memory" before
        // its contents are written would be lost, so folder times have to come last.
        EXPECT_EQ(fs::last_write_time(back), fs::last_write_time(root / f.rel)) << f.rel;
    }
    EXPECT_EQ(read_text(dest / "staging/memory/private/inner/diary.md"), "secret");

    // Modes without write permission for the owner: 0555 has to come back as 0755 and 0500 as
    // 0700, which adds the owner's write bit and leaves the rest.
    const std::string read_only = portal_test::make_archive({
        {"memory/", AE_IFDIR, "", 0555},
        {"memory/ro/", AE_IFDIR, "", 0500},
        {"memory/ro/f.md", AE_IFREG, "kept"},
    });
    // f.md lies in a folder stored as 0500, so it can be written only if that mode does not stand
    // in the way while the folder is being filled.
    extract_archive(read_only, dest / "again");
    EXPECT_EQ(fs::status(dest / "again/memory").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(dest / "again/memory/ro").permissions(), fs::perms(0700));
    EXPECT_EQ(read_text(dest / "again/memory/ro/f.md"), "kept");
    // Removing a file needs write permission on its folder; for an ordinary user this would fail
    // had the stored modes been taken as they are.
    fs::remove_all(dest / "again");
    EXPECT_FALSE(fs::exists(dest / "again"));
}

// A link whose file cannot be read (a link into a folder that is not there, a config.yaml
// kept on a drive not mounted) goes in as its link alone, named in the result and the log;
// the rest of the backup is made as usual.
TEST(Archive, ALinkedFileThatCannotBeReadIsNamedAndOnlyItsLinkStored) {
    TempDir root;
    write_text(root / "memory/notes.md", "kept");
    fs::create_symlink("/nonexistent-drive/ideas.md", root / "memory/ideas.md");
    fs::create_symlink(root / "gone/config.yaml", root / "config.yaml");
    portal_test::LogCapture logs("Zandrel.Backup");
    std::string gz;
    std::vector<LeftOutFile> left;
    // The sink gets the archive in pieces, which are joined here to the same bytes build_archive()
    // would return. The last argument collects the files that were left out.
    build_archive_to(root.path(), [&gz](std::string_view c) { gz.append(c); }, {}, {}, &left);
    ASSERT_EQ(left.size(), 2u);
    // The list follows the order of the archive, so the file in a folder comes before the single
    // config.yaml. The target is the text of the link, and the reason is the system's message.
    EXPECT_EQ(left[0].member, "memory/ideas.md");
    EXPECT_EQ(left[0].target, "/nonexistent-drive/ideas.md");
    EXPECT_EQ(left[0].reason, "No such file or directory");
    EXPECT_EQ(left[1].member, "config.yaml");
    EXPECT_EQ(left[1].target, (root / "gone/config.yaml").string());
    const auto warnings = logs.messages(logging::WARNING);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "backup: memory/ideas.md is a link to /nonexistent-drive/ideas.md, which could not be read "
                           "(No such file or directory); the backup holds the link only, not the file");
    std::map<std::string, portal_test::Member> by_name;
    for (auto& m : list_members(gz)) by_name[m.name] = m;
    // A name that is not in the map would give an empty Member here, so the check of the type also
    // shows that the member exists.
    EXPECT_EQ(by_name["memory/ideas.md"].type, static_cast<unsigned>(AE_IFLNK));
    EXPECT_EQ(by_name["memory/ideas.md"].symlink, "/nonexistent-drive/ideas.md");
    EXPECT_EQ(by_name["memory/notes.md"].content, "kept");
}

TEST(Archive, RoundTripIsByteForByteWithTimesAndModes) {
    TempDir root;
    // The 17 extra bytes make the size no multiple of the 512-byte tar block, so the last block
    // has to be padded and the padding left out again on restore. The size also spans many reads
    // and writes.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // Fills the file with varied bytes, so a block that is lost, repeated or moved would show in
    // the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_text(root / "conversations/2026-02-02.jsonl", "{\"role\":\"user\"}\n");
    write_text(root / "memory/processed_files.json", "[]");
    write_text(root / "vector_db/biography_vectors.npy", big);
    // At 146 bytes the path is longer than the 100 bytes of the classic tar name field, and it
    // holds a character outside ASCII.
    std::string long_name = "conversations/" + std::string(120, 'n') + "/caf\xc3\xa9.jsonl";
    write_text(root / long_name, "unicode and long names\n");
    fs::permissions(root / "memory/processed_files.json", fs::perms(0640), fs::perm_options::replace);
    // The classic tar header holds whole seconds; the nanoseconds survive only if the archive
    // stores them in an extended record.
    struct timespec ts[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "conversations/2026-02-02.jsonl").c_str(), ts, 0), 0);

    const std::string gz = build_archive(root.path());
    TempDir dest;
    extract_archive(gz, dest / "staging");
    // The set is taken from the source and compared as a whole, so a file that is missing and one
    // that is too many both fail.
    const std::set<std::string> want = files_under(root.path());
    EXPECT_EQ(files_under(dest / "staging"), want);
    for (const auto& rel : want) {
        EXPECT_EQ(read_text(dest / "staging" / rel), read_text(root / rel)) << rel;
        EXPECT_EQ(fs::last_write_time(dest / "staging" / rel), fs::last_write_time(root / rel)) << rel;
    }
    EXPECT_EQ(fs::status(dest / "staging/memory/processed_files.json").permissions(), fs::perms(0640));
}

TEST(Archive, LinksAreRecordedAsLinkMembersAndRestoredAsCopies) {
    TempDir root;
    write_text(root / "memory/real.md", "real content");
    // Three kinds of link: a relative symbolic link to a file in the archive, a second hard name
    // of the same file, and below a link to a folder outside the root.
    fs::create_symlink("real.md", root / "memory/alias.md");
    fs::create_hard_link(root / "memory/real.md", root / "memory/second.md");
    TempDir outside;
    write_text(outside / "secret.txt", "outside");
    fs::create_directory_symlink(outside.path(), root / "memory/outside_dir");

    const std::string gz = build_archive(root.path());
    std::map<std::string, Member> by_name;
    for (auto& m : list_members(gz)) by_name[m.name] = m;
    ASSERT_TRUE(by_name.count("memory/alias.md"));
    EXPECT_EQ(by_name["memory/alias.md"].type, static_cast<unsigned>(AE_IFLNK));
    EXPECT_EQ(by_name["memory/alias.md"].symlink, "real.md");
    // One of the two names of the file carries the data, the other links to it.
    int hard = 0;
    // Which of the two names is met first depends on the order the folder is read in, so the test
    // counts the links and does not say which one it is.
    for (const char* n : {"memory/real.md", "memory/second.md"}) hard += by_name[n].hardlink.empty() ? 0 : 1;
    EXPECT_EQ(hard, 1);
    // The walk does not enter a link to a folder.
    for (auto& [n, m] : by_name) EXPECT_EQ(n.find("outside_dir"), std::string::npos) << n;

    TempDir dest;
    extract_archive(gz, dest / "s");
    // Hard and symbolic links alike come back as plain files that can be read on their own.
    for (const char* n : {"memory/real.md", "memory/alias.md", "memory/second.md"}) {
        EXPECT_FALSE(fs::is_symlink(dest / "s" / n)) << n;
        EXPECT_EQ(read_text(dest / "s" / n), "real content") << n;
    }
}

// Files kept behind links (a dotfiles folder): a link whose target the archive itself takes
// under the name the link gives stays a link; any other goes in with the content, mode and
// time of the file it leads to. Restored, each is a plain file with that file's mode.
TEST(Archive, LinkedFilesOutsideAreStoredWithTheirContentAndLinksInsideStayLinks) {
    // The dotfiles folder lies outside the root, so what is there gets into the archive only
    // through links.
    TempDir root, dotfiles;
    write_text(dotfiles / "bio.md", "# Bio\nkept in dotfiles\n");
    write_text(dotfiles / "config.yaml", "backup_keep: 2\n");
    write_text(dotfiles / "dir/deep.md", "behind a linked folder\n");
    write_text(root / "memory/real.md", "real content");
    // Each file gets a mode of its own, so a mode taken from the link or from another file would
    // be noticed.
    fs::permissions(dotfiles / "bio.md", fs::perms(0600), fs::perm_options::replace);
    fs::permissions(dotfiles / "config.yaml", fs::perms(0640), fs::perm_options::replace);
    fs::permissions(dotfiles / "dir/deep.md", fs::perms(0604), fs::perm_options::replace);
    fs::permissions(root / "memory/real.md", fs::perms(0644), fs::perm_options::replace);
    fs::create_directories(root / "conversations");
    fs::create_directory_symlink(dotfiles / "dir", root / "memory/door");

    // What decides is whether the link still leads to the same member after a restore elsewhere.
    // "../memory/real.md" seen from conversations/ does, so it stays. The absolute path to the
    // same file does not, as it points into the live root, and "door/deep.md" passes through a
    // linked folder that the archive does not enter. "bio_again.md" names a link, but one stored
    // with its content, so it can stay.
    struct Case {
        std::string member;
        fs::path target;         // as the link holds it
        bool stays_link;
        fs::path leads_to;       // the file whose content and mode come back
    } cases[] = {
        {"memory/user_biography.md", fs::relative(dotfiles / "bio.md", root / "memory"), false, dotfiles / "bio.md"},
        {"config.yaml", dotfiles / "config.yaml", false, dotfiles / "config.yaml"},
        {"memory/alias.md", "real.md", true, root / "memory/real.md"},
        {"conversations/from_memory.md", "../memory/real.md", true, root / "memory/real.md"},
        {"ambience.yaml", "memory/real.md", true, root / "memory/real.md"},
        {"memory/bio_again.md", "user_biography.md", true, dotfiles / "bio.md"},
        {"memory/absolute_inside.md", root / "memory/real.md", false, root / "memory/real.md"},
        {"memory/through_linked_folder.md", "door/deep.md", false, dotfiles / "dir/deep.md"},
    };
    for (const Case& c : cases) fs::create_symlink(c.target, root / c.member);

    const std::string gz = build_archive(root.path());
    std::map<std::string, Member> by_name;
    for (auto& m : list_members(gz)) by_name[m.name] = m;
    TempDir dest;
    extract_archive(gz, dest / "s");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        ASSERT_TRUE(by_name.count(c.member));
        const Member& m = by_name[c.member];
        if (c.stays_link) {
            EXPECT_EQ(m.type, static_cast<unsigned>(AE_IFLNK));
            // The target is stored as the link holds it, neither made absolute nor followed to its
            // end.
            EXPECT_EQ(m.symlink, c.target.string());
        } else {
            EXPECT_EQ(m.type, static_cast<unsigned>(AE_IFREG));
            EXPECT_EQ(m.content, read_text(c.leads_to));
            // The mode is that of the file at the end of the link, for example 0600 for the
            // biography, not the 0777 a symbolic link shows.
            EXPECT_EQ(m.mode, static_cast<unsigned>(fs::status(c.leads_to).permissions()));
        }
        // After the restore the two kinds no longer differ: a member kept as a link is restored as
        // a copy with the content, mode and time of the file it names.
        const fs::path back = dest / "s" / c.member;
        EXPECT_FALSE(fs::is_symlink(back));
        EXPECT_EQ(read_text(back), read_text(c.leads_to));
        EXPECT_EQ(fs::status(back).permissions(), fs::status(c.leads_to).permissions());
        EXPECT_EQ(fs::last_write_time(back), fs::last_write_time(c.leads_to));
    }
    // The live links are left as they were.
    for (const Case& c : cases) EXPECT_EQ(fs::read_symlink(root / c.member), c.target) << c.member;
}

TEST(Archive, LiveSqliteDatabaseIsTakenFromAConsistentSnapshot) {
    TempDir root;
    fs::create_directories(root / "memory");
    const fs::path db = root / "memory/state.db";
    sqlite3* w = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &w), SQLITE_OK);
    // Without automatic checkpoints the rows stay in the -wal file. A plain copy of state.db alone
    // would lack them, so the 500 rows found later show that the database was read through SQLite.
    ASSERT_EQ(sqlite3_exec(w, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                              "CREATE TABLE m(id INTEGER PRIMARY KEY, t TEXT);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (int i = 0; i < 500; ++i) {
        std::string sql = "INSERT INTO m(t) VALUES('message " + std::to_string(i) + "');";
        ASSERT_EQ(sqlite3_exec(w, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // An open write transaction the snapshot must not see.
    ASSERT_EQ(sqlite3_exec(w, "BEGIN; INSERT INTO m(t) VALUES('uncommitted');", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(fs::exists(root / "memory/state.db-wal"));  // the rows live in the WAL

    const std::string gz = build_archive(root.path());
    // The transaction is ended only now, so the archive was made while a writer held the database
    // open in the middle of a change.
    sqlite3_exec(w, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(w);
    // The snapshot is one complete file; the -wal and -shm files beside the live database are not
    // members.
    EXPECT_EQ(name_set(gz), (std::set<std::string>{"memory/", "memory/state.db"}));

    TempDir dest;
    extract_archive(gz, dest / "s");
    sqlite3* r = nullptr;
    ASSERT_EQ(sqlite3_open((dest / "s/memory/state.db").c_str(), &r), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(r, "SELECT count(*), max(t) FROM m WHERE t LIKE 'message %'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // All 500 committed rows have to be in the restored file, which is opened here without any
    // -wal beside it.
    EXPECT_EQ(sqlite3_column_int(st, 0), 500);
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(r, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // For a sound database this check gives a single row with the text "ok".
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(r);
}

TEST(Archive, RelocatedFolderIsArchivedFromWhereItIs) {
    TempDir root, elsewhere;
    write_text(elsewhere / "logs/2026-03-03.jsonl", "moved\n");
    write_text(root / "conversations/stale.jsonl", "old place\n");
    // The map sends a folder name to another place on disk. Members keep the name conversations/
    // and do not show "logs", and the old folder in the root is not read, so stale.jsonl stays
    // out.
    const std::string gz = build_archive(root.path(), {{"conversations", elsewhere / "logs"}});
    EXPECT_EQ(name_set(gz), (std::set<std::string>{"conversations/", "conversations/2026-03-03.jsonl"}));
}

// ---- hostile and unusual archives ----

TEST(ArchiveExtract, MembersThatEscapeAreRefusedBeforeAnythingIsWritten) {
    // The ways out covered: a leading "..", an absolute path, ".." after a folder, a drive letter
    // (refused on POSIX systems too) and a path that goes two folders down and three up.
    const std::vector<std::string> hostile = {"../evil.txt", "/tmp/abs.txt", "conversations/../../x.txt",
                                              "C:/windows/x.txt", "a/b/../../../up.txt"};
    for (const auto& name : hostile) {
        TempDir tmp;
        // Two levels below the temporary folder, so that "../evil.txt" would land where the test
        // can look for it.
        const fs::path dest = tmp / "restore_test" / "sum";
        // The harmless member comes first on purpose. An extraction that checked each name only
        // when it reached it would have written ok/first.txt by then, and the destination would
        // not be empty.
        const std::string gz = make_archive({{"ok/first.txt", AE_IFREG, "first"}, {name, AE_IFREG, "evil"}});
        EXPECT_EQ(escape_error(gz, dest), "archive member escapes restore dir: " + name);
        EXPECT_TRUE(fs::is_empty(dest)) << name;
        EXPECT_FALSE(fs::exists(tmp / "restore_test/evil.txt"));
        EXPECT_FALSE(fs::exists(tmp / "x.txt"));
    }
}

TEST(ArchiveExtract, SiblingWhosePrefixMatchesIsOutside) {
    TempDir tmp;
    const std::string sum(64, 'a');
    const fs::path dest = tmp / "restore_test" / sum;
    // The target's full path begins with the text of dest and goes on with "x". A comparison of
    // plain strings would take it for a path inside; only one that ends at a folder boundary
    // refuses it.
    const std::string name = "../" + sum + "x/file.txt";
    EXPECT_EQ(escape_error(make_archive({{name, AE_IFREG, "x"}}), dest), "archive member escapes restore dir: " + name);
    EXPECT_FALSE(fs::exists(tmp / "restore_test" / (sum + "x")));
}

TEST(ArchiveExtract, ExistingLinkLeadingOutIsNotFollowed) {
    TempDir tmp, outside;
    const fs::path dest = tmp / "s";
    fs::create_directories(dest);
    // The member name has no ".." in it and looks harmless; it is the link already on disk that
    // leads out. The check therefore has to look at the real path and not only at the name.
    fs::create_directory_symlink(outside.path(), dest / "door");
    const std::string gz = make_archive({{"door/planted.txt", AE_IFREG, "x"}});
    EXPECT_EQ(escape_error(gz, dest), "archive member escapes restore dir: door/planted.txt");
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // A dangling link at a member's own place is replaced, not written through.
    fs::create_symlink(outside / "created_through_link", dest / "file.txt");
    // Opening file.txt for writing would follow the link and create the file outside. The link has
    // to be removed first, so the content ends up in a plain file inside.
    extract_archive(make_archive({{"file.txt", AE_IFREG, "inside"}}), dest);
    EXPECT_FALSE(fs::is_symlink(dest / "file.txt"));
    EXPECT_EQ(read_text(dest / "file.txt"), "inside");
    EXPECT_FALSE(fs::exists(outside / "created_through_link"));
}

TEST(ArchiveExtract, LinkMembersNeverLeadOutside) {
    TempDir tmp, outside;
    write_text(outside / "passwd", "outside secret");
    const fs::path dest = tmp / "s";
    // The fields run name, type, content, mode, symbolic link target, hard link target. The first
    // two members belong together: if evil_link were made as a link, planted.txt would be written
    // through it into the outside folder.
    const std::string gz = make_archive({
        {"evil_link", AE_IFLNK, "", 0777, outside.path().string()},
        {"evil_link/planted.txt", AE_IFREG, "through the link"},
        {"rel_link", AE_IFLNK, "", 0777, "../../../../../../etc/passwd"},
        {"memory/real.md", AE_IFREG, "real"},
        {"memory/copy.md", AE_IFLNK, "", 0777, "real.md"},
        {"memory/hard.md", AE_IFREG, "", 0644, "", "memory/real.md"},
        {"memory/dangling", AE_IFREG, "", 0644, "", "memory/none.md"},
    });
    extract_archive(gz, dest);
    EXPECT_EQ(read_text(outside / "passwd"), "outside secret");
    // Only passwd is there, so nothing was added to the outside folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    // Asks about the entry itself. A plain exists() follows links and would also say no for a link
    // whose target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "rel_link")));
    EXPECT_FALSE(fs::is_symlink(dest / "evil_link"));
    // As the link was not made, evil_link becomes an ordinary folder for the member below it.
    EXPECT_EQ(read_text(dest / "evil_link/planted.txt"), "through the link");
    EXPECT_EQ(read_text(dest / "memory/copy.md"), "real");
    EXPECT_EQ(read_text(dest / "memory/hard.md"), "real");
    // A hard link to a member the archive does not hold is left out, without ending the
    // extraction.
    EXPECT_FALSE(fs::exists(dest / "memory/dangling"));
    for (auto& e : fs::recursive_directory_iterator(dest)) EXPECT_FALSE(e.is_symlink()) << e.path();
}

// Backups made before linked files were stored with their content hold links as link
// members with the link's own 0777: the copy restored for one takes the mode and time of the
// member it names, never a world-writable mode.
TEST(ArchiveExtract, LinkMembersComeBackWithTheModeOfWhatTheyName) {
    TempDir tmp;
    const fs::path dest = tmp / "s";
    // Both links carry 0777 and name a member with 0600, one by a path relative to its own folder,
    // the other by the full member name, as symbolic and hard links do.
    const std::string gz = make_archive({
        {"memory/user_biography.md", AE_IFREG, "# Bio\n", 0600},
        {"memory/bio_link.md", AE_IFLNK, "", 0777, "user_biography.md"},
        {"memory/second.md", AE_IFREG, "", 0777, "", "memory/user_biography.md"},
    });
    extract_archive(gz, dest);
    for (const char* n : {"memory/bio_link.md", "memory/second.md"}) {
        EXPECT_EQ(read_text(dest / n), "# Bio\n") << n;
        // Taking over the 0777 of the link would open a private file to every user of the machine.
        EXPECT_EQ(fs::status(dest / n).permissions(), fs::perms(0600)) << n;
        EXPECT_EQ(fs::last_write_time(dest / n), fs::last_write_time(dest / "memory/user_biography.md")) << n;
    }
}

// A stop requested while the archive is made ends it with BackupStopped, also in the middle
// of a large file: nothing more goes out (the file in progress is not padded to its size).
TEST(Archive, StopRequestedWhileBuildingEndsIt) {
    TempDir root;
    write_text(root / "vector_db/biography_vectors.npy", "");
    // Growing the empty file gives 64 MiB of zeros without writing them, large enough for the stop
    // to come while the file is still being read.
    fs::resize_file(root / "vector_db/biography_vectors.npy", 64u << 20);
    std::stop_source stop;
    std::size_t chunks = 0;
    // The stop is requested from inside the sink, which fixes the moment without a second thread
    // or any waiting.
    auto sink = [&](std::string_view) {
        // The gzip header, then the first compressed block of the file.
        if (++chunks == 2) stop.request_stop();
    };
    EXPECT_THROW(build_archive_to(root.path(), sink, {}, stop.get_token()), BackupStopped);
    // Had the rest of the file or the end of the archive still been sent, the sink would have been
    // called a third time.
    EXPECT_EQ(chunks, 2u);
}

TEST(ArchiveExtract, SpecialBitsAndKindsAreDropped) {
    TempDir tmp;
    const fs::path dest = tmp / "s";
    // Only the nine permission bits are kept: 06755 loses set-user-ID and set-group-ID and gives
    // 0755, and 01777 loses the sticky bit and gives 0777. The pipe and the device are passed over
    // and the members after them still come out.
    const std::string gz = make_archive({
        {"bin/tool", AE_IFREG, "#!/bin/sh\n", 06755},
        {"sticky", AE_IFREG, "x", 01777},
        {"pipe", AE_IFIFO, ""},
        {"dev", AE_IFCHR, ""},
        {"folder", AE_IFDIR, "", 0755},
    });
    extract_archive(gz, dest);
    // The archive has no member for bin/, so the extraction makes the missing parent folder
    // itself.
    EXPECT_EQ(fs::status(dest / "bin/tool").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(dest / "sticky").permissions(), fs::perms(0777));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "pipe")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "dev")));
    EXPECT_TRUE(fs::is_directory(dest / "folder"));
}

TEST(ArchiveExtract, NamesThatStayInsidePass) {
    TempDir tmp;
    const fs::path dest = tmp / "s";
    // The destination is not empty here: a member replaces the file of the same name, and files
    // the archive does not name stay.
    write_text(dest / "kept.txt", "already here");
    write_text(dest / "memory/x.md", "old");
    // "." is the destination itself, and "conversations/.." leads back to it, so both are allowed.
    // What counts is where a path ends up, not whether it has dots in it.
    const std::string gz = make_archive({{".", AE_IFDIR, "", 0755},
                                         {"conversations/../memory/x.md", AE_IFREG, "new"},
                                         {"./memory/y.md", AE_IFREG, "y"}});
    extract_archive(gz, dest);
    EXPECT_EQ(read_text(dest / "kept.txt"), "already here");
    EXPECT_EQ(read_text(dest / "memory/x.md"), "new");
    EXPECT_EQ(read_text(dest / "memory/y.md"), "y");
}

TEST(ArchiveExtract, UnreadableInputFails) {
    TempDir tmp;
    const std::string good = make_archive({{"a.txt", AE_IFREG, std::string(5000, 'a')}});
    EXPECT_THROW(extract_archive("plain text, not gzip", tmp / "a"), std::runtime_error);
    // Two more kinds of damage than plain text: 10240 zero bytes are an empty tar but not
    // compressed, and below, a gzip stream cut in half has no end.
    std::string tar_only(10240, '\0');
    EXPECT_THROW(extract_archive(tar_only, tmp / "b"), std::runtime_error);
    EXPECT_THROW(extract_archive(good.substr(0, good.size() / 2), tmp / "c"), std::runtime_error);
    std::string damaged = good;
    // Flips four bits in the middle of the stream and leaves its length alone. Any standard
    // exception will do, since the damage may be noticed while unpacking or in the data that comes
    // out.
    damaged[damaged.size() / 2] ^= 0x55;
    EXPECT_THROW(extract_archive(damaged, tmp / "d"), std::exception);
}

// Names in NFC and NFD, CJK and emoji, archived by a process in the C locale and in a UTF-8
// one: written as the pax default (UTF-8), so GNU tar in the same locale extracts the very
// same bytes without a warning, and so does the restore (NFC and NFD stay two files).
TEST(Archive, NonAsciiNamesAreUtf8WhateverTheLocale) {
    const auto tar = process::which("tar");
    if (!tar) GTEST_SKIP() << "no tar here";
    // The first two names look the same but differ in bytes: é as one character (c3 a9) and as e
    // with a combining accent (cc 81). If a step normalized names, one file would overwrite the
    // other.
    const std::vector<std::string> names = {
        "conversations/caf\xc3\xa9.jsonl",                     // NFC
        "conversations/cafe\xcc\x81.jsonl",                    // NFD
        "conversations/\xe6\x97\xa5\xe6\x9c\xac/\xe8\xa8\x98\xe9\x8c\xb2.jsonl",  // CJK folder and file
        "memory/\xf0\x9f\x98\x80 notes.md",                     // emoji
    };
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        // A null result means the system lacks this locale, and the round is passed over.
        if (!std::setlocale(LC_ALL, locale)) continue;
        TempDir root;
        // The content holds the file's own name, so two files swapped or merged would be noticed
        // when they are read back.
        for (const auto& n : names) write_text(root / n, "content of " + n);
        const std::string gz = build_archive(root.path());
        std::set<std::string> want(names.begin(), names.end());
        // The folders have members of their own, the one with the CJK name too.
        want.insert({"conversations/", "conversations/\xe6\x97\xa5\xe6\x9c\xac/", "memory/"});
        EXPECT_EQ(name_set(gz), want);

        TempDir out;
        write_text(out / "backup.tar.gz", gz);
        fs::create_directories(out / "tar");
        process::SpawnOptions opt;
        // The child gets the locale of this round through its environment, since setlocale() above
        // changes this process only.
        opt.env_overrides = {{"LC_ALL", locale}, {"LANG", locale}};
        const auto r = process::run({tar->string(), "xzf", (out / "backup.tar.gz").string(), "-C", (out / "tar").string()},
                                    std::chrono::seconds(30), {}, opt);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // tar can complain about a name and still exit with 0, so its error output has to be empty
        // as well.
        EXPECT_EQ(r.err, "");
        for (const auto& n : names) EXPECT_EQ(read_text(out / "tar" / n), "content of " + n) << n;

        extract_archive(gz, out / "restored");
        EXPECT_EQ(files_under(out / "restored"), std::set<std::string>(names.begin(), names.end()));
        for (const auto& n : names) EXPECT_EQ(read_text(out / "restored" / n), "content of " + n) << n;
    }
    // Back to "C", the locale a C or C++ program starts in, so the tests after this one do not
    // depend on the last round.
    std::setlocale(LC_ALL, "C");
}

// A backup pinned to two CPUs runs two compressor threads, not one per core of the machine.
TEST(Archive, CompressorThreadsFollowTheCpuSet) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs threads of its own in the process";
#endif
    // With two CPUs or fewer, one thread per core would give the same count as the pinned set, and
    // the test could not tell them apart.
    if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs three CPUs";
    TempDir root;
    std::string noise(3 << 20, '\0');
    // Varied bytes keep the compressor threads at work; a run of zeros would be done almost at
    // once.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_text(root / "memory/big.bin", noise);
    // The most threads seen while the archive streams out.
    auto most = testsupport::exit_code_on_cpus(2, [&root] {
        std::size_t n_max = 0;
        build_archive_to(root.path(), [&n_max](std::string_view) {
            std::size_t n = 0;
            // On Linux this folder has one entry for each thread of the process, the calling
            // thread included.
            for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
            // Threads may start or end between two pieces of output, so the highest count is kept
            // and not the last.
            n_max = std::max(n_max, n);
        });
        return static_cast<int>(n_max);
    });
    if (!most) GTEST_SKIP() << "this process may use one CPU only";
    EXPECT_EQ(*most, 3) << "the calling thread and two compressors";
}
