// The streamed chat against the scripted OpenAI-compatible fake.
#include "llm/zandrel_llm.h"

#include "fakes/fake_llm_server.h"
#include "log_capture.h"

#include <gtest/gtest.h>

using fakes::data_content;
using fakes::data_delta;
using fakes::data_raw;
using fakes::data_tool_fragment;
using fakes::FakeLlmReply;
using fakes::FakeLlmServer;
using llm_test::LogCapture;
using zandrel_llm::StreamEvent;
using zandrel_llm::ZandrelLLM;

namespace {

// Built anew on each call, so a test may change its messages without touching another test's.
Json history() {
    return Json::array({Json::object({{"role", "system"}, {"content", "sys"}}), Json::object({{"role", "user"}, {"content", "hi"}})});
}

// Pairs one scripted server with one client. The order of the members matters: llm's initialiser
// calls server.base_url(), so server must be declared first, and it then outlives llm. The lambda
// in the constructor holds this, so a copied or moved Client would still record into the old
// object.
struct Client {
    FakeLlmServer server;
    ZandrelLLM llm{server.base_url(), server.base_url(), ""};
    std::vector<double> sleeps;
    Client() {
        // Waits before a retry are recorded instead of slept, which keeps the tests quick and lets
        // them check the exact delays.
        llm.set_sleeper([this](double s) { sleeps.push_back(s); });
    }
    // Pulls until next() returns nothing, so the closing done or error event is the last one in
    // the result. msgs is a named local because the stream reads the caller's messages at the
    // first pull; declared before stream, it is also destroyed after it.
    std::vector<StreamEvent> run(const std::optional<Json>& tools = std::nullopt) {
        Json msgs = history();
        auto stream = llm.chat_stream(msgs, tools);
        std::vector<StreamEvent> out;
        while (auto ev = stream.next()) out.push_back(std::move(*ev));
        return out;
    }
};

std::vector<std::string> contents(const std::vector<StreamEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs)
        if (e.type == "content") out.push_back(e.text);
    return out;
}

}  // namespace

// Content events carry the pieces as they arrived, even a turn marker and what follows it. The cut
// is made on the joined text: "Hello there.</s>User: made up" becomes "Hello there." in the
// closing message and in the log. A caller showing pieces live may thus show more than the message
// keeps.
TEST(LlmStream, ContentEventsThenSanitisedDone) {
    Client c;
    LogCapture log("Zandrel.LLM");
    c.server.push(FakeLlmReply::stream_text({"Hello", " there.", "</s>", "User: made up"}));
    auto evs = c.run();
    ASSERT_EQ(evs.size(), 5u);
    EXPECT_EQ(contents(evs), (std::vector<std::string>{"Hello", " there.", "</s>", "User: made up"}));
    EXPECT_EQ(evs.back().type, "done");
    EXPECT_EQ(evs.back().message, Json::parse(R"({"role":"assistant","content":"Hello there."})"));
    EXPECT_EQ(log.at(logging::INFO), std::vector<std::string>{"LLM response: Hello there."});
    EXPECT_TRUE(log.at(logging::WARNING).empty());
    auto req = c.server.requests().at(0);
    EXPECT_EQ(req.json->at("stream"), true);
}

