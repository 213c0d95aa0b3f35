// Slash commands typed at zandrel-core's text prompt (a real child), with the backup command
// against the loopback portal: the answers, the recovery words kept out of every file, and a
// restore that brings a user folder back byte for byte.
#include "assistant/app.h"
#include "assistant/voice_services.h"
#include "fakes/fake_portal.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/text.h"
#include "portal/zandrel_backup.h"
#include "support/file_microphone.h"
#include "support/pinned_child.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

const std::string kCredential = "device-credential-for-tests";

// One user's folders for zandrel-core children, optionally tied to a portal.
struct Home {
    TempDir dir;
    std::map<std::string, std::string> extra_env;

    explicit Home(const fakes::FakePortal* portal = nullptr, const std::string& extra_config = "") {
        fs::create_directories(userdata());
        write_text(userdata() / "config.yaml", std::string("tts_engine: none\nindex_on_shutdown: false\n") +
                                                   testsupport::kClosedServerAddresses + extra_config);
        // The portal address: the fake, else a closed loopback port.
        extra_env["KELVA_API_URL"] = portal ? portal->base_url() : "http://127.0.0.1:9/api/v1";
        if (portal) {
            fs::create_directories(userdata() / "portal");
            write_text(userdata() / "portal" / "credential", kCredential);
        }
    }
    fs::path appdata() const { return dir / "appdata" / "KELVA-AI"; }
    fs::path userdata() const { return dir / "profile" / "Documents" / "KELVA-AI"; }
    fs::path backup_dir() const { return userdata() / "backup"; }

    process::RunResult run(const std::string& input, std::vector<std::string> args = {"-i"}) const {
        args.insert(args.begin(), (testsupport::binary_dir() / "assistant" / "zandrel-core").string());
        process::SpawnOptions opt;
        opt.env = testsupport::isolated_core_env(dir.path());
        for (const auto& [k, v] : extra_env) (*opt.env)[k] = v;
        opt.cwd = dir.path();
        return process::run(args, std::chrono::seconds(90), input + "exit\n", opt);
    }
};

// What the prompt printed after each ">>> " (the first piece is the start-up before it).
std::vector<std::string> answers(const std::string& out) {
    std::vector<std::string> pieces = text::split(out, ">>> ");
    if (!pieces.empty()) pieces.erase(pieces.begin());
    return pieces;
}

// The line that follows `label` in the output, or "" when there is none.
std::string line_after(const std::string& out, const std::string& label) {
    auto at = out.find(label + "\n");
    if (at == std::string::npos) return "";
    at += label.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
}

std::vector<std::string> words_of(const std::string& line) { return text::split_ws(line); }

// Every regular file below root, by its path relative to root.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && !e.is_symlink()) out[fs::relative(e.path(), root).string()] = read_text(e.path());
    }
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Key, confirmed words and one backup on the portal.
void take_first_backup(const Home& home) {
    auto r = home.run("/backup setup\n/backup confirm\n/backup now\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NE(r.out.find("uploaded=yes"), std::string::npos) << r.out;
}

}  // namespace

TEST(SlashCommands, TextPromptAnswersEachCommand) {
    Home home;
    struct Case {
        std::string typed;
        std::string answer;  // what follows the prompt
    } cases[] = {
        {"   /HELP  ",
         "\nInteractive Commands:\n"
         "  /speaker <Name>  - Set current speaker\n"
         "  /speakers        - List known speakers\n"
         "  /enroll <Name>   - Enroll voice profile\n"
         "  /backup          - Encrypted backup status (setup/seed/confirm/now/test/restore/list)\n"
         "  /agentic         - Gated local connector status (Thunderbird/GnuCash/Vadez)\n"
         "  /agentic search <query>  - Search Thunderbird mail (read-only)\n"
         "  /agentic link <doc_id>   - Create a stable local Vadez receipt copy\n"
         "  /agentic attach <doc_id> <guid> confirm  - Attach receipt to GnuCash\n"
         "  /tts test        - Speak a probe and report synthesis/playback/device\n"
         "  /help            - Show this help\n"
         "  exit / quit      - Exit\n\n"},
        {"/", "Unknown command. Type /help for available commands.\n"},
        {"/foo bar", "Unknown command. Type /help for available commands.\n"},
        {"/update", "Unknown command. Type /help for available commands.\n"},
        {"/speaker", "Usage: /speaker <Name>\n"},
        {"/Enroll   ", "Usage: /enroll <Name>\n"},
        {"/speakers", "\nKnown Speakers:\n\n"},
        {"/speaker   Ann   Lee ", "Speaker set to: Ann   Lee\n"},
        {"/tts test now", "Usage: /tts test\n"},
        {"/enroll Bob", "Enrollment requires voice mode (not interactive) and speaker module.\n"},
        {"/backup seed", "Backup: no key yet. Run /backup setup first.\n"},
        {"/backup confirm", "Backup: no key yet. Run /backup setup first.\n"},
        {"/backup test", "Backup: no key yet. Run /backup setup first.\n"},
        {"/backup list", "Backup: 0 local backup(s):\nBackup: could not list remote backups (Could not reach the portal: "},
        {"/Agentic Status",
         "Agentic connectors are disabled. Set agentic_connectors_enabled: true in config.yaml after connector "
         "fixtures pass.\n"},
    };
    std::string input;
    for (const Case& c : cases) input += c.typed + "\n";
    auto r = home.run(input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = answers(r.out);
    ASSERT_GE(got.size(), std::size(cases)) << r.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A start-up line from a background probe may land in a piece: the answer is inside it.
        EXPECT_NE(got[i].find(cases[i].answer), std::string::npos) << cases[i].typed << " gave:\n" << got[i];
    }

    // The name is kept for the next start of the prompt.
    Json state = json_text::parse(read_text(home.appdata() / "state.json"));
    EXPECT_EQ(state["last_speaker"], "Ann   Lee");
    auto again = home.run("hi\n");
    EXPECT_NE(again.out.find("[Ann   Lee] hi"), std::string::npos) << again.out;
}

