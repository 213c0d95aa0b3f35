// The metasearch client against the scripted loopback server: request shape, failures kept
// apart from empty answers, entry building, limits and the text for the model.
#include "fakes/fake_search_server.h"
#include "llm/zandrel_search.h"
#include "platform/text.h"
#include "test_search_helpers.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using zandrel_search::SearchResult;
using zandrel_search::ZandrelSearch;
using OJson = nlohmann::ordered_json;

// Sends searches over loopback HTTP to a scripted server and follows them through the whole
// client: the request, the JSON answer, the entries in SearchResult and the text that as_text
// builds for the model. The central rule is that a failure (success false, an error, no entries)
// stays apart from an empty answer (success true, no entries), and each has its own wording. A
// test scripts the server before it searches, then reads the result, the captured log or the
// requests the server recorded.
const std::string kFailSentence =
    " You do NOT have any search results. Do NOT answer the user's question from general knowledge or make up "
    "facts \u2014 tell the user you could not look that up right now.";
// The complete text for a successful search without entries, whereas the sentence above is only
// the tail that follows the error, hence its leading space.
const std::string kNoResults =
    "The search engine responded but found NO results for this query. Do NOT invent facts \u2014 tell the user "
    "nothing was found.";

TEST(SearchClient, SendsOneFormEncodedGetToSearchWhateverTheTrailingSlashes) {
    fakes::FakeSearchServer server;
    for (const std::string suffix : {"", "/", "///"}) {
        ZandrelSearch client(server.base_url() + suffix);
        EXPECT_EQ(client.base_url(), server.base_url());
        // The outer spaces, the ampersand and the accented letters must all reach the server
        // unchanged, so the query may be neither trimmed nor left unencoded.
        SearchResult r = client.search("  caf\u00e9 & cr\u00e8me ", "news", "es");
        EXPECT_TRUE(r.success) << r.error;
    }
    auto seen = server.requests();
    // One request for each of the three searches; a retry or a redirect back to the server would
    // raise the count.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.path, "/search");
        // Compared as a list of pairs, so the order of the parameters counts and an extra one
        // would fail too.
        std::vector<std::pair<std::string, std::string>> want = {{"q", "  caf\u00e9 & cr\u00e8me "},
                                                                 {"format", "json"},
                                                                 {"categories", "news"},
                                                                 {"language", "es"},
                                                                 {"pageno", "1"}};
        EXPECT_EQ(s.params, want);
        EXPECT_EQ(s.headers.at("user-agent"), "Zandrel-Voice-Assistant");
    }
}

TEST(SearchClient, DefaultsAskForGeneralInEnglish) {
    fakes::FakeSearchServer server;
    ZandrelSearch client(server.base_url());
    // This default of 6 belongs to the client's adjustable limit. It is separate from the default
    // of 8 that search uses when no limit is passed.
    EXPECT_EQ(client.results_limit(), 6);
    client.search("weather");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].param("categories"), "general");
    EXPECT_EQ(seen[0].param("language"), "en");
}

// One scripted failure. With exact set, error_prefix is the whole error; otherwise a reason must
// follow it. log_prefix may match anywhere in a captured line.
struct FailureCase {
    const char* name;
    std::function<void(fakes::FakeSearchServer&)> script;
    std::string error_prefix;
    bool exact;
    const char* log_prefix;
};

