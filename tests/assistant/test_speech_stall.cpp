// Speech that stops after repeated stalls says so where the user sees it: zandrel.log and
// the console the prompt runs in.
#include "assistant/app_logging.h"
#include "support/test_support.h"
#include "voice/zandrel_tts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(SpeechStall, GivingUpReachesTheLogAndTheConsole) {
    TempDir dir;
    // A speaker that never reports the end, as spd-say does without an audio output.
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    testsupport::write_text(bin / "spd-say", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(bin / "spd-say", fs::perms::owner_all);
    testsupport::ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));

    auto tree = zandrel_app::setup_log_tree(dir / "logs" / "zandrel.log");
    std::FILE* console = std::tmpfile();
    zandrel_app::attach_console_handler(tree, false, console);
    {
        zandrel_tts::ZandrelTTS tts({.engine = "spd-say", .spd_say_wait_floor = std::chrono::milliseconds(250)});
        ASSERT_EQ(tts._os_name(), "Linux");
        for (int i = 0; i < zandrel_tts::SPD_SAY_STALL_LIMIT; ++i) tts.speak("h", "en");
    }
    logging::shutdown();

    const std::string main_log = testsupport::read_text(dir / "logs" / "zandrel.log");
    std::fseek(console, 0, SEEK_SET);
    std::string con(1 << 16, '\0');
    con.resize(std::fread(con.data(), 1, con.size(), console));
    std::fclose(console);
    const std::string line =
        "TTS: spd-say did not finish within 0.5 s (no audio output?), 3 times in a row; speech is off for this run\n";
    EXPECT_NE(main_log.find(" | WARNING | " + line), std::string::npos) << main_log;
    EXPECT_NE(con.find(" | " + line), std::string::npos) << con;
}
