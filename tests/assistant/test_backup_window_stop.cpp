// Ctrl+C while the window backs up (its Backup button, or "/backup now" typed into the entry
// row): zandrel-core ends through its shutdown sequence without finishing the backup, and no
// envelope, partial or whole, is left. The home is a 1 GiB sparse vector file and the child
// runs on one CPU, so the backup is seconds of work; the signal goes once it has begun.
#include "../gui/core_window.h"

#include "branding/zandrel_branding.h"
#include "gui/tk_app.h"
#include "platform/process.h"
#include "portal/zandrel_backup.h"
#include "support/pinned_child.h"
#include "support/test_support.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

TEST(BackupWindowStop, SignalDuringAWindowBackupEndsItWithNothingLeft) {
    struct Case {
        const char* name;
        std::function<void(guitest::CoreWindow&)> start;
        const char* finished;  // what a finished backup logs
    } cases[] = {
        {"Backup button", [](guitest::CoreWindow& w) { w.eval({".outer_panes.utility.backup_btn", "invoke"}); },
         "Backup: created "},
        {"typed /backup now", [](guitest::CoreWindow& w) { w.type_line("/backup now"); }, "Backup: saved "},
    };
    testsupport::XvfbServer xvfb;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        const fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
        write_text(userdata / "config.yaml", std::string("tts_engine: none\nindex_on_shutdown: false\n"
                                                         "update_check_prompted: true\n") +
                                                 testsupport::kClosedServerAddresses);
        {
            zandrel_backup::BackupManager m(userdata);
            m.ensure_key();
            m.confirm_seed();
        }
        write_text(userdata / "memory/user_biography.md", "# Bio\n");
        write_text(userdata / "vector_db/biography_vectors.npy", "");
        // Sparse zeros compress fast: 8 GiB leave the signal many seconds after the sealing begins.
        fs::resize_file(userdata / "vector_db/biography_vectors.npy", 8ull << 30);
        const fs::path envelopes = userdata / "backup" / "backups";
        const std::string state_before = read_text(userdata / "backup" / "backup_state.json");
        auto envelope_count = [&] { return std::distance(fs::directory_iterator(envelopes), fs::directory_iterator()); };

        process::SpawnOptions opt = guitest::window_child_options(home.path(), {{"DISPLAY", xvfb.display()}});
        process::Child child = process::spawn(
            testsupport::on_one_cpu({(testsupport::binary_dir() / "assistant" / "zandrel-core").string(), "--gui",
                                     "--llm-url", "http://127.0.0.1:9"}),
            opt);
        guitest::KillOnFailure guard{child};
        zandrel_gui::TkApp me(true);
        guitest::CoreWindow w(me);
        ASSERT_TRUE(w.find(zandrel_branding::app_display_name())) << "the window did not open";
        c.start(w);
        // The partial envelope appears as the sealing begins.
        ASSERT_TRUE(testsupport::eventually([&] { return envelope_count() > 0; }, std::chrono::seconds(120)));

        ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
        auto code = child.wait(std::chrono::seconds(120));
        ASSERT_TRUE(code.has_value()) << "zandrel-core kept running after the signal";
        EXPECT_EQ(*code, 0) << read_text(home / "stderr.txt");
        const std::string log = read_text(home / "appdata" / "KELVA-AI" / "zandrel.log");
        EXPECT_EQ(log.find(c.finished), std::string::npos) << log;
        EXPECT_NE(log.find("Backup: the backup was stopped before it finished; nothing of it was kept."),
                  std::string::npos)
            << log;
        for (const char* failure : {"Backup button error", "Backup command error", "Backup: failed"})
            EXPECT_EQ(log.find(failure), std::string::npos) << log;
        EXPECT_NE(log.find("Shutdown requested"), std::string::npos) << log;
        EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos) << log;
        EXPECT_EQ(envelope_count(), 0);
        EXPECT_EQ(read_text(userdata / "backup" / "backup_state.json"), state_before);
    }
}
