// Interoperability of the MCP client with the reference MCP server on Node (fetched by
// scripts/fetch-third-party.sh into third_party/).
#include "agentic/connectors/mcp.h"

#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

using namespace agentic::connectors::mcp;

TEST(McpReferenceServer, HandshakeListAndEcho) {
    auto script = testsupport::third_party_dir() / "mcp-server-everything" / "dist" / "index.js";
    auto node = process::which("node");
    if (!std::filesystem::exists(script) || !node) GTEST_SKIP() << "reference MCP server not installed";
    StdioMcpClient client({node->string(), script.string(), "stdio"}, McpProcessPolicy({.timeout = 30.0}));
    // It sends a notification before its initialize answer; the client reads past it.
    Json info = client.initialize();
    EXPECT_EQ(info["protocolVersion"], "2025-06-18");
    auto tools = client.list_tools();
    bool has_echo = std::any_of(tools.begin(), tools.end(), [](const Json& t) { return t.value("name", "") == "echo"; });
    EXPECT_TRUE(has_echo);
    EXPECT_EQ(client.call_tool("echo", {{"message", "hi"}}), "Echo: hi");
    EXPECT_THROW(client.call_tool("no-such-tool"), McpError);
    int pid = *client.pid();
    client.close();
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}
