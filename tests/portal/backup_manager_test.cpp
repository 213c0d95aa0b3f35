/*
 * Exercises a backup manager end to end on temporary user folders, with a fake portal standing in
 * for uploads and downloads. A typical test builds a folder, makes a manager on it, drives it
 * through key, seed confirmation, backup and restore test, then compares two views that must
 * agree: the list in the state file and the envelope files on disk. Time comes from a settable
 * clock where dates matter. The crash tests fork a child that dies at a named step, so the parent
 * can inspect what a killed run leaves and how the next manager or operation clears it.
 */
#include "branding/zandrel_config.h"
#include "fakes/fake_portal.h"
#include "platform/crypto.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_morvane.h"
#include "archive_util.h"
#include "portal_test_util.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>

#include <limits>
#include <optional>
#include <set>
#include <thread>

using namespace zandrel_backup;
using portal_test::LogCapture;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

// The record is returned by pointer because the managers read settings from the caller's object: a
// later cfg->set shows up at the next read. It therefore has to outlive the manager built on it,
// so the tests declare it first.
std::unique_ptr<zandrel_config::ConfigRecord> config_of(const std::string& yaml) {
    auto c = std::make_unique<zandrel_config::ConfigRecord>();
    c->load_text(yaml);
    return c;
}

// A clock the tests move by hand, in seconds since the epoch. fn() captures this, so a manager
// whose now holds the function sees each change of t at once; the Clock must not be moved, and
// must stay alive as long as the manager may ask for the time.
struct Clock {
    double t = 1'700'000'000.0;
    std::function<double()> fn() {
        return [this] { return t; };
    }
};

// Keeps the order of local_backups(), which the tests rely on: the backup made last comes first,
// even when its date is earlier than the others.
std::vector<std::string> sums_of(const BackupManager& m) {
    std::vector<std::string> out;
    for (const auto& e : m.local_backups()) out.push_back(e["sum"].get<std::string>());
    return out;
}

// Envelope files of the backups folder and the sums the state lists.
std::set<std::string> listed_files(const BackupManager& m) {
    std::set<std::string> out;
    for (const auto& s : sums_of(m)) out.insert(s + ".kelvabak");
    return out;
}

// Takes each name in the folder, not just finished envelopes, so partial files and strays show up
// too. That is what makes a comparison with listed_files() meaningful: equality says that nothing
// unlisted is left and nothing listed is gone.
std::set<std::string> envelope_files(const BackupManager& m) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(m.roots)) out.insert(e.path().filename().string());
    return out;
}

// The user folder of a running assistant: logs, a live WAL database, memory and vector files.
struct UserFolder {
    // dir is declared before db and the destructor body closes db first, so the database is closed
    // before the folder under it is removed.
    TempDir dir;
    sqlite3* db = nullptr;
    UserFolder() {
        write_text(dir / "conversations/2026-12-20.jsonl", "{\"role\": \"user\", \"text\": \"hello\"}\n");
        write_text(dir / "conversations/2026-12-21.jsonl", "{\"role\": \"assistant\", \"text\": \"hi\"}\n");
        write_text(dir / "conversations/archive/2026-11-01.jsonl", "{\"old\": true}\n");
        write_text(dir / "memory/user_biography.md", "# Biography\n\n## 2026-12-20\nLikes tea.\n");
        write_text(dir / "memory/processed_files.json", "[\"2026-11-01.jsonl\"]");
        // Since 31 is odd, i * 31 modulo 256 runs through each byte value once in 256 steps, so
        // the 4096 bytes hold each value 16 times, NUL and newline included. A restore that treats
        // the file as text or stops at a NUL would not match.
        std::string vec(4096, '\0');
        for (std::size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<char>(i * 31);
        write_text(dir / "vector_db/biography_vectors.npy", vec);
        write_text(dir / "vector_db/biography_metadata.json", "[]");
        write_text(dir / "ambience.yaml", "city: Lisbon\n");
        write_text(dir / "config.yaml", "backup_keep: 3\n");
        // This file is not among the ones the restore test expects back, so it checks that the
        // backup picks what it takes instead of packing the whole folder.
        write_text(dir / "home_api/devices.json", "{}");
        // The connection stays open for the life of the fixture, and automatic checkpoints are
        // off, so the three rows sit in the write-ahead log and not in state.db itself. Copying
        // state.db alone would lose them; a backup has to go through SQLite to get them.
        sqlite3_open((dir / "memory/state.db").c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE msg(t TEXT);"
                         "INSERT INTO msg VALUES('one'),('two'),('three');", nullptr, nullptr, nullptr);
    }
    ~UserFolder() { sqlite3_close(db); }
    const fs::path& path() const { return dir.path(); }
};

// Returns -1 when the query cannot run, which keeps a missing table or a broken file apart from an
// empty table, which gives 0. sqlite3_open creates a missing file, so a database that was not
// restored also ends at -1, through the failed prepare.
int count_rows(const fs::path& db_path) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM msg", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int(st, 0);
    }
    // Finalizing a null statement does nothing, so this also holds when the prepare failed. The
    // statement has to go before the close, as sqlite3_close refuses a connection that still has
    // one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// Climbs the rungs the schedule asks for, in their order: a key, a confirmed seed, a passed
// restore test. With backups enabled and none made yet, due_now() is true after this.
void make_ready(BackupManager& m) {
    m.ensure_key();
    m.confirm_seed();
    m.mark_restore_tested();
}

}  // namespace

TEST(BackupSettings, IntervalKeepAndEnabledRules) {
    TempDir root;
    struct IntervalCase {
        std::string yaml;
        double seconds;
        double reported;
    };
    // Seconds used for the schedule and the days reported may differ. Absent and 0 both mean the
    // default of 7 days; 0.25 is raised to one day (86400 s) for scheduling, while status() still
    // shows 0.25 as the user wrote it. A quoted number counts as a number.
    for (const auto& c : std::vector<IntervalCase>{{"", 7 * 86400.0, 7},
                                                  {"backup_interval_days: 0\n", 7 * 86400.0, 7},
                                                  {"backup_interval_days: 0.25\n", 86400.0, 0.25},
                                                  {"backup_interval_days: '2.5'\n", 2.5 * 86400.0, 2.5},
                                                  {"backup_interval_days: 30\n", 30 * 86400.0, 30}}) {
        auto cfg = config_of(c.yaml);
        BackupManager m(root.path(), *cfg);
        EXPECT_DOUBLE_EQ(m.interval_seconds(), c.seconds) << c.yaml;
        EXPECT_DOUBLE_EQ(m.status()["interval_days"].get<double>(), c.reported) << c.yaml;
    }
    // No value: refused, as "not a whole number". A whole number past the count's range,
    // however written, keeps everything.
    constexpr long long kAll = std::numeric_limits<long long>::max();
    // Zero means the default of 3, a negative count is raised to 1, and a fraction is cut, so 2.9
    // gives 2. The large values sit on both sides of the signed and the unsigned 64-bit limits:
    // plainly cast to signed, 18446744073709551615 would become -1 and then 1, which would delete
    // all backups but one.
    for (const auto& [yaml, want] : std::vector<std::pair<std::string, std::optional<long long>>>{
             {"", 3},
             {"backup_keep: 0\n", 3},
             {"backup_keep: -2\n", 1},
             {"backup_keep: 2.9\n", 2},
             {"backup_keep: '4'\n", 4},
             {"backup_keep: 20\n", 20},
             {"backup_keep: 9223372036854775807\n", kAll},
             {"backup_keep: 9223372036854775808\n", kAll},
             {"backup_keep: 18446744073709551615\n", kAll},
             {"backup_keep: 18446744073709551616\n", kAll},
             {"backup_keep: '99999999999999999999'\n", kAll},
             {"backup_keep: 1.0e+30\n", kAll},
             {"backup_keep: three\n", std::nullopt},
             {"backup_keep: .nan\n", std::nullopt},
             {"backup_keep: .NaN\n", std::nullopt}}) {
        auto cfg = config_of(yaml);
        BackupManager m(root.path(), *cfg);
        if (want) {
            EXPECT_EQ(m.keep(), *want) << yaml;
        } else {
            EXPECT_THROW(m.keep(), BackupError) << yaml;
        }
    }
    // An absent key and a key without a value differ: the first leaves backups on, the second
    // turns them off. Quoted words count as well, and "Off" shows that letter case does not
    // matter.
    for (const auto& [yaml, want] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {"backup_enabled:\n", false}, {"backup_enabled: 'false'\n", false},
             {"backup_enabled: \"Off\"\n", false}, {"backup_enabled: false\n", false},
             {"backup_enabled: 'yes'\n", true}, {"backup_enabled: true\n", true}}) {
        auto cfg = config_of(yaml);
        EXPECT_EQ(BackupManager(root.path(), *cfg).enabled(), want) << yaml;
    }
    // A fraction in quotes is refused for the count, although the bare 2.9 above is cut to 2. Both
    // settings throw when they are read, not when the manager is made, so a manager with bad
    // settings can still be constructed.
    auto bad = config_of("backup_keep: '2.5'\nbackup_interval_days: soon\n");
    BackupManager m(root.path(), *bad);
    EXPECT_THROW(m.keep(), BackupError);
    EXPECT_THROW(m.interval_seconds(), BackupError);
}

