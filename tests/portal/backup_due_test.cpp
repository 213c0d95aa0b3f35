// A backup only when due, tested under the backup lock: a backup that another manager of the
// same folder (another thread or process) is making is waited for and then seen, so none is
// repeated.
#include "portal/zandrel_backup.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace zandrel_backup;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

void set_up(BackupManager& m) {
    m.seed();
    m.confirm_seed();
    m.mark_restore_tested();
}

std::size_t envelopes(const BackupManager& m) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(m.roots)) n += e.path().extension() == ".kelvabak";
    return n;
}

}  // namespace

TEST(BackupIfDue, RunsOnlyWhenDueAndSaysWhenItStarts) {
    TempDir user;
    write_text(user / "conversations" / "a.jsonl", "{}\n");
    BackupManager m(user.path());
    int starts = 0;
    auto starting = [&] { ++starts; };

    EXPECT_FALSE(m.create_and_push_if_due(starting)) << "no restore test yet";
    set_up(m);
    auto made = m.create_and_push_if_due(starting);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->sum.size(), 64u);
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(m.create_and_push_if_due(starting)) << "the interval has not passed";
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(envelopes(m), 1u);
}

// A due backup that a setting stops is refused before it is said to start.
TEST(BackupIfDue, ABadSettingIsRefusedBeforeTheStartIsAnnounced) {
    for (const char* yaml : {"backup_keep: three\n", "backup_keep: .nan\n"}) {
        SCOPED_TRACE(yaml);
        TempDir user;
        write_text(user / "conversations" / "a.jsonl", "{}\n");
        zandrel_config::ConfigRecord cfg;
        cfg.load_text(yaml);
        BackupManager m(user.path(), cfg);
        set_up(m);
        ASSERT_TRUE(m.due_now());
        int starts = 0;
        EXPECT_THROW(m.create_and_push_if_due([&] { ++starts; }), BackupError);
        EXPECT_EQ(starts, 0);
        EXPECT_EQ(envelopes(m), 0u);
    }
}

TEST(BackupIfDue, WaitsForAnotherManagersBackupAndDoesNotRepeatIt) {
    TempDir user;
    write_text(user / "conversations" / "a.jsonl", "{}\n");
    BackupManager first(user.path()), second(user.path());
    set_up(first);
    ASSERT_TRUE(second.due_now());

    std::mutex mu;
    std::condition_variable cv;
    bool sealed = false, go_on = false;
    first.on_step = [&](std::string_view step) {
        if (step != "sealed") return;
        std::unique_lock lk(mu);
        sealed = true;
        cv.notify_all();
        cv.wait(lk, [&] { return go_on; });
    };
    std::thread button([&] { first.create_and_push(); });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return sealed; });
    }

    std::optional<BackupSummary> scheduled;
    bool started = false;
    std::thread worker([&] { scheduled = second.create_and_push_if_due([&] { started = true; }); });
    // The scheduled run is blocked on the folder's lock that the first backup holds.
    const bool waited = testsupport::wait_for_flock_waiter(first.root / ".operation.lock");
    {
        std::lock_guard lk(mu);
        go_on = true;
    }
    cv.notify_all();
    button.join();
    worker.join();

    EXPECT_TRUE(waited) << "the scheduled backup never waited for the first one";
    EXPECT_FALSE(scheduled);
    EXPECT_FALSE(started);
    EXPECT_EQ(envelopes(first), 1u);
    EXPECT_EQ(second.local_backups().size(), 1u);
}
