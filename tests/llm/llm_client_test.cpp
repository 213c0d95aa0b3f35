// The blocking chat client against the scripted OpenAI-compatible fake.
#include "llm/zandrel_llm.h"

#include "fakes/fake_llm_server.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

using fakes::FakeLlmReply;
using fakes::FakeLlmServer;
using llm_test::LogCapture;
using zandrel_llm::ZandrelLLM;

namespace {

// Index 0 is the system message and index 1 the user message; tests that edit or look up messages
// by position rely on this.
Json history(const std::string& user = "hello") {
    return Json::array({Json::object({{"role", "system"}, {"content", "You are helpful."}}),
                        Json::object({{"role", "user"}, {"content", user}})});
}

// `args` is stored as given. The tests pass a string, so `arguments` travels as JSON text inside a
// string, and the client has to parse that text to judge it.
Json tool_call(const std::string& id, const std::string& name, const Json& args) {
    return Json::object({{"id", id}, {"type", "function"}, {"function", Json::object({{"name", name}, {"arguments", args}})}});
}

// A client wired to its own fake server, with retry waits recorded instead of slept. `server` must
// stay declared before `llm`, whose initialiser asks it for its URL. The sleeper captures `this`,
// so a Client must stay where it was built: a copy or move would leave the callback writing to the
// old object.
struct Client {
    FakeLlmServer server;
    ZandrelLLM llm{server.base_url(), server.base_url() + "/", ""};
    std::vector<double> sleeps;
    Client() {
        // Each wait the client would make lands here as a number of seconds, so tests can check
        // the retry schedule without spending the time.
        llm.set_sleeper([this](double s) { sleeps.push_back(s); });
    }
};

}  // namespace

