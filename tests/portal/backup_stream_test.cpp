// Backups are sealed into a file as the archive is produced and opened into a private file
// that is extracted only once its tag verified: no partial or plaintext file may stay behind.
#include "fakes/fake_portal.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_morvane.h"
#include "portal_test_util.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/resource.h>

#include <csignal>
#include <random>
#include <optional>
#include <set>
#include <thread>

using namespace zandrel_backup;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

// Larger than the sealing and reading chunks, and incompressible, so the envelope spans many.
std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

struct Folder {
    TempDir dir;
    sqlite3* db = nullptr;
    std::string big = noise(3 * 1024 * 1024 + 123, 1);
    Folder() {
        write_text(dir / "conversations/2026-12-21.jsonl", "{\"role\": \"user\", \"text\": \"hello\"}\n");
        write_text(dir / "vector_db/biography_vectors.npy", big);
        write_text(dir / "config.yaml", "backup_keep: 3\n");
        fs::create_directories(dir / "memory");
        sqlite3_open((dir / "memory/state.db").c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE msg(t TEXT);"
                         "INSERT INTO msg VALUES('one'),('two');", nullptr, nullptr, nullptr);
    }
    ~Folder() { sqlite3_close(db); }
    const fs::path& path() const { return dir.path(); }
};

// Every file under the backup folder, relative to it, but the operations' (empty) lock file.
std::set<std::string> backup_files(const BackupManager& m) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(m.root)) {
        if (!e.is_directory() && e.path().filename() != ".operation.lock")
            out.insert(e.path().lexically_relative(m.root).string());
    }
    return out;
}

TEST(BackupStream, LeavesOnlyTheFinishedEnvelopeAndRestoresByteForByte) {
    Folder user;
    fakes::FakePortal portal;
    ScopedEnv url("KELVA_API_URL", portal.base_url());
    zandrel_morvane::DeviceManager dm(user.path() / "portal_state");
    BackupManager m(user.path(), nullptr, &dm);
    const BackupSummary s = m.create_and_push([](const std::string&) {});
    EXPECT_TRUE(s.uploaded);
    const std::string env = read_text(m.roots / (s.sum + ".kelvabak"));
    EXPECT_EQ(env.size(), s.bytes);
    EXPECT_EQ(file_sum(env), s.sum);
    // The portal got the very bytes of the local file.
    auto stored = portal.backups();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].data == env);
    // The one-shot opener reads the streamed envelope.
    EXPECT_GT(decrypt_bytes(m.ensure_key(), env).size(), user.big.size() / 2);

    const std::set<std::string> before = backup_files(m);
    EXPECT_EQ(before, (std::set<std::string>{"backup.key", "backup_state.json", "backups/" + s.sum + ".kelvabak"}));

    RestoreTestReport r = m.test_restore(std::nullopt, [](const std::string&) {});
    EXPECT_TRUE(read_text(fs::path(r.staging) / "vector_db/biography_vectors.npy") == user.big);
    EXPECT_EQ(r.files, (std::vector<std::string>{"config.yaml", "conversations/2026-12-21.jsonl", "memory/state.db",
                                                 "vector_db/biography_vectors.npy"}));
    // From bytes in memory too (into a second copy beside the first), and nothing but the
    // restored copies stays.
    EXPECT_EQ(m.test_restore(env, [](const std::string&) {}).staging, r.staging + "-2");
    for (const std::string& f : backup_files(m)) {
        EXPECT_TRUE(before.count(f) || f.rfind("restore_test/" + s.sum + "/", 0) == 0 ||
                    f.rfind("restore_test/" + s.sum + "-2/", 0) == 0)
            << f;
    }
}

