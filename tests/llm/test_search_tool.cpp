// The web-search tool wired the way start-up wires it (the client behind the tier-limit
// adapter, the audit recorder hook): answered, failed and refused searches each leave one
// audit record, and the chain verifies.
#include "agentic/audit.h"
#include "fakes/fake_search_server.h"
#include "llm/search_audit.h"
#include "llm/zandrel_search.h"
#include "llm/zandrel_tools.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "test_search_helpers.h"

#include <gtest/gtest.h>

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The reset runs on both sides of a test because each test points KELVA_SEARCH_AUDIT_PATH at its
// own temporary directory and must not carry on with the log of the one before.
struct SearchTool : ::testing::Test {
    void SetUp() override { zandrel_search::_reset_search_audit(); }
    void TearDown() override { zandrel_search::_reset_search_audit(); }
    TempDir dir;
};

TEST_F(SearchTool, EveryAttemptLeavesOneVerifiedRecord) {
    // The variable names a directory here, and the records are read back below from
    // search_audit.jsonl inside it; the next test names a file instead.
    ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", dir.path().string());
    fakes::FakeSearchServer server;
    server.set_results(fakes::numbered_results(12));
    zandrel_search::ZandrelSearch client(server.base_url());
    // The limit is set on the client, not on the adapter. The server offers 12 results, so a limit
    // of 2 has to show up as "2. Result 2" without "3. Result 3", and as a result_count of 2 in
    // the record.
    client.set_results_limit(2LL);  // small tier
    zandrel_search::TierLimitedSearch tool_side(client);
    zandrel_tools::ToolExecutor tools(&tool_side);
    tools.record_web_search = zandrel_search::web_search_recorder();

    std::string answered = tools.execute("web_search", Json{{"query", "  zebra facts "}});
    EXPECT_NE(answered.find("2. Result 2"), std::string::npos);
    EXPECT_EQ(answered.find("3. Result 3"), std::string::npos);
    // The query must reach the server trimmed, "  zebra facts " as "zebra facts". The ASSERT stops
    // the test before the index below could read an empty list.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].param("q"), "zebra facts");

    server.set_status(503);
    std::string failed = tools.execute("web_search", Json{{"query", "zebra speed"}});
    EXPECT_TRUE(text::starts_with(failed, "SEARCH FAILED: web search could not be performed (HTTP 503)."));

    // " z " trims to one character and is refused before the network, so the server's count stays
    // at 2: the answered search and the one that got status 503.
    EXPECT_EQ(tools.execute("web_search", Json{{"query", " z "}}), "Error: Query too short.");
    EXPECT_EQ(server.requests().size(), 2u);

    // A second executor without a client gets a recorder from the same factory, so its refusal has
    // to land as the fourth record of the same file and continue the same chain.
    zandrel_tools::ToolExecutor no_client;
    no_client.record_web_search = zandrel_search::web_search_recorder();
    EXPECT_EQ(no_client.execute("web_search", Json{{"query", "zebra"}}), "Search not available.");

    fs::path file = dir / "search_audit.jsonl";
    auto lines = searchtest::file_lines(file);
    // One line for each of the four calls above, in call order; the fixed indexes 0 to 3 below
    // depend on that count.
    ASSERT_EQ(lines.size(), 4u);
    std::vector<Json> recs;
    for (const auto& l : lines) recs.push_back(json_text::parse(l));

    EXPECT_EQ(recs[0]["decision"], "allow");
    EXPECT_EQ(recs[0]["resource"], "zebra facts");
    EXPECT_EQ(recs[0]["detail"]["success"], true);
    EXPECT_EQ(recs[0]["detail"]["result_count"], 2);
    EXPECT_EQ(recs[0]["detail"]["reason"], "");
    EXPECT_EQ(recs[0]["detail"]["top_urls"], Json::array({"https://r1.example/", "https://r2.example/"}));
    // The digest covers the exact text handed back to the caller, not the server's body. The
    // failed and refused calls are held to the same rule with their own messages.
    EXPECT_EQ(recs[0]["detail"]["result_sha256"], crypto::sha256_hex(answered));

    EXPECT_EQ(recs[1]["decision"], "error");
    // A failed search repeats the failure text in both reason and error, while the two refusals
    // below carry a fixed code such as query_too_short as their reason.
    EXPECT_EQ(recs[1]["detail"]["reason"], "HTTP 503");
    EXPECT_EQ(recs[1]["detail"]["error"], "HTTP 503");
    EXPECT_EQ(recs[1]["detail"]["success"], false);
    EXPECT_EQ(recs[1]["detail"]["result_sha256"], crypto::sha256_hex(failed));

    EXPECT_EQ(recs[2]["decision"], "deny");
    EXPECT_EQ(recs[2]["detail"]["reason"], "query_too_short");
    EXPECT_EQ(recs[2]["detail"]["result_sha256"], crypto::sha256_hex("Error: Query too short."));

    EXPECT_EQ(recs[3]["decision"], "deny");
    EXPECT_EQ(recs[3]["detail"]["reason"], "search_unavailable");

    // Sequence numbers start at 1, so the record at index 0 must hold seq 1 and the last one seq
    // 4.
    for (std::size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i]["seq"], static_cast<int>(i + 1));
    // A separate AuditLog opened on the same path does the check, so the chain has to hold for
    // what was written to the file, not just for the recorder's own state.
    agentic::AuditLog verifier(file);
    auto [ok, errors] = verifier.verify();
    EXPECT_TRUE(ok) << (errors.empty() ? "" : errors.front());
}