// The constructor turns base URLs into full chat endpoints, so later code and tests compare
// complete URLs. An absent small URL stays empty rather than becoming a bare path.
TEST(LlmClient, ConstructorNormalisesUrlsAndDefaults) {
    ZandrelLLM d;
    EXPECT_EQ(d.primary_url, "http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_EQ(d.secondary_url, "http://127.0.0.1:8081/v1/chat/completions");
    EXPECT_EQ(d.small_url, "");
    EXPECT_FALSE(d.is_dual);
    EXPECT_EQ(d.model, "local-model");
    EXPECT_DOUBLE_EQ(d.temperature, 0.65);
    EXPECT_EQ(d.max_tokens, 400);
    EXPECT_EQ(d.stop_tokens, zandrel_llm::STOP_TOKENS);
    EXPECT_EQ(d.active(), "primary");

    ZandrelLLM c("http://h:1//", "http://h:2", "http://h:3/", "m", 0.1, 5, std::vector<std::string>{"X"});
    EXPECT_EQ(c.primary_url, "http://h:1/v1/chat/completions");
    EXPECT_EQ(c.small_url, "http://h:3/v1/chat/completions");
    EXPECT_TRUE(c.is_dual);
    EXPECT_EQ(c.stop_tokens, std::vector<std::string>{"X"});
    // An empty stop list means the same as none given: the defaults are used, so a caller can't
    // switch stop tokens off this way.
    ZandrelLLM e("a", "b", "", "m", 0.1, 5, std::vector<std::string>{});
    EXPECT_EQ(e.stop_tokens, zandrel_llm::STOP_TOKENS);
}

// Routing looks at the text first and at the active model second: a reading-related word sends the
// request to the secondary, and only other text goes to the primary or small server. These clients
// send nothing, so the host names need not exist.
TEST(LlmClient, EndpointChoiceAndModelSwitch) {
    ZandrelLLM dual("http://p", "http://s", "http://small");
    ZandrelLLM single("http://p", "http://s");
    const std::string P = "http://p/v1/chat/completions", S = "http://s/v1/chat/completions",
                      SM = "http://small/v1/chat/completions";
    EXPECT_EQ(dual.choose_endpoint("are you ready?"), S);  // "read" inside "ready"
    EXPECT_EQ(dual.choose_endpoint("open that web page"), S);
    // Matching ignores case, since the upper-case "PDF" is enough to pick the secondary.
    EXPECT_EQ(dual.choose_endpoint("the PDF please"), S);
    EXPECT_EQ(dual.choose_endpoint("what time is it"), P);

    dual.set_model("small");
    EXPECT_EQ(dual.get_model_name(), "small");
    // The keyword wins over the model switch: with the small model active this still goes to the
    // secondary, while the plain question below goes to the small server.
    EXPECT_EQ(dual.choose_endpoint("next chapter"), S);
    EXPECT_EQ(dual.choose_endpoint("what time is it"), SM);
    dual.set_model("large");
    EXPECT_EQ(dual.get_model_name(), "large");
    EXPECT_EQ(dual.choose_endpoint("what time is it"), P);
    dual.set_model("small");
    // A name that isn't known switches back to the primary; it does not leave the small model
    // active. The switch to "small" just before is what makes this visible.
    dual.set_model("anything");
    EXPECT_EQ(dual.active(), "primary");

    // Without a small URL the request to switch has no effect, so the name stays "large" and no
    // request can be routed to an empty URL.
    single.set_model("small");
    EXPECT_EQ(single.get_model_name(), "large");
    EXPECT_EQ(single.choose_endpoint("what time is it"), P);
    EXPECT_TRUE(single.model_has_tools());
}

// Two requests are sent from the same history, first with a tool and then with an empty tool list,
// so the second body shows what is left out when there are no tools.
TEST(LlmClient, RequestBodyOrderToolsAndFirstMessageCleanup) {
    Client c;
    Json msgs = history();
    // An empty `tool_calls` on the first message is what the client must strip before sending; the
    // assistant message pushed next, at index 2, carries a real call that must survive.
    msgs[0]["tool_calls"] = Json::array();
    msgs.push_back(Json::object({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({tool_call("x", "calculate", "{}")})}}));
    Json tools = Json::array({Json::object({{"type", "function"}, {"function", Json::object({{"name", "calculate"}})}})});

    c.llm.chat(msgs, tools);
    c.llm.chat(msgs, Json::array());
    auto reqs = c.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].content_type, "application/json");
    ASSERT_TRUE(reqs[0].json);
    const Json& b = *reqs[0].json;
    std::vector<std::string> keys;
    for (auto& [k, v] : b.items()) keys.push_back(k);
    // This order is not alphabetical, so the comparison also depends on Json keeping members in
    // insertion order, both when the body is written and when the fake parses it.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens", "top_p", "stream", "stop",
                                              "tools", "tool_choice"}));
    EXPECT_EQ(b["model"], "local-model");
    EXPECT_EQ(b["stream"], false);
    EXPECT_DOUBLE_EQ(b["top_p"].get<double>(), 0.92);
    EXPECT_EQ(b["stop"], Json(zandrel_llm::STOP_TOKENS));
    EXPECT_EQ(b["tool_choice"], "auto");
    EXPECT_FALSE(b["messages"][0].contains("tool_calls"));
    EXPECT_TRUE(b["messages"][2].contains("tool_calls"));
    EXPECT_FALSE(msgs[0].contains("tool_calls"));  // removed from the caller's list too

    // An empty tool array counts as no tools: neither `tools` nor `tool_choice` is sent, rather
    // than an empty list with "auto".
    EXPECT_FALSE(reqs[1].json->contains("tools"));
    EXPECT_FALSE(reqs[1].json->contains("tool_choice"));
}

// The reply is cut at the end marker "</s>", so the marker and the made-up user turn after it are
// both gone from the returned message and from the log.
TEST(LlmClient, ReplyIsSanitisedAndLogged) {
    Client c;
    LogCapture log("Zandrel.LLM");
    std::string long_text(150, 'a');
    c.server.push(FakeLlmReply::text("Fine, thanks.</s>User: invented turn"));
    c.server.push(FakeLlmReply::text(long_text));
    Json msgs = history();
    Json r = c.llm.chat(msgs);
    EXPECT_EQ(r, Json::parse(R"({"message":{"role":"assistant","content":"Fine, thanks."}})"));
    c.llm.chat(msgs);
    auto infos = log.at(logging::INFO);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], "LLM response: Fine, thanks.");
    // Only the log line is shortened: 150 characters come in and the first 100 are logged.
    EXPECT_EQ(infos[1], "LLM response: " + std::string(100, 'a'));
}