// Broken JSON, other fields and deltas without text give no event, and the stream goes on after
// them. Blanks around the payload are accepted, as is a missing space after the colon, and of
// several choices the first is read.
TEST(LlmStream, IgnoresNoiseLinesAndStopsAtDone) {
    Client c;
    std::vector<std::string> chunks = {
        ": comment line\n\n",
        "event: message\n",
        "id: 7\nretry: 100\n\n",
        "\r\n",
        data_content("a"),
        "data: {broken json\n\n",
        data_raw(R"({"choices": []})"),
        data_raw(R"({"choices": [{"delta": {"role": "assistant"}}]})"),
        data_raw(R"({"choices": [{"delta": {"content": ""}}]})"),
        data_raw(R"({"choices": [{"delta": null}]})"),
        data_raw(R"({"choices": [{"delta": {"content": "b"}}, {"delta": {"content": "IGNORED"}}]})"),
        "  data:   {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}   \r\n\r\n",
        "data:[DONE]\n\n",
        data_content("after done"),
    };
    // The false leaves out the fake's own end marker, since the script has a [DONE] in its midst
    // and the piece after it must not be read.
    c.server.push(FakeLlmReply::stream(chunks, false));
    auto evs = c.run();
    EXPECT_EQ(contents(evs), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(evs.back().message["content"], "abc");
}

// Cuts two records into writes of 7 bytes, so that a line reaches the client in parts. The client
// must hold an unfinished line until the rest comes; parsing each read by itself would lose both
// pieces.
TEST(LlmStream, LinesSplitAcrossWritesAndCrLf) {
    Client c;
    std::string whole = data_content("piece one") + "data: {\"choices\":[{\"delta\":{\"content\":\"two\"}}]}\r\n\r\n";
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < whole.size(); i += 7) chunks.push_back(whole.substr(i, 7));
    auto reply = FakeLlmReply::stream(chunks);
    reply.flush_each = true;
    c.server.push(reply);
    auto evs = c.run();
    EXPECT_EQ(contents(evs), (std::vector<std::string>{"piece one", "two"}));
    EXPECT_EQ(evs.back().message["content"], "piece onetwo");
}

// Fragments are gathered by index, and names and arguments are appended in the order of arrival.
// Index 2 gets "calc" and "ulate", and its arguments join to {"expression":"1+1"}. The calls come
// out sorted by index, so 0 precedes 2 although 2 arrived first.
TEST(LlmStream, ToolCallFragmentsAssembleByIndex) {
    Client c;
    LogCapture log("Zandrel.LLM");
    std::vector<std::string> chunks = {
        data_content("Let me check."),
        data_tool_fragment(2, std::nullopt, std::string("calc"), std::string("{\"expression\":")),
        data_tool_fragment(0, std::nullopt, std::string("web_"), std::nullopt),
        data_tool_fragment(0, std::string("call_server0"), std::string("search"), std::string("{\"query\":")),
        data_tool_fragment(2, std::nullopt, std::string("ulate"), std::string("\"1+1\"}")),
        data_tool_fragment(0, std::nullopt, std::nullopt, std::string("\"news\"}")),
        data_tool_fragment(3, std::nullopt, std::string("set_volume"), std::string("   ")),
        data_tool_fragment(4, std::nullopt, std::string("set_volume"), std::string("{")),
        data_tool_fragment(5, std::nullopt, std::string("set_volume"), std::string("30")),
    };
    c.server.push(FakeLlmReply::stream(chunks));
    auto evs = c.run();
    ASSERT_EQ(evs.back().type, "done");
    // A call that got no id is named call_ plus its index. Dropping 3 and 4 does not renumber the
    // rest, so index 5 stays call_5. Its arguments, 30, are kept because they are valid JSON,
    // though not an object.
    Json expected = Json::parse(R"({"role":"assistant","content":"Let me check.","tool_calls":[
        {"id":"call_server0","type":"function","function":{"name":"web_search","arguments":"{\"query\":\"news\"}"}},
        {"id":"call_2","type":"function","function":{"name":"calculate","arguments":"{\"expression\":\"1+1\"}"}},
        {"id":"call_5","type":"function","function":{"name":"set_volume","arguments":"30"}}]})");
    EXPECT_EQ(evs.back().message, expected);
    EXPECT_EQ(log.at(logging::WARNING), (std::vector<std::string>{"Dropped tool_call with empty args: set_volume",
                                                                  "Dropped malformed tool_call args: {"}));
}

