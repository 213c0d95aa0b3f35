#include "platform/fs_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "support/paused_child.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FsUtil, ReadFileWholeAndMissing) {
    testsupport::TempDir dir;
    std::string data("bin\0ary\nbytes", 13);
    testsupport::write_text(dir / "f", data);
    EXPECT_EQ(fs_util::read_file(dir / "f"), data);
    EXPECT_EQ(fs_util::try_read_file(dir / "f"), data);
    EXPECT_EQ(fs_util::try_read_file(dir / "missing"), std::nullopt);
    try {
        fs_util::read_file(dir / "missing");
        FAIL() << "no error";
    } catch (const fs_util::FileError& e) {
        EXPECT_NE(std::string(e.what()).find((dir / "missing").string()), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos);
    }
}

TEST(FsUtil, AtomicWriteReplacesAndLeavesNoTemporary) {
    testsupport::TempDir dir;
    auto target = dir / "config.yaml";
    fs_util::atomic_write(target, "first");
    EXPECT_EQ(fs_util::read_file(target), "first");
    fs_util::atomic_write(target, "second, longer");
    EXPECT_EQ(fs_util::read_file(target), "second, longer");
    fs_util::atomic_write(target, "");
    EXPECT_EQ(fs_util::read_file(target), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.yaml"});
}

TEST(FsUtil, AtomicWriteGivesTheNewFileTheRequestedTime) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "src", "x");
    fs::last_write_time(dir / "src", fs::last_write_time(dir / "src") - std::chrono::hours(48));
    fs_util::AtomicWriteOptions o;
    o.last_write_time = fs::last_write_time(dir / "src");
    fs_util::atomic_write(dir / "copy", "x", o);
    EXPECT_EQ(fs::last_write_time(dir / "copy"), fs::last_write_time(dir / "src"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy", "src"}));
}

TEST(FsUtil, AtomicWriteModes) {
    testsupport::TempDir dir;
    mode_t old = ::umask(022);
    fs_util::atomic_write(dir / "plain", "x");
    fs_util::AtomicWriteOptions priv;
    priv.owner_only = true;
    fs_util::atomic_write(dir / "secret", "x", priv);
    ::umask(077);
    fs_util::atomic_write(dir / "masked", "x");
    ::umask(old);
    EXPECT_EQ(mode_of(dir / "plain"), 0644u);
    EXPECT_EQ(mode_of(dir / "secret"), 0600u);
    EXPECT_EQ(mode_of(dir / "masked"), 0600u);
}

// A rewrite keeps the permissions of the file it replaces (a private config.yaml stays
// private), with either kind of temporary; only a new file takes the default.
TEST(FsUtil, AtomicWriteKeepsTheModeOfTheFileItReplaces) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // none: the target is new
        bool fixed_temp;
        bool owner_only;
        mode_t expected;
    };
    const Case cases[] = {
        {"private, unique temporary", 0600, false, false, 0600},
        {"private, fixed temporary", 0600, true, false, 0600},
        {"group-readable", 0640, false, false, 0640},
        {"group-readable, fixed temporary", 0640, true, false, 0640},
        {"wide, fixed temporary", 0664, true, false, 0664},
        {"owner-only asked over a wide file", 0644, false, true, 0600},
        {"new file", std::nullopt, false, false, 0644},
        {"new file, fixed temporary", std::nullopt, true, false, 0644},
    };
    const mode_t old_mask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path target = dir / "config.yaml";
        if (c.existing) {
            testsupport::write_text(target, "home_api_token: secret\n");
            ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
        }
        // A stale fixed temporary of another mode must not lend its mode either.
        if (c.fixed_temp) {
            testsupport::write_text(dir / "config.yaml.tmp", "stale");
            ::chmod((dir / "config.yaml.tmp").c_str(), 0666);
        }
        fs_util::AtomicWriteOptions o;
        o.owner_only = c.owner_only;
        if (c.fixed_temp) o.fixed_temp_name = "config.yaml.tmp";
        fs_util::atomic_write(target, "home_api_token: secret\nmodels_dir: x\n", o);
        fs_util::atomic_write(target, "home_api_token: secret\nupdate_check_prompted: true\n", o);
        EXPECT_EQ(mode_of(target), c.expected);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.yaml"});
    }
    ::umask(old_mask);
}

TEST(FsUtil, AtomicWriteWithFixedTemporaryName) {
    testsupport::TempDir dir;
    // A stale temporary from an earlier crash is replaced, not appended to.
    testsupport::write_text(dir / "config.yaml.tmp", "stale stale stale stale");
    fs_util::AtomicWriteOptions o;
    o.fixed_temp_name = "config.yaml.tmp";
    o.fsync = false;
    fs_util::atomic_write(dir / "config.yaml", "fresh", o);
    EXPECT_EQ(fs_util::read_file(dir / "config.yaml"), "fresh");
    EXPECT_FALSE(fs::exists(dir / "config.yaml.tmp"));
}

