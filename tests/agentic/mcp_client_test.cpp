// The MCP stdio client against a real scripted child process.
#include "agentic/connectors/mcp.h"
#include "platform/sanitizer.h"
#include "platform/text.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

using namespace agentic::connectors;
using namespace agentic::connectors::mcp;

namespace {

std::vector<std::string> server(std::vector<std::string> extra = {}) {
    std::vector<std::string> cmd{SCRIPTED_MCP_SERVER};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    return cmd;
}

McpProcessPolicy quick(double timeout = 5.0, long long max_bytes = 2097152) {
    return McpProcessPolicy({.timeout = timeout, .max_message_bytes = max_bytes});
}

bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

Json result_call(StdioMcpClient& c, const Json& result) { return c.call_tool("result", {{"result", result}}); }

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Polls for a state with a bound far beyond any load, so that only a hang fails.
bool wait_for(const std::function<bool()>& ready) {
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

}  // namespace

TEST(McpPolicy, RefusesBadValuesInOrder) {
    struct Case {
        McpProcessPolicyFields fields;
        std::string error;
    };
    std::vector<Case> cases = {
        {{.timeout = 0}, "timeout must be positive"},
        {{.timeout = -1, .max_message_bytes = 0}, "timeout must be positive"},
        {{.max_message_bytes = 0}, "max_message_bytes must be positive"},
        {{.extra_env = {{"Authorization", "x"}}}, "refusing secret-like MCP env key: Authorization"},
        {{.extra_env = {{"my_ApiKey", "x"}}}, "refusing secret-like MCP env key: my_ApiKey"},
        {{.extra_env = {{"DB_PASSWORD_FILE", "x"}}}, "refusing secret-like MCP env key: DB_PASSWORD_FILE"},
        {{.extra_env = {{"TOKENS", "a\nb"}}}, "refusing secret-like MCP env key: TOKENS"},
        {{.extra_env = {{"GNUCASH_BOOK_PATH", "a\nb"}, {"SERVICE_TOKEN", "x"}}}, "invalid MCP env value for GNUCASH_BOOK_PATH"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { McpProcessPolicy p(c.fields); }), c.error);
    }
    EXPECT_NO_THROW(McpProcessPolicy({.extra_env = {{"BREVAKIN_MCP_READ_ONLY", "1"}}, .timeout = 0.001}));
    EXPECT_EQ(error_of([] { StdioMcpClient c({}); }), "MCP command must not be empty");
    EXPECT_EQ(error_of([] { StdioMcpClient c({"", "x"}); }), "MCP command must not be empty");
    EXPECT_NO_THROW(StdioMcpClient({"x", ""}));
}

TEST(McpClient, ChildGetsOnlyTheFilteredEnvironment) {
    testsupport::ScopedEnv secret("APPDATA", "parent-only");
    StdioMcpClient c(server(), McpProcessPolicy({.extra_env = {{"PATH", "/opt/fake"}, {"KELVA_MCP_NETWORK", "1"}}}));
    Json env = json_text::parse(c.call_tool("env"));
    EXPECT_EQ(env["PATH"], "/opt/fake");
    EXPECT_EQ(env["KELVA_MCP_NETWORK"], "0");
    EXPECT_FALSE(env.contains("APPDATA"));
    for (const auto& [k, v] : env.items()) {
        // A sanitizer build also carries its report folder into every child.
        static const std::set<std::string> allowed{"PATH", "HOME", "TEMP", "TMP", "USERPROFILE", "LOCALAPPDATA", "SYSTEMROOT",
                                                   "KELVA_MCP_NETWORK", sanitizer::LOG_DIR_ENV};
        EXPECT_TRUE(allowed.count(k)) << k;
    }
    c.close();
}