// The manager keeps no copy of the count: it is worked out from the record at each call, so a
// changed setting takes effect without a new manager.
TEST(BackupSettings, ConfigChangesAreSeenAtTheNextRead) {
    TempDir root;
    auto cfg = config_of("backup_keep: 5\n");
    BackupManager m(root.path(), *cfg);
    EXPECT_EQ(m.keep(), 5);
    cfg->set("backup_keep", 2);
    EXPECT_EQ(m.keep(), 2);
}

TEST(BackupState, ReadingWritingAndUnknownKeys) {
    TempDir root;
    BackupManager m(root.path());
    // Making the manager already creates the folders, before any backup command. The tests lean on
    // this when they put files into m.roots straight after construction.
    EXPECT_TRUE(fs::is_directory(root / "backup/backups"));
    Json st = m.status();
    EXPECT_EQ(st["seed_confirmed"], false);
    EXPECT_EQ(st["restore_tested"], false);
    EXPECT_TRUE(st["last_backup_utc"].is_null());
    EXPECT_TRUE(st["last_sum"].is_null());
    EXPECT_EQ(st["backup_count"], 0);
    EXPECT_FALSE(m.due_now());

    // Text that does not parse and valid JSON that is not an object both read as an empty object,
    // so a damaged state file acts like a fresh start instead of making every call throw.
    write_text(m.state_file, "{not json");
    EXPECT_EQ(m._load_state(), Json::object());
    write_text(m.state_file, "[1, 2]");
    EXPECT_EQ(m._load_state(), Json::object());

    // A change to the state must load, edit and write back the whole object. Building a new one
    // from the known keys would drop future_key, which this checks along with its place at the
    // front.
    write_text(m.state_file, R"({"future_key": {"x": 1}, "seed_confirmed": false})");
    m.confirm_seed();
    Json s = m._load_state();
    EXPECT_EQ(s["future_key"], Json::parse(R"({"x": 1})"));
    EXPECT_EQ(s.begin().key(), "future_key");  // key order kept
    EXPECT_TRUE(m.seed_confirmed());
    // Written through a temporary sibling: nothing else is left in the folder (the lock file
    // is the one the start-up sweep takes).
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(m.root)) names.insert(e.path().filename().string());
    // No key file appears in the set, so confirming a seed does not create a key by itself.
    EXPECT_EQ(names, (std::set<std::string>{".operation.lock", "backup_state.json", "backups"}));
    EXPECT_EQ(read_text(m.state_file).back(), '}');
}

// The latest restore test decides: a failed one after a pass reads as not passed (status,
// schedule and reminder) until a test passes again. A state of an earlier version, which
// records no failures, reads as it did.
TEST(BackupState, AFailedRestoreTestCountsUntilOnePasses) {
    TempDir root;
    BackupManager m(root.path());
    m.ensure_key();
    // The state has no last backup time, so once the key, the confirmation and the passed test are
    // in place the schedule is due at once. That is why check() can expect due_now() in each of
    // its three calls.
    write_text(m.state_file, R"({"seed_confirmed": true, "restore_tested": true, "restore_tested_utc": 6.0})");
    struct Expect {
        bool passed;
        std::optional<std::string> failure;
    };
    // The status follows the latest test; the schedule stays armed once a test passed with this
    // key, as a damaged backup calls for fresh ones.
    auto check = [&m](const Expect& e) {
        EXPECT_TRUE(m.restore_tested());
        EXPECT_EQ(m.restore_test_failure(), e.failure);
        const Json st = m.status();
        EXPECT_EQ(st["restore_tested"], e.passed);
        EXPECT_EQ(st["restore_test_failed"], e.failure.has_value());
        EXPECT_TRUE(m.due_now());
        EXPECT_EQ(m.nag_message().find("now run a test recovery"), std::string::npos);
    };
    check({true, std::nullopt});
    m.mark_restore_failed("backup envelope failed authentication (wrong key or damaged file)");
    check({false, "backup envelope failed authentication (wrong key or damaged file)"});
    m.mark_restore_tested();
    check({true, std::nullopt});
    // A pass removes the failure's record instead of outdating it by comparing times, so the
    // result does not depend on the clock running forward.
    EXPECT_FALSE(m._load_state().contains("restore_test_failed_utc"));
}

TEST(BackupState, UnwritableStateIsAWarningOnly) {
    TempDir root;
    BackupManager m(root.path());
    // The state path becomes a folder with something in it, which a file cannot be renamed over.
    // Permissions would be a weaker obstacle, since root ignores them.
    fs::create_directories(m.state_file / "in_the_way");
    LogCapture logs("Zandrel.Backup");
    m.confirm_seed();
    EXPECT_TRUE(logs.contains("backup: could not write state: "));
    // The getter reads what is stored, so a confirmation that could not be written does not count,
    // not even within the same manager. The caller gets a logged warning and no exception.
    EXPECT_FALSE(m.seed_confirmed());
}

TEST(BackupSchedule, DueOnlyOnTheLastRungAndAfterTheInterval) {
    TempDir root;
    Clock clock;
    auto cfg = config_of("backup_interval_days: 1\n");
    BackupManager m(root.path(), *cfg);
    // now is a replaceable function, and due_now() and the backup dates go through it, so the test
    // can walk across the interval's edge without waiting.
    m.now = clock.fn();
    EXPECT_FALSE(m.due_now());
    m.ensure_key();
    EXPECT_FALSE(m.due_now());
    m.confirm_seed();
    EXPECT_FALSE(m.due_now());
    m.mark_restore_tested();
    EXPECT_TRUE(m.due_now());  // never backed up: due at once

    Json s = m._load_state();
    // Puts the last backup exactly 86400 s back, one full interval, and the comparison includes
    // that edge. One second less, 86399, is not due.
    s["last_backup_utc"] = clock.t - 86400.0;
    m._save_state(s);
    EXPECT_TRUE(m.due_now());  // exactly one interval
    clock.t -= 1;
    EXPECT_FALSE(m.due_now());
    // The elapsed time is now 86399 - 864000 = -777601 s. A negative age must read as not due, or
    // a clock that was set back would start a backup at each check.
    clock.t -= 10 * 86400.0;   // clock set back before the last backup
    EXPECT_FALSE(m.due_now());

    cfg->set("backup_enabled", "false");
    // The age is now 7862399 s, about 91 days, so the interval is long past and the disabled
    // setting alone keeps the answer at false. It silences the reminder too.
    clock.t += 100 * 86400.0;
    EXPECT_FALSE(m.due_now());
    EXPECT_EQ(m.nag_message(), "");
}

TEST(BackupNag, NamesTheNextStep) {
    TempDir root;
    BackupManager m(root.path());
    EXPECT_EQ(m.nag_message(),
              "Your conversations and memory are not protected yet. Run /backup setup to create your recovery seed.");
    // Asking for the seed creates the key when there is none, which is why the reminder moves from
    // setup on to writing the seed down.
    m.seed();
    EXPECT_EQ(m.nag_message(),
              "Have you written down your recovery seed? Get it with /backup seed, then confirm with /backup confirm.");
    m.confirm_seed();
    EXPECT_EQ(m.nag_message(),
              "Your backup key is confirmed \u2014 now run a test recovery (/backup test) so we know you can get your "
              "memory back. Scheduled backups stay paused until then.");
    m.mark_restore_tested();
    EXPECT_EQ(m.nag_message(), "");
}

TEST(BackupCreate, KeepsTheNewestAndPrunesTheirFiles) {
    UserFolder user;
    Clock clock;
    auto cfg = config_of("backup_keep: 3\n");
    BackupManager m(user.path(), *cfg);
    m.now = clock.fn();
    std::vector<std::string> made;
    // Each backup gets its own minute, so the dates differ. The folder does not change between the
    // runs, and each run still gives an envelope with a sum of its own.
    for (int i = 0; i < 4; ++i) {
        clock.t += 60;
        made.push_back(m.create_and_push().sum);
    }
    // Four backups with a keep of 3: the list holds numbers 3, 2 and 1 of made, newest first, and
    // the file of number 0 is gone along with its entry.
    EXPECT_EQ(sums_of(m), (std::vector<std::string>{made[3], made[2], made[1]}));
    EXPECT_EQ(envelope_files(m), (std::set<std::string>{made[3] + ".kelvabak", made[2] + ".kelvabak",
                                                        made[1] + ".kelvabak"}));
    Json s = m._load_state();
    EXPECT_EQ(s["last_sum"], made[3]);
    EXPECT_DOUBLE_EQ(s["last_backup_utc"].get<double>(), clock.t);
    EXPECT_EQ(s["backups"][0]["bytes"].get<std::size_t>(), fs::file_size(m.roots / (made[3] + ".kelvabak")));
    // The sum is the hash of the envelope file as stored, encrypted, and also its name. A file can
    // thus be checked against its name without the key.
    EXPECT_EQ(file_sum(read_text(m.roots / (made[3] + ".kelvabak"))), made[3]);

    // Raising the count brings nothing back. The three left and three new ones make six, of which
    // five stay, numbers 2 to 6. Lowering it to 2 then prunes several in one run: number 7 joins
    // and four go, leaving 7 and 6.
    cfg->set("backup_keep", 5);
    for (int i = 0; i < 3; ++i) {
        clock.t += 60;
        made.push_back(m.create_and_push().sum);
    }
    EXPECT_EQ(sums_of(m).size(), 5u);
    cfg->set("backup_keep", 2);
    clock.t += 60;
    made.push_back(m.create_and_push().sum);
    EXPECT_EQ(sums_of(m), (std::vector<std::string>{made[7], made[6]}));
    EXPECT_EQ(envelope_files(m), (std::set<std::string>{made[7] + ".kelvabak", made[6] + ".kelvabak"}));
}

