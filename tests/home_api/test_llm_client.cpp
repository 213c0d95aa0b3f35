// The home LLM client against the scripted fake (exact streams and failures) and the real
// llama-server (a fixed answer forced by a server-side grammar).
#include "fakes/fake_llm_server.h"
#include "home_api/errors.h"
#include "home_api/llm_client.h"
#include "support/llama_server.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace hapi = zandrel_home_api;
using fakes::FakeLlmReply;

namespace {

// With a zero retry delay, loops over a loading server run without sleeping, and the five-second
// timeout bounds a call that hangs. The tests below treat load_retries as the number of attempts:
// three queued 503 replies use up quick(3), and quick(0) fails before there is any cause to
// report.
hapi::LLMClientOptions quick(int retries = 2) {
    hapi::LLMClientOptions o;
    o.load_retries = retries;
    o.load_retry_delay_s = 0;
    o.timeout_s = 5;
    return o;
}

// The first message carries an empty tool_calls and the second a non-empty one, so a payload built
// from this shows both rules: the empty list is dropped and the filled one is kept.
Json history() {
    return Json::array({Json::object({{"role", "system"}, {"content", "sys"}, {"tool_calls", Json::array()}}),
                        Json::object({{"role", "user"}, {"content", "hi"}, {"tool_calls", Json::array({1})}})});
}

// Collects the pieces in the order the callback receives them. The callback returns true because a
// false return ends the stream early. Exceptions from chat_stream pass straight through, which the
// failure tests rely on.
std::vector<std::string> pieces_of(const hapi::LLMClient& c, const std::string& user_text = "") {
    std::vector<std::string> out;
    c.chat_stream(history(), user_text, [&](const std::string& p) {
        out.push_back(p);
        return true;
    });
    return out;
}

}  // namespace

TEST(HomeLlmClient, EndpointsPayloadAndKeywords) {
    // All three trailing slashes must go before a path is appended, or the URLs would hold an
    // empty path segment.
    hapi::LLMClient only("http://h:1///");
    EXPECT_EQ(only.primary_completions, "http://h:1/v1/chat/completions");
    EXPECT_EQ(only.primary_health, "http://h:1/health");
    // Without a secondary server the text has no influence on the choice.
    EXPECT_EQ(only.choose_completions_url("summarize chapter 3 of this pdf"), only.primary_completions);
    // An empty string for the secondary server counts as none given, so no URL is built from it.
    hapi::LLMClient empty_secondary("http://h:1", std::string(""));
    EXPECT_FALSE(empty_secondary.secondary_completions);

    hapi::LLMClient dual("http://a", std::string("http://b/"));
    // The match ignores case and works on substrings, not words: "already" and "thread" both
    // contain "read" and so go to the secondary server.
    for (std::string t : {"Please READ this", "already done", "thread"}) EXPECT_EQ(dual.choose_completions_url(t), "http://b/v1/chat/completions") << t;
    for (std::string t : {"hello", ""}) EXPECT_EQ(dual.choose_completions_url(t), "http://a/v1/chat/completions") << t;

    Json msgs = history();
    Json body = dual._base_payload(msgs, true);
    // Comparing the serialised text pins the key order and number format as well as the values. No
    // options were passed to this client, so temperature, max_tokens and top_p are the defaults.
    EXPECT_EQ(json_text::dumps(body),
              "{\"model\": \"local-model\", \"messages\": [{\"role\": \"system\", \"content\": \"sys\"}, {\"role\": "
              "\"user\", \"content\": \"hi\", \"tool_calls\": [1]}], \"temperature\": 0.65, \"max_tokens\": 400, "
              "\"top_p\": 0.92, \"stream\": true, \"stop\": [\"</s>\", \"[INST]\", \"<|im_end|>\", \"<|eot_id|>\", "
              "\"<|end|>\"]}");
    EXPECT_TRUE(msgs[0].contains("tool_calls")) << "the caller's messages stay unchanged";
}

TEST(HomeLlmClient, EventStreamLinesAndPieces) {
    hapi::SseDataReader reader;
    std::vector<std::string> got;
    auto keep = [&](const std::string& p) {
        got.push_back(p);
        return true;
    };
    // The CRLF is split over two feeds, so the reader has to carry state between calls. The
    // missing space after "data:" is also accepted.
    reader.feed("data:{\"a\":1}\r", keep);
    // Covers trailing space, which is trimmed, and comment, event, id and blank lines, which yield
    // nothing. A lone carriage return ends "three" as a line.
    reader.feed("\ndata: two \r\n: comment\nevent: x\nid: 1\n\ndata: three\rdata: four", keep);
    // "data: four" has no line end, so it is still buffered and is only delivered by finish.
    reader.finish(keep);
    EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "two", "three", "four"}));

    fakes::FakeLlmServer fake;
    hapi::LLMClient c(fake.base_url(), std::nullopt, quick());
    // Unparseable data, an empty choices list, a delta without content and a null content are each
    // skipped without ending the stream. [DONE] does end it, so the content after it is not
    // delivered.
    fake.push(FakeLlmReply::stream({fakes::data_raw("not json"), fakes::data_content("one "),
                                    fakes::data_raw("{\"choices\": []}"), fakes::data_delta(Json::object({{"role", "assistant"}})),
                                    fakes::data_delta(Json::object({{"content", nullptr}})), fakes::data_content("two"),
                                    fakes::data_raw("[DONE]"), fakes::data_content("never")},
                                   false));
    EXPECT_EQ(pieces_of(c), (std::vector<std::string>{"one ", "two"}));
    // A stream with no content is a valid answer that gives no pieces, not an error.
    fake.push(FakeLlmReply::stream({}));
    EXPECT_TRUE(pieces_of(c).empty());
    auto sent = fake.requests().back().json;
    EXPECT_EQ((*sent)["stream"], true);
    EXPECT_EQ((*sent)["top_p"], 0.92);
    EXPECT_FALSE((*sent)["messages"][0].contains("tool_calls"));
}

