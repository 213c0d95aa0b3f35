// End to end against Debian's searx on loopback, its one engine fed by a JSON stub.
#include "agentic/audit.h"
#include "llm/search_audit.h"
#include "llm/zandrel_search.h"
#include "llm/zandrel_tools.h"
#include "platform/text.h"
#include "support/searx_server.h"
#include "test_search_helpers.h"

#include <gtest/gtest.h>

namespace {

// Runs the client against a real searx instance whose engine is fed by a stub, first directly and
// then through the tool executor with the audit recorder attached. The direct search checks
// entries and rendering, and the second checks that the limit and the audit reach the tool path.
// The path variable must be set before the first record, because the shared log then keeps its
// file.
TEST(SearchAgainstSearx, AnswersAreReadRenderedAndAudited) {
    zandrel_search::_reset_search_audit();
    testsupport::TempDir dir;
    testsupport::ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", (dir / "audit.jsonl").string());
    std::unique_ptr<testsupport::SearxServer> searx;
    try {
        searx = std::make_unique<testsupport::SearxServer>(std::vector<testsupport::StubItem>{
            {"https://zebra.example/stripes", "Why zebras have stripes", "Stripes deter biting flies."},
            {"https://zebra.example/speed", "How fast is a zebra", "Up to 65 km/h."},
            {"https://zebra.example/herds", "Zebra herds", std::string(800, 'h')},
        });
    } catch (const std::exception& e) {
        // Turns a server that can't start into a test failure that carries the reason.
        FAIL() << e.what();
    }

    zandrel_search::ZandrelSearch client(searx->base_url() + "/");
    zandrel_search::SearchResult r = client.search("zebra facts");
    ASSERT_TRUE(r.success) << r.error << "\n" << searx->log_text();
    ASSERT_EQ(r.results.size(), 3u);
    EXPECT_EQ(r.results[0]["url"], "https://zebra.example/stripes");
    EXPECT_EQ(r.results[0]["title"], "Why zebras have stripes");
    EXPECT_EQ(r.results[0]["content"], "Stripes deter biting flies.");
    EXPECT_EQ(r.results[0]["source"], "web");  // searx names the engine, not a source
    EXPECT_EQ(r.results[0]["date"], "");
    // The stub supplies 800 characters and the client keeps 500.
    EXPECT_EQ(r.results[2]["content"], std::string(500, 'h'));
    EXPECT_TRUE(text::starts_with(r.as_text(),
                                  "1. Why zebras have stripes (source: web)\n   https://zebra.example/stripes\n"
                                  "   Stripes deter biting flies.\n2. How fast is a zebra (source: web)"));
    auto forwarded = searx->stub_queries();
    ASSERT_FALSE(forwarded.empty());
    EXPECT_EQ(forwarded.back(), "zebra facts");

    // Through the tool with the small tier's limit, audited.
    client.set_results_limit(1LL);
    zandrel_search::TierLimitedSearch tool_side(client);
    zandrel_tools::ToolExecutor tools(&tool_side);
    // Recording is attached to the executor and not to the client, so only searches made through
    // the tool are audited.
    tools.record_web_search = zandrel_search::web_search_recorder();
    std::string out = tools.execute("web_search", Json{{"query", "zebra speed"}});
    EXPECT_TRUE(text::starts_with(out, "1. ")) << out;
    EXPECT_EQ(out.find("\n2. "), std::string::npos);

    auto lines = searchtest::file_lines(dir / "audit.jsonl");
    // Two searches ran, but the direct one leaves no record.
    ASSERT_EQ(lines.size(), 1u);
    Json rec = json_text::parse(lines[0]);
    EXPECT_EQ(rec["decision"], "allow");
    // The count is what remained after the limit of 1, not the three items the stub offers.
    EXPECT_EQ(rec["detail"]["result_count"], 1);
    agentic::AuditLog verifier(dir / "audit.jsonl");
    EXPECT_TRUE(verifier.verify().first);
    // Drops the shared log while its folder still exists, since dir is destroyed afterwards.
    zandrel_search::_reset_search_audit();
}

}  // namespace