TEST_F(SearchTool, AHostilePageNeverBreaksTheAuditLine) {
    ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", (dir / "h.jsonl").string());
    fakes::FakeSearchServer server;
    // JSON escapes for a line feed, a quote, a carriage return and NUL inside the url.
    std::string bad_url = R"(https://evil.example/\n{\"seq\": 1}\r\u0000)" + std::string(5000, 'u');
    // The title opens with an escaped ESC character and runs to 200000 letters. The bytes FF FE
    // after the url and C3 28 in the content are put in raw, so the body as a whole is not valid
    // UTF-8 and still has to give a usable result.
    std::string body = R"({"results": [{"title": "\u001b[2J)" + std::string(200000, 'T') + R"(", "url": ")" + bad_url +
                       std::string("\xff\xfe", 2) + R"(", "content": ")" + std::string("\xc3\x28", 2) +
                       std::string(10000, 'c') + R"("}]})";
    server.set_body(body);
    zandrel_search::ZandrelSearch client(server.base_url());
    zandrel_search::TierLimitedSearch tool_side(client);
    zandrel_tools::ToolExecutor tools(&tool_side);
    tools.record_web_search = zandrel_search::web_search_recorder();
    std::string out = tools.execute("web_search", Json{{"query", "hostile page"}});
    EXPECT_TRUE(text::starts_with(out, "1. "));
    EXPECT_TRUE(text::is_valid_utf8(out));

    auto lines = searchtest::file_lines(dir / "h.jsonl");
    // The decoded url holds a line feed followed by text that looks like a record. Written
    // unescaped, it would split the entry and this count would be 2.
    ASSERT_EQ(lines.size(), 1u);
    Json rec = json_text::parse(lines[0]);
    EXPECT_EQ(rec["decision"], "allow");
    ASSERT_EQ(rec["detail"]["top_urls"].size(), 1u);
    // The url has more than 5000 characters and the record keeps 300 of them; text::length counts
    // characters, not bytes.
    EXPECT_EQ(text::length(rec["detail"]["top_urls"][0].get<std::string>()), 300u);
    EXPECT_EQ(rec["detail"]["result_sha256"], crypto::sha256_hex(out));
    agentic::AuditLog verifier(dir / "h.jsonl");
    EXPECT_TRUE(verifier.verify().first);
}

TEST_F(SearchTool, AnAuditFailureNeverReachesTheToolResult) {
    testsupport::write_text(dir / "blocker", "x");
    // "blocker" is an ordinary file, so nothing can be created beneath it and the recorder cannot
    // write its log at this path.
    ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", (dir / "blocker" / "a.jsonl").string());
    fakes::FakeSearchServer server;
    server.set_results(fakes::numbered_results(1));
    zandrel_search::ZandrelSearch client(server.base_url());
    zandrel_search::TierLimitedSearch tool_side(client);
    zandrel_tools::ToolExecutor tools(&tool_side);
    tools.record_web_search = zandrel_search::web_search_recorder();
    searchtest::SearchLogCapture logs;
    std::string out = tools.execute("web_search", Json{{"query", "still answers"}});
    // The answer is compared whole, so a trace of the failed write anywhere in it would show; the
    // failure may appear in the log alone.
    EXPECT_EQ(out, "1. Result 1 (source: web)\n   https://r1.example/\n   Snippet 1");
    EXPECT_TRUE(logs.contains("WARNING Could not record web search audit: "));
}

}  // namespace
