/*
 * Sends records through the real logging tree into a temporary folder and a temporary console
 * stream, then checks which of the three outputs each one reached. Everything is logged first,
 * logging is shut down, and only then are the outputs read back. Message texts, not logger names,
 * identify the records in the checks.
 */
#include "assistant/app_logging.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <regex>

using testsupport::TempDir;

TEST(LogTree, RoutesWakeRecordsToWakeLogOnly) {
    TempDir dir;
    auto tree = zandrel_app::setup_log_tree(dir / "logs" / "zandrel.log");
    std::FILE* console = std::tmpfile();
    zandrel_app::attach_console_handler(tree, false, console);

    logging::get_logger("Zandrel.LLM").debug("llm detail");
    logging::get_logger("Zandrel.Morvane.Theme").warning("theme warning");
    logging::get_logger("Zandrel.Wake").debug("wake score 0.1");
    logging::get_logger("Zandrel.Wake").info("wake heard");
    logging::get_logger("Zandrel.WakeWord").info("prefix also counts");
    logging::get_logger("Other").error("outside the tree");
    tree.logger->log(logging::ERROR, "Unhandled error", "Trace line 1\nTrace line 2");
    // Must come before the reads below, so that they see finished output. The console stream has
    // to outlive this call, since the test still rewinds, reads and closes it.
    logging::shutdown();

    std::string main_log = testsupport::read_text(dir / "logs" / "zandrel.log");
    std::string wake_log = testsupport::read_text(dir / "logs" / "wake.log");
    // The stream stands at the end of what was written, and C requires a reposition between
    // writing and reading the same stream.
    std::fseek(console, 0, SEEK_SET);
    std::string con(4096, '\0');
    // Shrinks the buffer to the bytes actually read; console output beyond 4096 bytes would be
    // missed by the checks.
    con.resize(std::fread(con.data(), 1, con.size(), console));
    std::fclose(console);

    EXPECT_NE(main_log.find(" | DEBUG | llm detail\n"), std::string::npos);
    EXPECT_NE(main_log.find(" | WARNING | theme warning\n"), std::string::npos);
    EXPECT_NE(main_log.find(" | ERROR | Unhandled error\nTrace line 1\nTrace line 2\n"), std::string::npos);
    EXPECT_EQ(main_log.find("wake"), std::string::npos);
    EXPECT_EQ(main_log.find("outside the tree"), std::string::npos);
    EXPECT_NE(wake_log.find(" | DEBUG | wake score 0.1\n"), std::string::npos);
    EXPECT_NE(wake_log.find("wake heard"), std::string::npos);

    // Console: INFO and above, short format, nothing from outside the tree.
    EXPECT_EQ(con.find("llm detail"), std::string::npos);
    EXPECT_EQ(con.find("wake score"), std::string::npos);
    EXPECT_NE(con.find(" | wake heard\n"), std::string::npos);
    EXPECT_EQ(con.find("outside the tree"), std::string::npos);
    // With multiline, ^ and $ match at each line, so the whole console line must be timestamp and
    // message, with no level between them.
    std::regex line_re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| theme warning$)", std::regex::multiline);
    EXPECT_TRUE(std::regex_search(con, line_re)) << con;
}
