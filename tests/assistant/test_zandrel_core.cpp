// zandrel-core as a child process: the user's folders, config.yaml, logs and exit statuses.
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

fs::path core_binary() { return testsupport::binary_dir() / "assistant" / "zandrel-core"; }

struct Home {
    TempDir dir;
    fs::path appdata() const { return dir / "appdata" / "KELVA-AI"; }
    fs::path userdata() const { return dir / "profile" / "Documents" / "KELVA-AI"; }
    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"APPDATA", (dir / "appdata").string()},
                {"USERPROFILE", (dir / "profile").string()},
                {"PROGRAMDATA", (dir / "programdata").string()},
                {"XDG_CONFIG_HOME", (dir / "xdg").string()},
                // Nothing listens on port 9 of loopback: the assistant starts offline.
                {"KELVA_NET_PROBE_ADDR", "127.0.0.1:9"},
                {"PATH", "/usr/bin:/bin"}};
    }
};

process::RunResult run_core(const Home& home, std::vector<std::string> args, const std::string& input,
                            const fs::path& binary = core_binary()) {
    args.insert(args.begin(), binary.string());
    process::SpawnOptions opt;
    opt.env = home.env();
    opt.cwd = home.dir.path();
    return process::run(args, std::chrono::seconds(30), input, opt);
}

}  // namespace

TEST(ZandrelCore, HelpAndBadOptions) {
    Home home;
    auto help = run_core(home, {"--help"}, "");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Zandrel Voice Assistant"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.appdata() / "zandrel.log"));  // no log file touched

    auto bad = run_core(home, {"--no-such-option"}, "");
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("usage:"), std::string::npos);
}

TEST(ZandrelCore, TextPromptRunCreatesFoldersConfigAndLog) {
    Home home;
    auto r = run_core(home, {"-i"}, "hello\n   \n/nothing\nEXIT\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Tip: Use /help for commands."), std::string::npos);
    EXPECT_NE(r.out.find("[Unknown] hello"), std::string::npos);
    EXPECT_NE(r.out.find("Unknown command. Type /help for available commands."), std::string::npos);
    EXPECT_NE(r.out.find("[Speak] Catch you later!"), std::string::npos);

    EXPECT_TRUE(fs::is_directory(home.userdata() / "conversations"));
    EXPECT_TRUE(fs::exists(home.userdata() / "config.yaml"));  // first-run copy of the install copy
    EXPECT_TRUE(fs::exists(home.appdata() / "state.json"));    // the exit word saves the state
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find(" | INFO | Zandrel build "), std::string::npos);
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
    EXPECT_NE(log.find(" | DEBUG | Network check failed \u2014 air-gapped mode"), std::string::npos);
    EXPECT_TRUE(fs::exists(home.appdata() / "wake.log"));

    // A second run appends to the same log.
    auto again = run_core(home, {"-i"}, "");
    EXPECT_EQ(again.exit_code, 0);
    std::string log2 = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_EQ(log2.rfind(log, 0), 0u);
    EXPECT_GT(log2.size(), log.size());
}

TEST(ZandrelCore, ConsoleEchoFollowsDebugFlag) {
    Home home;
    auto plain = run_core(home, {"-i"}, "exit\n");
    // Without --debug a log line shows bare on stdout and time-stamped on stderr.
    EXPECT_NE(plain.out.find("Zandrel online. Interactive mode. Type 'exit' to quit."), std::string::npos);
    EXPECT_NE(plain.err.find(" | Zandrel online. Interactive mode."), std::string::npos);
    EXPECT_EQ(plain.out.find("[DBG] "), std::string::npos);

    auto dbg = run_core(home, {"-i", "--debug"}, "exit\n");
    EXPECT_EQ(dbg.out.find("Zandrel online. Interactive mode."), std::string::npos);
    EXPECT_NE(dbg.out.find("[DBG] Network check failed"), std::string::npos);
    EXPECT_NE(dbg.err.find(" | Network check failed"), std::string::npos);
}

TEST(ZandrelCore, UnreadableConfigEndsStartWithClearErrorAndKeepsFile) {
    Home home;
    fs::create_directories(home.userdata());
    const std::string broken = "llm_primary_url: [unclosed\nmodel_name: x\n";
    testsupport::write_text(home.userdata() / "config.yaml", broken);
    auto r = run_core(home, {"-i"}, "hello\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("config.yaml"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line"), std::string::npos) << r.err;
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find(" | ERROR | Cannot read configuration file: "), std::string::npos);
    EXPECT_EQ(testsupport::read_text(home.userdata() / "config.yaml"), broken);
}

TEST(ZandrelCore, GuiRequestWithoutWindowComponentFallsBackToConsole) {
    Home home;
    process::SpawnOptions opt;
    opt.env = home.env();
    opt.stdin_mode = "null";
    opt.stdout_mode = "null";  // not a pipe: still writable, so a console launch
    auto args = std::vector<std::string>{core_binary().string(), "--gui", "-i"};
    auto r = process::run(args, std::chrono::seconds(30), "", opt);
    EXPECT_EQ(r.exit_code, 0);
    std::string log = testsupport::read_text(home.appdata() / "zandrel.log");
    EXPECT_NE(log.find(" | WARNING | GUI unavailable: "), std::string::npos);
    EXPECT_NE(log.find("Zandrel shutdown complete."), std::string::npos);
}

TEST(ZandrelCore, EndOfInputExitsWithoutSavingState) {
    Home home;
    auto r = run_core(home, {"--no-gui"}, "hi\n");
    EXPECT_EQ(r.exit_code, 0);
    // Without -i and without audio capture the silent fallback prompt runs.
    EXPECT_NE(r.out.find("No microphone or audio modules available. Starting in text mode."), std::string::npos);
    EXPECT_FALSE(fs::exists(home.appdata() / "state.json"));
}