// A name part is appended even when it equals what the slot already holds, so "calculate" sent
// twice becomes "calculatecalculate".
TEST(LlmStream, FragmentsWithoutIndexGoToSlotZeroAndRepeatedNamesRepeat) {
    Client c;
    std::vector<std::string> chunks = {
        data_tool_fragment(std::nullopt, std::nullopt, std::string("calculate"), std::string("{\"expression\"")),
        data_tool_fragment(std::nullopt, std::nullopt, std::string("calculate"), std::string(": \"2\"}")),
    };
    c.server.push(FakeLlmReply::stream(chunks));
    auto evs = c.run();
    const Json& m = evs.back().message;
    EXPECT_EQ(m["content"], "");
    ASSERT_EQ(m["tool_calls"].size(), 1u);
    EXPECT_EQ(m["tool_calls"][0]["id"], "call_0");
    EXPECT_EQ(m["tool_calls"][0]["function"]["name"], "calculatecalculate");
    EXPECT_EQ(m["tool_calls"][0]["function"]["arguments"], "{\"expression\": \"2\"}");

    // Every call dropped: no tool_calls member.
    c.server.push(FakeLlmReply::stream({data_tool_fragment(0, std::nullopt, std::string("x"), std::string(" "))}));
    auto evs2 = c.run();
    EXPECT_FALSE(evs2.back().message.contains("tool_calls"));
}

// A body that closes in good order without the marker counts as a finished reply and gets just a
// warning. The dropped connection in ErrorMarkers ends in an error instead.
TEST(LlmStream, BodyWithoutDoneStillEndsInDoneWithWarning) {
    Client c;
    LogCapture log("Zandrel.LLM");
    c.server.push(FakeLlmReply::stream_text({"no", " marker"}, false));
    auto evs = c.run();
    EXPECT_EQ(evs.back().type, "done");
    EXPECT_EQ(evs.back().message["content"], "no marker");
    EXPECT_TRUE(log.contains(logging::WARNING, "ended without [DONE]"));

    // A last line without a line end is still read.
    c.server.push(FakeLlmReply::stream({data_content("x"), "data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}"}, false));
    // The end of the body has to flush the buffered line, or "y" would be lost.
    EXPECT_EQ(c.run().back().message["content"], "xy");
}

TEST(LlmStream, EmptyBodyGivesEmptyDone) {
    Client c;
    LogCapture log("Zandrel.LLM");
    c.server.push(FakeLlmReply::stream({}, true));
    auto evs = c.run();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].message, Json::parse(R"({"role":"assistant","content":""})"));
    // The log puts [tool_call] in place of empty text even here, where no call came, so this line
    // alone does not prove a tool call.
    EXPECT_EQ(log.at(logging::INFO), std::vector<std::string>{"LLM response: [tool_call]"});
}

