// config.yaml written back by a real zandrel-core start (the models_dir repair) keeps the
// permissions the user gave it: a file that holds the home API token and was made private
// stays private. A linked config.yaml and state.json are written at their targets, and a
// start beside another writer leaves that writer's temporaries for it to finish. A state.json
// or config.yaml that cannot be written (a link loop, a link into a missing folder, a full
// disk) is reported and the session goes on.
#include "platform/fs_util.h"
#include "platform/process.h"
#include "support/paused_child.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

const std::string kOldModelsConfig = std::string("home_api_enabled: false\nhome_api_token: pldev_private\n"
                                                 "models_dir: '%APPDATA%/KELVA-AI/models'\n"
                                                 "tts_engine: none\nindex_on_shutdown: false\n") +
                                     testsupport::kClosedServerAddresses;
constexpr const char* kMigrated = "Models directory migrated to the shared data folder: %PROGRAMDATA%/";

struct CoreHome {
    testsupport::TempDir home;
    fs::path userdata() const { return home / "profile" / "Documents" / "KELVA-AI"; }
    fs::path config() const { return userdata() / "config.yaml"; }
    fs::path state() const { return home / "appdata" / "KELVA-AI" / "state.json"; }
    fs::path dotfiles() const { return home / "dotfiles"; }
};

// Names below root that look like a writer's temporary.
std::vector<std::string> temporaries_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
    return out;
}

