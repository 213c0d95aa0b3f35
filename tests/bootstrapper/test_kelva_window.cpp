// KELVA-AI on a machine with a display: zandrel-core opens its window, and stopping KELVA-AI
// ends zandrel-core through its own shutdown sequence, well inside the grace period, with
// every server stopped.
#include "boot_test_util.h"

#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace fs = std::filesystem;
using boottest::Installation;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The file's text, or "" while it does not exist yet.
std::string text_of(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) ? testsupport::read_text(p) : std::string();
}

template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 600; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

TEST(KelvaWindow, StoppedKelvaEndsTheWindowThroughItsShutdownSequence) {
    testsupport::XvfbServer display;
    Installation inst;
    inst.install_real_llama_server();
    inst.add_model("boot-test-small.gguf");
    process::SpawnOptions opt;
    opt.env = inst.env();
    (*opt.env)["DISPLAY"] = display.display();
    opt.cwd = inst.root();
    opt.stdout_mode = (inst.root() / "out.txt").string();
    opt.stderr_mode = (inst.root() / "err.txt").string();
    auto kelva = process::spawn({boottest::built_program().string()}, opt);
    fs::path core_log = inst.root() / "appdata" / "KELVA-AI" / "zandrel.log";
    // The window is up and its main loop runs (the first-run update question is open on it).
    ASSERT_TRUE(eventually([&] { return contains(text_of(core_log), "Zandrel online."); }))
        << testsupport::read_text(inst.root() / "out.txt");
    ASSERT_TRUE(contains(text_of(core_log), "GUI window active"));

    const auto sent = std::chrono::steady_clock::now();
    ::kill(kelva.pid(), SIGTERM);
    auto code = kelva.wait(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(code);
    // KELVA-AI gives zandrel-core 20 s before it kills it.
    EXPECT_LT(took, std::chrono::seconds(10));
    std::string out = testsupport::read_text(inst.root() / "out.txt");
    std::string log = text_of(core_log);
    EXPECT_TRUE(contains(log, "Shutdown requested")) << log;
    EXPECT_TRUE(contains(log, "Zandrel shutdown complete.")) << log;
    EXPECT_TRUE(contains(out, "Stopped llama-server (small).")) << out;
    EXPECT_FALSE(contains(out, "signal 9")) << out;
    EXPECT_TRUE(inst.processes_left().empty());
}