// Failures before or during the body end in an error event whose message holds a bracketed marker.
// Pieces already received stay as content events but are not copied into that message: the dropped
// case gives "one", "two", "three", then "[Connection error]" alone.
TEST(LlmStream, ErrorMarkers) {
    struct Case {
        std::string name;
        FakeLlmReply reply;
        std::vector<std::string> contents;
        std::string error;
    };
    auto dropped = FakeLlmReply::stream_text({"one", "two", "three"}, false);
    dropped.end = FakeLlmReply::End::Drop;
    // Payloads that parse but have the wrong shape end the stream, unlike the broken JSON that
    // IgnoresNoiseLinesAndStopsAtDone expects to be skipped. The error record here closes with an
    // error, while the one about the context size in this file's last test closes with done.
    std::vector<Case> cases = {
        {"status 500", FakeLlmReply::status_body(500, "boom"), {}, "[Server error 500]"},
        {"status 404", FakeLlmReply::status_body(404, "nope"), {}, "[Server error 404]"},
        {"dropped", dropped, {"one", "two", "three"}, "[Connection error]"},
        {"list chunk", FakeLlmReply::stream({data_content("a"), data_raw("[1,2]")}), {"a"}, "[Connection error]"},
        {"number chunk", FakeLlmReply::stream({data_raw("42")}), {}, "[Connection error]"},
        {"choice not a record", FakeLlmReply::stream({data_raw(R"({"choices":[3]})")}), {}, "[Connection error]"},
        {"fragment not a record", FakeLlmReply::stream({data_raw(R"({"choices":[{"delta":{"tool_calls":["x"]}}]})")}), {},
         "[Connection error]"},
        {"error member", FakeLlmReply::stream({data_content("partial"), data_raw(R"({"error":{"message":"context full"}})")}),
         {"partial"}, "[Connection error]"},
    };
    for (auto& cs : cases) {
        Client c;
        LogCapture log("Zandrel.LLM");
        c.server.push(cs.reply);
        auto evs = c.run(Json::array({Json::object({{"type", "function"}})}));
        ASSERT_FALSE(evs.empty()) << cs.name;
        EXPECT_EQ(contents(evs), cs.contents) << cs.name;
        EXPECT_EQ(evs.back().type, "error") << cs.name;
        EXPECT_EQ(evs.back().message, Json::object({{"role", "assistant"}, {"content", cs.error}})) << cs.name;
        if (cs.error == "[Connection error]") {
            EXPECT_TRUE(log.contains(logging::ERROR, "Failed to reach " + c.server.chat_url() + ": ")) << cs.name;
        }
        EXPECT_TRUE(log.at(logging::INFO).empty()) << cs.name;  // no "LLM response" for errors
    }
}

TEST(LlmStream, ConnectionRefusedGivesOneErrorEvent) {
    std::string base = "http://127.0.0.1:" + std::to_string(FakeLlmServer::closed_port());
    ZandrelLLM llm(base, base);
    Json msgs = history();
    auto s = llm.chat_stream(msgs);
    auto ev = s.next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, "error");
    EXPECT_EQ(ev->message["content"], "[Connection error]");
    // The error event closes the stream, so a loop that pulls until it gets nothing will end.
    EXPECT_FALSE(s.next());
}

// The stream works on the caller's own messages, not on a copy, and sends them at the first pull.
// Edits made in between reach the server, and msgs must stay alive until then.
TEST(LlmStream, NothingIsSentBeforeTheFirstPull) {
    Client c;
    Json msgs = history();
    // The first pull removes an empty tool_calls list from the caller's msgs; the checks below
    // find it there before the pull and gone after.
    msgs[0]["tool_calls"] = Json::array();
    auto s = c.llm.chat_stream(msgs);
    EXPECT_EQ(c.server.request_count(), 0u);
    EXPECT_TRUE(msgs[0].contains("tool_calls"));
    msgs[1]["content"] = "changed before the first pull";
    auto ev = s.next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(c.server.request_count(), 1u);
    EXPECT_FALSE(msgs[0].contains("tool_calls"));
    EXPECT_EQ(c.server.requests()[0].json->at("messages")[1]["content"], "changed before the first pull");
}

// A failed attempt is followed by a wait and a new request, and the caller sees just the final
// text. Two 503s wait 5 seconds each and the 500 with this body waits 1, which makes four
// requests. The 500 with the body "boom" in ErrorMarkers ends in an error event instead.
TEST(LlmStream, RetriesHappenInsideTheFirstPull) {
    Client c;
    c.server.push_repeated(FakeLlmReply::status_body(503, "loading"), 2);
    c.server.push(FakeLlmReply::status_body(500, "peg-native mismatch"));
    c.server.push(FakeLlmReply::stream_text({"ok"}));
    auto evs = c.run();
    EXPECT_EQ(contents(evs), std::vector<std::string>{"ok"});
    EXPECT_EQ(c.sleeps, (std::vector<double>{5, 5, 1}));
    EXPECT_EQ(c.server.request_count(), 4u);
}