TEST(McpClient, ToolResultsBecomeText) {
    StdioMcpClient c(server(), quick());
    Json text = {{"type", "text"}};
    EXPECT_EQ(result_call(c, {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}, {"data", "x"}}, {{"type", "text"}, {"text", "b"}}}}}), "a\nb");
    EXPECT_EQ(result_call(c, {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", ""}}, {{"type", "text"}, {"text", "c"}}}}}), "a\n\nc");
    EXPECT_EQ(result_call(c, {{"content", {{{"type", "text"}, {"text", ""}}}}, {"z", 1}}),
              "{\"content\": [{\"text\": \"\", \"type\": \"text\"}], \"z\": 1}");
    EXPECT_EQ(result_call(c, Json::object()), "{}");
    EXPECT_EQ(result_call(c, {{"content", {{{"type", "text"}, {"text", "fine"}}}}, {"isError", false}}), "fine");
    EXPECT_EQ(result_call(c, {{"content", {{{"type", "text"}, {"text", "fine"}}}}, {"isError", ""}}), "fine");
    EXPECT_EQ(error_of([&] { c.call_tool("tool_error", {{"text", "disk full"}}); }), "disk full");
    EXPECT_EQ(error_of([&] { c.call_tool("tool_error"); }), "MCP tool returned an error");
    EXPECT_THROW(c.call_tool("tool_error"), McpToolError);
    EXPECT_EQ(error_of([&] { c.call_tool("result", {{"result", Json::array({1})}}); }), "MCP response was not an object");
    EXPECT_EQ(error_of([&] { c.call_tool("error", {{"message", "no such book"}}); }), "no such book");
    // Neither result nor error: an empty result.
    EXPECT_EQ(c.call_tool("raw", {{"lines", {"{\"jsonrpc\":\"2.0\",\"id\":{id}}"}}}), "{}");
    c.close();
}

// A bridge's error text becomes the error's text whole: a NUL in it, which would end the text
// where it stands, is blanked like every other control, and what follows it stays.
TEST(McpClient, BridgeErrorTextsKeepWhatFollowsANul) {
    using namespace std::string_literals;
    struct Case {
        std::string tool, member, words, shown;
    } cases[] = {
        {"error", "message", "before\0after"s, "before after"},
        {"error", "message", "a\0\0b\x01\u202e" "c\0"s, "a b c "},
        {"tool_error", "text", "before\0after"s, "before after"},
        {"tool_error", "text", "\0first\nsecond\u2028third"s, " first second third"},
    };
    StdioMcpClient c(server(), quick());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tool + ": " + text::escape_controls(k.words));
        EXPECT_EQ(error_of([&] { c.call_tool(k.tool, {{k.member, k.words}}); }), k.shown);
    }
    // An error that is a bare text is blanked the same way.
    EXPECT_EQ(error_of([&] { c.call_tool("raw", {{"lines", {"{\"jsonrpc\":\"2.0\",\"id\":{id},\"error\":\"x\\u0000y\"}"}}}); }),
              "x y");
    c.close();
}

TEST(McpClient, DropsWhatIsNotItsAnswer) {
    StdioMcpClient c(server(), quick(1.0));
    std::vector<std::string> lines = {
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}",
        "{\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"sampling/createMessage\",\"params\":{}}",
        "server log line that is not JSON",
        "[1,2,3]",
        "",
        "{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"mine\"}]}}",
    };
    EXPECT_EQ(c.call_tool("raw", {{"lines", lines}}), "mine");
    // An answer with a null id, or with the id as text, is never this request's answer.
    EXPECT_EQ(error_of([&] { c.call_tool("raw", {{"lines", {"{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}"}}}); }),
              "MCP request timed out: tools/call");
    EXPECT_EQ(error_of([&] { c.call_tool("raw", {{"lines", {"{\"jsonrpc\":\"2.0\",\"id\":\"{id}\",\"result\":{}}"}}}); }),
              "MCP request timed out: tools/call");
    // A late answer to a request that timed out is dropped by the next one.
    EXPECT_EQ(error_of([&] { c.call_tool("sleep", {{"ms", 1500}}); }), "MCP request timed out: tools/call");
    EXPECT_EQ(c.call_tool("echo", {{"n", 1}}), "{\"n\":1}");
    c.close();
}

