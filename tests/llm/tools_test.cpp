// The tool executor with recording stand-ins for the metasearch client, the audit hook and
// the full-text store.
#include "llm/zandrel_tools.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zandrel_search::SearchResult;
using zandrel_search::WebSearchRecord;
using zandrel_tools::ToolExecutor;

namespace {

// Answers with whatever the test put in next and keeps the arguments it was given, so a test can
// see the query after trimming and the defaults that the executor filled in.
struct RecordingSearch : zandrel_search::WebSearchService {
    SearchResult next;
    std::vector<std::tuple<std::string, std::string, std::string, std::optional<int>>> calls;
    SearchResult search(const std::string& q, const std::string& cat, const std::string& lang, std::optional<int> limit) override {
        calls.emplace_back(q, cat, lang, limit);
        return next;
    }
};

struct RecordingFts : zandrel_memory_api::FtsSearchService {
    std::vector<Json> hits;
    std::vector<std::pair<std::string, int>> calls;
    bool fail = false;
    std::vector<Json> search(const std::string& q, int limit) override {
        calls.emplace_back(q, limit);
        // The call is recorded before the throw, so a failing search still counts as one that
        // reached the store.
        if (fail) throw std::runtime_error("database is locked");
        return hits;
    }
};

// The order of the members matters: tools takes the addresses of search and fts, so both are
// declared before it. The hook captures this, so a copied or moved Fixture would go on writing
// into the audit list of the first one.
struct Fixture {
    RecordingSearch search;
    RecordingFts fts;
    ToolExecutor tools{&search, &fts};
    std::vector<WebSearchRecord> audit;
    Fixture() {
        tools.record_web_search = [this](const WebSearchRecord& r) { audit.push_back(r); };
    }
};

// Begins with the percent sign because the tests put the text up to the number in front of it, as
// in "Volume is already at 75" + kAlready.
const std::string kAlready = "%. The user's question has NOT been answered yet \u2014 please respond to it now.";

}  // namespace