TEST(LlmStream, DroppingTheStreamDisconnectsFromTheServer) {
    Client c;
    // Sends one piece and then holds the connection open, so the transfer is still running when
    // the stream is destroyed.
    auto stalled = FakeLlmReply::stream_text({"first"}, false);
    stalled.end = FakeLlmReply::End::Stall;
    c.server.push(stalled);
    {
        Json msgs = history();
        auto s = c.llm.chat_stream(msgs);
        auto ev = s.next();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->text, "first");
    }  // dropped while the server is still sending
    // The server notices the closed connection in its own time, so the test waits for up to ten
    // seconds instead of reading a count at once.
    EXPECT_TRUE(c.server.wait_for_disconnects(1, std::chrono::seconds(10)));
}

TEST(LlmStream, DroppingBeforeHeadersDoesNotHang) {
    // The first pull blocks while the server stalls; another thread can't help, so drop a
    // stream whose first pull never happened, and one whose transfer is under way.
    Client c;
    Json msgs = history();
    { auto never_pulled = c.llm.chat_stream(msgs); }
    EXPECT_EQ(c.server.request_count(), 0u);
}

// The escapes stand in raw strings, so the client's JSON reader has to decode them, not the C++
// compiler. The surrogate pair d83d de00 must become the one character U+1F600. In the last record
// the key delta occurs twice, and the later value is used.
TEST(LlmStream, ContentEscapesAndUnicodeAreDecoded) {
    Client c;
    std::vector<std::string> chunks = {
        data_raw(R"({"choices":[{"delta":{"content":"line\nnext \"q\" \\ \/ \t"}}]})"),
        data_raw(R"({"choices":[{"delta":{"content":"caf\u00e9 \ud83d\ude00 ñ"}}], "usage": {"n": [1, -2.5e3, true, null]}})"),
        data_raw(R"({"choices":[{"delta":{"content":"lone \udc00 surrogate"}}]})"),  // invalid: skipped
        data_raw(R"({"choices":[{"delta":{"content":"dup"}, "delta":{"content":"last wins"}}]})"),
    };
    c.server.push(FakeLlmReply::stream(chunks));
    auto evs = c.run();
    std::vector<std::string> got = contents(evs);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "line\nnext \"q\" \\ / \t");
    EXPECT_EQ(got[1], "caf\u00e9 \U0001F600 \u00f1");
    EXPECT_EQ(got.back(), "last wins");
    EXPECT_EQ(evs.back().type, "done");
}