TEST(McpClient, MessagesAreBoundedBothWays) {
    const long long max = 4096;
    StdioMcpClient c(server(), quick(5.0, max));
    EXPECT_EQ(c.call_tool("big", {{"bytes", max - 1}}).size(), static_cast<std::size_t>(max - 1) - std::string(
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"\"}]}}").size());
    EXPECT_EQ(error_of([&] { c.call_tool("big", {{"bytes", max}}); }), "MCP response too large");
    EXPECT_EQ(c.call_tool("echo", {{"after", true}}), "{\"after\":true}");

    // The request line of the next call (id 5) is exactly `max` bytes, then one more.
    auto request_size = [](long long id, const std::string& pad) {
        Json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "echo"}, {"arguments", {{"p", pad}}}}}};
        return r.dump().size();
    };
    std::string pad(static_cast<std::size_t>(max) - request_size(5, ""), 'p');
    ASSERT_EQ(request_size(5, pad), static_cast<std::size_t>(max));
    EXPECT_NO_THROW(c.call_tool("echo", {{"p", pad}}));
    EXPECT_EQ(error_of([&] { c.call_tool("echo", {{"p", pad + "pp"}}); }), "MCP request too large");
    EXPECT_EQ(c.call_tool("echo", {{"ok", 1}}), "{\"ok\":1}");
    c.close();
}

TEST(McpClient, OversizedLineNoRequestWaitsForFailsNothing) {
    StdioMcpClient c(server(), quick(5.0, 4096));
    // The answer comes first; the oversized line comes while no request waits.
    EXPECT_EQ(c.call_tool("raw", {{"lines", {"{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"first\"}]}}", "{sleep:300}", "{pad:8000}"}}}),
              "first");
    // The refused line has come (its marker waits in the queue) before the next request starts.
    ASSERT_TRUE(wait_for([&] { return c.queued_messages() == 1; }));
    EXPECT_EQ(c.call_tool("echo", {{"next", 1}}), "{\"next\":1}");
    // An oversized answer that names its id fails that request only.
    EXPECT_EQ(error_of([&] { c.call_tool("big", {{"bytes", 5000}}); }), "MCP response too large");
    EXPECT_EQ(c.call_tool("echo", {{"then", 1}}), "{\"then\":1}");
    c.close();
}

TEST(McpClient, ListToolsKeepsObjectsOfTheFirstPage) {
    StdioMcpClient c(server({"--tools-json", "{\"tools\":[{\"name\":\"a\"},\"text\",3],\"nextCursor\":\"p2\"}"}), quick());
    auto tools = c.list_tools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["name"], "a");
    c.close();
    StdioMcpClient missing(server({"--tools-json", "{\"tools\":null}"}), quick());
    EXPECT_TRUE(missing.list_tools().empty());
}

TEST(McpClient, CrashedChildFailsLaterRequestsWithoutSignals) {
    StdioMcpClient c(server(), quick(1.0));
    EXPECT_EQ(c.call_tool("echo", {{"a", 1}}), "{\"a\":1}");
    int pid = *c.pid();
    // Its output ended: the request fails then, not at its deadline.
    EXPECT_EQ(error_of([&] { c.call_tool("crash"); }), "MCP process exited: tools/call");
    // The pipe to the dead child is closed: the write fails instead of raising SIGPIPE.
    std::string e = error_of([&] { c.call_tool("echo"); });
    EXPECT_EQ(e, "MCP process exited: tools/call");
    c.close();
    EXPECT_TRUE(process_gone(pid));
    // After close a new child starts and the exchange goes on.
    EXPECT_EQ(c.call_tool("echo", {{"b", 2}}), "{\"b\":2}");
    EXPECT_NE(*c.pid(), pid);
    c.close();
}