// A backup_keep or interval that is not a number stops a backup before anything is written:
// no key, no envelope (partial or whole), no state, whichever way the backup was asked for.
TEST(BackupCreate, UnreadableKeepStopsTheBackupBeforeAnythingIsWritten) {
    // The three ways that lead to making a backup. test_restore() belongs here because with no
    // local backup it makes one first, so the bad setting has to stop it as well.
    struct Case {
        const char* name;
        std::function<void(BackupManager&)> run;
    } cases[] = {
        {"create_and_push", [](BackupManager& m) { m.create_and_push(); }},
        {"create_and_push_if_due", [](BackupManager& m) { m.create_and_push_if_due(); }},
        {"first restore test", [](BackupManager& m) { m.test_restore(); }},
    };
    const std::pair<const char*, const char*> settings[] = {
        {"backup_keep: three\n", "backup_keep must be a whole number, not \"three\"."},
        {"backup_keep: .nan\n", "backup_keep must be a whole number, not NaN."},
    };
    // Two settings times three calls gives six runs, each with a folder of its own so that no
    // state or key carries over. The messages are compared in full, since the user sees the value
    // quoted back, or NaN named.
    for (const auto& [yaml, message] : settings)
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + yaml);
        UserFolder user;
        auto cfg = config_of(yaml);
        BackupManager m(user.path(), *cfg);
        if (std::string(c.name) == "create_and_push_if_due") {
            // Ready and due, so only the keep setting stands in the way.
            m.ensure_key();
            m.confirm_seed();
            m.mark_restore_tested();
        }
        // A missing file reads as "none", so one comparison covers both a state that must stay
        // unchanged and one that must not come into being.
        auto state_text = [&] { return fs::exists(m.state_file) ? read_text(m.state_file) : std::string("none"); };
        const std::string state_before = state_text();
        try {
            c.run(m);
            ADD_FAILURE() << "no error";
        } catch (const BackupError& e) {
            EXPECT_STREQ(e.what(), message);
        }
        EXPECT_TRUE(envelope_files(m).empty());
        EXPECT_EQ(state_text(), state_before);
        // The scheduled case made its key during its own set-up, so the key file can only be
        // checked in the other two.
        if (std::string(c.name) != "create_and_push_if_due") EXPECT_FALSE(fs::exists(m.key_file));
    }
}

// Three backups made with the clock a day ahead, then one at the real time: the new one is
// kept, heads the list, is what the state names and what the restore test opens.
TEST(BackupCreate, ClockSetBackNeverPrunesTheBackupJustMade) {
    UserFolder user;
    Clock clock;
    auto cfg = config_of("backup_keep: 3\n");
    BackupManager m(user.path(), *cfg);
    m.now = clock.fn();
    const double real = clock.t;
    std::vector<std::string> ahead;
    for (int i = 0; i < 3; ++i) {
        // The three dates are a day ahead, 60 s apart. The fourth backup is then older by date
        // than all of them: ordering by date would put it last and, with a keep of 3, delete the
        // backup just made. The order has to follow the making, so the one dropped is ahead[0].
        clock.t = real + 86400 + 60 * i;
        ahead.push_back(m.create_and_push().sum);
    }
    clock.t = real;
    const std::string made = m.create_and_push().sum;
    EXPECT_EQ(sums_of(m), (std::vector<std::string>{made, ahead[2], ahead[1]}));
    EXPECT_EQ(envelope_files(m), listed_files(m));
    EXPECT_EQ(m._load_state()["last_sum"], made);
    ASSERT_TRUE(m.latest_local());
    EXPECT_EQ(m.latest_local()->filename().string(), made + ".kelvabak");
    // The restore test has to pick by the same order as the list. Choosing by date would open a
    // backup from the day ahead and leave the new one untested.
    EXPECT_EQ(m.test_restore().sum, made);

    // So does the next one made while the clock is still behind.
    clock.t = real + 60;
    const std::string next = m.create_and_push().sum;
    EXPECT_EQ(sums_of(m).front(), next);
    EXPECT_EQ(sums_of(m).size(), 3u);
    EXPECT_EQ(envelope_files(m), listed_files(m));
}

TEST(BackupCreate, HandEditedSumsNeverNameAFileToDelete) {
    UserFolder user;
    Clock clock;
    auto cfg = config_of("backup_keep: 1\n");
    BackupManager m(user.path(), *cfg);
    m.now = clock.fn();
    // The backups folder lies two levels below the user folder, so "../../victim" plus the
    // extension, joined to it, would lead exactly here. Pruning builds file names from the sums in
    // the state, which a user can edit, so a sum must look like one before it is used.
    write_text(user.path() / "victim.kelvabak", "must survive");
    write_text(m.roots / "stray.kelvabak", "not listed");
    // With a keep of 1, the new backup pushes each of these entries out, so the pruning meets a
    // path in place of a sum, an entry without a sum and one that is not an object. They leave the
    // list without any file being deleted on their word.
    write_text(m.state_file, R"({"backups": [{"sum": "../../victim", "date": 1.0, "bytes": 1},)"
                             R"( {"date": 2.0}, "not an object"]})");
    m.create_and_push();
    EXPECT_EQ(read_text(user.path() / "victim.kelvabak"), "must survive");
    // The pruning works from the list and not from the folder's contents, so an envelope the list
    // does not name is not touched.
    EXPECT_TRUE(fs::exists(m.roots / "stray.kelvabak"));
    EXPECT_EQ(m.local_backups().size(), 1u);
}