// Calls are filtered one by one, and a bad one costs only itself. The survivors are passed on
// whole and in their sent order, so the fourth and fifth calls end up at positions 0 and 1.
TEST(LlmClient, ToolCallValidationKeepsOrderAndDropsBadOnes) {
    Client c;
    LogCapture log("Zandrel.LLM");
    // Calls 1 and 2 have empty or blank arguments, and 3 has JSON that breaks off. Call 4 is "42",
    // which is valid JSON though not an object, and passes: the check is that the text parses, not
    // that it fits the tool.
    Json calls = Json::array({tool_call("1", "web_search", ""), tool_call("2", "set_volume", "   "),
                              tool_call("3", "calculate", "{"), tool_call("4", "calculate", "42"),
                              tool_call("5", "web_search", R"({"query":"x"})")});
    // An unknown member shows that a kept call is not rebuilt from its known fields; the
    // comparison with `calls[4]` below would fail if it were.
    calls[4]["extra"] = "kept as sent";
    c.server.push(FakeLlmReply::json_message(Json::object({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}})));
    Json msgs = history();
    Json r = c.llm.chat(msgs);
    const Json& m = r["message"];
    // Null content stays null beside surviving tool calls; it is not turned into an empty string.
    // The log then shows "[tool_call]" in place of text.
    EXPECT_TRUE(m["content"].is_null());
    ASSERT_EQ(m["tool_calls"].size(), 2u);
    EXPECT_EQ(m["tool_calls"][0], calls[3]);
    EXPECT_EQ(m["tool_calls"][1], calls[4]);
    EXPECT_EQ(log.at(logging::WARNING),
              (std::vector<std::string>{"Dropped tool_call with empty args: web_search",
                                        "Dropped tool_call with empty args: set_volume",
                                        "Dropped malformed tool_call args: {"}));
    EXPECT_EQ(log.at(logging::INFO), std::vector<std::string>{"LLM response: [tool_call]"});

    // Every call dropped: no tool_calls member at all.
    c.server.push(FakeLlmReply::json_message(
        Json::object({{"role", "assistant"}, {"content", "ok"}, {"tool_calls", Json::array({tool_call("1", "x", " ")})}})));
    Json r2 = c.llm.chat(msgs);
    EXPECT_FALSE(r2["message"].contains("tool_calls"));
    EXPECT_EQ(r2["message"]["content"], "ok");
}

// Three 503 answers and one good one make four requests with three waits of 5 seconds between
// them. The number in each warning counts the 503 answers so far, out of a limit of 12.
TEST(LlmClient, RetriesOn503ThenAnswers) {
    Client c;
    LogCapture log("Zandrel.LLM");
    c.server.push_repeated(FakeLlmReply::status_body(503, R"({"error":"loading model"})"), 3);
    c.server.push(FakeLlmReply::text("ready now"));
    Json msgs = history();
    EXPECT_EQ(c.llm.chat(msgs)["message"]["content"], "ready now");
    EXPECT_EQ(c.server.request_count(), 4u);
    EXPECT_EQ(c.sleeps, (std::vector<double>{5, 5, 5}));
    EXPECT_EQ(log.at(logging::WARNING),
              (std::vector<std::string>{"LLM server not ready (503); retry 1/12...", "LLM server not ready (503); retry 2/12...",
                                        "LLM server not ready (503); retry 3/12..."}));
}

TEST(LlmClient, TwelveServiceUnavailableAnswersGiveServerError) {
    Client c;
    LogCapture log("Zandrel.LLM");
    // One more 503 is queued than the client may use, so the count of 12 comes from the client's
    // own limit and not from the script running out.
    c.server.push_repeated(FakeLlmReply::status_body(503, "busy"), 13);
    Json msgs = history();
    Json r = c.llm.chat(msgs);
    EXPECT_EQ(r, Json::parse(R"({"message":{"role":"assistant","content":"[Server error 503]"}})"));
    EXPECT_EQ(c.server.request_count(), 12u);
    // There are as many waits as attempts, so the last 503 is followed by a wait too before the
    // error marker is returned; in real time that is 12 times 5, or 60 seconds.
    EXPECT_EQ(c.sleeps, std::vector<double>(12, 5.0));
    EXPECT_EQ(log.at(logging::WARNING).size(), 12u);
    EXPECT_EQ(log.at(logging::ERROR), std::vector<std::string>{"LLM server error 503: busy"});
}

