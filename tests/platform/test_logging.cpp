/*
 * Checks the process-wide logger tree from the outside: which levels a record has to pass, which
 * handlers then receive it, in what order and with what text. Sink hands out callback handlers
 * that append tagged lines to one shared vector, so a single comparison shows both routing and
 * order. The Logging fixture resets the tree before and after each test, and base() names a
 * separate branch per test, because loggers are shared by name and outlive the test. The tests of
 * file and stream handlers read the file back instead, while it is still open for writing.
 */
#include "platform/logging.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/fs_util.h"
#include "support/test_support.h"

namespace {

// Collects formatted lines; one per record.
struct Sink {
    std::vector<std::string> lines;
    std::mutex mu;
    // The callback holds a plain pointer to this Sink, so nothing may log through the handler once
    // the Sink is gone. The Sinks are locals of the tests, and the reset in TearDown detaches
    // their handlers before the next test logs.
    std::shared_ptr<logging::CallbackHandler> handler(const std::string& tag, const std::string& fmt = "%(message)s") {
        auto h = std::make_shared<logging::CallbackHandler>([this, tag](const logging::Record&, const std::string& s) {
            // Handlers with different tags write to the same vector, so the lock belongs to the
            // Sink and not to one handler.
            std::lock_guard<std::mutex> lock(mu);
            lines.push_back(tag + ":" + s);
        });
        h->set_formatter(logging::Formatter(fmt));
        return h;
    }
};

// Each test uses its own branch of a tree returned to its first state (loggers live for the
// whole process, also across --gtest_repeat).
class Logging : public ::testing::Test {
protected:
    void SetUp() override { logging::reset(); }
    void TearDown() override { logging::reset(); }
    std::string base() const {
        // In the test LevelNames this gives "T.LevelNames"; the dots separate the levels of the
        // tree, so adding ".Child" names a logger below it.
        return std::string("T.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
};

TEST_F(Logging, TreeCreatesAncestorsAndSharesInstances) {
    auto& c = logging::get_logger(base() + ".A.B");
    EXPECT_EQ(c.name(), base() + ".A.B");
    ASSERT_NE(c.parent(), nullptr);
    EXPECT_EQ(c.parent()->name(), base() + ".A");
    EXPECT_EQ(c.parent(), &logging::get_logger(base() + ".A"));
    EXPECT_EQ(&c, &logging::get_logger(base() + ".A.B"));
    const logging::Logger* l = &c;
    while (l->parent()) l = l->parent();
    EXPECT_EQ(l, &logging::get_logger());
    EXPECT_EQ(logging::get_logger().name(), "root");
    EXPECT_EQ(&logging::get_logger(""), &logging::get_logger());
    EXPECT_EQ(logging::get_logger().level(), logging::WARNING);
}

TEST_F(Logging, EffectiveLevelComesFromTheNearestSetAncestor) {
    auto& parent = logging::get_logger(base());
    auto& child = logging::get_logger(base() + ".Child");
    EXPECT_EQ(child.effective_level(), logging::WARNING);  // the root's
    EXPECT_FALSE(child.is_enabled_for(logging::INFO));
    parent.set_level(logging::DEBUG);
    // The child's own level is still unset, so the DEBUG found next must come from the parent.
    EXPECT_EQ(child.level(), logging::NOTSET);
    EXPECT_EQ(child.effective_level(), logging::DEBUG);
    EXPECT_TRUE(child.is_enabled_for(logging::DEBUG));
    child.set_level(logging::ERROR);
    EXPECT_EQ(child.effective_level(), logging::ERROR);
    EXPECT_FALSE(child.is_enabled_for(logging::WARNING));
    EXPECT_TRUE(child.is_enabled_for(logging::CRITICAL));
}

TEST_F(Logging, RecordsReachOwnThenAncestorHandlers) {
    Sink sink;
    auto& parent = logging::get_logger(base());
    auto& child = logging::get_logger(base() + ".Child");
    parent.add_handler(sink.handler("parent"));
    child.add_handler(sink.handler("child"));
    child.set_level(logging::DEBUG);
    // The parent's own level is not consulted for a record logged on the child.
    parent.set_level(logging::ERROR);

    child.debug("d1");
    parent.warning("dropped at the parent");
    parent.error("e1");
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"child:d1", "parent:d1", "parent:e1"}));

    sink.lines.clear();
    // The parent's ERROR level did not hold back d1 above, so it cannot be what keeps i1 away from
    // the parent's handler; this switch is.
    child.set_propagate(false);
    child.info("i1");
    EXPECT_EQ(sink.lines, std::vector<std::string>{"child:i1"});
}