TEST(SlashCommands, TtsCheckReportsTheProbe) {
    Home home;
    auto r = home.run("/TTS Check\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string out = answers(r.out).at(0);
    EXPECT_NE(out.find("Speaking a voice check...\n  engine      : "), std::string::npos) << out;
    for (const char* label : {"\n  synthesized : ", "\n  device      : ", "\n  sapi5     : ", "\n  played      : ",
                              "\n  elapsed     : "})
        EXPECT_NE(out.find(label), std::string::npos) << label << out;
    EXPECT_NE(out.find("\n  played      : not measurable on this engine (see log)\n"), std::string::npos) << out;
}

TEST(BackupCommand, SetupConfirmNowListTestAndStatusAgainstThePortal) {
    fakes::FakePortal portal(kCredential);
    Home home(&portal);
    auto r = home.run(
        "/backup\n/backup setup\n/backup SETUP\n/backup now\n/backup confirm\n/backup Now please\n/backup list\n"
        "/backup test\n/BACKUP Status\n/backup never\n/backupnow\n/backup seed\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = answers(r.out);
    ASSERT_GE(got.size(), 12u) << r.out;

    EXPECT_NE(got[0].find("Backup: enabled=yes | crypto=ok | key=not created | seed=not confirmed | restore test=NOT RUN\n"
                          "Backup: 0 local | every 7.0 days | keeping 3 | last: never\n"
                          "Backup: Your conversations and memory are not protected yet. Run /backup setup to create "
                          "your recovery seed.\n"),
              std::string::npos)
        << got[0];

    // Setup says whether the key is new; the words stay the same.
    EXPECT_NE(got[1].find("Backup: your ENCRYPTION KEY has been generated."), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("Backup: your ENCRYPTION KEY already exists and stays in use"), std::string::npos) << got[2];
    const std::string label = "WRITE DOWN THESE 24 WORDS and keep them somewhere safe:";
    const std::string seed = line_after(got[1], label);
    EXPECT_EQ(words_of(seed).size(), 24u) << seed;
    EXPECT_EQ(line_after(got[2], label), seed);
    EXPECT_NE(got[1].find(seed + "\nRun /backup confirm once you have stored them.\nA scheduled backup will NOT run "
                                 "until you confirm the seed AND pass a test restore (/backup test).\n"),
              std::string::npos);

    // Now before confirm: refused, nothing made.
    EXPECT_NE(got[3].find("Backup: you must confirm your recovery seed first (/backup setup, then /backup confirm).\n"),
              std::string::npos);
    EXPECT_EQ(got[3].find("creating encrypted backup"), std::string::npos);

    EXPECT_NE(got[4].find("Backup: recovery seed confirmed. Next: run /backup test to prove you can restore, then "
                          "scheduled backups will arm.\nBackup: Your backup key is confirmed"),
              std::string::npos)
        << got[4];

    EXPECT_NE(got[5].find("Backup: to arm scheduled backups, run /backup test first. The backup below is taken now "
                          "regardless.\nBackup: creating encrypted backup\u2026\nBackup: saved "),
              std::string::npos)
        << got[5];
    auto stored = portal.backups();
    ASSERT_EQ(stored.size(), 1u);
    const std::string sum12 = stored[0].sum.substr(0, 12);
    EXPECT_NE(got[5].find("Backup: saved " + sum12 + " (" + std::to_string(stored[0].data.size()) +
                          " bytes) \u2014 uploaded=yes\n"),
              std::string::npos)
        << got[5];

    EXPECT_NE(got[6].find("Backup: 1 local backup(s):\n  20"), std::string::npos) << got[6];
    EXPECT_NE(got[6].find(" UTC  " + sum12 + "  " + std::to_string(stored[0].data.size()) + " bytes  local=yes\n"),
              std::string::npos)
        << got[6];
    EXPECT_NE(got[6].find("Backup: 1 remote backup(s) on the portal:\n  " + std::to_string(stored[0].created) + "  " +
                          sum12 + "  " + std::to_string(stored[0].data.size()) + " bytes\n"),
              std::string::npos)
        << got[6];

    EXPECT_NE(got[7].find("Backup: RESTORE TEST PASSED \u2014 "), std::string::npos) << got[7];
    EXPECT_NE(got[7].find("Backup: recovery is verified. Scheduled backups are now armed.\n"), std::string::npos);

    EXPECT_NE(got[8].find("| restore test=passed\nBackup: 1 local | every 7.0 days | keeping 3 | last: 20"),
              std::string::npos)
        << got[8];
    EXPECT_NE(got[9].find("Backup: unknown subcommand. Try /backup, /backup setup, /backup now, /backup test, "
                          "/backup list, /backup restore.\n"),
              std::string::npos);
    EXPECT_NE(got[10].find("Backup: enabled=yes | crypto=ok | key=created"), std::string::npos) << got[10];
    EXPECT_NE(got[11].find("Backup: recovery seed (write it down \u2014 it is NOT stored anywhere):\n" + seed + "\n"),
              std::string::npos)
        << got[11];

    // A remote entry the portal sends without its date or size.
    portal.script("GET", "/api/v1/backup.php",
                  {200, R"({"success":true,"data":{"backups":[{"sum":"0123456789abcdef"},{"date":5,"bytes":"12"}]}})", {}});
    auto listed = home.run("/backup list\n");
    EXPECT_NE(answers(listed.out).at(0).find("Backup: 2 remote backup(s) on the portal:\n  ?  0123456789ab  ? bytes\n"
                                             "  5    12 bytes\n"),
              std::string::npos)
        << listed.out;

    // The words reached the screen, and no file at all: logs, state, configuration, backups.
    for (const auto& [name, content] : files_below(home.dir.path()))
        EXPECT_EQ(content.find(seed), std::string::npos) << name << " holds the recovery words";
    EXPECT_EQ(r.err.find(seed), std::string::npos);
    EXPECT_EQ(read_text(home.appdata() / "zandrel.log").find(words_of(seed)[0] + " " + words_of(seed)[1] + " " +
                                                             words_of(seed)[2]),
              std::string::npos);
    EXPECT_NE(read_text(home.appdata() / "zandrel.log").find("| INFO | WRITE DOWN THESE 24 WORDS"), std::string::npos);
}

TEST(BackupCommand, RestoreBringsTheUserFolderBackByteForByteFromThePortal) {
    fakes::FakePortal portal(kCredential);
    Home home(&portal);
    const std::map<std::string, std::string> originals = {
        {"conversations/2026-03-01_training.jsonl", "{\"user\": \"hola\", \"assistant\": \"\\u00a1hola!\"}\n"},
        {"memory/user_biography.md", "# Bio\n\n## 2026-03-01\n- likes tea\n"},
        {"memory/blob.bin", random_bytes(300000, 7)},
        {"vector_db/vectors.npy", random_bytes(4096, 11)},
        {"ambience.yaml", "city: Lisbon\nlatitude: 38.7\n"},
    };
    for (const auto& [rel, data] : originals) {
        fs::create_directories((home.userdata() / rel).parent_path());
        write_text(home.userdata() / rel, data);
    }
    take_first_backup(home);

    // The live data moves on and the local copies go: the restore must come from the portal.
    write_text(home.userdata() / "memory" / "user_biography.md", "changed since");
    for (auto& e : fs::directory_iterator(home.backup_dir() / "backups")) fs::remove(e.path());

    auto r = home.run("/backup restore\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string out = answers(r.out).at(0);
    const std::string sum = portal.backups().at(0).sum;
    EXPECT_NE(out.find("Backup: restore downloads the latest remote backup to a NEW folder (your live data is never "
                       "overwritten).\nBackup: downloaded " +
                       sum.substr(0, 12) + " (" + std::to_string(portal.backups()[0].data.size()) +
                       " bytes), verified sha256.\n"),
              std::string::npos)
        << out;
    const fs::path staging = home.backup_dir() / "restore_test" / sum;
    EXPECT_NE(out.find("Backup: restored to " + staging.string() + " \u2014 "), std::string::npos) << out;
    EXPECT_NE(out.find(" files (see /backup list for others).\n"), std::string::npos);

    auto restored = files_below(staging);
    for (const auto& [rel, data] : originals) {
        ASSERT_TRUE(restored.count(rel)) << rel;
        EXPECT_TRUE(restored[rel] == data) << rel << " differs";
    }
    EXPECT_EQ(read_text(home.userdata() / "memory" / "user_biography.md"), "changed since");  // live data untouched
}

// A damaged backup.key: "/backup now" says plainly that a new key was made and refuses; the
// status and the next "/backup now" ask for the new words; after seed and confirm the backup
// is made, and the words shown on the screen restore it.
TEST(BackupCommand, DamagedKeyRefusesUntilTheNewWordsAreConfirmed) {
    fakes::FakePortal portal(kCredential);
    Home home(&portal);
    take_first_backup(home);
    const std::string old_key = read_text(home.backup_dir() / "backup.key");
    write_text(home.backup_dir() / "backup.key", old_key.substr(0, 10));

    auto r = home.run("/backup now\n/backup status\n/backup now\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = answers(r.out);
    ASSERT_GE(got.size(), 3u) << r.out;
    EXPECT_NE(got[0].find("Backup: the backup key file was damaged or missing, so a NEW backup key was made and no "
                          "backup was taken. Your earlier recovery words do not open backups made from now on: get the "
                          "new words with /backup seed, write them down, then run /backup confirm.\n"),
              std::string::npos)
        << got[0];
    EXPECT_EQ(got[0].find("Backup: saved"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("key=created | seed=not confirmed | restore test=NOT RUN"), std::string::npos) << got[1];
    EXPECT_NE(got[1].find("Backup: Your backup key was replaced: earlier recovery words do not open new backups."),
              std::string::npos)
        << got[1];
    EXPECT_NE(got[2].find("Backup: you must confirm your recovery seed first"), std::string::npos) << got[2];
    EXPECT_EQ(portal.backups().size(), 1u);

    r = home.run("/backup seed\n/backup confirm\n/backup now\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    got = answers(r.out);
    ASSERT_GE(got.size(), 3u) << r.out;
    const std::string words =
        line_after(got[0], "Backup: recovery seed (write it down \u2014 it is NOT stored anywhere):");
    ASSERT_EQ(words_of(words).size(), 24u) << got[0];
    EXPECT_NE(got[2].find("uploaded=yes"), std::string::npos) << got[2];
    ASSERT_EQ(portal.backups().size(), 2u);

    // Another machine with only the words opens the new backup.
    TempDir elsewhere;
    zandrel_backup::BackupManager restorer(elsewhere.path());
    ASSERT_TRUE(restorer.set_key_from_seed(words));
    EXPECT_NO_THROW(restorer.test_restore(portal.backups().at(0).data));

    // Set up again over a damaged key: the screen says the words are new.
    write_text(home.backup_dir() / "backup.key", "short");
    r = home.run("/backup setup\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Backup: the earlier key file was damaged or missing, so this is a NEW key: your earlier "
                         "recovery words do not open backups made from now on.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(line_after(r.out, "WRITE DOWN THESE 24 WORDS and keep them somewhere safe:"), words);
}

// A key file damaged or gone, before any command made the new key: every screen says the key
// was lost, none shows the old key's confirmations, and asking changes nothing on disk.
TEST(BackupCommand, LostKeyIsSaidAndTheOldKeysConfirmationsAreNotShown) {
    fakes::FakePortal portal(kCredential);
    Home home(&portal);
    auto r = home.run("/backup setup\n/backup confirm\n/backup test\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NE(r.out.find("Backup: RESTORE TEST PASSED"), std::string::npos) << r.out;
    const fs::path key = home.backup_dir() / "backup.key";
    const std::string state = read_text(home.backup_dir() / "backup_state.json");
    const std::string lost_line =
        "Backup: the backup key was lost or damaged, and your earlier recovery words do not open new backups. Run "
        "/backup setup to make a new key and get its recovery words.\n";

    for (const bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "damaged" : "missing");
        if (damaged) write_text(key, "0123456789");
        else fs::remove(key);
        r = home.run("/backup status\n/backup seed\n/backup test\n/backup confirm\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.find("not protected yet"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("no key yet"), std::string::npos) << r.out;
        auto got = answers(r.out);
        ASSERT_GE(got.size(), 4u) << r.out;
        EXPECT_NE(got[0].find("key=lost or damaged | seed=not confirmed | restore test=NOT RUN\n"), std::string::npos)
            << got[0];
        EXPECT_NE(got[0].find("Backup: " + std::string(zandrel_backup::KEY_LOST_NAG) + "\n"), std::string::npos)
            << got[0];
        for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(got[i], lost_line) << i;
        EXPECT_EQ(fs::exists(key), damaged);
        if (damaged) {
            EXPECT_EQ(read_text(key), "0123456789");
        }
        EXPECT_EQ(read_text(home.backup_dir() / "backup_state.json"), state);
    }
}

// What a killed backup or restore test left in the backup folder goes when zandrel-core
// starts, before any backup command; a finished restore folder stays.
TEST(BackupCommand, StartSweepsTheBackupFoldersLeftovers) {
    Home home;
    const fs::path b = home.backup_dir();
    const std::string sum(64, 'a');
    const std::vector<fs::path> leftovers = {
        b / "backups" / ".partial-0123456789abcdef.kelvabak",
        b / "restore_test" / ("." + sum + ".partial-0123456789abcdef") / "memory" / "user_biography.md",
        b / ".db-snapshot-Ab12Cd",
        b / "backup_state.json.tmp-Xy12Zw",
    };
    for (const auto& p : leftovers) write_text(p, "left by a killed run");
    write_text(b / "restore_test" / sum / "memory" / "user_biography.md", "a finished restore");
    auto r = home.run("");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(b / "restore_test" / ("." + sum + ".partial-0123456789abcdef")));
    EXPECT_EQ(read_text(b / "restore_test" / sum / "memory" / "user_biography.md"), "a finished restore");
}

// A restore that cannot happen says why in one line and changes nothing on disk.
TEST(BackupCommand, RefusedOrFailedRestoresLeaveEverythingAsItWas) {
    fakes::FakePortal portal(kCredential);
    Home owner(&portal);
    take_first_backup(owner);

    {  // No key on this device: refused before anything is fetched or a key is made.
        Home fresh(&portal);
        auto backup_requests = [&portal] {
            std::size_t n = 0;
            for (const auto& q : portal.requests()) n += q.path.rfind("/api/v1/backup.php", 0) == 0;
            return n;
        };
        const std::size_t before = backup_requests();
        auto r = fresh.run("/backup restore\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(answers(r.out).at(0).find("Backup: restore needs this device's backup key, and there is none here; "
                                            "nothing was downloaded."),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(fresh.backup_dir() / "backup.key"));
        EXPECT_EQ(backup_requests(), before);
    }
    {  // Another device's key does not open the backup.
        Home other(&portal);
        ASSERT_EQ(other.run("/backup setup\n").exit_code, 0);
        auto r = other.run("/backup restore\n");
        EXPECT_NE(answers(r.out).at(0).find("Backup: restore failed: backup envelope failed authentication (wrong key "
                                            "or damaged file)\n"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(other.backup_dir() / "restore_test" / portal.backups().at(0).sum));
    }

    struct Case {
        const char* name;
        std::function<void(fakes::FakePortal&)> fault;
        std::string list_line;
        std::string restore_line;
    } cases[] = {
        {"credential refused", [](fakes::FakePortal& p) { p.answer_401(true); },
         "Backup: could not list remote backups (Invalid device credential.)\n",
         "Backup: restore failed: Invalid device credential.\n"},
        {"server error", [](fakes::FakePortal& p) { p.fail_all(500); },
         "Backup: could not list remote backups (HTTP 500)\n", "Backup: restore failed: HTTP 500\n"},
        {"list of the wrong shape",
         [](fakes::FakePortal& p) { p.script("GET", "/api/v1/backup.php", {200, R"({"success":true,"data":[1,2]})", {}}); },
         "Backup: error (Malformed backup list response.)\n", "Backup: restore failed: Malformed backup list response.\n"},
    };
    for (const Case& c : cases) {
        c.fault(portal);
        const std::string state_before = read_text(owner.backup_dir() / "backup_state.json");
        auto r = owner.run("/backup list\n/backup restore\n");
        portal.clear_faults();
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        auto got = answers(r.out);
        ASSERT_GE(got.size(), 2u) << c.name;
        EXPECT_NE(got[0].find("Backup: 1 local backup(s):\n"), std::string::npos) << c.name << got[0];
        EXPECT_NE(got[0].find(c.list_line), std::string::npos) << c.name << got[0];
        EXPECT_NE(got[1].find(c.restore_line), std::string::npos) << c.name << got[1];
        EXPECT_EQ(read_text(owner.backup_dir() / "backup_state.json"), state_before) << c.name;
        EXPECT_FALSE(fs::exists(owner.backup_dir() / "restore_test" / portal.backups().at(0).sum)) << c.name;
    }
}

TEST(BackupCommand, FailuresOfTheManagerAreOneLineAndThePromptGoesOn) {
    {  // A setting the manager cannot read: the catch-all reports it, the trace goes to the log.
        Home home(nullptr, "backup_keep: lots\n");
        auto r = home.run("/backup\n/help\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto got = answers(r.out);
        EXPECT_NE(got.at(0).find("Backup: error (backup_keep must be a whole number, not \"lots\".)\n"),
                  std::string::npos)
            << got[0];
        EXPECT_NE(got.at(1).find("Interactive Commands:"), std::string::npos);
        EXPECT_NE(read_text(home.appdata() / "zandrel.log").find("| ERROR | Backup command error: backup_keep must be"),
                  std::string::npos);
    }
    {  // No backup manager at all (its folder is taken by a file).
        Home home;
        write_text(home.backup_dir(), "not a folder");
        auto r = home.run("/backup setup\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(answers(r.out).at(0).find("Backup module is not available on this build.\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(read_text(home.backup_dir()), "not a folder");
    }
}

// The biography and config.yaml kept in a dotfiles folder behind links (a link inside the
// memory folder pointing at the biography too): the backup holds what they lead to, and the
// restore test brings each back as a plain file with its content and mode, counted with the
// others. The live links stay links.
TEST(BackupCommand, FilesBehindLinksComeBackFromTheRestoreTest) {
    Home home;
    const fs::path dot = home.dir / "dotfiles";
    const fs::path memory = home.userdata() / "memory";
    fs::create_directories(dot);
    fs::create_directories(memory);
    fs::rename(home.userdata() / "config.yaml", dot / "config.yaml");
    fs::create_symlink(dot / "config.yaml", home.userdata() / "config.yaml");
    write_text(dot / "bio.md", "# Bio\n\n## 2026-12-20\n- sails on Sundays\n");
    fs::permissions(dot / "bio.md", fs::perms(0600), fs::perm_options::replace);
    fs::permissions(dot / "config.yaml", fs::perms(0640), fs::perm_options::replace);
    fs::create_symlink(fs::relative(dot / "bio.md", memory), memory / "user_biography.md");
    fs::create_symlink("user_biography.md", memory / "biography_alias.md");
    write_text(memory / "processed_files.json", "[]");

    auto r = home.run("/backup setup\n/backup confirm\n/backup now\n/backup test\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string label = "Backup: RESTORE TEST PASSED \u2014 ";
    auto at = r.out.find(label);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
    const std::string marker = " files recovered to ";
    ASSERT_NE(line.find(marker), std::string::npos) << line;
    const fs::path staging = line.substr(line.find(marker) + marker.size());

    const auto restored = files_below(staging);
    EXPECT_EQ(line.substr(0, line.find(marker)), std::to_string(restored.size())) << line;
    const struct {
        const char* member;
        fs::path leads_to;
    } linked[] = {
        {"memory/user_biography.md", dot / "bio.md"},
        {"memory/biography_alias.md", dot / "bio.md"},
        {"config.yaml", dot / "config.yaml"},
    };
    for (const auto& l : linked) {
        SCOPED_TRACE(l.member);
        ASSERT_TRUE(restored.count(l.member));
        EXPECT_EQ(restored.at(l.member), read_text(l.leads_to));
        EXPECT_FALSE(fs::is_symlink(staging / l.member));
        EXPECT_EQ(fs::status(staging / l.member).permissions(), fs::status(l.leads_to).permissions());
        EXPECT_TRUE(fs::is_symlink(home.userdata() / l.member));
    }
    EXPECT_EQ(restored.at("memory/processed_files.json"), "[]");
}

// Moving to a new machine: a home with a private (0700) folder, an empty folder and a link
// into a folder that is not there (a drive not mounted). The backup and the restore test name
// the linked file they cannot hold; a fresh home given the old backup.key restores from the
// portal every entry with its type, content and mode, and folders with their times.
TEST(BackupCommand, ANewMachineGetsTheFoldersBackAsTheyWereAndHearsWhatIsMissing) {
    fakes::FakePortal portal(kCredential);
    Home owner(&portal);
    const fs::path memory = owner.userdata() / "memory";
    fs::create_directories(memory / "private" / "letters");
    write_text(memory / "private" / "letters" / "to_anna.md", "dear Anna");
    write_text(memory / "user_biography.md", "# Bio\n\n## 2026-12-20\n- sails\n");
    fs::create_directories(memory / "empty");
    fs::create_directories(owner.userdata() / "vector_db" / "cache" / "none_yet");
    fs::create_symlink("/nonexistent-drive/notes/ideas.md", memory / "ideas.md");
    struct Mode {
        const char* rel;
        unsigned mode;
    } modes[] = {{"memory/private/letters/to_anna.md", 0600}, {"memory/private/letters", 0750},
                 {"memory/private", 0700}, {"memory/empty", 0711}, {"vector_db/cache", 0705}};
    for (const Mode& m : modes) fs::permissions(owner.userdata() / m.rel, fs::perms(m.mode), fs::perm_options::replace);
    const struct timespec then[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    for (const char* rel : {"memory/private/letters", "memory/private", "memory/empty"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (owner.userdata() / rel).c_str(), then, AT_SYMLINK_NOFOLLOW), 0) << rel;

    auto r = owner.run("/backup setup\n/backup confirm\n/backup now\n/backup test\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> got = answers(r.out);
    ASSERT_GE(got.size(), 4u) << r.out;
    const std::string missing_line = "memory/ideas.md \u2014 a link to /nonexistent-drive/notes/ideas.md";
    EXPECT_NE(got[2].find("Backup: NOT backed up: " + missing_line + ", which could not be read (No such file or "
                          "directory).\n"),
              std::string::npos)
        << got[2];
    EXPECT_NE(got[3].find("Backup: RESTORE TEST PASSED"), std::string::npos) << got[3];
    EXPECT_NE(got[3].find("Backup: the backup does not hold 1 file(s) or folder(s); they are NOT in the restored copy:\n"
                          "  memory/ideas.md (a link to /nonexistent-drive/notes/ideas.md)\n"),
              std::string::npos)
        << got[3];
    EXPECT_NE(read_text(owner.appdata() / "zandrel.log")
                  .find("backup: memory/ideas.md is a link to /nonexistent-drive/notes/ideas.md, which could not be read"),
              std::string::npos);

    // The new machine: its own home, the old key carried over, nothing else.
    Home fresh(&portal);
    fs::create_directories(fresh.backup_dir());
    fs::copy_file(owner.backup_dir() / "backup.key", fresh.backup_dir() / "backup.key");
    auto restored = fresh.run("/backup restore\n");
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    const std::string out = answers(restored.out).at(0);
    EXPECT_NE(out.find("  memory/ideas.md (a link to /nonexistent-drive/notes/ideas.md)\n"), std::string::npos) << out;
    const fs::path staging = fresh.backup_dir() / "restore_test" / portal.backups().at(0).sum;
    ASSERT_TRUE(fs::is_directory(staging)) << out;

    // Every entry of the archived folders comes back as it was; only the unreadable link is absent.
    std::size_t compared = 0;
    for (const char* top : {"memory", "vector_db"}) {
        for (auto it = fs::recursive_directory_iterator(owner.userdata() / top); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path rel = it->path().lexically_relative(owner.userdata());
            const fs::path back = staging / rel;
            if (rel == "memory/ideas.md") {
                EXPECT_FALSE(fs::exists(fs::symlink_status(back))) << rel;
                continue;
            }
            const fs::file_status was = fs::symlink_status(it->path()), now = fs::symlink_status(back);
            EXPECT_EQ(now.type(), was.type()) << rel;
            EXPECT_EQ(now.permissions(), was.permissions()) << rel;
            if (fs::is_regular_file(was)) {
                EXPECT_EQ(read_text(back), read_text(it->path())) << rel;
            }
            ++compared;
        }
    }
    EXPECT_GE(compared, 7u);
    for (const char* rel : {"memory/private/letters", "memory/private", "memory/empty"})
        EXPECT_EQ(fs::last_write_time(staging / rel), fs::last_write_time(owner.userdata() / rel)) << rel;
}

namespace {

// zandrel-core at its text prompt given `typed`, interrupted (SIGINT) once `begun` holds; its
// output goes to out.txt and err.txt in the home. The exit code, or none when it still ran
// long after the signal (it is then killed).
std::optional<int> interrupt_core(const Home& home, const std::string& typed, const std::function<bool()>& begun,
                                  bool one_cpu) {
    process::SpawnOptions opt;
    opt.env = testsupport::isolated_core_env(home.dir.path());
    for (const auto& [k, v] : home.extra_env) (*opt.env)[k] = v;
    opt.cwd = home.dir.path();
    opt.stdin_mode = "pipe";
    opt.stdout_mode = (home.dir / "out.txt").string();
    opt.stderr_mode = (home.dir / "err.txt").string();
    const fs::path core = testsupport::binary_dir() / "assistant" / "zandrel-core";
    const std::vector<std::string> args = {core.string(), "-i"};
    process::Child child = process::spawn(one_cpu ? testsupport::on_one_cpu(args) : args, opt);
    const std::string line = typed + "\n";
    EXPECT_EQ(::write(child.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(testsupport::eventually(begun, std::chrono::seconds(120))) << read_text(home.dir / "out.txt");
    EXPECT_EQ(::kill(child.pid(), SIGINT), 0);
    auto code = child.wait(std::chrono::seconds(120));
    if (!code) child.kill();
    child.close_stdin();
    return code;
}

}  // namespace

// Ctrl+C while "/backup now" seals a large home, or while "/backup test" extracts it: the
// program ends through its shutdown sequence without finishing the work, and nothing of it
// is left (no envelope, partial or whole, no restore folder, nothing recorded). The home is a
// 1 GiB sparse vector file (no disk to make, seconds of work on one CPU); the child runs on
// one CPU, and the signal goes once the work has begun.
TEST(BackupCommand, InterruptDuringABackupOrItsRestoreTestLeavesNothingHalfWritten) {
    struct Case {
        const char* typed;
        bool backup_first;
        fs::path work_dir;     // below the backup folder: where the work's first file appears
        const char* finished;  // what a finished run says
        const char* stopped;
    } cases[] = {
        {"/backup now", false, "backups", "Backup: saved ",
         "Backup: the backup was stopped before it finished; nothing of it was kept."},
        {"/backup test", true, "restore_test", "RESTORE TEST PASSED",
         "Backup: the restore test was stopped before it finished; nothing of it was kept."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Home home;
        {
            zandrel_backup::BackupManager m(home.userdata());
            m.ensure_key();
            m.confirm_seed();
            write_text(home.userdata() / "memory/user_biography.md", "# Bio\n");
            write_text(home.userdata() / "vector_db/biography_vectors.npy", "");
            // Sparse zeros compress fast: a backup of 8 GiB leaves the signal many seconds after
            // it begins. The restore test's backup is made here first, so it stays at 1 GiB (its
            // unpacking reads the stream more than once).
            fs::resize_file(home.userdata() / "vector_db/biography_vectors.npy", c.backup_first ? 1ull << 30 : 8ull << 30);
            if (c.backup_first) m.create_and_push();
        }
        const std::string state_before = read_text(home.backup_dir() / "backup_state.json");
        // The names in the work's folder (the finished envelope is there already for the test).
        auto entries = [&] {
            std::set<std::string> names;
            for (auto& e : fs::directory_iterator(home.backup_dir() / c.work_dir)) names.insert(e.path().filename());
            return names;
        };
        fs::create_directories(home.backup_dir() / c.work_dir);
        const std::set<std::string> there = entries();

        const std::optional<int> code = interrupt_core(home, c.typed, [&] { return entries() != there; }, true);
        ASSERT_TRUE(code.has_value()) << "still running after the signal";
        EXPECT_EQ(*code, 0) << read_text(home.dir / "err.txt");

        const std::string out = read_text(home.dir / "out.txt");
        EXPECT_EQ(out.find(c.finished), std::string::npos) << out;
        EXPECT_NE(out.find(c.stopped), std::string::npos) << out;
        EXPECT_EQ(entries(), there);
        EXPECT_EQ(read_text(home.backup_dir() / "backup_state.json"), state_before);
        const std::string log = read_text(home.appdata() / "zandrel.log");
        EXPECT_NE(log.find("Shutdown requested"), std::string::npos) << log;
        EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
        EXPECT_EQ(log.find("Backup command error"), std::string::npos);
        for (auto& e : fs::directory_iterator(home.backup_dir()))
            EXPECT_EQ(e.path().filename().string().find(".db-snapshot-"), std::string::npos) << e.path();
    }
}

// Ctrl+C while `/backup restore` downloads from a slow portal (the whole download would take
// minutes): zandrel-core ends at once, says the restore stopped, and keeps nothing of it.
TEST(BackupCommand, InterruptDuringARestoresDownloadKeepsNothingOfIt) {
    fakes::FakePortal portal;
    Home home(&portal);
    {
        zandrel_backup::BackupManager m(home.userdata());
        TempDir other;
        write_text(other / "vector_db/biography_vectors.npy", random_bytes(48u << 20, 3));
        const std::string env = zandrel_backup::encrypt_bytes(m.ensure_key(), zandrel_backup::build_archive(other.path()));
        portal.put_backup(zandrel_backup::file_sum(env), env, 1'700'000'000);
    }
    portal.throttle_downloads(64 << 10, 200);
    auto entries = [&](const char* sub) {
        std::set<std::string> names;
        if (fs::exists(home.backup_dir() / sub))
            for (auto& e : fs::directory_iterator(home.backup_dir() / sub)) names.insert(e.path().filename());
        return names;
    };

    const std::optional<int> code =
        interrupt_core(home, "/backup restore", [&] { return portal.download_bytes_sent() > 0; }, false);
    ASSERT_TRUE(code.has_value()) << "still running after the signal";
    EXPECT_EQ(*code, 0) << read_text(home.dir / "err.txt");

    const std::string out = read_text(home.dir / "out.txt");
    EXPECT_NE(out.find("Backup: the restore was stopped before it finished; nothing of it was kept."), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Backup: downloaded "), std::string::npos) << out;
    EXPECT_TRUE(entries("backups").empty());
    EXPECT_TRUE(entries("restore_test").empty());
    EXPECT_LT(portal.download_bytes_sent(), 48u << 20);
}

// Ctrl+C while a /backup step waits on a portal that took the request and never answers:
// zandrel-core ends at once through its shutdown sequence, without waiting out the portal's
// time-out (the portal sees the client hang up; the answer is the stop, not a time-out).
TEST(BackupCommand, InterruptWhileThePortalDoesNotAnswerEndsAtOnce) {
    struct Case {
        const char* typed;
        bool key;            // a key and confirmed words first
        bool backup_first;   // and one local backup
        const char* method;  // the request that stalls
        std::string said;    // what the answer says of the stop
        const char* never;   // what an answer after the time-out would say
    } cases[] = {
        {"/backup list", false, false, "GET", "Backup: the listing of remote backups was stopped.\n",
         "could not list remote backups"},
        {"/backup restore", true, true, "GET",
         "Backup: the restore was stopped before it finished; nothing of it was kept.\n", "restore failed"},
        {"/backup now", true, false, "PUT", "UPLOAD failed: Could not reach the portal: cancelled", "no data received"},
        {"/backup test", true, false, "PUT",
         "Backup: the restore test was stopped before it finished; nothing of it was kept.\n", "no data received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        fakes::FakePortal portal(kCredential);
        Home home(&portal);
        if (c.key) {
            zandrel_backup::BackupManager m(home.userdata());
            m.ensure_key();
            m.confirm_seed();
            if (c.backup_first) {
                const std::string env = zandrel_backup::encrypt_bytes(m.ensure_key(), zandrel_backup::build_archive(home.userdata()));
                portal.put_backup(zandrel_backup::file_sum(env), env, 1'700'000'000);
            }
        }
        portal.stall(c.method, "/api/v1/backup.php");

        const std::optional<int> code =
            interrupt_core(home, c.typed, [&] { return portal.stalled_requests() > 0; }, false);
        ASSERT_TRUE(code.has_value()) << "still running after the signal";
        EXPECT_EQ(*code, 0) << read_text(home.dir / "err.txt");
        EXPECT_TRUE(testsupport::eventually([&] { return portal.stalled_hung_up() == 1; }, std::chrono::seconds(60)));

        // What the screen and zandrel.log say (the upload's failure is logged only).
        const std::string log = read_text(home.appdata() / "zandrel.log");
        const std::string said = read_text(home.dir / "out.txt") + log;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find(c.never), std::string::npos) << said;
        EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos) << log;
        EXPECT_EQ(log.find("Backup command error"), std::string::npos) << log;
    }
}

// A full disk under the backup folder: "/backup setup" says the key could not be saved,
// naming backup.key, and shows no recovery words, since nothing was set up ("/backup confirm"
// finds no key). With room again, setup makes the key and shows the words of the key it kept.
TEST(BackupCommand, SetupOnAFullDiskShowsNoWordsOfAKeyThatIsNotKept) {
    Home home;
    testsupport::SmallTmpfs full(home.backup_dir());
    if (!full.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << full.error();
    fs::create_directories(home.backup_dir() / "backups");
    full.fill();
    const fs::path key = home.backup_dir() / "backup.key";

    auto r = home.run("/backup setup\n/backup confirm\n/backup\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = answers(r.out);
    ASSERT_GE(got.size(), 3u) << r.out;
    EXPECT_NE(got[0].find("Backup: could not save the backup key (cannot write " + key.string() +
                          ": No space left on device), so nothing was set up and no recovery words are shown."),
              std::string::npos)
        << got[0];
    EXPECT_EQ((r.out + r.err).find("new backup key created"), std::string::npos) << r.out << r.err;
    for (const char* shown : {"WRITE DOWN", "has been generated", "/backup confirm once"})
        EXPECT_EQ(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    for (const std::string& line : text::split(r.out, "\n")) EXPECT_NE(words_of(line).size(), 24u) << line;
    EXPECT_NE(got[1].find("Backup: no key yet. Run /backup setup first.\n"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("key=not created"), std::string::npos) << got[2];
    EXPECT_FALSE(fs::exists(key));

    fs::remove(home.backup_dir() / "filler");
    r = home.run("/backup setup\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Backup: your ENCRYPTION KEY has been generated."), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(line_after(r.out, "WRITE DOWN THESE 24 WORDS and keep them somewhere safe:"),
              zandrel_backup::key_to_seed(read_text(key)));
}

// A restore test that fails after an earlier one passed (the newest backup damaged): the status
// says FAILED instead of passed, while scheduled backups stay armed (a fresh backup is what the
// damage calls for); once a sound backup passes the test, the status says passed again.
TEST(BackupCommand, AFailedRestoreTestIsWhatTheStatusShows) {
    Home home;
    auto r = home.run("/backup setup\n/backup confirm\n/backup test\n/backup\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NE(answers(r.out).at(3).find("| restore test=passed\n"), std::string::npos) << r.out;

    std::vector<fs::path> envelopes;
    for (auto& e : fs::directory_iterator(home.backup_dir() / "backups")) envelopes.push_back(e.path());
    ASSERT_EQ(envelopes.size(), 1u);
    std::string damaged = read_text(envelopes[0]);
    damaged[damaged.size() / 2] ^= 0x40;
    write_text(envelopes[0], damaged);

    r = home.run("/backup test\n/backup\n/backup now\n/backup test\n/backup\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = answers(r.out);
    ASSERT_GE(got.size(), 5u) << r.out;
    EXPECT_NE(got[0].find("Backup: restore test FAILED: "), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("| restore test=FAILED\n"), std::string::npos) << got[1];
    EXPECT_EQ(got[1].find("passed"), std::string::npos) << got[1];
    EXPECT_EQ(got[1].find("now run a test recovery"), std::string::npos) << got[1];
    EXPECT_EQ(got[2].find("to arm scheduled backups"), std::string::npos) << got[2];
    EXPECT_NE(got[3].find("Backup: RESTORE TEST PASSED"), std::string::npos) << got[3];
    EXPECT_NE(got[4].find("| restore test=passed\n"), std::string::npos) << got[4];
    EXPECT_EQ(got[4].find("now run a test recovery"), std::string::npos) << got[4];
}

// A restore of a backup whose restored copy is there already, changed by the user: the copy
// and the user's changes stay as they are, the new copy goes beside it, and the answer says
// where each is. A restore test of the same backup does the same.
TEST(BackupCommand, RestoreNeverReplacesACopyTheUserChanged) {
    fakes::FakePortal portal(kCredential);
    Home home(&portal);
    write_text(home.userdata() / "memory" / "user_biography.md", "# Bio\n");
    take_first_backup(home);
    const std::string sum = portal.backups().at(0).sum;
    const fs::path tests = home.backup_dir() / "restore_test";

    auto r = home.run("/backup restore\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NE(r.out.find("Backup: restored to " + (tests / sum).string() + " \u2014 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("earlier restored copy"), std::string::npos) << r.out;
    write_text(tests / sum / "memory" / "user_biography.md", "# Bio\nmy own edits\n");
    write_text(tests / sum / "my_notes.txt", "mine");

    const struct {
        const char* typed;
        const char* said;
        std::string into;
    } steps[] = {
        {"/backup restore\n", "Backup: restored to ", sum + "-2"},
        {"/backup test\n", " files recovered to ", sum + "-3"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed);
        r = home.run(step.typed);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const fs::path into = tests / step.into;
        EXPECT_NE(r.out.find(step.said + into.string()), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Backup: an earlier restored copy of this backup in " + (tests / sum).string() +
                             " was left as it is; this copy is in " + into.string() + ".\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_text(tests / sum / "memory" / "user_biography.md"), "# Bio\nmy own edits\n");
        EXPECT_EQ(read_text(tests / sum / "my_notes.txt"), "mine");
        EXPECT_EQ(read_text(into / "memory" / "user_biography.md"), "# Bio\n");
        EXPECT_FALSE(fs::exists(into / "my_notes.txt"));
    }
}

// Console mode with a microphone: the prompt records one utterance and stores the profile.
// Enrolment needs the microphone, which only the voice modes open: the commands run in-process
// over the real capture path (the file microphone) and the real speaker encoder.
TEST(SlashCommands, EnrollRecordsOneUtteranceIntoAVoiceProfile) {
    TempDir dir;
    testsupport::ScopedEnv model{"ZANDREL_SPEAKER_MODEL",
                                 (testsupport::source_dir() / "tests" / "data" / "speaker" / "test_speaker_256.onnx").string()};
    testsupport::FileMicrophone mic(testsupport::concat(
        {testsupport::tone_samples(1.0, 300.0),
         testsupport::speech_samples("hello there, my name is Ann and I would like the assistant "
                                     "to know my voice from now on, thank you very much"),
         testsupport::tone_samples(4.0, 300.0)}));
    zandrel_app::App app{{"zandrel-core"}};
    app.config.load_text("tts_engine: none\n");
    app.logger = &logging::get_logger("EnrollTest");
    app.ZANDROOT = dir / "appdata";
    app.speaker = zandrel_voice_startup::make_speaker(app.config, app.ZANDROOT, app.log_fn(), app.logd_fn());
    app.audio = zandrel_voice_startup::make_audio(app.config, app.log_fn(), app.vad_state);
    ASSERT_TRUE(app.speaker && app.audio);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(app.handle_command("/enroll Ann"));
    EXPECT_TRUE(app.handle_command("/speakers"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Say something for 2+ seconds...\nVoice profile for Ann saved!\n\nKnown Speakers:\n  - Ann\n\n");
    EXPECT_TRUE(fs::exists(app.ZANDROOT / "voices" / "Ann" / "profile.json"));
}