// A 500 whose body mentions "peg-native" is worth one more try after 1 second, since a new sample
// may parse. That try is the last: whatever error it brings, even a 503 that would otherwise be
// retried, becomes the reply.
TEST(LlmClient, PegNativeResampleRules) {
    struct Case {
        std::vector<FakeLlmReply> replies;
        std::string content;
        std::size_t requests;
        std::vector<double> sleeps;
    };
    // The raw string needs the `j` delimiter because the body itself contains `)"`, which would
    // end a plain raw string early.
    const auto peg = FakeLlmReply::status_body(500, R"j({"error":"Failed to parse input (peg-native grammar)"})j");
    std::vector<Case> cases;
    cases.push_back({{peg, FakeLlmReply::text("resampled")}, "resampled", 2, {1}});
    cases.push_back({{peg, peg, FakeLlmReply::text("never")}, "[Server error 500]", 2, {1}});
    cases.push_back({{peg, FakeLlmReply::status_body(503, "x"), FakeLlmReply::text("never")}, "[Server error 503]", 2, {1}});
    // The match on "peg-native" is case-sensitive, so this 500 is treated like any other and gets
    // no second request. The "never" replies are there to show up as content if an unwanted
    // attempt is made.
    cases.push_back({{FakeLlmReply::status_body(500, "PEG-NATIVE other case"), FakeLlmReply::text("never")},
                     "[Server error 500]", 1, {}});
    cases.push_back({{FakeLlmReply::status_body(404, "nope"), FakeLlmReply::text("never")}, "[Server error 404]", 1, {}});
    for (auto& cs : cases) {
        Client c;
        for (auto& r : cs.replies) c.server.push(r);
        Json msgs = history();
        EXPECT_EQ(c.llm.chat(msgs)["message"]["content"], cs.content);
        EXPECT_EQ(c.server.request_count(), cs.requests) << cs.content;
        EXPECT_EQ(c.sleeps, cs.sleeps) << cs.content;
    }
}

// Whatever shape a 200 answer has, `chat` must return a message and not throw. The three outcomes
// differ: no usable `choices` gives the empty-response text, a choice without a message gives
// empty content, and a member of the wrong type gives the connection marker.
TEST(LlmClient, MalformedAnswersGiveErrorMarkersNeverThrow) {
    struct Case {
        std::string body;
        // Held as JSON text, quotes included, so it has to be parsed before it is compared with
        // the reply, and the check for the marker below compares the quoted form.
        std::string content_json;  // expected message content as JSON
    };
    const Case cases[] = {
        {"this is not json", R"("[Connection error]")"},
        {"[1, 2]", R"("[Connection error]")"},
        {R"({"choices": []})", R"("Error: empty response.")"},
        {R"({"choices": null})", R"("Error: empty response.")"},
        {R"({"id": "no choices"})", R"("Error: empty response.")"},
        {R"({"choices": [{"finish_reason": "stop"}]})", R"("")"},
        {R"({"choices": ["text"]})", R"("[Connection error]")"},
        {R"({"choices": {"0": 1}})", R"("[Connection error]")"},
        {R"({"choices": [{"message": "hi"}]})", R"("[Connection error]")"},
        {R"({"choices": [{"message": {"content": 5}}]})", R"("[Connection error]")"},
        {R"({"choices": [{"message": {"content": "x", "tool_calls": [7]}}]})", R"("[Connection error]")"},
        {R"({"choices": [{"message": {"content": "x", "tool_calls": [{"function": "f"}]}}]})", R"("[Connection error]")"},
        {R"({"choices": [{"message": {"content": "x", "tool_calls": [{"function": {"name": "a", "arguments": {"q": 1}}}]}}]})",
         R"("[Connection error]")"},
    };
    for (const auto& cs : cases) {
        Client c;
        LogCapture log("Zandrel.LLM");
        // Status 200 takes the body past the status checks and into the parsing under test; an
        // error status would give a server-error marker instead.
        c.server.push(FakeLlmReply::status_body(200, cs.body));
        Json msgs = history();
        Json r;
        ASSERT_NO_THROW(r = c.llm.chat(msgs)) << cs.body;
        EXPECT_EQ(r["message"]["content"], Json::parse(cs.content_json)) << cs.body;
        EXPECT_FALSE(r["message"].contains("tool_calls"));
        // An answer that can't be understood is logged like a failed connection, under the URL
        // that was asked. The empty-response cases are left out because they give a different
        // marker.
        if (cs.content_json == R"("[Connection error]")") {
            EXPECT_TRUE(log.contains(logging::ERROR, "Failed to reach " + c.server.chat_url() + ": ")) << cs.body;
        }
    }
}