TEST(SearchClient, FailuresAreUnsuccessfulWithoutEntriesAndRenderAsSearchFailed) {
    // Three kinds of failure are told apart. A bad status gives "HTTP n", a body that is not JSON
    // gives "request failed: ", and valid JSON of the wrong shape gives "error: ", logged as ERROR
    // and not as WARNING.
    std::vector<FailureCase> cases = {
        {"503", [](auto& s) { s.set_status(503); }, "HTTP 503", true, "WARNING SearXNG HTTP 503 for query 'q x'"},
        {"404", [](auto& s) { s.set_status(404); }, "HTTP 404", true, "WARNING SearXNG HTTP 404"},
        {"500", [](auto& s) { s.set_status(500); }, "HTTP 500", true, "WARNING SearXNG HTTP 500"},
        {"garbage", [](auto& s) { s.set_body("<html>oops</html>", "text/html"); }, "request failed: ", false,
         "WARNING SearXNG request failed: "},
        {"truncated json", [](auto& s) { s.set_body(R"({"results": [{"title": "a")"); }, "request failed: ", false,
         "WARNING SearXNG request failed: "},
        {"empty body", [](auto& s) { s.set_body(""); }, "request failed: ", false, "WARNING SearXNG request failed: "},
        {"payload is a list", [](auto& s) { s.set_body("[1, 2]"); }, "error: ", false, "ERROR SearXNG error: "},
        {"results not a list", [](auto& s) { s.set_body(R"({"results": {"a": 1}})"); }, "error: ", false,
         "ERROR SearXNG error: "},
        {"results null", [](auto& s) { s.set_body(R"({"results": null})"); }, "error: ", false,
         "ERROR SearXNG error: "},
        {"entry not an object", [](auto& s) { s.set_body(R"({"results": [{"title": "ok"}, "text"]})"); }, "error: ",
         false, "ERROR SearXNG error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeSearchServer server;
        c.script(server);
        ZandrelSearch client(server.base_url());
        searchtest::SearchLogCapture logs;
        SearchResult r = client.search("q x");
        EXPECT_FALSE(r.success);
        // Matters most for the case where a good entry comes before a bad one: the answer is
        // dropped as a whole, not returned in part.
        EXPECT_TRUE(r.results.empty());
        if (c.exact)
            EXPECT_EQ(r.error, c.error_prefix);
        else
            EXPECT_TRUE(text::starts_with(r.error, c.error_prefix)) << r.error;
        if (!c.exact) {
            EXPECT_GT(r.error.size(), c.error_prefix.size()) << "the reason follows the prefix";
        }
        EXPECT_EQ(r.as_text(), "SEARCH FAILED: web search could not be performed (" + r.error + ")." + kFailSentence);
        EXPECT_TRUE(logs.contains(c.log_prefix)) << c.log_prefix;
        // The success line must not appear, so a failure can't be mistaken for a search with
        // results in the log.
        EXPECT_FALSE(logs.contains("SearXNG: Found"));
    }
}

TEST(SearchClient, QuotedQueryInTheStatusWarningSwitchesQuotesAroundAnApostrophe) {
    fakes::FakeSearchServer server;
    server.set_status(503);
    ZandrelSearch client(server.base_url());
    searchtest::SearchLogCapture logs;
    client.search("what's up");
    // The query is normally logged in single quotes; one that holds an apostrophe gets double
    // quotes.
    EXPECT_TRUE(logs.contains("SearXNG HTTP 503 for query \"what's up\""));
}

TEST(SearchClient, UnreachableAndStalledServersAreRequestFailures) {
    int dead_port;
    {
        fakes::FakeSearchServer gone;
        // The port outlives the server that held it, which gives an address where nothing should
        // be listening any more.
        dead_port = gone.port();
    }
    ZandrelSearch nobody("http://127.0.0.1:" + std::to_string(dead_port));
    SearchResult r = nobody.search("anything");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(text::starts_with(r.error, "request failed: ")) << r.error;
    EXPECT_GT(r.error.size(), std::string("request failed: ").size());

    fakes::FakeSearchServer slow;
    slow.set_results(fakes::numbered_results(2));
    // The stall is a hundred times longer than the 300 ms timeout set below, so the search has to
    // end through the timeout. The server does have results scripted, which makes the empty list
    // meaningful.
    slow.set_stall(std::chrono::seconds(30));
    ZandrelSearch client(slow.base_url());
    client.timeout = std::chrono::milliseconds(300);
    r = client.search("anything");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(text::starts_with(r.error, "request failed: ")) << r.error;
    EXPECT_TRUE(r.results.empty());
}

TEST(SearchClient, EmptyAnswersAreSuccessesWithTheNoResultsText) {
    // A missing results key counts as an empty list, unlike a results key that is null, which is
    // an error.
    for (const std::string body : {"{}", R"({"results": []})", R"({"query": "x", "number_of_results": 0})"}) {
        SCOPED_TRACE(body);
        fakes::FakeSearchServer server;
        server.set_body(body);
        ZandrelSearch client(server.base_url());
        SearchResult r = client.search("nothing here");
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(r.results.empty());
        EXPECT_EQ(r.as_text(), kNoResults);
    }
}

TEST(SearchClient, LimitKeepsTheFirstEntriesInServerOrder) {
    fakes::FakeSearchServer server;
    server.set_results(fakes::numbered_results(12));
    ZandrelSearch client(server.base_url());

    SearchResult r = client.search("many");
    // No limit was passed, so the default of 8 cuts the 12 entries.
    ASSERT_EQ(r.results.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.results[i]["title"], "Result " + std::to_string(i + 1));

    // A limit of 0 is still a successful search and therefore renders as no results, not as a
    // failure.
    r = client.search("many", "general", "en", 0);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(r.as_text(), kNoResults);

    // An absent limit means no cut at all, so all 12 come back, the same as with a limit above the
    // count.
    r = client.search("many", "general", "en", std::nullopt);
    EXPECT_EQ(r.results.size(), 12u);
    r = client.search("many", "general", "en", 50);
    EXPECT_EQ(r.results.size(), 12u);
    // A negative limit acts like 0; it doesn't count back from the end of the list.
    r = client.search("many", "general", "en", -3);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.results.empty());
}