TEST(McpClient, StartFailures) {
    StdioMcpClient missing({"/nonexistent/mcp-server"});
    EXPECT_EQ(error_of([&] { missing.call_tool("x"); }), "MCP executable not found: /nonexistent/mcp-server");
    EXPECT_THROW(missing.call_tool("x"), FileNotFoundError);
    EXPECT_FALSE(missing.pid());
    StdioMcpClient idle(server());
    EXPECT_EQ(error_of([&] { idle._request("tools/list", Json::object()); }), "MCP process is not running");
    EXPECT_NO_THROW(idle.close());
    EXPECT_NO_THROW(idle.close());
}

TEST(McpClient, StderrFloodNeverStalls) {
    StdioMcpClient c(server(), quick(30.0));
    EXPECT_EQ(c.call_tool("flood_stderr", {{"bytes", 16 * 1024 * 1024}}), "flooded");
    c.close();
}

TEST(McpClient, NotificationFloodStaysBounded) {
    const long long max = 65536;
    StdioMcpClient c(server({"--notify-forever"}), quick(10.0, max));
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(c.call_tool("echo", {{"i", i}}), "{\"i\":" + std::to_string(i) + "}");
        EXPECT_LE(c.queued_bytes(), static_cast<std::size_t>(4 * max));
    }
    c.close();
}

TEST(McpQueue, DropsTheOldestWhenFull) {
    MessageQueue q(100);
    for (int i = 0; i < 10; ++i) q.push({Json{{"id", i}}, 30, 0});
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.bytes(), 90u);
    EXPECT_EQ(q.dropped(), 7u);
    auto first = q.pop_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->object["id"], 7);
}

TEST(McpClient, CloseKillsAChildThatIgnoresEverything) {
    auto c = std::make_unique<StdioMcpClient>(server({"--ignore-sigterm", "--linger"}), quick());
    EXPECT_EQ(c->call_tool("echo"), "{}");
    int pid = *c->pid();
    c->close();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(c->pid());
}

TEST(McpClient, DestructorEndsTheChild) {
    int pid = 0;
    {
        StdioMcpClient c(server(), quick());
        c.call_tool("echo");
        pid = *c.pid();
    }
    EXPECT_TRUE(process_gone(pid));
}

// A stop ends the request that waits on a silent child at once, and close() then ends the
// child without its normal five-second waits, also one that never reads its input and
// ignores SIGTERM (unstopped, the close would wait 5 s, send SIGTERM, wait 5 s more).
TEST(McpClient, StopCancelsTheWaitingRequestAndClosesPromptly) {
    testsupport::TempDir dir;
    const auto marker = dir / "stalled.pid";
    std::stop_source stop;
    StdioMcpClient c(server({"--ignore-sigterm", "--stall-calls", marker.string()}),
                     McpProcessPolicy({.timeout = 60, .stop = stop.get_token()}));
    std::thread stopper([&] {
        // The bridge holds the call: the request is waiting.
        if (wait_for([&] { return std::filesystem::exists(marker); })) stop.request_stop();
    });
    // Only the stop gives this text; the request's own deadline is a minute away.
    EXPECT_EQ(error_of([&] { c.call_tool("sleep", {{"ms", 60000}}); }), "MCP request cancelled: tools/call");
    stopper.join();
    ASSERT_TRUE(c.pid());
    const int pid = *c.pid();
    const auto start = Clock::now();
    c.close();
    EXPECT_LT(seconds_between(start, Clock::now()), 5.0);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(c.pid());
    // A stopped client starts nothing new that could hold the exit.
    EXPECT_EQ(error_of([&] { c.call_tool("echo"); }), "MCP client is stopping");
    EXPECT_FALSE(c.pid());
    c.close();
}