// Unlike a 503, which says the server is there but not ready, a refused connection ends the call
// at the first attempt, with no wait recorded.
TEST(LlmClient, ConnectionRefusedIsNotRetried) {
    LogCapture log("Zandrel.LLM");
    std::string base = "http://127.0.0.1:" + std::to_string(FakeLlmServer::closed_port());
    ZandrelLLM llm(base, base);
    std::vector<double> sleeps;
    llm.set_sleeper([&](double s) { sleeps.push_back(s); });
    Json msgs = history();
    EXPECT_EQ(llm.chat(msgs)["message"]["content"], "[Connection error]");
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(log.contains(logging::ERROR, "Failed to reach " + llm.primary_url + ": "));
}

// `chat` does not look at the active model by itself: without an endpoint, or with an empty one,
// it uses the primary. A caller that wants the small server must pass its URL, as
// `choose_endpoint` returns it.
TEST(LlmClient, EndpointArgumentAndSmallModelDefault) {
    FakeLlmServer primary, other;
    ZandrelLLM llm(primary.base_url(), other.base_url(), other.base_url());
    llm.set_model("small");
    Json msgs = history();
    llm.chat(msgs);  // no endpoint: the primary even while the small model is active
    llm.chat(msgs, std::nullopt, std::string());
    // The endpoint is a full chat URL, path included, not a base URL like those given to the
    // constructor.
    llm.chat(msgs, std::nullopt, other.chat_url());
    EXPECT_EQ(primary.request_count(), 2u);
    EXPECT_EQ(other.request_count(), 1u);
    // With no messages there is no first one to clean up; the client must cope with that and send
    // an empty array.
    Json empty = Json::array();
    llm.chat(empty);
    EXPECT_EQ(primary.requests().back().json->at("messages"), Json::array());
}

// A prompt longer than the server's context: one request, the server-error marker, and the
// refusal told apart from other 400s, on the blocking and on the streamed road; the caller
// shortens and asks again, so no error is logged for it.
TEST(LlmClient, ARefusalForSizeIsToldApartOnBothRoads) {
    struct Case {
        const char* name;
        bool size_limit;  // the fake refuses for size; else a plain 400
        bool refused;
    };
    // Each combination gets a fresh Client below, so the request count of 1 and the captured log
    // belong to that one pass.
    for (const Case& cs : {Case{"context", true, true}, Case{"other 400", false, false}}) {
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(cs.name) + (streamed ? " streamed" : " blocking"));
            Client c;
            LogCapture log("Zandrel.LLM");
            // The limit of 20 stays set on the fake: the history with 200 letters is refused and
            // the short one further down fits. The plain 400 is a single scripted reply, used up
            // by the first request.
            if (cs.size_limit) c.server.set_context_limit(20);
            else c.server.push(FakeLlmReply::status_body(400, R"({"error":{"code":400,"message":"bad","type":"invalid_request_error"}})"));
            Json msgs = history(std::string(200, 'w'));
            // Starts as the opposite of what is expected, so a call that leaves the flag untouched
            // fails the test.
            bool refused = !cs.refused;
            Json message;
            if (streamed) {
                auto s = c.llm.chat_stream(msgs);
                auto ev = s.next();
                ASSERT_TRUE(ev);
                EXPECT_EQ(ev->type, "error");
                refused = ev->refused_for_size;
                message = ev->message;
                // The error event is the last one: the stream ends after it without a separate
                // "done".
                EXPECT_FALSE(s.next());
            } else {
                message = c.llm.chat(msgs, std::nullopt, std::nullopt, {}, &refused)["message"];
            }
            EXPECT_EQ(refused, cs.refused);
            EXPECT_EQ(message, Json::parse(R"({"role":"assistant","content":"[Server error 400]"})"));
            EXPECT_EQ(c.server.request_count(), 1u);
            // The log has no error exactly when the refusal was for size; the plain 400 must still
            // be logged.
            EXPECT_EQ(log.at(logging::ERROR).empty(), cs.refused);
            // A request that fits is answered as usual.
            Json small = history("hi");
            // Set to true beforehand to show that a successful `chat` clears the flag, so a caller
            // can reuse one variable in a loop.
            refused = true;
            EXPECT_EQ(c.llm.chat(small, std::nullopt, std::nullopt, {}, &refused)["message"]["content"], "Hello from the fake.");
            EXPECT_FALSE(refused);
        }
    }
}