TEST(SearchClient, EntriesTakeTheirFieldsAndTheRenderingFollowsThem) {
    fakes::FakeSearchServer server;
    std::string long_content;
    // Alternates one-byte and two-byte characters. The first 500 characters take 750 bytes, so a
    // cut by bytes would keep too little or split a character.
    for (int i = 0; i < 1200; ++i) long_content += (i % 2 ? "\u00e9" : "a");
    // The first three entries cover the choice of date: publishedDate wins when it has text, while
    // null or an empty string falls back to pubdate.
    OJson results = OJson::array({
        {{"title", "Dated"}, {"url", "https://a.example/"}, {"content", long_content}, {"source", "wiki"},
         {"publishedDate", "2026-12-20T10:00:00"}, {"pubdate", "ignored"}},
        {{"title", "Pubdate only"}, {"url", "https://b.example/"}, {"content", ""}, {"publishedDate", nullptr},
         {"pubdate", "Sun, 20 Dec 2026"}},
        {{"title", "Empty published"}, {"url", "https://c.example/"}, {"publishedDate", ""}, {"pubdate", "Mon"}},
        {{"url", "https://d.example/"}, {"content", "No title, no date"}},
        {{"title", "Null content"}, {"url", "https://e.example/"}, {"content", nullptr}},
        {{"title", "Numeric content"}, {"url", "https://f.example/"}, {"content", 42}, {"source", "news"}},
        {{"title", ""}, {"url", ""}},
    });
    server.set_results(results);
    ZandrelSearch client(server.base_url());
    SearchResult r = client.search("fields");
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(r.results.size(), 7u);

    std::vector<std::string> keys;
    for (auto it = r.results[0].begin(); it != r.results[0].end(); ++it) keys.push_back(it.key());
    // Entries keep this key order and carry no other fields from the server; the two date fields
    // are merged into one.
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "url", "content", "source", "date"}));

    EXPECT_EQ(text::length(r.results[0]["content"].get<std::string>()), 500u);
    EXPECT_EQ(r.results[0]["content"].get<std::string>(), text::head(long_content, 500));
    EXPECT_EQ(r.results[0]["date"], "2026-12-20T10:00:00");
    EXPECT_EQ(r.results[1]["date"], "Sun, 20 Dec 2026");
    EXPECT_EQ(r.results[2]["date"], "Mon");
    EXPECT_EQ(r.results[3]["title"], "");
    // A source the server leaves out becomes "web", while a missing title or date becomes an empty
    // string.
    EXPECT_EQ(r.results[3]["source"], "web");
    EXPECT_EQ(r.results[3]["date"], "");
    EXPECT_EQ(r.results[4]["content"], "");
    // Content that is not a string is dropped, so the number 42 gives empty text and not "42".
    EXPECT_EQ(r.results[5]["content"], "");

    // The date brackets and the content line appear only when there is something to show. The
    // address line is written even when empty, which is why entry 7 ends in three spaces, and an
    // empty title leaves two spaces after the number.
    std::string want = "1. Dated [2026-12-20T10:00:00] (source: wiki)\n   https://a.example/\n   " +
                       text::head(long_content, 500) +
                       "\n2. Pubdate only [Sun, 20 Dec 2026] (source: web)\n   https://b.example/"
                       "\n3. Empty published [Mon] (source: web)\n   https://c.example/"
                       "\n4.  (source: web)\n   https://d.example/\n   No title, no date"
                       "\n5. Null content (source: web)\n   https://e.example/"
                       "\n6. Numeric content (source: news)\n   https://f.example/"
                       "\n7.  (source: web)\n   ";
    EXPECT_EQ(r.as_text(), want);
}