TEST(BackupStream, DamagedLocalEnvelopeIsRefusedWithoutPlaintextLeft) {
    Folder user;
    BackupManager m(user.path());
    const BackupSummary s = m.create_and_push([](const std::string&) {});
    const fs::path local = m.roots / (s.sum + ".kelvabak");
    const std::string env = read_text(local);
    struct Case {
        const char* what;
        std::string bytes;
        bool auth;  // EnvelopeAuthError, else BackupDataError
    };
    std::string flipped_mid = env, flipped_tag = env;
    flipped_mid[env.size() / 2] ^= 0x01;
    flipped_tag[env.size() - 1] ^= 0x80;
    for (const Case& c : {Case{"bit in the body", flipped_mid, true}, Case{"bit in the tag", flipped_tag, true},
                          Case{"cut in the body", env.substr(0, env.size() - 100000), true},
                          Case{"header and 15 bytes", env.substr(0, 36), true},
                          Case{"cut in the header", env.substr(0, 20), false}}) {
        SCOPED_TRACE(c.what);
        write_text(local, c.bytes);
        if (c.auth) {
            EXPECT_THROW(m.test_restore(std::nullopt, [](const std::string&) {}), EnvelopeAuthError);
            EXPECT_THROW(m.test_restore(c.bytes, [](const std::string&) {}), EnvelopeAuthError);
        } else {
            EXPECT_THROW(m.test_restore(std::nullopt, [](const std::string&) {}), BackupDataError);
        }
        for (const std::string& f : backup_files(m)) EXPECT_EQ(f.rfind("restore_test/", 0), std::string::npos) << f;
    }
}

TEST(BackupStream, WriteFailureMidwayRemovesThePartialEnvelope) {
    Folder user;
    BackupManager m(user.path());
    m.ensure_key();
    // Files may grow to 1 MiB only: the envelope (over 3 MiB) fails part-way through.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::string message;
    try {
        m.create_and_push([](const std::string&) {});
    } catch (const BackupError& e) {
        message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(message.rfind("Could not save the local backup: ", 0), 0u) << message;
    EXPECT_TRUE(fs::is_empty(m.roots));
    EXPECT_EQ(backup_files(m), (std::set<std::string>{"backup.key"}));
}

}  // namespace