TEST(FsUtil, AtomicWriteFailureKeepsOldFileAndCleansUp) {
    testsupport::TempDir dir;
    auto target = dir / "data.json";
    testsupport::write_text(target, "old contents");

    // The rename fails: the target is now a non-empty folder. The temporary must go away.
    fs::path folder_target = dir / "folder";
    fs::create_directories(folder_target / "inside");
    EXPECT_THROW(fs_util::atomic_write(folder_target, "new"), fs_util::FileError);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"data.json", "folder"}));

    // The temporary cannot be created: its parent is a file (root ignores permission bits).
    try {
        fs_util::atomic_write(target / "child", "new");
        FAIL() << "no error";
    } catch (const fs_util::FileError& e) {
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    }
    fs_util::AtomicWriteOptions fixed;
    fixed.fixed_temp_name = "x.tmp";
    EXPECT_THROW(fs_util::atomic_write(target / "child", "new", fixed), fs_util::FileError);
    EXPECT_EQ(fs_util::read_file(target), "old contents");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"data.json", "folder"}));
}

// Both writers on a file system with no byte left: the error names the file the user would
// free space for, the old file stays and no temporary is left.
TEST(FsUtil, AWriteOnAFullDiskNamesItsFile) {
    testsupport::TempDir dir;
    testsupport::SmallTmpfs full(dir / "full");
    if (!full.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << full.error();
    const fs::path state = dir / "full" / "state.json";
    testsupport::write_text(state, "old");
    full.fill();
    const std::vector<std::string> before = names_in(dir / "full");
    struct Case {
        const char* name;
        std::string fixed_temp;
        bool in_pieces;
    };
    const Case cases[] = {
        {"unique temporary", "", false},
        {"fixed temporary", "state.json.tmp", false},
        {"replacement written in pieces", "state.json.part", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs_util::AtomicWriteOptions o;
        o.fixed_temp_name = c.fixed_temp;
        try {
            if (c.in_pieces) {
                fs_util::ReplacementFile file(state, o);
                for (int i = 0; i < 8; ++i) file.write(std::string(4096, 'x'));
                file.commit();
            } else {
                fs_util::atomic_write(state, std::string(8 * 4096, 'x'), o);
            }
            ADD_FAILURE() << "no error";
        } catch (const fs_util::FileError& e) {
            EXPECT_EQ(std::string(e.what()), "cannot write " + state.string() + ": No space left on device");
        }
        EXPECT_EQ(fs_util::read_file(state), "old");
        EXPECT_EQ(names_in(dir / "full"), before);
    }
}

// Whatever holds a fixed temporary's name before the write is never written through: a link
// (to a file outside, to a device, dangling) is removed, a killed writer's leftover replaced;
// the target gets the data as a regular file and the outside file is untouched.
TEST(FsUtil, AFixedTemporaryIsAlwaysCreatedNew) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& tmp, const fs::path& outside)> plant;
    };
    const Case cases[] = {
        {"link to a file outside", [](const fs::path& tmp, const fs::path& outside) { fs::create_symlink(outside, tmp); }},
        {"link to a device", [](const fs::path& tmp, const fs::path&) { fs::create_symlink("/dev/full", tmp); }},
        {"dangling link", [](const fs::path& tmp, const fs::path& outside) {
             fs::create_symlink(outside.parent_path() / "none", tmp);
         }},
        {"hard link to a file outside", [](const fs::path& tmp, const fs::path& outside) { fs::create_hard_link(outside, tmp); }},
        {"killed writer's leftover", [](const fs::path& tmp, const fs::path&) { testsupport::write_text(tmp, "stale stale"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path store = dir / "store" / "device_tokens.json";
        const fs::path outside = dir / "elsewhere" / "secret.txt";
        testsupport::write_text(store, "[]\n");
        testsupport::write_text(outside, "keep me");
        c.plant(dir / "store" / "device_tokens.json.tmp", outside);
        fs_util::AtomicWriteOptions o;
        o.fixed_temp_name = "device_tokens.json.tmp";
        for (const char* data : {"[1]\n", "[1, 2]\n"}) {
            fs_util::atomic_write(store, data, o);
            EXPECT_EQ(fs_util::read_file(store), data);
        }
        EXPECT_FALSE(fs::is_symlink(store));
        EXPECT_EQ(names_in(dir / "store"), std::vector<std::string>{"device_tokens.json"});
        EXPECT_EQ(fs_util::read_file(outside), "keep me");
        EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"secret.txt"});
    }
}