TEST(BackupCreate, UploadOutcomes) {
    UserFolder user;
    fakes::FakePortal portal;
    ScopedEnv profile("USERPROFILE", user.path().string());
    // The portal is declared before the variable that points to it, and the variable is put back
    // first at the end. In the same way dm comes before the manager that is given its address, and
    // so outlives it.
    ScopedEnv url("KELVA_API_URL", portal.base_url());
    zandrel_morvane::DeviceManager dm(user.path() / "portal_state");
    Clock clock;
    // Without a config the defaults apply, which shows in the request: keep=3 tells the portal how
    // many backups to hold on to.
    BackupManager m(user.path(), nullptr, &dm);
    m.now = clock.fn();
    std::vector<std::string> lines;
    auto sink = [&](const std::string& s) { lines.push_back(s); };

    BackupSummary ok = m.create_and_push(sink);
    EXPECT_TRUE(ok.uploaded);
    ASSERT_EQ(portal.backups().size(), 1u);
    EXPECT_EQ(portal.backups()[0].sum, ok.sum);
    EXPECT_EQ(portal.backups()[0].created, 1'700'000'000);
    EXPECT_EQ(lines.back(), "backup: uploaded " + ok.sum.substr(0, 12) + ".kelvabak (sha256 " + ok.sum + ") to the portal");
    EXPECT_EQ(portal.last_request()->path, "/api/v1/backup.php?sum=" + ok.sum + "&keep=3");
    EXPECT_DOUBLE_EQ(m._load_state()["last_upload_utc"].get<double>(), clock.t);

    // From here on the portal answers with HTTP 500. A failed upload is reported as a line and in
    // the summary, not as an exception, because the envelope has already been saved and recorded
    // by then.
    portal.fail_all(500, "");
    clock.t += 100;
    BackupSummary failed = m.create_and_push(sink);
    EXPECT_FALSE(failed.uploaded);
    EXPECT_EQ(lines.back(), "backup: local backup saved but UPLOAD failed: HTTP 500");
    Json s = m._load_state();
    // The upload time still names the earlier, successful run, 100 s back, while last_sum already
    // names the new backup. The two fields move separately, so a later reader can tell that the
    // newest backup is not at the portal.
    EXPECT_DOUBLE_EQ(s["last_upload_utc"].get<double>(), clock.t - 100);
    EXPECT_EQ(s["last_sum"], failed.sum);
    EXPECT_TRUE(fs::exists(m.roots / (failed.sum + ".kelvabak")));

    // With no device manager there is nowhere to upload to, and the local backup still succeeds.
    BackupManager local_only(user.path());
    EXPECT_FALSE(local_only.create_and_push(sink).uploaded);
}

// A keep past the count's range keeps every backup, here and at the portal.
TEST(BackupCreate, KeepPastTheCountsRangeDeletesNothing) {
    UserFolder user;
    fakes::FakePortal portal;
    ScopedEnv profile("USERPROFILE", user.path().string());
    ScopedEnv url("KELVA_API_URL", portal.base_url());
    zandrel_morvane::DeviceManager dm(user.path() / "portal_state");
    auto cfg = config_of("backup_keep: 18446744073709551615\n");
    Clock clock;
    BackupManager m(user.path(), *cfg, &dm);
    m.now = clock.fn();
    std::string last;
    // Four runs, one more than the default keep of 3, so falling back to the default would show as
    // a missing backup both here and at the portal.
    for (int i = 0; i < 4; ++i) {
        clock.t += 60;
        write_text(user.dir / "memory/user_biography.md", "# Biography " + std::to_string(i) + "\n");
        last = m.create_and_push().sum;
    }
    EXPECT_EQ(sums_of(m).size(), 4u);
    EXPECT_EQ(envelope_files(m).size(), 4u);
    EXPECT_EQ(portal.backups().size(), 4u);
    // The portal gets the signed maximum and not the number from the config, so both sides work
    // with the same limit.
    EXPECT_EQ(portal.last_request()->path, "/api/v1/backup.php?sum=" + last + "&keep=9223372036854775807");
}

TEST(BackupCreate, RelocatedConversationsAreBackedUpFromWhereTheyAre) {
    UserFolder user;
    TempDir elsewhere;
    write_text(elsewhere / "logs/2026-12-19.jsonl", "{\"moved\": true}\n");
    auto cfg = config_of("conversations_dir: '" + (elsewhere / "logs").string() + "'\n");
    BackupManager m(user.path(), *cfg);
    std::vector<std::string> lines;
    m.create_and_push([&](const std::string& s) { lines.push_back(s); });
    RestoreTestReport r = m.test_restore();
    // Files from the relocated folder are stored under conversations/, as if they had never moved,
    // so a restored copy has the usual layout. The old conversations folder in the user folder is
    // left out, as the missing 2026-12-20 file shows.
    EXPECT_NE(std::find(r.files.begin(), r.files.end(), "conversations/2026-12-19.jsonl"), r.files.end());
    EXPECT_EQ(std::find(r.files.begin(), r.files.end(), "conversations/2026-12-20.jsonl"), r.files.end());
    EXPECT_EQ(lines.front(), "backup: conversations/ is taken from " + (elsewhere / "logs").string());
}

TEST(BackupRestore, FixtureFolderRestoresByteForByteThroughThePortal) {
    UserFolder user;
    fakes::FakePortal portal;
    ScopedEnv url("KELVA_API_URL", portal.base_url());
    zandrel_morvane::DeviceManager dm(user.path() / "portal_state");
    BackupManager m(user.path(), nullptr, &dm);
    const BackupSummary made = m.create_and_push();
    ASSERT_TRUE(made.uploaded);

    // Fetch it back as a new machine would see it, then verify and test-restore it.
    const std::string fetched = m.download_latest();
    EXPECT_EQ(fetched, read_text(m.roots / (made.sum + ".kelvabak")));
    // verify_bytes returns the sum it worked out, so passing it here and comparing the result
    // checks the downloaded bytes against both the list and the file's name.
    EXPECT_EQ(m.verify_bytes(fetched, made.sum), made.sum);
    std::vector<std::string> lines;
    RestoreTestReport r = m.test_restore(fetched, [&](const std::string& s) { lines.push_back(s); });
    EXPECT_EQ(r.sum, made.sum);
    EXPECT_EQ(fs::path(r.staging), m.root / "restore_test" / made.sum);

    // The list is compared as a whole and in sorted order, so an extra file fails it as well as a
    // missing one. Absent from it are home_api, the portal state and the backup folder itself,
    // which would otherwise put old backups into new ones.
    const std::vector<std::string> want = {"ambience.yaml",
                                           "config.yaml",
                                           "conversations/2026-12-20.jsonl",
                                           "conversations/2026-12-21.jsonl",
                                           "conversations/archive/2026-11-01.jsonl",
                                           "memory/processed_files.json",
                                           "memory/state.db",
                                           "memory/user_biography.md",
                                           "vector_db/biography_metadata.json",
                                           "vector_db/biography_vectors.npy"};
    EXPECT_EQ(r.files, want);
    for (const auto& f : want) {
        // The database cannot be compared byte by byte: the live file keeps its newest rows in the
        // write-ahead log, while the restored one is a snapshot with them merged in. The row count
        // below stands for its content.
        if (f == "memory/state.db") continue;
        EXPECT_EQ(read_text(fs::path(r.staging) / f), read_text(user.path() / f)) << f;
    }
    EXPECT_EQ(count_rows(fs::path(r.staging) / "memory/state.db"), 3);
    EXPECT_EQ(lines.back(), "backup: restore test OK \u2014 10 files under " + r.staging);
    EXPECT_FALSE(m.restore_tested());  // the caller marks it
}

TEST(BackupRestore, LatestLocalAndTheFirstRestoreTest) {
    UserFolder user;
    Clock clock;
    BackupManager m(user.path());
    m.now = clock.fn();
    std::vector<std::string> lines;
    auto sink = [&](const std::string& s) { lines.push_back(s); };
    RestoreTestReport first = m.test_restore(std::nullopt, sink);
    EXPECT_EQ(lines.front(), "backup: no local backup yet \u2014 creating one before the restore test");
    EXPECT_EQ(m.local_backups().size(), 1u);
    // The first test made its own backup and recorded it like any other, so the next call finds it
    // in the list.
    EXPECT_EQ(first.sum, m.local_backups()[0]["sum"]);

    clock.t += 10;
    const std::string newest = m.create_and_push().sum;
    // Removes the file and leaves the entry, as if the user had deleted it by hand. The list keeps
    // the entry and marks it as not local.
    fs::remove(m.roots / (newest + ".kelvabak"));
    Json list = m.local_backups();
    EXPECT_EQ(list[0]["local"], false);
    EXPECT_EQ(list[1]["local"], true);
    // The older backup is still on disk, yet there is no latest one: the lookup considers the
    // newest entry and does not fall back to an older file. The restore test below therefore makes
    // a new backup rather than passing on old data.
    EXPECT_FALSE(m.latest_local());
    lines.clear();
    clock.t += 10;
    RestoreTestReport again = m.test_restore(std::nullopt, sink);
    EXPECT_EQ(lines.front(), "backup: no local backup yet \u2014 creating one before the restore test");
    EXPECT_NE(again.sum, first.sum);
}

TEST(BackupRestore, ForeignOrDamagedEnvelopesLeaveStagingAlone) {
    UserFolder user;
    BackupManager m(user.path());
    RestoreTestReport r = m.test_restore();
    // A file added to the restored copy, to show later whether anything replaced or emptied that
    // folder.
    write_text(fs::path(r.staging) / "user_took_this.txt", "mine");
    const std::string env = read_text(m.roots / (r.sum + ".kelvabak"));

    TempDir other_root;
    BackupManager other(other_root.path());
    // The other manager has its own folder and so a different key. A wrong key and a changed byte
    // give the same error type, because authentication cannot tell the two apart.
    EXPECT_THROW(other.test_restore(env), EnvelopeAuthError);
    std::string damaged = env;
    // Flipping the lowest bit of the last byte is the smallest damage there can be, and it must
    // fail before anything is extracted.
    damaged[damaged.size() - 1] ^= 1;
    EXPECT_THROW(m.test_restore(damaged), EnvelopeAuthError);
    // Eight bytes with nothing behind them are too short to be an envelope, so this is a data
    // error and not an authentication failure.
    EXPECT_THROW(m.test_restore(std::string("KLVBAK01")), BackupDataError);
    EXPECT_EQ(read_text(fs::path(r.staging) / "user_took_this.txt"), "mine");

    // Testing the same envelope again leaves the earlier copy (and what the user put there)
    // alone: the new copy goes beside it, under the next free number.
    for (const char* suffix : {"-2", "-3"}) {
        const RestoreTestReport again = m.test_restore(env);
        EXPECT_EQ(again.staging, r.staging + suffix);
        // kept_earlier names the first, unnumbered folder both times, also in the run that goes to
        // "-3" and has "-2" beside it.
        EXPECT_EQ(again.kept_earlier, r.staging);
        EXPECT_EQ(again.files, r.files);
    }
    EXPECT_EQ(read_text(fs::path(r.staging) / "user_took_this.txt"), "mine");
    EXPECT_TRUE(r.kept_earlier.empty());
}

// A pruned backup takes its restore tests' unencrypted copies with it ("<sum>" and the
// numbered ones beside it); copies of backups still kept, and of a backup restored from the
// portal that this device never listed, stay, as does a folder of another name.
TEST(BackupRestore, PrunedBackupTakesItsRestoreTestCopyWithIt) {
    UserFolder user;
    Clock clock;
    auto cfg = config_of("backup_keep: 2\n");
    BackupManager m(user.path(), *cfg);
    m.now = clock.fn();
    const fs::path tests = m.root / "restore_test";
    // The first call has no backup to open, so it makes one. The second opens the same backup and
    // gets the folder with "-2", which gives the pruning two copies to remove.
    const std::string first = m.test_restore().sum;
    ASSERT_EQ(m.test_restore().staging, (tests / (first + "-2")).string());
    write_text(tests / (first + "-notes") / "mine.txt", "the user's");
    // Numbering starts at 2 and has no leading zeros, so "-1" and "-02" are names a restore test
    // does not give. Matching any run of digits after the sum would delete these folders of the
    // user's.
    for (const char* other : {"-1", "-02"}) write_text(tests / (first + other) / "mine.txt", "the user's");
    clock.t += 60;
    const std::string second = m.create_and_push().sum;
    EXPECT_EQ(m.test_restore().sum, second);
    const std::string remote(64, 'e');
    write_text(tests / remote / "memory/user_biography.md", "restored from the portal");
    ASSERT_TRUE(fs::is_directory(tests / first));

    clock.t += 60;
    // With a keep of 2 the list held the second and the first; the third pushes the first out, and
    // its two copies go in the same run.
    const std::string third = m.create_and_push().sum;  // prunes the first
    // symlink_status looks at the name itself. Plain exists() follows links, so a dangling link
    // left at that name would wrongly count as removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tests / first)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tests / (first + "-2"))));
    for (const char* other : {"-notes", "-1", "-02"})
        EXPECT_EQ(read_text(tests / (first + other) / "mine.txt"), "the user's") << other;
    EXPECT_TRUE(fs::is_directory(tests / second));
    EXPECT_EQ(read_text(tests / remote / "memory/user_biography.md"), "restored from the portal");
    clock.t += 60;
    m.create_and_push();  // prunes the second
    EXPECT_FALSE(fs::exists(fs::symlink_status(tests / second)));

    // A link in place of a copy goes as a link: what it leads to stays.
    TempDir outside;
    write_text(outside / "keep.txt", "not the backup's");
    // The third backup was not restore-tested, so its name is free for the link. Removing the
    // folder by following the link would empty the outside folder.
    fs::create_directory_symlink(outside.path(), tests / third);
    clock.t += 60;
    m.create_and_push();  // prunes the third
    EXPECT_FALSE(fs::exists(fs::symlink_status(tests / third)));
    EXPECT_EQ(read_text(outside / "keep.txt"), "not the backup's");
}

// A backup made before linked files were stored with their content holds only the link; the
// restore test names the file it cannot bring back.
TEST(BackupRestore, RestoreTestNamesALinkedFileAnOldBackupDoesNotHold) {
    UserFolder user;
    BackupManager m(user.path());
    const std::string key = m.ensure_key();
    // The archive is put together by hand because the backup itself now stores the content of
    // linked files. Encrypting it with the manager's own key makes it an envelope that passes
    // authentication, so the test gets as far as reading the entries.
    const std::string plain = portal_test::make_archive({
        {"memory/notes.md", AE_IFREG, "notes"},
        {"memory/user_biography.md", AE_IFLNK, "", 0777, "/home/someone/dotfiles/bio.md"},
    });
    std::vector<std::string> lines;
    RestoreTestReport r = m.test_restore(encrypt_bytes(key, plain), [&](const std::string& s) { lines.push_back(s); });
    // The link is not counted among the restored files, though the archive has an entry for it: a
    // link to a path on another machine would restore nothing.
    EXPECT_EQ(r.files, std::vector<std::string>{"memory/notes.md"});
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "backup: memory/user_biography.md is a link to /home/someone/dotfiles/bio.md, which this "
                        "backup does not hold; that file is not in the restored copy"),
              lines.end())
        << lines.front();
}