TEST(ConfigWriteBack, APrivateConfigStaysPrivateAfterTheStartUpRewrite) {
    testsupport::TempDir home;
    const fs::path config = home / "profile" / "Documents" / "KELVA-AI" / "config.yaml";
    testsupport::write_text(config, kOldModelsConfig);
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);

    auto r = testsupport::run_core_text_prompt(home.path(), "exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string text = testsupport::read_text(config);
    EXPECT_NE(text.find("%PROGRAMDATA%/"), std::string::npos) << "the start-up did not rewrite the file:\n" << text;
    EXPECT_NE(text.find("pldev_private"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// config.yaml kept in a dotfiles folder (a relative link, through a second link) and state.json
// linked absolutely: the start-up migration and the state save change the targets, the links
// stay, the modes are kept and no temporary is left anywhere.
TEST(ConfigWriteBack, LinkedConfigAndStateAreWrittenAtTheirTargets) {
    CoreHome h;
    const fs::path config_target = h.dotfiles() / "kelva" / "config.yaml";
    const fs::path state_target = h.dotfiles() / "state.json";
    testsupport::write_text(config_target, kOldModelsConfig);
    testsupport::write_text(state_target, "{\"known_speakers\": [\"Unknown\", \"Ann\"], \"volume\": 40}");
    ASSERT_EQ(::chmod(config_target.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(state_target.c_str(), 0600), 0);
    fs::create_directories(h.userdata());
    fs::create_directories(h.state().parent_path());
    fs::create_symlink("../../../dotfiles/kelva-link.yaml", h.config());
    fs::create_symlink("kelva/config.yaml", h.dotfiles() / "kelva-link.yaml");
    fs::create_symlink(state_target, h.state());

    auto r = testsupport::run_core_text_prompt(h.home.path(), "/speaker Ann\nexit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(kMigrated), std::string::npos) << r.out;

    EXPECT_EQ(fs::read_symlink(h.config()), "../../../dotfiles/kelva-link.yaml");
    EXPECT_EQ(fs::read_symlink(h.dotfiles() / "kelva-link.yaml"), "kelva/config.yaml");
    EXPECT_EQ(fs::read_symlink(h.state()), state_target);
    const std::string config_text = testsupport::read_text(config_target);
    EXPECT_NE(config_text.find("%PROGRAMDATA%/"), std::string::npos) << config_text;
    EXPECT_NE(config_text.find("pldev_private"), std::string::npos) << config_text;
    const std::string state_text = testsupport::read_text(state_target);
    EXPECT_NE(state_text.find("\"last_speaker\": \"Ann\""), std::string::npos) << state_text;
    EXPECT_NE(state_text.find("\"volume\": 40"), std::string::npos) << state_text;
    EXPECT_EQ(mode_of(config_target), 0640u);
    EXPECT_EQ(mode_of(state_target), 0600u);
    EXPECT_EQ(temporaries_below(h.home.path()), std::vector<std::string>{});
}

// A write-back that fails (the linked target's name leaves no room for its temporary's) is not
// reported as a migration: the start says the new folder holds for this run only.
TEST(ConfigWriteBack, TheMigrationIsReportedOnlyOnceWritten) {
    CoreHome h;
    const fs::path target = h.dotfiles() / (std::string(250, 'k') + ".yaml");
    testsupport::write_text(target, kOldModelsConfig);
    fs::create_directories(h.userdata());
    fs::create_symlink(target, h.config());

    auto r = testsupport::run_core_text_prompt(h.home.path(), "exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("Models directory migrated"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Models directory set to the shared data folder for this run only (config.yaml not "
                         "written): %PROGRAMDATA%/"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testsupport::read_text(target), kOldModelsConfig);
    EXPECT_TRUE(fs::is_symlink(h.config()));
}

// Another assistant (a real child process) is between writing its config.yaml and state.json
// temporaries and renaming them when zandrel-core starts beside it: the start sweeps neither,
// writes its own migration (and reports it once written), and the other's changes land after.
TEST(ConfigWriteBack, AStartBesideALiveWriterLeavesItsWritesToLand) {
    CoreHome h;
    testsupport::write_text(h.config(), kOldModelsConfig);
    testsupport::write_text(h.state(), "{\"known_speakers\": [\"Unknown\"]}");
    const std::string theirs_config = kOldModelsConfig + "max_tokens: 64\n";
    const std::string theirs_state = "{\"known_speakers\": [\"Unknown\", \"Bea\"]}";

    testsupport::PausedChild other([&](testsupport::PausedChild& self) {
        // Holds both writes open: the state save inside the config write's pause.
        fs_util::AtomicWriteOptions state_write;
        state_write.before_rename = [&](const fs::path&) { self.pause("renaming"); };
        fs_util::AtomicWriteOptions config_write;
        config_write.before_rename = [&](const fs::path&) {
            fs_util::atomic_write(h.state(), theirs_state, state_write);
        };
        fs_util::atomic_write(h.config(), theirs_config, config_write);
        return 0;
    });
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other.wait_paused()) << "the other writer never reached its renames";
    const std::vector<std::string> held = temporaries_below(h.home.path());
    EXPECT_EQ(held.size(), 2u);

    auto r = testsupport::run_core_text_prompt(h.home.path(), "exit\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(kMigrated), std::string::npos) << r.out;
    EXPECT_NE(testsupport::read_text(h.config()).find("%PROGRAMDATA%/"), std::string::npos);
    for (const auto& t : held) EXPECT_TRUE(fs::exists(t)) << t << " was swept under a live writer";

    other.resume();
    const auto status = other.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the other writer's renames failed: " << *status;
    EXPECT_EQ(testsupport::read_text(h.config()), theirs_config);
    EXPECT_EQ(testsupport::read_text(h.state()), theirs_state);
    EXPECT_EQ(temporaries_below(h.home.path()), std::vector<std::string>{});
}

using testsupport::count_of;

// Every link below root with its text, and every file with its content.
std::vector<std::string> links_and_files(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_symlink()) out.push_back(e.path().string() + " -> " + fs::read_symlink(e.path()).string());
        else if (e.is_regular_file()) out.push_back(e.path().string() + ": " + testsupport::read_text(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

const std::string kQuietConfig =
    std::string("tts_engine: none\nindex_on_shutdown: false\nhome_api_enabled: false\n") + testsupport::kClosedServerAddresses;

// "/speaker" and "quit" with a state.json that cannot be written: each save is a warning in
// zandrel.log and on the console naming the failure, the next typed line is still answered and
// the run ends as usual.
void expect_both_saves_warned(const CoreHome& h, const std::string& error) {
    auto r = testsupport::run_core_text_prompt(h.home.path(), "/speaker Bob\nhi\nquit\n");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Unhandled error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Speaker set to: Bob"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[Speak] Sorry, I did not catch that."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[Speak] Catch you later!"), std::string::npos) << r.out;
    const std::string warning = "State write failed: ";
    EXPECT_EQ(count_of(r.err, warning), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, error), 2u) << r.err;
    EXPECT_EQ(count_of(testsupport::read_text(h.state().parent_path() / "zandrel.log"), " | WARNING | " + warning), 2u);
    EXPECT_EQ(temporaries_below(h.home.path()), std::vector<std::string>{});
}

TEST(StateWriteBack, ALinkThatLeadsNowhereIsAWarningAndTheLinksStay) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // beside state.json
        const char* error;
    };
    const Case cases[] = {
        {"link loop", {{"state.json", "state-b.json"}, {"state-b.json", "state.json"}}, "Too many levels of symbolic links"},
        {"link into a missing folder", {{"state.json", "../../dotfiles-unmounted/state.json"}}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHome h;
        testsupport::write_text(h.config(), kQuietConfig);
        fs::create_directories(h.state().parent_path());
        for (const auto& [at, to] : c.links) fs::create_symlink(to, h.state().parent_path() / at);

        expect_both_saves_warned(h, c.error);
        for (const auto& [at, to] : c.links) EXPECT_EQ(fs::read_symlink(h.state().parent_path() / at), to);
        EXPECT_FALSE(fs::exists(h.home / "dotfiles-unmounted"));
    }
}

// state.json on a file system with no byte left (linked there, so that zandrel.log beside
// the link can still be written): the earlier state stays whole and no temporary is left.
TEST(StateWriteBack, AFullDiskIsAWarningAndTheOldStateStays) {
    CoreHome h;
    testsupport::SmallTmpfs full(h.home / "full");
    if (!full.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here to fill: " << full.error();
    testsupport::write_text(h.config(), kQuietConfig);
    const std::string old_state = "{\"known_speakers\": [\"Unknown\", \"Ann\"]}";
    testsupport::write_text(h.home / "full" / "state.json", old_state);
    fs::create_directories(h.state().parent_path());
    fs::create_symlink(h.home / "full" / "state.json", h.state());
    full.fill();
    const std::vector<std::string> before = links_and_files(h.home / "full");

    expect_both_saves_warned(h, "cannot write " + (h.home / "full" / "state.json").string() + ": No space left on device");
    EXPECT_EQ(links_and_files(h.home / "full"), before);
    EXPECT_EQ(testsupport::read_text(h.state()), old_state);
}

// zandrel-core in an install folder of its own, beside an install copy the test wrote (none
// when install_config is empty).
fs::path install_core(const fs::path& install, const std::string& install_config) {
    const fs::path built = testsupport::binary_dir() / "assistant" / "zandrel-core";
    fs::create_directories(install);
    std::error_code ec;
    fs::create_hard_link(built, install / "zandrel-core", ec);
    if (ec) fs::copy_file(built, install / "zandrel-core");
    if (!install_config.empty()) testsupport::write_text(install / "config.yaml", install_config);
    return install / "zandrel-core";
}

// A start whose user config.yaml cannot be created: the start says so with the file's path
// and why, runs on the install copy's settings (its old models_dir repaired for this run
// only) and writes the install copy not at all.
void expect_run_on_the_install_copy(const CoreHome& h, const fs::path& core, const std::string& install_config,
                                    const std::string& error) {
    const auto install_time = fs::last_write_time(h.home / "install" / "config.yaml");
    process::SpawnOptions opt;
    opt.env = testsupport::isolated_core_env(h.home.path());
    opt.cwd = h.home.path();
    auto r = process::run({core.string(), "-i"}, std::chrono::seconds(90), "exit\n", opt);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("config.yaml cannot be read or created: " + h.config().string() + " ("), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Models directory set to the shared data folder for this run only (config.yaml not "
                         "written): %PROGRAMDATA%/"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testsupport::read_text(h.home / "install" / "config.yaml"), install_config);
    EXPECT_EQ(fs::last_write_time(h.home / "install" / "config.yaml"), install_time);
}

const std::string kShippedConfig = "# Shipped settings: copied to the user's folder on the first start.\n" +
                                   kOldModelsConfig;

// The user's config.yaml a link that leads nowhere: the start says so with the file's path,
// runs on the install copy's settings (its old models_dir is repaired for this run) and
// writes neither the install copy nor anything in the link's place.
TEST(ConfigWriteBack, AConfigLinkThatLeadsNowhereRunsOnTheInstallCopyUntouched) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // below the Documents data folder
        const char* error;
    };
    const Case cases[] = {
        {"link loop", {{"config.yaml", "config-b.yaml"}, {"config-b.yaml", "config.yaml"}},
         "Too many levels of symbolic links"},
        {"link into a missing folder", {{"config.yaml", "../../../usb-stick/kelva/config.yaml"}},
         "No such file or directory"},
    };
    const std::string& install_config = kShippedConfig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHome h;
        const fs::path core = install_core(h.home / "install", install_config);
        fs::create_directories(h.userdata());
        for (const auto& [at, to] : c.links) fs::create_symlink(to, h.userdata() / at);

        expect_run_on_the_install_copy(h, core, install_config, c.error);
        for (const auto& [at, to] : c.links) EXPECT_EQ(fs::read_symlink(h.userdata() / at), to);
        EXPECT_FALSE(fs::exists(h.home / "usb-stick"));
        EXPECT_EQ(temporaries_below(h.home.path()), std::vector<std::string>{});
    }
}

// No user config.yaml yet and a Documents data folder too full to take one: the same rule as
// for a link that leads nowhere, the error naming the user's file.
TEST(ConfigWriteBack, ADocumentsFolderTooFullForConfigRunsOnTheInstallCopyUntouched) {
    CoreHome h;
    const fs::path core = install_core(h.home / "install", kShippedConfig);
    testsupport::SmallTmpfs docs(h.userdata());
    if (!docs.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << docs.error();
    docs.fill();

    expect_run_on_the_install_copy(h, core, kShippedConfig,
                                   "cannot write " + h.config().string() + ": No space left on device");
    EXPECT_FALSE(fs::exists(h.config()));
}

// Without an install copy a loop of links in config.yaml's place is named too; the run goes
// on with the defaults and leaves the links as they are.
TEST(ConfigWriteBack, AConfigLinkLoopWithoutAnInstallCopyIsNamed) {
    CoreHome h;
    const fs::path core = install_core(h.home / "install", "");
    fs::create_directories(h.userdata());
    fs::create_symlink("config-b.yaml", h.config());
    fs::create_symlink("config.yaml", h.userdata() / "config-b.yaml");

    process::SpawnOptions opt;
    opt.env = testsupport::isolated_core_env(h.home.path());
    opt.cwd = h.home.path();
    auto r = process::run({core.string(), "-i"}, std::chrono::seconds(90), "exit\n", opt);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("config.yaml cannot be read: " + h.config().string() + " (Too many levels of symbolic links)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fs::read_symlink(h.config()), "config-b.yaml");
    EXPECT_EQ(fs::read_symlink(h.userdata() / "config-b.yaml"), "config.yaml");
    EXPECT_EQ(temporaries_below(h.home.path()), std::vector<std::string>{});
}

}  // namespace