// Whether pid comes to wait for a flock (a "->" line of /proc/locks), within a minute.
bool waits_for_a_lock(pid_t pid) {
    const std::string mark = "-> FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " ";
    for (int i = 0; i < 1200; ++i) {
        if (fs_util::try_read_file("/proc/locks").value_or("").find(mark) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A second writer of the same fixed temporary (a real child) waits for the first, paused
// before its rename, and neither write is lost or mixed.
TEST(FsUtil, AFixedTemporaryInUseIsWaitedFor) {
    testsupport::TempDir dir;
    const fs::path target = dir / "ledger.csv";
    testsupport::write_text(target, "old");
    testsupport::PausedChild first([&](testsupport::PausedChild& self) {
        fs_util::AtomicWriteOptions o;
        o.fixed_temp_name = "ledger.csv.tmp";
        o.before_rename = [&](const fs::path&) { self.pause("renaming"); };
        fs_util::atomic_write(target, "first", o);
        return 0;
    });
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_paused()) << "the first writer never reached its rename";
    testsupport::PausedChild second([&](testsupport::PausedChild& self) {
        self.pause("starting");
        fs_util::AtomicWriteOptions o;
        o.fixed_temp_name = "ledger.csv.tmp";
        fs_util::atomic_write(target, "second", o);
        return 0;
    });
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(second.wait_paused());
    second.resume();
    EXPECT_TRUE(waits_for_a_lock(second.pid())) << "the second writer never came to wait";
    EXPECT_EQ(fs_util::read_file(target), "old");
    first.resume();
    for (auto* child : {&first, &second}) {
        const auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    EXPECT_EQ(fs_util::read_file(target), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ledger.csv"});
}

// Every file and link below root (links not followed), with the text of each link.
std::vector<std::string> tree_of(const fs::path& root, const fs::path& dir = {}) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / dir)) {
        const fs::path rel = dir / e.path().filename();
        const auto st = fs::symlink_status(e.path());
        if (fs::is_symlink(st)) {
            out.push_back(rel.string() + " -> " + fs::read_symlink(e.path()).string());
        } else {
            out.push_back(rel.string());
            if (fs::is_directory(st))
                for (auto& inner : tree_of(root, rel)) out.push_back(std::move(inner));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A linked file (a dotfiles folder linked in) is replaced at the end of its chain: the links
// stay as they were, the target gets the data and keeps its mode, and no temporary is left.
TEST(FsUtil, AtomicWriteThroughSymbolicLinksReplacesTheirTarget) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // made in order; "/x": root/x
        std::string target;
        bool target_exists = true;
        bool fixed_temp = false;
        bool in_pieces = false;  // through ReplacementFile, as a download writes
    };
    const Case cases[] = {
        {"absolute link", {{"home/config.yaml", "/dotfiles/config.yaml"}}, "dotfiles/config.yaml"},
        {"relative link", {{"home/config.yaml", "../dotfiles/config.yaml"}}, "dotfiles/config.yaml"},
        {"chain, relative then absolute",
         {{"links/cfg", "/dotfiles/real.yaml"}, {"home/config.yaml", "../links/cfg"}},
         "dotfiles/real.yaml"},
        // ".." after a linked folder is the folder above the link's target, not home.
        {"relative target behind a linked folder",
         {{"home/sub", "../dotfiles/deep/inner"}, {"dotfiles/deep/inner/config.yaml", "../real.yaml"},
          {"home/config.yaml", "sub/config.yaml"}},
         "dotfiles/deep/real.yaml"},
        {"fixed temporary", {{"home/config.yaml", "../dotfiles/config.yaml"}}, "dotfiles/config.yaml", true, true},
        {"in pieces, fixed temporary", {{"home/config.yaml", "../dotfiles/config.yaml"}}, "dotfiles/config.yaml", true,
         true, true},
        {"in pieces, chain", {{"links/cfg", "/dotfiles/real.yaml"}, {"home/config.yaml", "../links/cfg"}},
         "dotfiles/real.yaml", true, false, true},
        {"dangling link: the target is created", {{"home/config.yaml", "../dotfiles/new.yaml"}}, "dotfiles/new.yaml",
         false},
    };
    const mode_t old_mask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir root;
        fs::create_directories(root / "home");
        fs::create_directories(root / "links");
        fs::create_directories(root.path() / fs::path(c.target).parent_path());
        if (c.target_exists) {
            testsupport::write_text(root / c.target, "old\n");
            ASSERT_EQ(::chmod((root / c.target).c_str(), 0640), 0);
        }
        for (const auto& [at, to] : c.links) {
            fs::create_directories((root / at).parent_path());
            fs::create_symlink(to.front() == '/' ? (root.path() / to.substr(1)).string() : to, root / at);
        }
        std::vector<std::string> expected = tree_of(root.path());
        if (!c.target_exists) {
            expected.push_back(c.target);
            std::sort(expected.begin(), expected.end());
        }

        fs_util::AtomicWriteOptions o;
        if (c.fixed_temp) o.fixed_temp_name = "config.yaml.tmp";
        EXPECT_EQ(fs::weakly_canonical(fs_util::replacement_target(root / "home" / "config.yaml")),
                  fs::weakly_canonical(root / c.target));
        if (c.in_pieces) {
            fs_util::ReplacementFile file(root / "home" / "config.yaml", o);
            EXPECT_EQ(file.temp_path().parent_path(), file.target().parent_path());
            file.write("ne");
            file.write("w\n");
            file.commit();
            EXPECT_TRUE(file.temp_path().empty());
        } else {
            fs_util::atomic_write(root / "home" / "config.yaml", "new\n", o);
        }

        EXPECT_EQ(tree_of(root.path()), expected);
        EXPECT_EQ(fs_util::read_file(root / c.target), "new\n");
        EXPECT_EQ(mode_of(root / c.target), c.target_exists ? 0640u : 0644u);
    }
    ::umask(old_mask);
}

// A replacement written in pieces and given up (a download that failed its checks) leaves the
// target and its folder as they were.
TEST(FsUtil, ReplacementFileLeftUncommittedChangesNothing) {
    for (const bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed temporary" : "unique temporary");
        testsupport::TempDir dir;
        testsupport::write_text(dir / "dotfiles" / "model.onnx", "old model");
        fs::create_symlink("dotfiles/model.onnx", dir / "model.onnx");
        const std::vector<std::string> before = tree_of(dir.path());
        fs_util::AtomicWriteOptions o;
        if (fixed) o.fixed_temp_name = "model.onnx.part";
        {
            fs_util::ReplacementFile file(dir / "model.onnx", o);
            file.write(std::string(100000, 'n'));
            EXPECT_TRUE(fs::exists(file.temp_path()));
        }
        EXPECT_EQ(tree_of(dir.path()), before);
        EXPECT_EQ(fs_util::read_file(dir / "model.onnx"), "old model");
    }
}

TEST(FsUtil, AtomicWriteThroughABrokenLinkFailsAndLeavesIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;
        const char* error;
    };
    const Case cases[] = {
        {"target folder missing", {{"config.yaml", "gone/config.yaml"}}, "No such file or directory"},
        {"loop", {{"config.yaml", "other"}, {"other", "config.yaml"}}, "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        for (const auto& [at, to] : c.links) fs::create_symlink(to, dir / at);
        const std::vector<std::string> before = tree_of(dir.path());
        try {
            fs_util::atomic_write(dir / "config.yaml", "new\n");
            ADD_FAILURE() << "no error";
        } catch (const fs_util::FileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(tree_of(dir.path()), before);
    }
}

// A writer (a real child process) paused between writing its temporary and the rename: a sweep
// beside it leaves the temporary, and the write then lands; once the writer is killed the
// next sweep takes what it left. Both kinds of temporary, also behind a link.
TEST(FsUtil, SweepsSpareALiveWritersTemporaryAndTakeAKilledOnes) {
    struct Case {
        const char* name;
        bool fixed_temp;
        bool linked;
        bool killed;
    };
    const Case cases[] = {
        {"unique temporary, writer finishes", false, false, false},
        {"unique temporary, writer killed", false, false, true},
        {"fixed temporary, writer finishes", true, false, false},
        {"fixed temporary, writer killed", true, false, true},
        {"linked target, writer finishes", false, true, false},
        {"linked target, writer killed", false, true, true},
        {"linked target, fixed temporary, writer finishes", true, true, false},
        {"linked target, fixed temporary, writer killed", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path target = dir / "state.json";
        const fs::path written = c.linked ? dir / "dotfiles" / "state.json" : target;
        testsupport::write_text(written, "old");
        if (c.linked) fs::create_symlink("dotfiles/state.json", target);
        auto sweep = [&] { return fs_util::remove_stale_temp_siblings(target, c.fixed_temp ? "state.json.tmp" : ""); };
        testsupport::PausedChild writer([&](testsupport::PausedChild& self) {
            fs_util::AtomicWriteOptions o;
            if (c.fixed_temp) o.fixed_temp_name = "state.json.tmp";
            o.before_rename = [&](const fs::path& tmp) { self.pause(tmp.string()); };
            fs_util::atomic_write(target, "child's", o);
            return 0;
        });
        ASSERT_TRUE(writer.started());
        const std::string tmp = writer.wait_paused().value_or("");
        ASSERT_FALSE(tmp.empty()) << "the writer never reached its rename";
        EXPECT_EQ(fs::path(tmp).parent_path(), written.parent_path());

        EXPECT_EQ(sweep(), 0u);
        EXPECT_TRUE(fs::exists(tmp));
        if (c.killed) writer.kill();
        else writer.resume();
        const auto waited = writer.wait();
        ASSERT_TRUE(waited);
        const int status = *waited;
        if (c.killed) {
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_TRUE(fs::exists(tmp));
            EXPECT_EQ(sweep(), 1u);
            EXPECT_EQ(fs_util::read_file(written), "old");
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(fs_util::read_file(written), "child's");
        }
        EXPECT_FALSE(fs::exists(tmp));
        if (c.linked) {
            EXPECT_TRUE(fs::is_symlink(target));
        }
    }
}

// The sweep takes only regular files of the writer's pattern, beside a link and its target.
TEST(FsUtil, StaleTemporarySweepTakesOnlyTheWritersOwn) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "dotfiles" / "real.yaml", "x");
    fs::create_symlink("dotfiles/real.yaml", dir / "config.yaml");
    const char* swept[] = {"config.yaml.tmp-Ab12Cd", "dotfiles/real.yaml.tmp-x9Y8z7"};
    const char* kept[] = {"config.yaml.tmp-Ab12C", "config.yaml.tmp-Ab1_Cd",         "config.yaml.tmp",
                          "real.yaml.tmp-Ab12Cd",  "dotfiles/config.yaml.tmp-Ab12Cd", "config.yaml.bad-20261220"};
    for (const char* n : swept) testsupport::write_text(dir / n, "half");
    for (const char* n : kept) testsupport::write_text(dir / n, "keep");
    fs::create_symlink("dotfiles/real.yaml", dir / "config.yaml.tmp-L1nk00");
    EXPECT_EQ(fs_util::remove_stale_temp_siblings(dir / "config.yaml"), 2u);
    for (const char* n : swept) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const char* n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_symlink(dir / "config.yaml.tmp-L1nk00"));
    EXPECT_EQ(fs_util::read_file(dir / "config.yaml"), "x");
}