namespace {

// A remote-only backup of one large file, sealed under m's key and served by the portal from
// a file, as a new machine restoring it meets it.
struct RemoteBackup {
    std::string sum;
    std::string content;
};

RemoteBackup put_remote_backup(BackupManager& m, fakes::FakePortal& portal, const fs::path& dir, std::size_t bytes) {
    TempDir home;
    RemoteBackup out{"", noise(bytes, 5)};
    write_text(home / "vector_db/biography_vectors.npy", out.content);
    write_text(home / "memory/user_biography.md", "# Bio\n");
    const std::string env = encrypt_bytes(m.ensure_key(), build_archive(home.path()));
    out.sum = file_sum(env);
    const fs::path file = dir / (out.sum + ".kelvabak");
    write_text(file, env);
    portal.put_backup_file(out.sum, file.string(), 1'700'000'000);
    return out;
}

// What a restore may leave in the backups folder: nothing, half-downloaded or not.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

// A 100 MiB backup on the portal is downloaded into a file, checked and opened from there: the
// restored copy is byte for byte, and neither the download nor the opened archive stays.
TEST(BackupStream, RestoreOfALargeRemoteBackupGoesThroughAFileAndLeavesOnlyTheCopy) {
    TempDir root, served;
    fakes::FakePortal portal;
    ScopedEnv url("KELVA_API_URL", portal.base_url());
    zandrel_morvane::DeviceManager dm(root / "portal_state");
    BackupManager m(root.path(), nullptr, &dm);
    const RemoteBackup remote = put_remote_backup(m, portal, served.path(), 100u << 20);

    std::optional<DownloadedBackup> got;
    const RestoreTestReport r = m.restore_latest([&](const DownloadedBackup& d) {
        got = d;
        // The download is complete and named like a backup being made, so a kill now leaves a file the next start sweeps.
        const auto names = entries_of(m.roots);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind(".partial-", 0), 0u) << names[0];
    }, [](const std::string&) {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sum, remote.sum);
    EXPECT_EQ(got->bytes, fs::file_size(served / (remote.sum + ".kelvabak")));
    EXPECT_EQ(r.sum, remote.sum);
    EXPECT_TRUE(read_text(fs::path(r.staging) / "vector_db/biography_vectors.npy") == remote.content);
    EXPECT_TRUE(entries_of(m.roots).empty());
    EXPECT_EQ(entries_of(m.root / "restore_test"), std::vector<std::string>{remote.sum});
}

// A download that does not hash to its name, or that the disk will not take whole, is refused
// with its reason, and nothing of it stays.
TEST(BackupStream, ARemoteBackupThatCannotBeDownloadedWholeIsRefusedWithItsReason) {
    {
        TempDir root;
        fakes::FakePortal portal;
        ScopedEnv url("KELVA_API_URL", portal.base_url());
        zandrel_morvane::DeviceManager dm(root / "portal_state");
        BackupManager m(root.path(), nullptr, &dm);
        m.ensure_key();
        portal.put_backup(std::string(64, 'a'), "does not hash to its name", 1);
        try {
            m.restore_latest();
            ADD_FAILURE() << "restored";
        } catch (const BackupError& e) {
            EXPECT_EQ(std::string(e.what()), "Could not download the latest remote backup: what arrived does not match "
                                             "the backup's SHA-256 sum.");
        }
        EXPECT_TRUE(entries_of(m.roots).empty());
        EXPECT_TRUE(entries_of(m.root / "restore_test").empty());
    }
    {  // A file size limit stands in for a full disk: the write fails partway.
        TempDir root, served;
        fakes::FakePortal portal;
        ScopedEnv url("KELVA_API_URL", portal.base_url());
        zandrel_morvane::DeviceManager dm(root / "portal_state");
        BackupManager m(root.path(), nullptr, &dm);
        put_remote_backup(m, portal, served.path(), 2u << 20);
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 256 << 10;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        std::string message = "restored";
        try {
            m.restore_latest();
        } catch (const BackupError& e) {
            message = e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(message.rfind("Could not download the latest remote backup: File too large (writing " +
                                    (m.roots / ".partial-").string(),
                                0),
                  0u)
            << message;
        EXPECT_TRUE(entries_of(m.roots).empty());
        EXPECT_TRUE(entries_of(m.root / "restore_test").empty());
    }
}

// A stop ends the restore while the portal is slow to send the backup, or silent when asked
// for its list: BackupStopped with most of the backup never sent, and a listing that ends as
// stopped rather than at its time-out; nothing half-downloaded or half-extracted stays.
TEST(BackupStream, AStopEndsARestoreDuringTheDownloadOrTheListing) {
    TempDir root, served;
    {  // A throttled download: 16 KiB every 100 ms would take over two minutes for 20 MiB.
        constexpr std::size_t kBytes = 20u << 20;
        fakes::FakePortal portal;
        ScopedEnv url("KELVA_API_URL", portal.base_url());
        zandrel_morvane::DeviceManager dm(root / "portal_state");
        BackupManager m(root.path(), nullptr, &dm);
        put_remote_backup(m, portal, served.path(), kBytes);
        portal.throttle_downloads(16 << 10, 100);
        std::stop_source stop;
        m.set_stop_token(stop.get_token());
        std::thread stopper([&] {
            for (int i = 0; i < 12000 && portal.download_bytes_sent() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stop.request_stop();
        });
        EXPECT_THROW(m.restore_latest(), BackupStopped);
        stopper.join();
        EXPECT_GT(portal.download_bytes_sent(), 0u);
        EXPECT_LT(portal.download_bytes_sent(), kBytes / 2);
        EXPECT_TRUE(entries_of(m.roots).empty());
        EXPECT_TRUE(entries_of(m.root / "restore_test").empty());
    }
    {  // A portal that takes the connection and never answers the listing.
        testsupport::LoopbackListener silent;
        ScopedEnv url("KELVA_API_URL", "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1");
        zandrel_morvane::DeviceManager dm(root / "portal_state");
        BackupManager m(root.path(), nullptr, &dm);
        portal_test::LogCapture logs("Zandrel.Morvane");
        std::stop_source stop;
        m.set_stop_token(stop.get_token());
        std::thread stopper([&] {
            pollfd p{silent.fd(), POLLIN, 0};
            if (::poll(&p, 1, 120'000) == 1) stop.request_stop();
        });
        EXPECT_THROW(m.restore_latest(), BackupStopped);
        stopper.join();
        EXPECT_TRUE(logs.contains("API GET /backup.php failed: cancelled")) << testing::PrintToString(logs.messages());
        EXPECT_TRUE(entries_of(m.roots).empty());
    }
}