// A linked file the backup could not read is named in the backup's result, and the restore
// test reports it as a file it does not hold.
TEST(BackupRestore, ALinkedFileLeftOutOfTheBackupIsNamedByTheBackupAndTheRestoreTest) {
    UserFolder user;
    // The target does not exist, so reading through the link fails with "No such file or
    // directory", and that reason has to reach the user's line.
    fs::create_symlink("/nonexistent-drive/ideas.md", user.path() / "memory/ideas.md");
    BackupManager m(user.path());
    std::vector<std::string> lines;
    const BackupSummary s = m.create_and_push([&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(s.left_out.size(), 1u);
    EXPECT_EQ(left_out_line(s.left_out[0]), "NOT backed up: memory/ideas.md \u2014 a link to /nonexistent-drive/ideas.md, "
                                            "which could not be read (No such file or directory).");
    const RestoreTestReport r = m.test_restore(std::nullopt, [&](const std::string& l) { lines.push_back(l); });
    // The restore test learns of the gap from the envelope alone, as it is not given the backup's
    // result. The ten other files still count as a pass, with the gap added to the last line.
    EXPECT_EQ(r.missing, std::vector<std::string>{"memory/ideas.md (a link to /nonexistent-drive/ideas.md)"});
    EXPECT_EQ(r.files.size(), 10u);
    EXPECT_EQ(lines.back(), "backup: restore test OK \u2014 10 files under " + r.staging +
                                "; 1 file(s) or folder(s) not in the backup");
}

// A folder the backup may not list (another user's) goes in empty: the backup's result and the
// restore test name it, so the test does not pass as if everything came back. Run as an
// unprivileged user, since root lists any folder.
TEST(BackupRestore, AFolderTheBackupCannotReadIsNamedByTheBackupAndTheRestoreTest) {
    UserFolder user;
    write_text(user.path() / "memory/locked/diary.md", "private");
    constexpr uid_t kNobody = 65534;
    // Hands the whole tree to the unprivileged user, so that the child can make its backup folder
    // and read the other files. lchown changes a link itself and not its target. The locked folder
    // is then given back to root with mode 0700, which shuts the child out of it.
    for (const auto& e : fs::recursive_directory_iterator(user.path()))
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    ASSERT_EQ(::chown(user.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((user.path() / "memory/locked").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((user.path() / "memory/locked/diary.md").c_str(), 0, 0), 0);
    fs::permissions(user.path() / "memory/locked", fs::perms(0700), fs::perm_options::replace);
    fs::permissions(user.path(), fs::perms(0755), fs::perm_options::replace);
    TempDir out;
    const fs::path report = out / "report.txt";
    // Opened before the fork, while the process still has its rights: the child goes on writing
    // through the descriptor after it has given up the right to open a file here.
    const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const pid_t pid = ::fork();
    if (pid != 0) ::close(fd);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters: groups first, the user last, because after setuid the process may no
        // longer change its groups. Exit code 77 is the agreed sign for the parent to skip the
        // test where the switch is not allowed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(77);
        std::string text;
        try {
            BackupManager m(user.path());
            std::vector<std::string> lines;
            const BackupSummary s = m.create_and_push([&](const std::string& l) { lines.push_back(l); });
            // Test expectations failing in the child would not reach the parent's results, so the
            // child writes prefixed lines into the report and the parent checks those.
            for (const LeftOutFile& f : s.left_out) text += "left: " + left_out_line(f) + "\n";
            const RestoreTestReport r = m.test_restore(std::nullopt, [&](const std::string& l) { lines.push_back(l); });
            for (const std::string& f : r.files) text += "file: " + f + "\n";
            for (const std::string& f : r.missing) text += "missing: " + f + "\n";
            // Cuts the line before the folder's path, which changes with each run, and leaves the
            // "restore test OK" part with the number of files.
            text += "last: " + lines.back().substr(0, lines.back().find(" files under ")) + "\n";
        } catch (const std::exception& e) {
            text += std::string("error: ") + e.what() + "\n";
        }
        // _exit skips the destructors of the objects copied by the fork. A normal exit path could
        // run TempDir's clean-up in the child and delete folders the parent still needs.
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to an unprivileged user here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string got = read_text(report);
    EXPECT_EQ(got.find("error: "), std::string::npos) << got;
    EXPECT_NE(got.find("left: NOT backed up: memory/locked/ \u2014 a folder that could not be read (Permission denied); "
                       "nothing in it is in the backup.\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("missing: memory/locked/ (a folder the backup could not read: Permission denied)\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("file: memory/user_biography.md\n"), std::string::npos) << got;
    // The name of the file inside must not show up anywhere: a folder that cannot be listed can
    // only be named as a whole.
    EXPECT_EQ(got.find("diary"), std::string::npos) << got;
    EXPECT_NE(got.find("last: backup: restore test OK \u2014 10\n"), std::string::npos) << got;
}

// A stop ends a backup while it is sealed, and a restore test while it extracts: BackupStopped,
// and nothing of either is left (no envelope, partial or whole, no record, no restore folder).
// A stop during the upload ends the upload only: the backup is kept and recorded. Without a
// stop the next operation runs as usual.
TEST(BackupStop, EndsTheWorkAndLeavesNothingHalfWritten) {
    UserFolder user;
    TempDir elsewhere;
    write_text(elsewhere / "logs/2026-12-19.jsonl", "{\"moved\": true}\n");
    // Relocated conversations make the backup report a line just as the archive begins. That
    // callback gives the test a fixed point to request the stop from, with no reliance on timing.
    auto cfg = config_of("conversations_dir: '" + (elsewhere / "logs").string() + "'\n");
    BackupManager m(user.path(), *cfg);
    const std::string state_before = m._load_state().dump();
    auto entries = [](const fs::path& dir) {
        std::vector<std::string> out;
        if (fs::exists(dir))
            for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    };
    {  // While sealing: the relocated folder's line comes as the archive begins.
        std::stop_source stop;
        m.set_stop_token(stop.get_token());
        EXPECT_THROW(m.create_and_push([&](const std::string&) { stop.request_stop(); }), BackupStopped);
        EXPECT_TRUE(entries(m.roots).empty());
        // Compares the whole state with the one before, so a half-recorded backup would show. The
        // loop after it looks for a database snapshot, which holds plain user data and must not
        // stay behind.
        EXPECT_EQ(m._load_state().dump(), state_before);
        for (const auto& n : entries(m.root)) EXPECT_EQ(n.find(".db-snapshot-"), std::string::npos) << n;
    }
    // An empty token takes the stop away. A stop source cannot be reset, so leaving the old token
    // in place would end the next backup too.
    m.set_stop_token({});
    const std::string sum = m.create_and_push().sum;
    {  // While extracting.
        std::stop_source stop;
        m.set_stop_token(stop.get_token());
        m.on_step = [&](std::string_view step) {
            if (step == "extracting") stop.request_stop();
        };
        EXPECT_THROW(m.test_restore(), BackupStopped);
        EXPECT_TRUE(entries(m.root / "restore_test").empty()) << entries(m.root / "restore_test").front();
        // The callback holds a reference to the stop source of this block, so it has to be cleared
        // before the block ends, or the next step would reach a dead object.
        m.on_step = {};
    }
    m.set_stop_token({});
    EXPECT_EQ(m.test_restore().sum, sum);
    {  // While uploading to a portal that takes the connection and never answers.
        testsupport::LoopbackListener silent;
        ScopedEnv profile("USERPROFILE", user.path().string());
        ScopedEnv url("KELVA_API_URL", "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1");
        zandrel_morvane::DeviceManager dm(user.path() / "portal_state");
        write_text(dm._credential_file, "device-credential");
        dm._load_device_state();
        BackupManager uploading(user.path(), *cfg, &dm);
        std::stop_source stop;
        uploading.set_stop_token(stop.get_token());
        // A listening socket turns readable when a connection waits on it, so the stop comes once
        // the upload has really begun. The wait ends after 120 s at the latest, which lets the
        // thread finish and be joined even if no connection is made.
        std::thread stopper([&] {
            pollfd p{silent.fd(), POLLIN, 0};
            if (::poll(&p, 1, 120'000) == 1) stop.request_stop();
        });
        std::vector<std::string> lines;
        BackupSummary s = uploading.create_and_push([&](const std::string& l) { lines.push_back(l); });
        stopper.join();
        EXPECT_FALSE(s.uploaded);
        EXPECT_TRUE(fs::exists(uploading.roots / (s.sum + ".kelvabak")));
        // By the time the upload begins, the envelope is saved and recorded. The stop therefore
        // shows up as a failed upload in the last line, with "cancelled" as its reason, and not as
        // BackupStopped.
        EXPECT_EQ(uploading._load_state()["last_sum"], s.sum);
        EXPECT_NE(lines.back().find("backup: local backup saved but UPLOAD failed: "), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find("cancelled"), std::string::npos) << lines.back();
    }
}

TEST(BackupRestore, VerifyAndRemoteFailures) {
    TempDir root;
    BackupManager m(root.path());
    const std::string env = "bytes";
    const std::string sum = file_sum(env);
    EXPECT_EQ(m.verify_bytes(env), sum);
    // An empty expected sum means that there is nothing to compare with, the same as leaving the
    // argument out.
    EXPECT_EQ(m.verify_bytes(env, ""), sum);
    std::string upper = sum;
    // The same digits in upper case count as a mismatch: sums are compared as text, and the
    // message shows both as they were given.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    try {
        m.verify_bytes(env, upper);
        FAIL();
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()), "Backup hash mismatch: local " + sum + " vs expected " + upper);
    }
    // This manager was made without a device manager, so a download has nowhere to go and fails as
    // a backup error the caller can show.
    EXPECT_THROW(m.download_latest(), BackupError);

    fakes::FakePortal portal;
    ScopedEnv url("KELVA_API_URL", portal.base_url());
    zandrel_morvane::DeviceManager dm(root / "portal_state");
    BackupManager remote(root.path(), nullptr, &dm);
    auto message = [&] {
        try {
            remote.download_latest();
        } catch (const BackupError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(), "No remote backups found.");
    // The fake portal lists this content under a sum it does not have. The download has to hash
    // what it received and refuse it, even though the transfer itself worked.
    portal.put_backup(std::string(64, 'a'), "does not hash to its name", 1);
    EXPECT_EQ(message(), "Could not download the latest remote backup.");
    // When the portal answers with an error text of its own, that text is passed on in place of a
    // general message.
    portal.fail_all(503, R"({"success": false, "error": "Portal is down."})");
    EXPECT_EQ(message(), "Portal is down.");
}

TEST(BackupCreate, DisabledStillAllowsManualBackups) {
    UserFolder user;
    auto cfg = config_of("backup_enabled: false\n");
    BackupManager m(user.path(), *cfg);
    make_ready(m);
    // Key, seed and restore test are all in place and no backup was made yet, so the disabled
    // setting is what keeps the schedule quiet. The manual calls do not ask for it.
    EXPECT_FALSE(m.due_now());
    EXPECT_EQ(m.nag_message(), "");
    EXPECT_NO_THROW(m.create_and_push());
    EXPECT_NO_THROW(m.test_restore());
    Json st = m.status();
    EXPECT_EQ(st["enabled"], false);
    EXPECT_EQ(st["crypto"], true);
    EXPECT_EQ(st["has_key"], true);
    EXPECT_EQ(st["backup_count"], 1);
    std::vector<std::string> keys;
    for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
    // Names and order are both fixed here. The status object keeps the order in which its keys are
    // added, so moving or adding a field in status() means changing this list too.
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "crypto", "has_key", "key_lost", "seed_confirmed",
                                              "restore_tested", "restore_test_failed", "last_backup_utc", "last_sum", "backup_count", "interval_days", "keep"}));
}

TEST(BackupCreate, UnwritableBackupsFolderFailsClearly) {
    UserFolder user;
    BackupManager m(user.path());
    // The folder is replaced after the manager is made, because construction creates it. A plain
    // file at that path blocks writing for root as well.
    fs::remove_all(m.roots);
    write_text(m.roots, "a file where the folder belongs");
    try {
        m.create_and_push();
        FAIL();
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not save the local backup: ", 0), 0u) << e.what();
    }
    // The envelope is saved before the state is written, so a failed save leaves no record of a
    // backup that does not exist.
    EXPECT_FALSE(fs::exists(m.state_file));
}

TEST(BackupCreate, ConcurrentCallersDoNotLoseRecords) {
    UserFolder user;
    auto cfg = config_of("backup_keep: 20\n");
    BackupManager m(user.path(), *cfg);
    // The key is made up front, so the threads start from the same key and compete over the state
    // file and the envelopes.
    m.ensure_key();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) m.create_and_push([](const std::string&) {});
        });
    }
    // Confirming the seed rewrites the same state file as recording a backup. If load, change and
    // save were not one locked step, a confirmation could write back an older list and lose a
    // record. Three threads of three runs must end with nine entries, well under the keep of 20.
    threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) m.confirm_seed();
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(m.local_backups().size(), 9u);
    EXPECT_EQ(envelope_files(m).size(), 9u);
    EXPECT_TRUE(m.seed_confirmed());
}