TEST(FsUtil, OwnerOnlyAndPlainWrites) {
    testsupport::TempDir dir;
    auto p = dir / "token";
    testsupport::write_text(p, "previous longer text");
    ::chmod(p.c_str(), 0644);
    fs_util::write_owner_only(p, "abc");
    EXPECT_EQ(fs_util::read_file(p), "abc");
    EXPECT_EQ(mode_of(p), 0600u);

    fs_util::write_file(dir / "w", "one");
    fs_util::write_file(dir / "w", "two");
    fs_util::append_file(dir / "w", "+three");
    fs_util::append_file(dir / "new", "a");
    EXPECT_EQ(fs_util::read_file(dir / "w"), "two+three");
    EXPECT_EQ(fs_util::read_file(dir / "new"), "a");
    EXPECT_THROW(fs_util::write_file(dir / "w" / "x", "y"), fs_util::FileError);
    EXPECT_THROW(fs_util::append_file(dir / "nope" / "x", "y"), fs_util::FileError);

    testsupport::write_text(dir / "r", "x");
    ::chmod((dir / "r").c_str(), 0666);
    EXPECT_TRUE(fs_util::restrict_to_owner(dir / "r"));
    EXPECT_EQ(mode_of(dir / "r"), 0600u);
    EXPECT_FALSE(fs_util::restrict_to_owner(dir / "absent"));
}