TEST(SearchClient, NullFieldsKeepTheEntryAndTheAnswer) {
    fakes::FakeSearchServer server;
    server.set_results(OJson::array({
        {{"title", nullptr}, {"url", nullptr}, {"content", nullptr}, {"source", nullptr}, {"publishedDate", nullptr},
         {"pubdate", nullptr}},
        {{"title", "Fine"}, {"url", "https://fine.example/"}, {"content", "ok"}},
    }));
    ZandrelSearch client(server.base_url());
    searchtest::SearchLogCapture logs;
    SearchResult r = client.search("nulls");
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(r.results.size(), 2u);
    // A null is not treated like a missing key: title and source stay null and the source does not
    // turn into "web". Only content and date become empty strings.
    EXPECT_TRUE(r.results[0]["title"].is_null());  // kept as the server typed it
    EXPECT_TRUE(r.results[0]["source"].is_null());
    EXPECT_EQ(r.results[0]["content"], "");
    EXPECT_EQ(r.results[0]["date"], "");
    std::string text = r.as_text();
    EXPECT_TRUE(text::starts_with(text, "1. ")) << text;
    EXPECT_NE(text.find("\n2. Fine (source: web)\n   https://fine.example/\n   ok"), std::string::npos) << text;
    // Null values show up in the log line as None.
    EXPECT_TRUE(logs.contains("INFO SearXNG top result [nulls]: None | None"));
}

TEST(SearchClient, SuccessLogsTheCountTopResultAndPayload) {
    fakes::FakeSearchServer server;
    server.set_results(fakes::numbered_results(3));
    ZandrelSearch client(server.base_url());
    searchtest::SearchLogCapture logs;
    client.search("top");
    EXPECT_TRUE(logs.contains("INFO SearXNG: Found 3 results for query"));
    EXPECT_TRUE(logs.contains("INFO SearXNG top result [top]: Result 1 | https://r1.example/"));
    // Only the start of the payload is checked, so the test doesn't depend on how much of it is
    // logged.
    EXPECT_TRUE(logs.contains("DEBUG SearXNG payload [top]: {\"query\": \"q\""));
}

TEST(SearchClient, HostilePageIsCutAndCleaned) {
    fakes::FakeSearchServer server;
    std::string huge_title(100000, 'T');
    // Mixes two sorts of bad input: control characters written as JSON escapes, which are valid
    // JSON, and raw bytes that are not valid UTF-8. Neither may make the search fail.
    std::string body = R"({"results": [{"title": ")" + huge_title + R"(", "url": "https://x.example/\u0000\n\u001b[31m", )"
                       R"("content": "bad \u0007 bytes: )" + std::string("\xff\xfe\xc3", 3) + std::string(3000, 'c') +
                       R"("}, {"title": "ok )" + std::string("\x80", 1) + R"(", "url": "https://y.example/"}]})";
    server.set_body(body);
    ZandrelSearch client(server.base_url());
    SearchResult r = client.search("hostile");
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(r.results.size(), 2u);
    // The title is not shortened; only the content has a length limit.
    EXPECT_EQ(r.results[0]["title"].get<std::string>().size(), huge_title.size());
    std::string content = r.results[0]["content"].get<std::string>();
    EXPECT_EQ(text::length(content), 500u);
    EXPECT_TRUE(text::is_valid_utf8(content));
    // Each of the three invalid bytes turns into one replacement character. With the 13 characters
    // before them that makes 16, so 484 of the 3000 letters survive the cut to 500.
    EXPECT_TRUE(text::starts_with(content, "bad \a bytes: \ufffd\ufffd\ufffd"));
    EXPECT_EQ(r.results[1]["title"], "ok \ufffd");
    EXPECT_TRUE(text::is_valid_utf8(r.as_text()));
}