namespace {


// Runs `work` with m in a child process that kills itself (SIGKILL) when m reaches `step`.
void kill_child_at(BackupManager& m, const std::string& step, const std::function<void()>& work) {
    // Flushes the output buffers first, so the child does not inherit a copy of unwritten text
    // that could be printed a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set after the fork and in the child alone, so the parent's manager keeps running without
        // the hook. SIGKILL cannot be caught and no destructor runs, which makes this like a power
        // cut at that step.
        m.on_step = [step](std::string_view s) {
            if (s == step) ::kill(::getpid(), SIGKILL);
        };
        try {
            work();
        } catch (...) {
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the step was not reached, the child ends with exit code 3 and this check fails, so a
    // renamed step cannot make a crash test pass. A fatal assertion leaves just this helper, which
    // is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace

// A backup killed at each of its steps (the child process stops itself with SIGKILL there):
// no envelope is ever left unlisted, and the next backup removes the partial file, prunes
// from the recorded list and leaves exactly `keep` listed envelopes, all present.
TEST(BackupCrash, KilledAtEachStepTheNextBackupLeavesAConsistentFolder) {
    for (const char* step : {"sealed", "recorded", "uploaded", "pruned"}) {
        SCOPED_TRACE(step);
        UserFolder user;
        Clock clock;
        auto cfg = config_of("backup_keep: 2\n");
        BackupManager m(user.path(), *cfg);
        m.now = clock.fn();
        // Two backups fill the keep of 2, so the killed third one is in a run that has something
        // to prune.
        for (int i = 0; i < 2; ++i) {
            clock.t += 60;
            m.create_and_push();
        }
        clock.t += 60;
        ASSERT_NO_FATAL_FAILURE(kill_child_at(m, step, [&] { m.create_and_push(); }));

        bool partial_left = false;
        for (const auto& f : envelope_files(m)) {
            if (f.rfind(".partial-", 0) == 0) {
                partial_left = true;
                continue;
            }
            EXPECT_TRUE(listed_files(m).count(f)) << "unlisted envelope " << f;
        }
        // Killed at "sealed", the envelope still has its partial name and no record. At the later
        // steps it already has its final name and stands in the list.
        EXPECT_EQ(partial_left, std::string(step) == "sealed");
        if (std::string(step) != "sealed") {
            // The killed run's envelope is recorded as the newest.
            ASSERT_TRUE(m.latest_local());
            EXPECT_EQ(m.latest_local()->filename().string(), sums_of(m)[0] + ".kelvabak");
            // Three entries even at "pruned": the list is shortened after the old files are
            // deleted. A kill in between leaves entries without files, which the next run can
            // finish off, and not files that no entry names.
            EXPECT_EQ(sums_of(m).size(), 3u);
        }

        clock.t += 60;
        const std::string newest = m.create_and_push().sum;
        EXPECT_EQ(sums_of(m).size(), 2u);
        EXPECT_EQ(sums_of(m)[0], newest);
        // Equal sets show that the partial file is gone and that files and entries match again.
        // For a kill at "pruned" this means the next run coped with an old file that had already
        // been deleted.
        EXPECT_EQ(envelope_files(m), listed_files(m));
        for (const auto& e : m.local_backups()) EXPECT_TRUE(e["local"].get<bool>()) << e.dump();
    }
}

// The files a killed backup or restore test leaves (a partial envelope, the opened plaintext
// archive, a database snapshot, temporary state and key siblings) go at the start of the
// next operation; other files in those folders stay.
TEST(BackupCrash, LeftoversOfAKilledRunGoAtTheNextOperation) {
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "test_restore" : "create_and_push");
        UserFolder user;
        BackupManager m(user.path());
        const std::string first = m.create_and_push().sum;
        const std::vector<fs::path> leftovers = {
            m.roots / ".partial-0123456789abcdef.kelvabak",
            m.root / "restore_test/.opened-0123456789abcdef.tar.gz",
            m.root / ".db-snapshot-Ab12Cd",
            m.root / ".db-snapshot-Ab12Cd-journal",
            m.root / "backup_state.json.tmp-Xy12Zw",
            m.root / "backup.key.tmp-Qw12Er",
        };
        // One of these has a correct envelope name but is not in the list. It must survive, and
        // the restore test below must still open the listed backup instead of this one.
        const std::vector<fs::path> others = {m.roots / "notes.txt", m.roots / (std::string(64, 'a') + ".kelvabak"),
                                              m.root / "restore_test/keep.txt"};
        for (const auto& p : leftovers) write_text(p, "left by a killed run");
        for (const auto& p : others) write_text(p, "the user's");
        if (restore) {
            EXPECT_EQ(m.test_restore().sum, first);
        } else {
            m.create_and_push();
        }
        for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
        for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
    }
}

// What a killed run left (a partial envelope, a half-extracted restore folder of plaintext
// files, snapshot and temporary state files) goes when the next manager is made, before any
// backup command; the user's files there stay, and nothing else is written.
TEST(BackupCrash, AStartSweepsWhatAKilledRunLeft) {
    UserFolder user;
    for (int i = 0; i < 20; ++i) write_text(user.dir / ("conversations/many/" + std::to_string(i) + ".jsonl"), "{}\n");
    BackupManager m(user.path());
    const std::string sum = m.create_and_push().sum;
    const std::vector<fs::path> users = {m.roots / "notes.txt", m.root / "restore_test/keep.txt"};
    for (const auto& p : users) write_text(p, "the user's");
    // Collects the hidden names in the three folders, where the temporaries with a leading dot
    // live. The lock file is excepted because it stays between operations.
    auto hidden_left = [&] {
        std::vector<std::string> out;
        for (const fs::path& dir : {m.root, m.roots, m.root / "restore_test"}) {
            for (auto& e : fs::directory_iterator(dir)) {
                const std::string n = e.path().filename().string();
                if (n.starts_with(".") && n != ".operation.lock") out.push_back(n);
            }
        }
        return out;
    };
    struct Case {
        const char* name;
        std::function<void()> leave;
        std::string left;  // the start of the leftover's name
    } cases[] = {
        {"backup killed once sealed", [&] { kill_child_at(m, "sealed", [&] { m.create_and_push(); }); }, ".partial-"},
        {"restore test killed while extracting", [&] { kill_child_at(m, "extracting", [&] { m.test_restore(); }); },
         "." + sum + ".partial-"},
        {"database snapshot", [&] { write_text(m.root / ".db-snapshot-Ab12Cd", "killed"); }, ".db-snapshot-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.leave());
        const auto left = hidden_left();
        // Makes sure the leftover really is there before the sweep. Without this, a case that
        // leaves nothing would pass without testing anything.
        ASSERT_TRUE(std::any_of(left.begin(), left.end(), [&](const std::string& n) { return n.starts_with(c.left); }))
            << testing::PrintToString(left);
        // Read after the kill and compared after the new manager is made, so it shows that the
        // sweep at construction does not rewrite the state.
        const std::string state = read_text(m.state_file);

        BackupManager started(user.path());
        EXPECT_TRUE(hidden_left().empty()) << testing::PrintToString(hidden_left());
        for (const auto& p : users) EXPECT_TRUE(fs::exists(p)) << p;
        EXPECT_EQ(read_text(m.state_file), state);
        EXPECT_EQ(envelope_files(m), (std::set<std::string>{sum + ".kelvabak", "notes.txt"}));
    }
    // Temporary siblings of the state and key files.
    for (const char* name : {"backup_state.json.tmp-Xy12Zw", "backup.key.tmp-Qw12Er"}) write_text(m.root / name, "killed");
    BackupManager started(user.path());
    EXPECT_FALSE(fs::exists(m.root / "backup_state.json.tmp-Xy12Zw"));
    EXPECT_FALSE(fs::exists(m.root / "backup.key.tmp-Qw12Er"));
}

// The sweeps take only the exact names the backup gives its temporaries (16 random lower-case
// hex digits, the envelope's 64-digit sum, mkstemp's six letters or digits): what a killed
// backup or restore test really left goes at the next start; a user's look-alike files and
// folders stay through every start and operation.
TEST(BackupCrash, SweepsTakeOnlyTheNamesTheBackupGivesItsTemporaries) {
    UserFolder user;
    BackupManager m(user.path());
    const std::string sum = m.create_and_push().sum;
    const fs::path tests = m.root / "restore_test";
    std::string upper_sum = sum;
    for (char& c : upper_sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Eight random bytes written as hex give the 16 digits of a real temporary name. Names built
    // with this token are right in that part, so each look-alike below is wrong in some other
    // part.
    const std::string token = crypto::token_hex(8), upper_token = "0123456789ABCDEF";
    struct LookAlike {
        fs::path path;
        bool folder;
        // For a folder the check looks at a file inside, so a sweep that emptied the folder but
        // left it standing would be noticed.
        fs::path kept() const { return folder ? path / "mine.txt" : path; }
    } look_alikes[] = {
        {m.roots / ".partial-x", false},
        {m.roots / ".partial-x.kelvabak", false},
        {m.roots / ".partial-0123456789abcde.kelvabak", false},    // 15 digits
        {m.roots / ".partial-0123456789abcdef0.kelvabak", false},  // 17 digits
        {m.roots / (".partial-" + upper_token + ".kelvabak"), false},
        {m.roots / (".partial-" + token + ".kelvabak.old"), false},
        {m.roots / ".my.partial-stuff", false},
        {tests / ".opened-notes", false},
        {tests / ".opened-notes.tar.gz", false},
        {tests / (".opened-" + token + ".tar"), false},
        {tests / (".opened-" + upper_token + ".tar.gz"), false},
        {tests / ".opened-0123456789abcdef0.tar.gz", false},
        {tests / ".my.partial-stuff", true},
        {tests / ("." + sum + ".partial-x"), true},
        {tests / ("." + sum + ".partial-" + upper_token), true},
        {tests / ("." + sum + ".partial-" + token + "-mine"), true},
        {tests / ("." + sum.substr(1) + ".partial-" + token), true},  // a 63-digit sum
        {tests / ("." + upper_sum + ".partial-" + token), true},
        {tests / (".partial-" + token), true},
        {m.root / ".db-snapshot-notes", false},
        {m.root / ".db-snapshot-Ab12C", false},
        {m.root / ".db-snapshot-Ab12Cd7", false},
        {m.root / ".db-snapshot-Ab-2Cd", false},
        {m.root / ".db-snapshot-Ab12Cd-old", false},
        {m.root / ".db-snapshot-Ab12Cd.sqlite", false},
    };
    std::set<fs::path> users;
    for (const auto& l : look_alikes) {
        write_text(l.kept(), "the user's");
        // Remembering the look-alikes lets leftovers() leave them out, so that what remains hidden
        // is what the backup itself left behind.
        users.insert(l.path);
    }
    // Hidden names in the backup's folders that are not the user's.
    auto leftovers = [&] {
        std::set<fs::path> out;
        for (const fs::path& dir : {m.root, m.roots, tests})
            for (auto& e : fs::directory_iterator(dir)) {
                const std::string n = e.path().filename().string();
                if (n.starts_with(".") && n != ".operation.lock" && !users.count(e.path())) out.insert(e.path());
            }
        return out;
    };
    struct Case {
        const char* name;
        std::function<void()> leave;
        fs::path dir;
        std::string left;  // how its leftover's name begins
    } cases[] = {
        {"backup killed once sealed", [&] { kill_child_at(m, "sealed", [&] { m.create_and_push(); }); }, m.roots,
         ".partial-"},
        {"restore test killed while extracting", [&] { kill_child_at(m, "extracting", [&] { m.test_restore(); }); },
         tests, "." + sum + ".partial-"},
        {"opened archive and database snapshots as the backup names them",
         [&] {
             // SQLite can leave -journal, -wal and -shm files beside a snapshot, and they may hold
             // the same user data, so the sweep has to take them along with the snapshot.
             for (const fs::path& p : {tests / (".opened-" + token + ".tar.gz"), m.root / ".db-snapshot-Ab12Cd",
                                       m.root / ".db-snapshot-zZ09aA-journal", m.root / ".db-snapshot-Ab12Cd-wal",
                                       m.root / ".db-snapshot-Ab12Cd-shm"})
                 write_text(p, "left by a killed run");
         },
         m.root, ".db-snapshot-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.leave());
        const std::set<fs::path> left = leftovers();
        ASSERT_TRUE(std::any_of(left.begin(), left.end(), [&](const fs::path& p) {
            // Checks the folder as well as the start of the name, so the leftover is known to lie
            // where that kind of temporary belongs.
            return p.parent_path() == c.dir && p.filename().string().starts_with(c.left);
        })) << testing::PrintToString(left);
        const std::string state = read_text(m.state_file);

        BackupManager started(user.path());
        EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());
        for (const auto& l : look_alikes) EXPECT_TRUE(fs::exists(l.kept())) << l.path;
        EXPECT_EQ(read_text(m.state_file), state);
        // The backup killed once sealed was not recorded, so the list still has the first backup
        // alone, and later cases keep testing that one.
        EXPECT_EQ(sums_of(started), std::vector<std::string>{sum});
    }
}

// A manager made while another process's backup is at work leaves that backup's files alone;
// once that process is killed, the next manager made sweeps them.
TEST(BackupCrash, AStartLeavesARunningBackupOfAnotherProcessAlone) {
    UserFolder user;
    BackupManager m(user.path());
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        m.on_step = [](std::string_view s) {
            // Stops the child in place instead of ending it, so its backup is still under way,
            // with the sealed partial file on disk, for as long as the parent needs.
            if (s == "sealed") ::raise(SIGSTOP);
        };
        try {
            m.create_and_push();
        } catch (...) {
        }
        ::_exit(3);
    }
    int status = 0;
    // WUNTRACED makes waitpid return when the child stops. Without it the call would wait for the
    // child to end, and a stopped child does not end by itself.
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    auto partials = [&] {
        std::size_t n = 0;
        // starts_with gives a bool, which adds 1 for each partial file.
        for (const auto& f : envelope_files(m)) n += f.starts_with(".partial-");
        return n;
    };
    EXPECT_EQ(partials(), 1u);
    { BackupManager meanwhile(user.path()); }
    EXPECT_EQ(partials(), 1u) << "a running backup's envelope was swept";

    ::kill(pid, SIGKILL);
    // SIGKILL also ends a stopped process, without a SIGCONT first. Waiting for it here makes sure
    // the process is gone before the next manager decides whether to sweep.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    BackupManager after(user.path());
    EXPECT_EQ(partials(), 0u);
    // The killed backup had not reached its record, so sweeping its file leaves an empty list and
    // not an entry without a file.
    EXPECT_TRUE(after.local_backups().empty());
}

// A restore test killed once the envelope is opened leaves no plaintext archive under any name.
TEST(BackupCrash, KilledRestoreTestLeavesNoOpenedArchive) {
    UserFolder user;
    BackupManager m(user.path());
    m.create_and_push();
    // The probe needs the folder, which no restore test has made yet at this point.
    fs::create_directories(m.root / "restore_test");
    // Tries for a file without a name, which the system frees when the process holding it dies.
    // Where the file system has no such files, the opened archive has to have a name and a kill
    // would leave it, so the expectation below would not hold.
    const int probe = ::open((m.root / "restore_test").c_str(), O_TMPFILE | O_RDWR, 0600);
    if (probe < 0) GTEST_SKIP() << "no unnamed files here; the next operation sweeps the named one";
    ::close(probe);
    ASSERT_NO_FATAL_FAILURE(kill_child_at(m, "opened", [&] { m.test_restore(); }));
    std::vector<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(m.root / "restore_test")) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

// A restore test killed while it extracts leaves no folder under the backup's name, only a
// hidden partial one, which the next operation removes; a folder from an earlier complete
// test of the same backup stays whole meanwhile.
TEST(BackupCrash, KilledRestoreExtractionNeverLeavesALookalikeFolder) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier complete test" : "first test");
        UserFolder user;
        for (int i = 0; i < 40; ++i) write_text(user.dir / ("conversations/many/" + std::to_string(i) + ".jsonl"), "{}\n");
        BackupManager m(user.path());
        const std::string sum = m.create_and_push().sum;
        const fs::path staging = m.root / "restore_test" / sum;
        std::size_t complete = 0;
        // Counts the files of the finished copy before the kill, to compare with the folder's
        // content afterwards.
        if (earlier) complete = m.test_restore().files.size();
        ASSERT_NO_FATAL_FAILURE(kill_child_at(m, "extracting", [&] { m.test_restore(); }));

        std::vector<std::string> partial;
        for (auto& e : fs::directory_iterator(m.root / "restore_test")) {
            const std::string n = e.path().filename().string();
            if (n.rfind("." + sum + ".partial-", 0) == 0) partial.push_back(n);
        }
        // Exactly one hidden folder: the extraction works under a name with a dot and a random
        // part, and takes the plain name once it is complete. A folder with the plain name can
        // thus be relied on to be whole.
        EXPECT_EQ(partial.size(), 1u);
        if (earlier) {
            std::size_t now = 0;
            // Folders do not count, as r.files lists files; the two numbers would differ
            // otherwise.
            for (auto& e : fs::recursive_directory_iterator(staging)) now += e.is_regular_file();
            EXPECT_EQ(now, complete);
        } else {
            EXPECT_FALSE(fs::exists(staging));
        }

        // Beside an earlier complete copy, never over it.
        const RestoreTestReport r = m.test_restore();
        // In the first round the killed test did not use up the plain name, so the new copy gets
        // it. In the second round the earlier copy holds it, and the new one goes to "-2".
        EXPECT_EQ(r.staging, staging.string() + (earlier ? "-2" : ""));
        // The killed run may have extracted some of the 40 files. Finding all of them in the new
        // copy shows that it was extracted from the start and not continued from the partial one.
        EXPECT_EQ(std::count_if(r.files.begin(), r.files.end(),
                                [](const std::string& f) { return f.rfind("conversations/many/", 0) == 0; }),
                  40);
        for (auto& e : fs::directory_iterator(m.root / "restore_test")) {
            EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
        }
    }
}