TEST(FsUtil, PrivateAndTemporaryFolders) {
    testsupport::TempDir dir;
    auto deep = dir / "a" / "b" / "c";
    fs_util::make_private_dir(deep);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(mode_of(deep), 0700u);
    fs_util::make_private_dir(deep);  // existing is fine
    {
        mode_t old = ::umask(0);  // the mode comes from the creation, not the umask
        fs_util::make_new_private_dir(deep / "new");
        ::umask(old);
    }
    EXPECT_EQ(mode_of(deep / "new"), 0700u);
    EXPECT_THROW(fs_util::make_new_private_dir(deep / "new"), fs_util::FileError);  // never reused
    EXPECT_THROW(fs_util::make_new_private_dir(deep / "missing" / "new"), fs_util::FileError);
    testsupport::write_text(dir / "file", "x");
    EXPECT_THROW(fs_util::make_private_dir(dir / "file"), fs_util::FileError);
    EXPECT_THROW(fs_util::make_private_dir(dir / "file" / "sub"), fs_util::FileError);

    auto t1 = fs_util::make_temp_dir("plat-test-");
    auto t2 = fs_util::make_temp_dir("plat-test-");
    EXPECT_NE(t1, t2);
    EXPECT_EQ(t1.filename().string().rfind("plat-test-", 0), 0u);
    EXPECT_EQ(mode_of(t1), 0700u);
    fs::remove_all(t1);
    fs::remove_all(t2);

    auto u1 = fs_util::make_unique_file(dir.path(), "part-", ".wav");
    auto u2 = fs_util::make_unique_file(dir.path(), "part-", ".wav");
    EXPECT_NE(u1, u2);
    EXPECT_EQ(u1.extension(), ".wav");
    EXPECT_EQ(u1.filename().string().rfind("part-", 0), 0u);
    EXPECT_TRUE(fs::exists(u1));
    EXPECT_EQ(fs::file_size(u1), 0u);
    EXPECT_THROW(fs_util::make_unique_file(dir / "nope", "p", ""), fs_util::FileError);
}