TEST(SearchClient, SetResultsLimitTakesTheIntegerValueAndAtLeastOne) {
    ZandrelSearch client("http://127.0.0.1:9", -4);
    EXPECT_EQ(client.results_limit(), -4);  // the constructor stores the value as given
    // Numbers lose their fraction before the lower bound applies: 3.9 gives 3, and -0.5 gives 0,
    // which is raised to 1. Text may have spaces around it, and 500 shows that no upper bound cuts
    // in there.
    struct Case {
        std::function<void()> set;
        long long want;
    } cases[] = {
        {[&] { client.set_results_limit(0LL); }, 1},     {[&] { client.set_results_limit(-9LL); }, 1},
        {[&] { client.set_results_limit(3.9); }, 3},     {[&] { client.set_results_limit(-0.5); }, 1},
        {[&] { client.set_results_limit("7"); }, 7},     {[&] { client.set_results_limit(" 12 "); }, 12},
        {[&] { client.set_results_limit(500LL); }, 500},
    };
    for (const auto& c : cases) {
        c.set();
        EXPECT_EQ(client.results_limit(), c.want);
    }
    // Text must be a whole integer, so "3.9" is refused although the number 3.9 is accepted. A
    // refused value leaves the limit at 500, set by the last case above, so the order of those
    // cases matters.
    for (const char* bad : {"abc", "3.9", "", "7x"}) {
        EXPECT_THROW(client.set_results_limit(std::string_view(bad)), std::invalid_argument) << bad;
        EXPECT_EQ(client.results_limit(), 500);
    }
}

TEST(SearchClient, QuickSearchUsesTheLimitWhileSearchKeepsEight) {
    fakes::FakeSearchServer server;
    server.set_results(fakes::numbered_results(12));
    ZandrelSearch client(server.base_url());
    client.set_results_limit(3LL);
    std::string text = client.quick_search("limited");
    EXPECT_NE(text.find("3. Result 3"), std::string::npos);
    EXPECT_EQ(text.find("4. Result 4"), std::string::npos);
    // search ignores the adjustable limit of 3 and keeps its own default of 8.
    EXPECT_EQ(client.search("limited").results.size(), 8u);
    // A limit passed to quick_search overrides the stored one for that call.
    EXPECT_NE(client.quick_search("limited", 5).find("5. Result 5"), std::string::npos);

    server.set_status(503);
    // A failure comes back as text for the model and not as an exception.
    EXPECT_EQ(client.quick_search("limited"),
              "SEARCH FAILED: web search could not be performed (HTTP 503)." + kFailSentence);
}

TEST(SearchClient, TheToolAdapterAsksWithTheActiveTierLimit) {
    fakes::FakeSearchServer server;
    server.set_results(fakes::numbered_results(12));
    ZandrelSearch client(server.base_url());
    zandrel_search::TierLimitedSearch tool_side(client);
    zandrel_search::WebSearchService& service = tool_side;

    client.set_results_limit(2LL);
    // The 8 passed in is ignored in favour of the client's current limit: 2 entries here, and all
    // 12 once the limit is 20.
    EXPECT_EQ(service.search("tier", "general", "en", 8).results.size(), 2u);
    client.set_results_limit(20LL);
    EXPECT_EQ(service.search("tier", "general", "en", 8).results.size(), 12u);

    // The limit may change from another thread while searches run.
    std::thread setter([&] {
        // The limit cycles through 1 to 5.
        for (int i = 1; i <= 50; ++i) client.set_results_limit(static_cast<long long>(i % 5 + 1));
    });
    for (int i = 0; i < 5; ++i) {
        auto n = service.search("tier", "general", "en", 8).results.size();
        EXPECT_GE(n, 1u);
        // The bound is 12 and not 5 because a search may run before the thread's first change,
        // while the limit is still 20.
        EXPECT_LE(n, 12u);
    }
    // The thread holds a reference to client, so it must finish before client goes out of scope.
    setter.join();
}

}  // namespace