TEST_F(Logging, HandlerLevelsAndFilters) {
    Sink sink;
    auto& lg = logging::get_logger(base());
    lg.set_level(logging::DEBUG);
    auto all = sink.handler("all");
    auto errors = sink.handler("errors");
    // Two gates apply in turn, first the logger's level and then the handler's. The logger lets
    // both records through, so it is this handler that turns "hello" away.
    errors->set_level(logging::ERROR);
    auto filtered = sink.handler("filtered");
    // A filter that returns false drops the record for its own handler alone: "the secret" still
    // reaches the other two.
    filtered->add_filter([](const logging::Record& r) { return r.message.find("secret") == std::string::npos; });
    lg.add_handler(all);
    lg.add_handler(errors);
    lg.add_handler(filtered);
    lg.add_handler(all);  // the same handler twice is kept once

    lg.info("hello");
    lg.error("the secret");
    // Handlers are called in the order they were added. A second entry for `all` would show up
    // here as a repeated "all:" line.
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"all:hello", "filtered:hello", "all:the secret", "errors:the secret"}));

    lg.remove_handler(all);
    EXPECT_EQ(lg.handlers().size(), 2u);
    lg.clear_handlers();
    EXPECT_TRUE(lg.handlers().empty());
}

TEST_F(Logging, FormatterFields) {
    logging::Record r;
    r.name = "Zandrel.LLM";
    r.level = logging::WARNING;
    // The percent sign belongs to the message and must come out as it is, not be read as the start
    // of a field.
    r.message = "50% done";
    r.created = std::chrono::system_clock::now();
    logging::Formatter f("%(asctime)s | %(levelname)s | %(message)s");
    std::string out = f.format(r);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| WARNING \| 50% done)"))) << out;

    // WARNING has seven letters, so a width of -8 adds one blank on the right and a width of 8
    // adds one on the left; %% prints a single percent sign.
    EXPECT_EQ(logging::Formatter("[%(name)s] %(levelno)s %(levelname)-8s|%% %(message)s").format(r),
              "[Zandrel.LLM] 30 WARNING |% 50% done");
    EXPECT_EQ(logging::Formatter("%(levelname)8s").format(r), " WARNING");
    EXPECT_EQ(logging::Formatter().format(r), "50% done");

    r.exc_text = "Traceback line 1\nline 2";
    EXPECT_EQ(logging::Formatter().format(r), "50% done\nTraceback line 1\nline 2");
}

TEST_F(Logging, AsctimeIsLocalTimeWithMilliseconds) {
    testsupport::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    using namespace std::chrono;
    // The 45 milliseconds must be padded to three digits, giving ",045" and not ",45".
    auto t = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{45};
    EXPECT_EQ(logging::Formatter::asctime(t), "2024-03-05 07:08:09,045");
    // In POSIX zone strings the offset counts westwards, so "UTC-2" lies two hours ahead of UTC
    // and 07:08:09 becomes 09:08:09.
    testsupport::ScopedEnv tz2("TZ", "UTC-2");
    ::tzset();
    EXPECT_EQ(logging::Formatter::asctime(t), "2024-03-05 09:08:09,045");
}

TEST_F(Logging, LevelNames) {
    EXPECT_STREQ(logging::level_name(logging::DEBUG), "DEBUG");
    EXPECT_STREQ(logging::level_name(logging::INFO), "INFO");
    EXPECT_STREQ(logging::level_name(logging::WARNING), "WARNING");
    EXPECT_STREQ(logging::level_name(logging::ERROR), "ERROR");
    EXPECT_STREQ(logging::level_name(logging::CRITICAL), "CRITICAL");
    EXPECT_STREQ(logging::level_name(25), "Level 25");
}

TEST_F(Logging, FileHandlerWritesLinesAndShutdownCloses) {
    testsupport::TempDir dir;
    auto path = dir / "zandrel.log";
    // The existing line shows that the default mode appends.
    testsupport::write_text(path, "old line\n");
    auto& lg = logging::get_logger(base());
    lg.set_level(logging::INFO);
    auto fh = std::make_shared<logging::FileHandler>(path);
    fh->set_formatter(logging::Formatter("%(levelname)s | %(message)s"));
    lg.add_handler(fh);
    lg.info("caf\xc3\xa9");
    // Flushed per record: readable before any close.
    EXPECT_EQ(fs_util::read_file(path), "old line\nINFO | caf\xc3\xa9\n");
    // The third argument follows the formatted message on a line of its own, without the level
    // prefix.
    lg.log(logging::ERROR, "failed", "trace");
    EXPECT_EQ(fs_util::read_file(path), "old line\nINFO | caf\xc3\xa9\nERROR | failed\ntrace\n");

    logging::shutdown();
    lg.info("after shutdown");  // dropped, not a crash
    EXPECT_EQ(fs_util::read_file(path), "old line\nINFO | caf\xc3\xa9\nERROR | failed\ntrace\n");
    lg.clear_handlers();

    // Mode "w" empties the file when the handler is constructed, before a record is logged.
    auto truncating = std::make_shared<logging::FileHandler>(path, "w");
    EXPECT_EQ(fs_util::read_file(path), "");
    EXPECT_THROW(logging::FileHandler(dir / "no-folder" / "x.log"), std::exception);
    EXPECT_FALSE(std::filesystem::exists(dir / "no-folder"));
}