// A folder whose mode cannot be set (a read-only mount) is an error while it stays open to
// others, and fine when it is already the owner's only.
TEST(FsUtil, APrivateFolderThatCannotBeClosedIsAnError) {
    testsupport::TempDir dir;
    testsupport::SmallTmpfs mount(dir / "mount");
    if (!mount.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << mount.error();
    const fs::path open = dir / "mount" / "open";
    const fs::path closed = dir / "mount" / "closed";
    fs::create_directories(open);
    fs::create_directories(closed);
    fs::permissions(open, fs::perms(0755));
    fs::permissions(closed, fs::perms(0700));
    if (!mount.make_read_only()) GTEST_SKIP() << "cannot make the tmpfs read-only here";
    try {
        fs_util::make_private_dir(open);
        ADD_FAILURE() << "an open folder was taken as private";
    } catch (const fs_util::FileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot close to other users (0700) the folder " + open.string() + ": Read-only file system");
    }
    EXPECT_EQ(mode_of(open), 0755u);
    EXPECT_NO_THROW(fs_util::make_private_dir(closed));
    mount.make_writable();
}

// A link is judged at both ends: the folder that holds the name and the one that holds the file.
TEST(FsUtil, WritableByOthersFollowsALinkToBothEnds) {
    testsupport::TempDir dir;
    const fs::path safe = dir / "safe", open = dir / "open";
    fs::create_directories(safe);
    fs::create_directories(open);
    ::chmod(safe.c_str(), 0755);
    ::chmod(open.c_str(), 0777);
    testsupport::write_text(safe / "real.json", "{}");
    testsupport::write_text(open / "real.json", "{}");
    EXPECT_EQ(fs_util::writable_by_others(safe / "real.json"), std::nullopt);

    fs::create_symlink(open / "real.json", safe / "to-open.json");
    fs::create_symlink(safe / "real.json", open / "to-safe.json");
    const std::string open_folder = "the folder '" + fs::canonical(open).string() + "' may be written by other users (mode 0777)";
    EXPECT_EQ(fs_util::writable_by_others(safe / "to-open.json").value_or(""), open_folder);
    EXPECT_EQ(fs_util::writable_by_others(open / "to-safe.json").value_or(""), open_folder);
    EXPECT_EQ(fs_util::writable_by_others(open / "real.json").value_or(""), open_folder);
    // A folder link held by an open folder: the others there may swap it for their own.
    fs::create_directory_symlink(safe, open / "safe-folder");
    EXPECT_EQ(fs_util::writable_by_others(open / "safe-folder" / "real.json").value_or(""), open_folder);
    ::chmod(open.c_str(), 01777);  // sticky: the others' entries are theirs, the user's are the user's
    EXPECT_EQ(fs_util::writable_by_others(safe / "to-open.json"), std::nullopt);
}

// Every link the name meets is judged by the folder that holds it, also one that lies on
// neither the given name nor the real path (a link reached through another link's target).
// In a sticky folder open to all a link counts only when it is the user's or root's: its
// owner could swap it at any moment.
TEST(FsUtil, WritableByOthersJudgesEveryLinkOnTheWay) {
    testsupport::TempDir dir;
    const fs::path safe = dir / "safe", open = dir / "open", inner = dir / "inner";
    for (const fs::path& p : {safe, open, inner}) fs::create_directories(p);
    ::chmod(safe.c_str(), 0755);
    ::chmod(inner.c_str(), 0755);
    ::chmod(open.c_str(), 0777);
    testsupport::write_text(inner / "real.json", "{}");
    fs::create_directory_symlink(inner, open / "to-inner");
    fs::create_symlink(open / "to-inner" / "real.json", safe / "through-open.json");
    const fs::path open_real = fs::canonical(open);
    EXPECT_EQ(fs_util::writable_by_others(safe / "through-open.json").value_or(""),
              "the folder '" + open_real.string() + "' may be written by other users (mode 0777)");
    ::chmod(open.c_str(), 01777);
    EXPECT_EQ(fs_util::writable_by_others(safe / "through-open.json"), std::nullopt);
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    ASSERT_EQ(::lchown((open / "to-inner").c_str(), 65534, 65534), 0);
    EXPECT_EQ(fs_util::writable_by_others(safe / "through-open.json").value_or(""),
              "the link '" + (open_real / "to-inner").string() + "' is owned by another user (uid 65534)");
}

// A file judged on its descriptor is judged by the way its name takes now, which must still
// lead to it: a name moved away, swapped for another file or for a link elsewhere after the
// open is reported as changed, whatever the way now looks like. The name left alone passes.
TEST(FsUtil, WritableByOthersOnADescriptorNeedsTheNameToStillLeadToIt) {
    testsupport::TempDir dir;
    const fs::path safe = dir / "safe";
    fs::create_directories(safe);
    ::chmod(safe.c_str(), 0755);
    const fs::path name = safe / "settings.json", other = safe / "other.json";
    testsupport::write_text(other, "{}");
    const struct {
        const char* change;
        std::function<void()> make;
    } rows[] = {
        {"left alone", [] {}},
        {"moved away", [&] { fs::rename(name, safe / "moved.json"); }},
        {"another file in its place", [&] {
             fs::copy_file(other, safe / "new.json");
             fs::rename(safe / "new.json", name);
         }},
        {"a link to another file in its place", [&] {
             fs::remove(name);
             fs::create_symlink(other, name);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        fs::remove(name);
        testsupport::write_text(name, "{}");
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        row.make();
        const auto why = fs_util::writable_by_others(fd, name);
        ::close(fd);
        if (std::string(row.change) == "left alone")
            EXPECT_EQ(why, std::nullopt);
        else
            EXPECT_EQ(why.value_or(""), "the name '" + name.string() + "' was changed while it was checked");
    }
}

// A name that cannot be opened for reading (a socket here) is still judged by what it leads
// to: one that other users may write is reported.
TEST(FsUtil, WritableByOthersJudgesWhatCannotBeOpened) {
    testsupport::TempDir dir;
    const fs::path safe = dir / "safe";
    fs::create_directories(safe);
    ::chmod(safe.c_str(), 0755);
    const fs::path sock = safe / "control.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(sock.c_str(), 0600), 0);
    EXPECT_EQ(fs_util::writable_by_others(sock), std::nullopt);
    ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
    EXPECT_EQ(fs_util::writable_by_others(sock).value_or(""),
              "the file '" + sock.string() + "' may be written by other users (mode 0666)");
    ::close(fd);
}

// Group write on the user's primary group is the user's own only while no other account has
// that group as its primary group (such users are not listed as its members). Judged in a
// child with a mount namespace of its own, where a passwd file of the test's is bound over
// the machine's.
TEST(FsUtil, AGroupThatIsAnotherAccountsPrimaryGroupIsNotTheUsersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "binding a passwd file needs root";
    testsupport::TempDir dir;
    const fs::path file = dir / "settings.json";
    testsupport::write_text(file, "{}");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    const std::string me = "root:x:0:0:root:/root:/bin/sh\n";
    const struct {
        const char* name;
        std::string passwd;
        bool flagged;
    } rows[] = {
        {"the group is the user's alone", me, false},
        {"another account's primary group", me + "share:x:4321:0:share:/:/bin/sh\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path passwd = dir / "passwd";
        testsupport::write_text(passwd, row.passwd);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                ::_exit(77);
            ::_exit(fs_util::writable_by_others(file).has_value() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting is refused here";
        EXPECT_EQ(WEXITSTATUS(status), row.flagged ? 1 : 0);
    }
}

TEST(FsUtil, FileLockExcludesAnotherProcess) {
    testsupport::TempDir dir;
    auto lock_path = dir / "app.lock";
    auto log_path = dir / "order";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        {
            fs_util::FileLock lock(lock_path);
            ssize_t w = ::write(ready[1], "1", 1);
            (void)w;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            fs_util::append_file(log_path, "child-done\n");
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child holds the lock now
    ::close(ready[0]);
    {
        fs_util::FileLock lock(lock_path);
        fs_util::append_file(log_path, "parent-locked\n");
        EXPECT_GE(lock.fd(), 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fs_util::read_file(log_path), "child-done\nparent-locked\n");
    EXPECT_EQ(mode_of(lock_path), 0600u);
}

TEST(FsUtil, AppendLineCutsAnUnfinishedLastLineBack) {
    const std::string record = "{\"timestamp\": \"20261220_190000\", \"context\": []}";
    struct Case {
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {std::nullopt, "new\n"},
        {"", "new\n"},
        {"one\n", "one\nnew\n"},
        {"{\"timestamp\": \"2026", "new\n"},  // a writer died mid-line
        {record + "\n{\"timestamp\": \"2026", record + "\nnew\n"},
        {record, record + "\nnew\n"},  // a whole record without its line end stays
        {"one\n" + record, "one\n" + record + "\nnew\n"},
        {"one\r", "new\n"},
        {"a\nb\r\nc", "a\nb\r\nnew\n"},
        {"one\n" + std::string(200000, 'x'), "one\nnew\n"},  // longer than one backward read
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        if (c.before) testsupport::write_text(dir / "log.jsonl", *c.before);
        fs_util::append_line(dir / "log.jsonl", "new");
        EXPECT_EQ(fs_util::read_file(dir / "log.jsonl"), c.after) << (c.before ? c.before->substr(0, 40) : "<no file>");
    }
    testsupport::TempDir dir;
    EXPECT_THROW(fs_util::append_line(dir / "missing" / "log.jsonl", "x"), fs_util::FileError);
}

// An append that runs out of room part-way (the file's last block still had some) takes its
// bytes back: the file is as it was, with whole records only, and the error names it.
TEST(FsUtil, AnAppendOnAFullDiskLeavesTheFileAsItWas) {
    testsupport::TempDir dir;
    testsupport::SmallTmpfs full(dir / "full");
    if (!full.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << full.error();
    const std::string record = "{\"timestamp\": \"20261220_190000\", \"context\": []}";
    const fs::path line_log = dir / "full" / "2026-12-20_training.jsonl";
    const fs::path plain_log = dir / "full" / "history.jsonl";
    testsupport::write_text(line_log, record + "\n");
    testsupport::write_text(plain_log, record + "\n");
    full.fill();
    const std::string big(3 * 4096, 'x');
    struct Case {
        const char* name;
        fs::path log;
        std::function<void()> append;
    };
    const Case cases[] = {
        {"record line", line_log, [&] { fs_util::append_line(line_log, "{\"t\": \"" + big + "\"}"); }},
        {"plain append", plain_log, [&] { fs_util::append_file(plain_log, "{\"t\": \"" + big + "\"}\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.append();
            ADD_FAILURE() << "no error";
        } catch (const fs_util::FileError& e) {
            EXPECT_EQ(std::string(e.what()), "cannot append to " + c.log.string() + ": No space left on device");
        }
        EXPECT_EQ(fs_util::read_file(c.log), record + "\n");
    }
}

// A child killed in the middle of its line: the next append leaves only whole lines.
TEST(FsUtil, AppendLineAfterAWriterKilledMidLineLeavesOnlyWholeLines) {
    testsupport::TempDir dir;
    const fs::path log = dir / "log.jsonl";
    fs_util::append_line(log, "{\"turn\": 1}");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Half a record, the way a writer stopped inside its write leaves one.
        const std::string half = "{\"turn\": 2, \"cont";
        int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        (void)!::write(fd, half.data(), half.size());
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    fs_util::append_line(log, "{\"turn\": 3}");
    EXPECT_EQ(fs_util::read_file(log), "{\"turn\": 1}\n{\"turn\": 3}\n");
}

// A reader that archives the log renames it while holding its lock; a writer that opened the
// old file meanwhile must not append to the archived one.
TEST(FsUtil, AppendLineWaitingWhileTheFileIsMovedAwayWritesToTheNewFile) {
    testsupport::TempDir dir;
    const fs::path log = dir / "log.jsonl";
    fs_util::append_line(log, "old");
    auto held = std::make_unique<fs_util::FileLock>(log);
    std::thread writer([&] { fs_util::append_line(log, "new"); });
    const bool waited = testsupport::wait_for_flock_waiter(log);
    fs::rename(log, dir / "archived.jsonl");
    held.reset();
    writer.join();
    ASSERT_TRUE(waited) << "the writer never waited for the lock";
    EXPECT_EQ(fs_util::read_file(dir / "archived.jsonl"), "old\n");
    EXPECT_EQ(fs_util::read_file(log), "new\n");
}

TEST(FsUtil, AppendLineFromSeveralProcessesNeverGluesLines) {
    testsupport::TempDir dir;
    const fs::path log = dir / "log.jsonl";
    constexpr int kWriters = 4, kLines = 300;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Long lines, so an unlocked or split write would interleave.
            for (int i = 0; i < kLines; ++i)
                fs_util::append_line(log, std::to_string(w) + ":" + std::string(4000 + i, static_cast<char>('a' + w)));
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string data = fs_util::read_file(log);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), '\n');
    int count = 0;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        std::string line = data.substr(start, end - start);
        start = end + 1;
        ++count;
        ASSERT_GE(line.size(), 2u);
        char w = line[0];
        // The writer's number and its letter only, and as long as one of its lines.
        EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + (w - '0')), 2), std::string::npos) << count;
        EXPECT_GE(line.size(), 4002u);
        EXPECT_LT(line.size(), 4002u + kLines);
    }
    EXPECT_EQ(count, kWriters * kLines);
}

TEST(FsUtil, FileLockIsReleasedOnDestruction) {
    testsupport::TempDir dir;
    { fs_util::FileLock a(dir / "l"); }
    fs_util::FileLock b(dir / "l");  // would block forever if a still held it
    EXPECT_GE(b.fd(), 0);
    EXPECT_THROW(fs_util::FileLock(dir / "missing" / "l"), fs_util::FileError);
}

// A wait for a lock someone holds ends when the caller gives up (no lock), or with the lock
// once its holder lets it go.
TEST(FsUtil, LockUnlessGivesUpOrTakesTheLockOnceFree) {
    testsupport::TempDir dir;
    const fs::path path = dir / "l";
    auto held = std::make_unique<fs_util::FileLock>(path);
    int asked = 0;
    EXPECT_EQ(fs_util::FileLock::lock_unless(path, [&] { return ++asked == 3; }), nullptr);
    EXPECT_EQ(asked, 3);

    std::atomic<int> polls{0};
    std::thread holder([&] {
        while (polls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held.reset();
    });
    auto got = fs_util::FileLock::lock_unless(path, [&] {
        ++polls;
        return false;
    });
    holder.join();
    EXPECT_NE(got, nullptr);
    EXPECT_EQ(fs_util::FileLock::try_lock(path), nullptr) << "the lock returned is not held";
}

}  // namespace
