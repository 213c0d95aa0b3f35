// Command line, the shared data folder and the branding subset, the console log, and the
// child list's stop of a whole process group.
#include "bootstrapper/boot_cli.h"
#include "bootstrapper/boot_log.h"
#include "bootstrapper/boot_paths.h"
#include "bootstrapper/children.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(BootCli, OptionsAndErrors) {
    auto ok = boot::parse_args({"KELVA-AI", "--model-tier", "Dual"});
    ASSERT_TRUE(ok.args);
    EXPECT_EQ(ok.args->tier, "dual");
    auto eq = boot::parse_args({"KELVA-AI", "--model-tier=small", "-v"});
    ASSERT_TRUE(eq.args);
    EXPECT_EQ(eq.args->tier, "small");
    EXPECT_TRUE(eq.args->version);
    EXPECT_FALSE(boot::parse_args({"KELVA-AI"}).args->tier);

    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"KELVA-AI", "--model-tier"}, {"KELVA-AI", "--model-tier", "huge"}, {"KELVA-AI", "--install"}}) {
        auto r = boot::parse_args(bad);
        EXPECT_FALSE(r.args) << bad.back();
        EXPECT_NE(r.err.find("KELVA-AI: error: "), std::string::npos) << r.err;
    }
}

TEST(BootPaths, DataFolderFromEnvironmentAndBranding) {
    TempDir dir;
    boot::BrandingSubset def;
    {
        ScopedEnv pd("PROGRAMDATA", "/srv/pd");
        ScopedEnv all("ALLUSERSPROFILE", "/srv/all");
        EXPECT_EQ(boot::shared_data_dir(dir.path(), def), fs::path("/srv/pd/Morvane/KELVA-AI"));
    }
    {
        ScopedEnv pd("PROGRAMDATA", std::nullopt);
        ScopedEnv all("ALLUSERSPROFILE", "/srv/all");
        EXPECT_EQ(boot::shared_data_dir(dir.path(), def), fs::path("/srv/all/Morvane/KELVA-AI"));
    }
    {
        ScopedEnv pd("PROGRAMDATA", std::nullopt);
        ScopedEnv all("ALLUSERSPROFILE", std::nullopt);
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
        EXPECT_EQ(boot::shared_data_dir(dir.path(), def), fs::path("/srv/xdg/Morvane/KELVA-AI"));
    }

    EXPECT_EQ(boot::read_branding(dir.path()).company_dir, "Morvane");
    testsupport::write_text(dir / "branding.json", R"({"company_dir": "Acme", "app_dir": "../x", "docs_dir": "D"})");
    auto b = boot::read_branding(dir.path());
    EXPECT_EQ(b.company_dir, "Acme");
    EXPECT_EQ(b.app_dir, "KELVA-AI");  // not a single folder name: the default stands
    testsupport::write_text(dir / "branding.json", "{broken");
    EXPECT_EQ(boot::read_branding(dir.path()).company_dir, "Morvane");
}

TEST(BootLog, ConsoleLineAndTimeStampedFileLine) {
    TempDir dir;
    fs::path path = dir / "logs" / "bootstrapper.log";
    std::FILE* console = std::tmpfile();
    {
        boot::BootLog log(path, console);
        log.line("first line");
        log.line("second line");
    }
    std::rewind(console);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, console);
    std::fclose(console);
    EXPECT_EQ(std::string(buf, n), "first line\nsecond line\n");
    std::string file = testsupport::read_text(path);
    ASSERT_EQ(file.size(), 2 * std::string("[hh:mm:ss] first line\n").size() + 1);
    EXPECT_EQ(file[0], '[');
    EXPECT_EQ(file.substr(9, 13), "] first line\n");
}

namespace {

// Still running: present and not a zombie waiting for its new parent to reap it.
bool alive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

using testsupport::eventually;

}  // namespace

TEST(BootChildren, StopEndsTheWholeGroupEvenWhenTermIsIgnored) {
    TempDir dir;
    fs::path pidfile = dir / "grandchild.pid";
    boot::Children children;
    // The child ignores SIGTERM and leaves a helper of its own in its group.
    auto id = children.start("stubborn",
                             {"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $! > " + pidfile.string() + "; wait"}, {});
    // The shell opens the file before it writes the number: wait for the whole line.
    auto line_written = [&] {
        std::error_code ec;
        return fs::exists(pidfile, ec) && testsupport::read_text(pidfile).find('\n') != std::string::npos;
    };
    ASSERT_TRUE(eventually(line_written));
    int grandchild = std::stoi(testsupport::read_text(pidfile));
    EXPECT_EQ(::getpgid(grandchild), children.pid(id));  // its own group, led by the child
    EXPECT_TRUE(children.stop(id, std::chrono::milliseconds(300)));
    EXPECT_FALSE(children.running(id));
    EXPECT_EQ(children.exit_code(id), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));  // SIGKILL is not instant on a loaded machine
    EXPECT_TRUE(children.running_pids().empty());
    EXPECT_FALSE(children.stop(id, std::chrono::milliseconds(300)));  // already gone: nothing to do
}