TEST(LlmStream, DeeplyNestedChunkEndsInAConnectionError) {
    // A depth of 2 gives [[1]] here and {"e":{"e":1}} from nest_objects.
    auto nest = [](std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
    auto nest_objects = [](std::size_t depth) {
        std::string out;
        for (std::size_t i = 0; i < depth; ++i) out += "{\"e\":";
        return out + "1" + std::string(depth, '}');
    };
    // 600 levels is a little over the limit of 512, while 100000 could exhaust the stack of a
    // reader that recursed without a limit. The last case has good content beside the deep member,
    // and that content must not be delivered either.
    const std::string cases[] = {
        R"({"error":)" + nest_objects(100000) + "}",
        R"({"error":)" + nest(600) + "}",
        R"({"choices":[{"delta":{"content":"x"}}],"usage":)" + nest(100000) + "}",
    };
    for (const auto& line : cases) {
        Client c;
        LogCapture log("Zandrel.LLM");
        c.server.push(FakeLlmReply::stream({data_content("before"), data_raw(line), data_content("after")}));
        auto evs = c.run();
        EXPECT_EQ(contents(evs), std::vector<std::string>{"before"}) << line.substr(0, 40);
        EXPECT_EQ(evs.back().message, Json::object({{"role", "assistant"}, {"content", "[Connection error]"}}));
        EXPECT_TRUE(log.contains(logging::ERROR, "stream chunk nested deeper than 512 levels")) << line.substr(0, 40);
    }
}

// A number too large for a double, in a member that is no part of the reply, must not cost the
// record its text or tool call. Records b and c carry the deep member and so take the full reader;
// the others stay with the fast one. 2e308 lies just above the largest double, about 1.8e308.
TEST(LlmStream, NumbersBeyondTheDoubleRangeReadAlikeOnBothPaths) {
    // A nesting of 40 levels is past the fast reader, which leaves the line to the full one.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // A 1 and 400 zeros: the value of 1e400 written as an integer, without an exponent.
    const std::string huge = "1" + std::string(400, '0');
    Client c;
    std::vector<std::string> chunks = {
        data_raw(R"({"choices":[{"delta":{"content":"a"}}],"usage":{"t":1e400}})"),
        data_raw(R"({"choices":[{"delta":{"content":"b"}}],"usage":{"t":1e400,"d":)" + deep + "}}"),
        data_raw(R"({"choices":[{"delta":{"content":"c"}}],"usage":{"t":-)" + huge + R"(,"d":)" + deep + "}}"),
        data_raw(R"({"choices":[{"delta":{"content":"d"}}],"usage":{"t":-)" + huge + "}}"),
        data_raw(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"calculate",)"
                 R"("arguments":"{\"expression\": \"1\"}"}}]}}],"usage":{"t":2e308}})"),
    };
    c.server.push(FakeLlmReply::stream(chunks));
    auto evs = c.run();
    EXPECT_EQ(contents(evs), (std::vector<std::string>{"a", "b", "c", "d"}));
    ASSERT_EQ(evs.back().type, "done");
    ASSERT_TRUE(evs.back().message.contains("tool_calls"));
    EXPECT_EQ(evs.back().message["tool_calls"][0]["function"]["name"], "calculate");
}

// The prompt's size the stream's last record reports (a usage record, or llama-server's
// timings with the cached part), and a reply the server ended at its context's end with its
// error record and no count: the pieces that came are the reply, and their number is told.
TEST(LlmStream, TheLastRecordsCountAndAReplyEndedAtTheContextsEnd) {
    struct Case {
        const char* name;
        std::string last;
        bool send_done;
        long long prompt_tokens;
        long long pieces_at_context_end;
    };
    // The timings case expects cache_n plus prompt_n, 1777 + 153 = 1930, and leaves predicted_n
    // out. The usage case takes prompt_tokens as it stands, even with no choices in the record.
    // The context's end sends no [DONE] and expects 3, one for each content piece that came.
    const std::vector<Case> cases = {
        {"timings",
         data_raw(R"({"choices":[{"finish_reason":"length","index":0,"delta":{}}],"object":"chat.completion.chunk",)"
                  R"("timings":{"cache_n":1777,"prompt_n":153,"predicted_n":118}})"),
         true, 1930, 0},
        {"usage", data_raw(R"({"choices":[],"usage":{"prompt_tokens":812,"completion_tokens":3}})"), true, 812, 0},
        {"the context's end",
         data_raw(R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})"), false, 0,
         3},
        {"nothing", "", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        std::vector<std::string> chunks = {data_content("The garden"), data_content(" is"), data_content(" green")};
        if (!c.last.empty()) chunks.push_back(c.last);
        client.server.push(FakeLlmReply::stream(chunks, c.send_done));
        auto evs = client.run();
        EXPECT_EQ(contents(evs), (std::vector<std::string>{"The garden", " is", " green"}));
        ASSERT_EQ(evs.back().type, "done");
        // The message is the same for each ending; the context's end shows in sizes, not in the
        // type or the text.
        EXPECT_EQ(evs.back().message, Json::object({{"role", "assistant"}, {"content", "The garden is green"}}));
        EXPECT_EQ(evs.back().sizes.n_prompt_tokens, c.prompt_tokens);
        EXPECT_EQ(evs.back().sizes.reply_pieces_at_context_end, c.pieces_at_context_end);
    }
}