TEST(HomeLlmClient, StreamFailures) {
    testsupport::LogCapture logs("Zandrel.HomeAPI");
    fakes::FakeLlmServer fake;
    hapi::LLMClient c(fake.base_url(), std::nullopt, quick());
    fake.push(FakeLlmReply::status_body(500, "boom"));
    try {
        pieces_of(c);
        // FAIL returns from the test, so a call that wrongly succeeds cannot slip past the catch
        // block unnoticed.
        FAIL();
    } catch (const hapi::LLMError& e) {
        EXPECT_STREQ(e.what(), "LLM HTTP 500: boom");
        // The upstream status appears only in the message; the error's own status_code is 503 even
        // though the server answered 500.
        EXPECT_EQ(e.status_code, 503);
    }
    fake.push(FakeLlmReply::status_body(503, "loading"));
    std::size_t before = fake.request_count();
    try {
        pieces_of(c);
        FAIL();
    } catch (const hapi::LLMError& e) {
        EXPECT_STREQ(e.what(), "LLM loading");
    }
    // One request more, although quick() allows two attempts: the streaming call does not retry a
    // 503 itself but throws at once and logs the delay as a hint.
    EXPECT_EQ(fake.request_count(), before + 1);
    bool warned = false;
    for (const auto& m : logs.messages(logging::WARNING)) warned = warned || m == "LLM not ready (503 stream); retry after 0.0s";
    EXPECT_TRUE(warned);
    // This is valid JSON but not an object, and it raises an error, whereas text that does not
    // parse at all is skipped.
    fake.push(FakeLlmReply::stream({fakes::data_raw("[1, 2]")}));
    EXPECT_THROW(pieces_of(c), std::runtime_error);

    hapi::LLMClient refused("http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port()), std::nullopt, quick());
    // A server that cannot be reached is told as the whole-answer road tells it.
    try {
        pieces_of(refused);
        FAIL();
    } catch (const hapi::LLMError& e) {
        // Searching from position 0 makes this a prefix check, since the rest of the message
        // depends on the transport error.
        EXPECT_EQ(std::string(e.what()).rfind("LLM unavailable: ", 0), 0u) << e.what();
    }
}

TEST(HomeLlmClient, StoppingEarlyClosesTheUpstreamConnection) {
    fakes::FakeLlmServer fake;
    hapi::LLMClient c(fake.base_url(), std::nullopt, quick());
    FakeLlmReply r = FakeLlmReply::stream_text({"a", "b"});
    // The reply does not end by itself after the two pieces, so the disconnect awaited below has
    // to come from the client.
    r.end = FakeLlmReply::End::Stall;
    r.flush_each = true;
    fake.push(r);
    int seen = 0;
    // The first piece makes seen 1, and 1 < 1 is false, so the callback stops the stream before
    // "b" is delivered.
    c.chat_stream(history(), "", [&](const std::string&) { return ++seen < 1; });
    EXPECT_EQ(seen, 1);
    // The server notices the closed connection some time after chat_stream returns, hence a
    // bounded wait instead of an immediate check.
    EXPECT_TRUE(fake.wait_for_disconnects(1, std::chrono::seconds(20)));
}

TEST(HomeLlmClient, AccumulatedChatRetriesLoadingAndAssemblesToolCalls) {
    fakes::FakeLlmServer fake;
    hapi::LLMClient c(fake.base_url(), std::nullopt, quick(3));
    fake.push(FakeLlmReply::status_body(503, "warming"));
    // Fragments are grouped by index, not by arrival: index 1 comes first, and index 0 comes in
    // two parts whose names and arguments are joined, "fir" + "st". The id may arrive in a later
    // part. A fragment without an index opens a new call after the others, here at position 2.
    fake.push(FakeLlmReply::stream(
        {fakes::data_raw("{\"model\": \"m\", \"choices\": []}"),
         fakes::data_tool_fragment(1, std::string("call_b"), std::string("second"), std::string("{}")),
         fakes::data_tool_fragment(0, std::nullopt, std::string("fir"), std::string("{\"a\"")),
         fakes::data_tool_fragment(0, std::string("call_a"), std::string("st"), std::string(": 1}")),
         fakes::data_tool_fragment(std::nullopt, std::nullopt, std::string("third"), std::nullopt),
         fakes::data_raw("{\"choices\": [{\"delta\": {\"content\": \"ok\"}, \"finish_reason\": \"tool_calls\"}]}")}));
    Json r = c.chat(history());
    EXPECT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(r["content"], "ok");
    EXPECT_EQ(r["model"], "m");
    EXPECT_EQ(r["finish_reason"], "tool_calls");
    // An assertion, because the lines below index into the list.
    ASSERT_EQ(r["tool_calls"].size(), 3u);
    EXPECT_EQ(r["tool_calls"][0]["id"], "call_a");
    EXPECT_EQ(r["tool_calls"][0]["function"]["name"], "first");
    EXPECT_EQ(r["tool_calls"][0]["function"]["arguments"], "{\"a\": 1}");
    // A call whose fragments never gave an id gets an empty string, not null.
    EXPECT_EQ(r["tool_calls"][2]["id"], "");
    EXPECT_EQ(r["tool_calls"][2]["function"]["name"], "third");

    fake.push(FakeLlmReply::stream_text({"x"}));
    // An answer without tool calls gives null here, not an empty array.
    EXPECT_EQ(c.chat(history())["tool_calls"], nullptr);
    fake.push(FakeLlmReply::status_body(500, std::string(1000, 'z')));
    try {
        c.chat(history());
        FAIL();
    } catch (const hapi::LLMError& e) {
        // The error body is cut to 300 characters, so a long error page does not flood the
        // message.
        EXPECT_EQ(std::string(e.what()), "LLM HTTP 500: " + std::string(300, 'z'));
    }
    // Three replies match the three attempts of quick(3); the body of a 503 ends up in the final
    // error.
    fake.push_repeated(FakeLlmReply::status_body(503, "still"), 3);
    try {
        c.chat(history());
        FAIL();
    } catch (const hapi::LLMError& e) {
        EXPECT_STREQ(e.what(), "LLM unavailable: 503 Loading model: still");
    }
    hapi::LLMClient none(fake.base_url(), std::nullopt, quick(0));
    try {
        none.chat(history());
        FAIL();
    } catch (const hapi::LLMError& e) {
        // With zero attempts no failure was recorded, so the cause reads "unknown".
        EXPECT_STREQ(e.what(), "LLM unavailable: unknown");
        EXPECT_EQ(e.status_code, 503);
    }
}

TEST(HomeLlmClient, HealthProbe) {
    fakes::FakeLlmServer fake;
    const std::string down = "http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port());
    Json h = hapi::LLMClient(down).health();
    EXPECT_EQ(h["primary"], false);
    EXPECT_EQ(h["secondary"], false);
    // An unconfigured secondary is reported as false but gets no entry in detail, which therefore
    // holds the primary alone.
    EXPECT_EQ(h["detail"].size(), 1u);
    EXPECT_TRUE(h["detail"]["primary"].contains("error"));
    EXPECT_EQ(h["detail"]["primary"]["url"], down + "/health");
    // The two servers are probed independently: a dead secondary leaves the primary's result as it
    // is.
    Json both = hapi::LLMClient(fake.base_url(), down).health();
    EXPECT_EQ(both["primary"], true);
    EXPECT_EQ(both["detail"]["primary"]["status_code"], 200);
    EXPECT_EQ(both["secondary"], false);
}

TEST(HomeLlmClient, RealLlamaServerAnswersWholeAndStreamed) {
    const char* reply = "Hello there, friend.";
    std::unique_ptr<testsupport::LlamaServer> server;
    try {
        // The reply is placed unescaped inside a quoted grammar literal, so a quote or backslash
        // in it would change the grammar.
        server = std::make_unique<testsupport::LlamaServer>(
            std::vector<std::string>{"--grammar", std::string("root ::= \"") + reply + "\""});
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    hapi::LLMClientOptions o;
    // The limit must leave room for the whole sentence; a cut answer would not finish with "stop".
    o.max_tokens = 40;
    hapi::LLMClient c(server->base_url(), std::nullopt, o);
    const Json plain = Json::array({Json::object({{"role", "system"}, {"content", "You are a test."}}),
                                    Json::object({{"role", "user"}, {"content", "Say hello."}})});
    Json whole = c.chat(plain);
    EXPECT_EQ(whole["content"], reply);
    EXPECT_EQ(whole["finish_reason"], "stop");
    std::string joined;
    int count = 0;
    c.chat_stream(plain, "", [&](const std::string& p) {
        joined += p;
        ++count;
        return true;
    });
    EXPECT_EQ(joined, reply);
    // More than one piece shows that the text really was streamed and not delivered in one go.
    EXPECT_GT(count, 1);
    EXPECT_EQ(c.health()["primary"], true);
}