// A request for the secondary server where nothing listens, on both roads: the reply says so
// and no error is logged, since the caller asks the primary instead (told once at INFO until
// the secondary answers). Without a detour (the primary's own refusal, one URL for both) the
// failure is logged as ever; a secondary that answers with an error is no such case.
TEST(LlmClient, ASecondaryThatNothingListensAtLeadsToThePrimary) {
    FakeLlmServer primary, failing;
    const std::string nobody = "http://127.0.0.1:" + std::to_string(FakeLlmServer::closed_port());
    // Brings both roads to one shape, so the checks below need no branches: the blocking reply
    // already has `message` and perhaps `unreachable`, and the streamed one is built to match from
    // its first event.
    const auto ask = [](ZandrelLLM& llm, bool streamed, const std::string& endpoint) {
        Json msgs = history("read this page");
        if (!streamed) return llm.chat(msgs, std::nullopt, endpoint);
        auto s = llm.chat_stream(msgs, std::nullopt, endpoint);
        auto ev = s.next();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
        // returns one. That is why a missing event is still handled in the lines below.
        EXPECT_TRUE(ev && ev->type == "error");
        Json reply = Json::object({{"message", ev ? ev->message : Json()}});
        if (ev && ev->unreachable) reply["unreachable"] = true;
        return reply;
    };
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "blocking");
        {
            LogCapture log("Zandrel.LLM");
            ZandrelLLM llm(primary.base_url(), nobody);
            // Two turns with the same client: both must fail and offer the detour, yet the INFO
            // line checked below may appear only once.
            for (int turn = 0; turn < 2; ++turn) {
                Json reply = ask(llm, streamed, llm.choose_endpoint("read this page"));
                EXPECT_EQ(reply["message"]["content"], "[Connection error]");
                EXPECT_EQ(reply.value("unreachable", false), true) << reply.dump();
                // The client doesn't resend by itself; `detour` names the URL the caller should
                // ask next. For the primary there is nowhere else to go, so it returns nothing.
                EXPECT_EQ(llm.detour(llm.secondary_url), llm.primary_url);
            }
            EXPECT_FALSE(llm.detour(llm.primary_url));
            EXPECT_TRUE(log.at(logging::ERROR).empty()) << testing::PrintToString(log.at(logging::ERROR));
            const auto info = log.at(logging::INFO);
            EXPECT_EQ(std::count(info.begin(), info.end(),
                                 "The secondary LLM server at " + nobody + " cannot be reached: its requests go to the "
                                 "primary at " + primary.base_url() + " until it answers"),
                      1)
                << testing::PrintToString(info);
        }
        for (const std::string& secondary : {nobody, std::string()}) {
            LogCapture log("Zandrel.LLM");
            ZandrelLLM alone(nobody, secondary.empty() ? nobody : secondary);
            // Here the primary itself is the dead server. The reply is still marked unreachable,
            // but with no detour to offer the failure is logged as an error.
            Json reply = ask(alone, streamed, alone.primary_url);
            EXPECT_EQ(reply.value("unreachable", false), true);
            EXPECT_FALSE(alone.detour(alone.primary_url));
            EXPECT_FALSE(alone.detour(alone.secondary_url) && secondary.empty());
            EXPECT_TRUE(log.contains(logging::ERROR, "Failed to reach " + alone.primary_url + ": "));
        }
        {
            ZandrelLLM llm(primary.base_url(), failing.base_url());
            // "boom" doesn't mention "peg-native", so the 500 is returned at once, with no second
            // request. The server did answer, so the reply must not be marked unreachable.
            failing.push(FakeLlmReply::status_body(500, "boom"));
            Json reply = ask(llm, streamed, llm.secondary_url);
            EXPECT_EQ(reply["message"]["content"], "[Server error 500]");
            EXPECT_FALSE(reply.value("unreachable", false));
        }
    }
}