TEST(ToolSchemas, OrderNamesAndShape) {
    const Json& t = zandrel_tools::TOOLS;
    ASSERT_EQ(t.size(), 4u);
    std::vector<std::string> names;
    for (const auto& e : t) {
        // Keys are collected in iteration order, so the comparison fixes their order in the schema
        // as well as their names.
        std::vector<std::string> keys;
        for (auto& [k, v] : e.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "function"}));
        EXPECT_EQ(e["type"], "function");
        std::vector<std::string> fkeys;
        for (auto& [k, v] : e["function"].items()) fkeys.push_back(k);
        EXPECT_EQ(fkeys, (std::vector<std::string>{"name", "description", "parameters"}));
        EXPECT_EQ(e["function"]["parameters"]["type"], "object");
        names.push_back(e["function"]["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"web_search", "set_volume", "session_search", "calculate"}));
    // level may be left out, and the executor accepts that: a set_volume call without it means 75.
    EXPECT_FALSE(t[1]["function"]["parameters"].contains("required"));
    EXPECT_EQ(t[1]["function"]["parameters"]["properties"]["level"]["type"], "integer");
    EXPECT_EQ(t[0]["function"]["parameters"]["required"], Json::array({"query"}));
    EXPECT_EQ(t[3]["function"]["description"],
              "Do exact arithmetic for prices, totals, discounts, unit conversions, and any multiplication/division. Call this "
              "instead of doing money math in your head; then use the returned number in the answer.");
}

TEST(ToolExecutor, CallSequenceTable) {
    // One executor serves the whole sequence, so the order of the calls matters: the volume
    // carries over from call to call, and the audit indexes count the searches made so far.
    Fixture f;
    ToolExecutor no_clients;
    std::vector<WebSearchRecord> no_client_audit;
    no_clients.record_web_search = [&](const WebSearchRecord& r) { no_client_audit.push_back(r); };

    // Names are matched with their case, and a call to an unknown tool leaves no audit record.
    EXPECT_EQ(f.tools.execute("weather", Json::object()), "Tool weather not found");
    EXPECT_EQ(f.tools.execute("Calculate", Json::object()), "Tool Calculate not found");
    EXPECT_TRUE(f.audit.empty());

    // The length is taken after trimming, and a missing query counts as an empty one. The three
    // refusals leave three records and never reach the client.
    EXPECT_EQ(f.tools.execute("web_search", Json::object({{"query", "a"}})), "Error: Query too short.");
    EXPECT_EQ(f.tools.execute("web_search", Json::object({{"query", "    "}})), "Error: Query too short.");
    EXPECT_EQ(f.tools.execute("web_search", Json::object()), "Error: Query too short.");
    ASSERT_EQ(f.audit.size(), 3u);
    EXPECT_EQ(f.audit[0].query, "a");
    EXPECT_EQ(f.audit[0].result_text, "Error: Query too short.");
    EXPECT_FALSE(f.audit[0].success);
    EXPECT_EQ(f.audit[0].decision, "deny");
    EXPECT_EQ(f.audit[0].reason, "query_too_short");
    EXPECT_TRUE(f.search.calls.empty());

    // The length is checked before the client. "x" is reported as too short even with no client,
    // while "ab", at two characters just long enough, gets as far as the missing search.
    EXPECT_EQ(no_clients.execute("web_search", Json::object({{"query", "x"}})), "Error: Query too short.");
    EXPECT_EQ(no_clients.execute("web_search", Json::object({{"query", "ab"}})), "Search not available.");
    ASSERT_EQ(no_client_audit.size(), 2u);
    EXPECT_EQ(no_client_audit[0].reason, "query_too_short");
    EXPECT_EQ(no_client_audit[1].decision, "deny");
    EXPECT_EQ(no_client_audit[1].reason, "search_unavailable");
    EXPECT_EQ(no_client_audit[1].result_text, "Search not available.");

    // A search that succeeds with nothing found is still an allowed one: the model gets a warning
    // against inventing facts, and the record says success with a count of 0.
    f.search.next = SearchResult{true, "", {}};
    std::string none = f.tools.execute("web_search", Json::object({{"query", "  quiet topic  "}}));
    EXPECT_EQ(none, "The search engine responded but found NO results for this query. Do NOT invent facts \u2014 tell the user "
                    "nothing was found.");
    ASSERT_EQ(f.search.calls.size(), 1u);
    // The caller gave just a padded query; the trimming, the category, the language and the limit
    // of 8 come from the executor.
    EXPECT_EQ(f.search.calls[0], std::make_tuple(std::string("quiet topic"), std::string("general"), std::string("en"),
                                                 std::optional<int>(8)));
    ASSERT_EQ(f.audit.size(), 4u);
    EXPECT_EQ(f.audit[3].decision, "allow");
    EXPECT_TRUE(f.audit[3].success);
    EXPECT_EQ(f.audit[3].result_count, 0);
    EXPECT_EQ(f.audit[3].urls, std::vector<std::string>{});

    // The volume starts at 75 and a missing level also means 75, so this first call changes
    // nothing and gets the "already" answer.
    EXPECT_EQ(f.tools.execute("set_volume", Json::object()), "Volume is already at 75" + kAlready);
    EXPECT_EQ(f.tools.execute("set_volume", Json::object({{"level", 150}})), "Volume level set to 100%.");
    // The level is clamped before it is compared: 150 becomes 100 again and matches the current
    // volume.
    EXPECT_EQ(f.tools.execute("set_volume", Json::object({{"level", 150}})), "Volume is already at 100" + kAlready);
    EXPECT_EQ(f.tools.execute("set_volume", Json::object({{"level", -5}})), "Volume level set to 0%.");
    // Fractions are cut off, not rounded, so 42.9 gives 42.
    EXPECT_EQ(f.tools.execute("set_volume", Json::object({{"level", 42.9}})), "Volume level set to 42%.");
    // "30%" does not read as a number, so the default of 75 is set instead of 30.
    EXPECT_EQ(f.tools.execute("set_volume", Json::object({{"level", "30%"}})), "Volume level set to 75%.");
    // Text is read with spaces around it and an underscore between digits allowed: " -1_0 " is
    // -10, clamped to 0, and " 6_0 " below is 60.
    EXPECT_EQ(f.tools.execute("set_volume", Json::object({{"level", " -1_0 "}})), "Volume level set to 0%.");
    EXPECT_EQ(f.tools.execute("set_volume", Json::object({{"level", " 6_0 "}})), "Volume level set to 60%.");
    EXPECT_EQ(f.tools.execute("set_volume", Json::object({{"level", nullptr}})), "Volume level set to 75%.");
    EXPECT_EQ(f.tools.get_volume(), 75);
    EXPECT_EQ(f.audit.size(), 4u);  // volume changes are not audited

    EXPECT_EQ(f.tools.execute("session_search", Json::object({{"query", " a "}})), "Error: Query too short.");
    // The number 0 is treated as an empty query here, whereas 42 makes the same tool throw in the
    // last test of these.
    EXPECT_EQ(f.tools.execute("session_search", Json::object({{"query", 0}})), "Error: Query too short.");
    EXPECT_EQ(no_clients.execute("session_search", Json::object({{"query", "robot story"}})), "Session search not available.");
    EXPECT_TRUE(f.fts.calls.empty());
}

TEST(ToolExecutor, WebSearchRendersAndAuditsOutcome) {
    Fixture f;
    // The second hit has no url and empty content. Its url line is left out, but the content line
    // remains as three bare spaces, and a date appears in brackets when it is not empty.
    f.search.next = SearchResult{
        true,
        "",
        {Json::object({{"title", "T1"}, {"url", "https://a.example/1"}, {"content", "c1"}, {"source", "web"}, {"date", ""}}),
         Json::object({{"title", "T2"}, {"content", ""}, {"source", "news"}, {"date", "2026-12-20"}})}};
    std::string out = f.tools.execute("web_search", Json::object({{"query", "latest news"}}));
    EXPECT_EQ(out, "1. T1 (source: web)\n   https://a.example/1\n   c1\n2. T2 [2026-12-20] (source: news)\n   ");
    ASSERT_EQ(f.audit.size(), 1u);
    EXPECT_EQ(f.audit[0].result_text, out);
    EXPECT_EQ(f.audit[0].result_count, 2);
    // The missing url is kept as an empty string, so the list stays in step with the results.
    EXPECT_EQ(f.audit[0].urls, (std::vector<std::string>{"https://a.example/1", ""}));

    f.search.next = SearchResult{false, "HTTP 503", {}};
    // A numeric query is turned into text for a web search, and the record holds that text.
    std::string failed = f.tools.execute("web_search", Json::object({{"query", 12345}}));
    EXPECT_EQ(failed.rfind("SEARCH FAILED: web search could not be performed (HTTP 503).", 0), 0u);
    ASSERT_EQ(f.audit.size(), 2u);
    EXPECT_EQ(f.audit[1].query, "12345");
    EXPECT_EQ(f.audit[1].decision, "error");
    EXPECT_EQ(f.audit[1].reason, "HTTP 503");
    EXPECT_EQ(f.audit[1].error, "HTTP 503");
    EXPECT_FALSE(f.audit[1].success);

    // A recorder that throws never changes the answer.
    f.tools.record_web_search = [](const WebSearchRecord&) { throw std::runtime_error("disk full"); };
    EXPECT_EQ(f.tools.execute("web_search", Json::object({{"query", "x"}})), "Error: Query too short.");
}

TEST(ToolExecutor, SessionSearchFormatsHits) {
    Fixture f;
    // The two lengths sit on either side of the cut: 300 characters pass unchanged, while 301 are
    // shortened to 300 plus "...".
    std::string s300(300, 's'), s301(301, 't');
    // The snippet is preferred to the full content, which serves when no snippet is given; a
    // missing date or role is shown as "?".
    f.fts.hits = {Json::object({{"session_date", "2026-12-01"}, {"role", "user"}, {"content", "full"}, {"snippet", ">>>robot<<< story"}}),
                  Json::object({{"content", "only content"}}),
                  Json::object({{"session_date", "d"}, {"role", "assistant"}, {"snippet", s300}}),
                  Json::object({{"session_date", "d"}, {"role", "assistant"}, {"snippet", s301}})};
    std::string out = f.tools.execute("session_search", Json::object({{"query", "  robot story "}}));
    // The heading repeats the query as the caller wrote it, spaces included, while the store below
    // receives it trimmed and with a limit of 5.
    EXPECT_EQ(out, "Past conversation results for '  robot story ':\n[2026-12-01] user: >>>robot<<< story\n[?] ?: only content\n[d] assistant: " +
                       s300 + "\n[d] assistant: " + std::string(300, 't') + "...");
    ASSERT_EQ(f.fts.calls.size(), 1u);
    EXPECT_EQ(f.fts.calls[0], std::make_pair(std::string("robot story"), 5));

    f.fts.hits.clear();
    EXPECT_EQ(f.tools.execute("session_search", Json::object({{"query", " tires "}})),
              "No past conversations found matching ' tires '. Answer the user conversationally \u2014 do NOT improvise facts "
              "about the topic.");
}

TEST(ToolExecutor, FailuresThatReachTheToolLoop) {
    Fixture f;
    // These errors leave execute as exceptions and do not become answer text, so its caller has to
    // catch them: a numeric query for the session search, arguments that are not an object, and a
    // failure inside the store.
    EXPECT_THROW(f.tools.execute("session_search", Json::object({{"query", 42}})), std::invalid_argument);
    EXPECT_THROW(f.tools.execute("calculate", Json::array({1})), std::invalid_argument);
    f.fts.fail = true;
    EXPECT_THROW(f.tools.execute("session_search", Json::object({{"query", "robot"}})), std::runtime_error);
}