TEST_F(Logging, StreamHandlerAndFailingHandler) {
    testsupport::TempDir dir;
    auto path = dir / "stream.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    auto& lg = logging::get_logger(base());
    auto bad = std::make_shared<logging::CallbackHandler>(
        [](const logging::Record&, const std::string&) { throw std::runtime_error("pane gone"); });
    // The throwing handler comes first, so the stream handler gets the record only if the
    // exception is caught for each handler and not around the whole loop.
    lg.add_handler(bad);
    lg.add_handler(std::make_shared<logging::StreamHandler>(f));
    EXPECT_NO_THROW(lg.warning("still delivered"));
    EXPECT_EQ(fs_util::read_file(path), "still delivered\n");
    // The test owns the FILE, so the handler is detached before fclose(); a later record would
    // otherwise go to a closed stream.
    lg.clear_handlers();
    std::fclose(f);
}

TEST_F(Logging, HandlerLevelChangesWhileOtherThreadsLog) {
    // As the console handler is switched to debug during start-up while threads log.
    Sink sink;
    auto& lg = logging::get_logger(base());
    lg.set_level(logging::DEBUG);
    auto h = sink.handler("h");
    h->set_level(logging::INFO);
    lg.add_handler(h);
    std::thread writer([&lg] {
        // The logger itself is at DEBUG, so each record gets as far as the handler's level check,
        // which races with set_level() in the loop below.
        for (int i = 0; i < 2000; ++i) lg.debug("d");
    });
    // How many "d" lines get through depends on timing, so the test checks just the last line,
    // logged after the writer has ended.
    for (int i = 0; i < 2000; ++i) h->set_level(i % 2 ? logging::DEBUG : logging::INFO);
    writer.join();
    h->set_level(logging::DEBUG);
    lg.debug("last");
    std::lock_guard<std::mutex> lock(sink.mu);
    ASSERT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines.back(), "h:last");
}

TEST_F(Logging, ResetReturnsTheTreeToItsFirstState) {
    Sink sink;
    auto& parent = logging::get_logger(base());
    auto& child = logging::get_logger(base() + ".Child");
    parent.set_level(logging::DEBUG);
    child.set_propagate(false);
    child.add_handler(sink.handler("child"));
    // If the root stayed at CRITICAL or the child kept propagation off, the warning at the end
    // would not reach the root's handler.
    logging::get_logger().set_level(logging::CRITICAL);

    logging::reset();
    EXPECT_EQ(&child, &logging::get_logger(base() + ".Child")) << "the same logger, still valid";
    EXPECT_EQ(parent.level(), logging::NOTSET);
    EXPECT_EQ(logging::get_logger().level(), logging::WARNING);
    EXPECT_TRUE(child.handlers().empty());
    auto root_sink = sink.handler("root");
    logging::get_logger().add_handler(root_sink);
    child.warning("propagates again");
    EXPECT_EQ(sink.lines, std::vector<std::string>{"root:propagates again"});
}

TEST_F(Logging, ConcurrentLoggingKeepsLinesWhole) {
    testsupport::TempDir dir;
    auto path = dir / "mt.log";
    auto& lg = logging::get_logger(base());
    lg.set_level(logging::INFO);
    lg.add_handler(std::make_shared<logging::FileHandler>(path));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&lg, t] {
            for (int i = 0; i < 200; ++i) lg.info("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    lg.clear_handlers();
    std::string text = fs_util::read_file(path);
    std::size_t lines = 0, pos = 0;
    std::regex line_re(R"(thread \d line \d+)");
    // A torn or mixed line would fail the pattern, and a lost one would change the count of 4
    // threads times 200 lines, 800.
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(pos, nl - pos), line_re)) << text.substr(pos, nl - pos);
        pos = nl + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 800u);
}

}  // namespace