// A stop that lands while close() already waits for a bridge that ignores SIGTERM: the wait
// under way and the one after SIGTERM each end a short grace after the stop, not at their 5 s.
TEST(McpClient, AStopDuringCloseCutsTheWaitsStillAhead) {
    testsupport::TempDir dir;
    const auto eof = dir / "eof";
    std::stop_source stop;
    StdioMcpClient c(server({"--ignore-sigterm", "--linger", "--eof-file", eof.string()}),
                     McpProcessPolicy({.timeout = 30, .stop = stop.get_token()}));
    EXPECT_EQ(c.call_tool("echo"), "{}");
    const int pid = *c.pid();
    std::optional<Clock::time_point> stopped;
    std::thread stopper([&] {
        // The bridge saw its input end: close() has begun and waits for it to leave.
        if (!wait_for([&] { return std::filesystem::exists(eof); })) return;
        stopped = Clock::now();
        stop.request_stop();
    });
    c.close();
    const auto closed = Clock::now();
    stopper.join();
    ASSERT_TRUE(stopped) << "the bridge never saw its input end";
    ASSERT_LT(*stopped, closed) << "the stop came after the close";
    // Uncut, the SIGTERM wait alone would take its full 5 s after the stop.
    EXPECT_LT(seconds_between(*stopped, closed), 5.0);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(c.pid());
}

// A bridge that is gone before it answers fails the handshake at once, not after its 30 s
// deadline, and says so; the next call after close() starts it anew the same way.
TEST(McpClient, ABridgeThatExitsFailsTheWaitingRequestAtOnce) {
    StdioMcpClient c({"/bin/false"});
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] { c.call_tool("echo"); }), "MCP process exited: initialize");
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
        c.close();
        EXPECT_FALSE(c.pid());
    }
}

namespace {

struct WrappedBridge {
    testsupport::TempDir dir;
    std::filesystem::path leader_file = dir / "leader.pid";
    std::filesystem::path bridge_file = dir / "bridge.pid";

    std::vector<std::string> command(std::vector<std::string> extra) const {
        std::vector<std::string> cmd{testsupport::write_wrapper_script(dir.path(), SCRIPTED_MCP_SERVER, leader_file).string(),
                                     "--pid-file", bridge_file.string()};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        return cmd;
    }
    int bridge() const { return std::stoi(testsupport::read_text(bridge_file)); }
};

}  // namespace

// The bridge runs as the child of a wrapper script. Whatever it ignores, close() leaves no
// process of the wrapper's group: the bridge that ends at its closed input, the one that only
// a signal ends (in a normal close and in one after a stop), and the one that only SIGKILL ends.
// That one, after a stop, goes without the two 5 s waits an unstopped close gives it.
TEST(McpClient, CloseEndsTheWholeGroupOfAWrapperScript) {
    struct Case {
        std::vector<std::string> args;
        bool stopped;
    } cases[] = {
        {{}, false},
        {{"--linger"}, false},
        {{"--linger"}, true},
        {{"--ignore-sigterm", "--linger"}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(text::join(k.args, " ") + (k.stopped ? " stopped" : ""));
        WrappedBridge w;
        std::stop_source stop;
        StdioMcpClient c(w.command(k.args), McpProcessPolicy({.timeout = 10, .stop = stop.get_token()}));
        EXPECT_EQ(c.call_tool("echo", {{"a", 1}}), "{\"a\":1}");
        const int leader = *c.pid(), bridge = w.bridge();
        EXPECT_NE(leader, bridge);
        EXPECT_EQ(::getpgid(bridge), leader);  // the bridge is the wrapper's child, in its group
        if (k.stopped) stop.request_stop();
        const auto start = std::chrono::steady_clock::now();
        c.close();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(testsupport::live_group_members(leader).empty());
        EXPECT_TRUE(testsupport::wait_until_exited(bridge));
        EXPECT_TRUE(process_gone(leader));  // reaped
        if (k.stopped && !k.args.empty() && k.args.front() == "--ignore-sigterm") EXPECT_LT(took, 5.0);
    }
}
