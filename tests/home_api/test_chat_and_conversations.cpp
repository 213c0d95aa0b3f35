// Chat (JSON and server-sent events), the conversation routes, and who may see what.
#include "home_api_fixture.h"
#include "platform/process.h"
#include "support/llama_server.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using fakes::FakeLlmReply;
using hometest::ApiFixture;
using hometest::eventually;
using hometest::MASTER;
using hometest::sse_payloads;

namespace {

Json chat(const ApiFixture& api, const std::string& token, const Json& body) {
    auto a = api.call_json("POST", "/v1/chat", token, body);
    if (a.status != 200) throw std::runtime_error("chat failed: " + std::to_string(a.status) + " " + a.body);
    return a.json();
}

// A transport error without the time it took ("after 0 ms" on one try, "after 1 ms" on another).
std::string untimed(const Json& error) {
    static const std::regex elapsed(" after [0-9]+ ms");
    return std::regex_replace(error.get<std::string>(), elapsed, " after some ms");
}

}  // namespace

TEST(HomeApiChat, JsonChatStoresBothMessagesAndSendsHistory) {
    ApiFixture api;
    api.llm().push(FakeLlmReply::stream(
        {fakes::data_raw("{\"model\": \"m1\", \"choices\": [{\"delta\": {\"content\": \"Hel\"}}]}"),
         fakes::data_content("lo!")}));
    Json first = chat(api, MASTER, Json::object({{"message", "  Hi there  "}}));
    EXPECT_EQ(first["reply"], "Hello!");
    EXPECT_EQ(first["model"], "m1");
    const std::string cid = first["conversation_id"];

    auto req = api.llm().requests().back();
    ASSERT_TRUE(req.json);
    EXPECT_EQ((*req.json)["stream"], true);
    EXPECT_EQ((*req.json)["top_p"], 0.92);
    EXPECT_EQ((*req.json)["messages"][0]["role"], "system");
    EXPECT_EQ((*req.json)["messages"][0]["content"], zandrel_home_api::DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ((*req.json)["messages"][1], Json::object({{"role", "user"}, {"content", "Hi there"}}));

    api.llm().push(FakeLlmReply::stream_text({"Again."}));
    Json second = chat(api, MASTER, Json::object({{"message", "More"}, {"conversation_id", cid}}));
    EXPECT_EQ(second["conversation_id"], cid);
    auto msgs = (*api.llm().requests().back().json)["messages"];
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[2]["content"], "Hello!");
    EXPECT_EQ(msgs[3]["content"], "More");

    Json conv = api.call("GET", "/v1/conversations/" + cid, MASTER).json();
    ASSERT_EQ(conv["messages"].size(), 4u);
    EXPECT_EQ(conv["messages"][3]["id"], second["message_id"]);
    Json list = api.call("GET", "/v1/conversations", MASTER).json()["conversations"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["title"], "Hi there");
}

TEST(HomeApiChat, MessageChecksAndUnknownConversations) {
    ApiFixture api;
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Json::object({{"message", "   "}}), 400, "message must not be empty"},
        {Json::object({{"message", std::string(16001, 'x')}}), 400, "message too long"},
        {Json::object({{"message", "hi"}, {"conversation_id", "00000000-0000-4000-8000-000000000000"}}), 404,
         "conversation not found"},
        {Json::object({{"message", "hi"}, {"conversation_id", "../../etc"}}), 404, "conversation not found"},
    };
    for (const auto& c : cases) {
        auto a = api.call_json("POST", "/v1/chat", MASTER, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.json()["error"], c.error);
    }
    EXPECT_TRUE(fs::is_empty(api.data_dir() / "conversations"));
    EXPECT_EQ(api.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", " " + std::string(16000, 'x') + " "}})).status, 200);
}

TEST(HomeApiChat, StreamedChatSendsDeltasThenDoneThenDoneMarker) {
    ApiFixture api;
    api.llm().push(FakeLlmReply::stream_text({"Gr\u00fc", "\u00df ", "dich"}));
    auto a = api.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "hallo"}, {"stream", "false"}}));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.get("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-cache");
    EXPECT_FALSE(a.headers.get("Content-Length"));
    auto frames = sse_payloads(a.body);
    ASSERT_EQ(frames.size(), 5u) << a.body;
    EXPECT_EQ(frames[0], "{\"type\": \"delta\", \"content\": \"Gr\u00fc\"}");
    Json done = json_text::parse(frames[3]);
    EXPECT_EQ(done["type"], "done");
    EXPECT_EQ(done["reply"], "Gr\u00fc\u00df dich");
    EXPECT_EQ(frames[4], "[DONE]");
    Json conv = api.call("GET", "/v1/conversations/" + done["conversation_id"].get<std::string>(), MASTER).json();
    EXPECT_EQ(conv["messages"][1]["id"], done["message_id"]);
    EXPECT_EQ(conv["messages"][1]["content"], done["reply"]);

    // An answer that is "[DONE]" at once: an empty reply, stored empty.
    api.llm().push(FakeLlmReply::stream({}));
    auto empty = api.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "x"}, {"stream", true}}));
    Json d = json_text::parse(sse_payloads(empty.body)[0]);
    EXPECT_EQ(d["type"], "done");
    EXPECT_EQ(d["reply"], "");

    // curl without buffering sees the same frames.
    api.llm().push(FakeLlmReply::stream_text({"A", "B"}));
    auto c = process::run({"curl", "-sS", "-N", "-H", "Authorization: Bearer " + MASTER, "-H",
                           "Content-Type: application/json", "-d", "{\"message\": \"hi\", \"stream\": 1}",
                           api.url("/v1/chat")},
                          std::chrono::seconds(20));
    ASSERT_EQ(c.exit_code, 0) << c.err;
    EXPECT_EQ(c.out.rfind("data: {\"type\": \"delta\", \"content\": \"A\"}\n\n", 0), 0u) << c.out;
    EXPECT_TRUE(text::ends_with(c.out, "\n\ndata: [DONE]\n\n"));
}

TEST(HomeApiChat, LlmFailuresOnBothRoadsKeepTheUserMessage) {
    testsupport::LogCapture logs("Zandrel.HomeAPI");
    ApiFixture api;
    api.llm().push(FakeLlmReply::status_body(500, std::string(1000, 'b')));
    auto a = api.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "one"}}));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.json()["error"], "LLM HTTP 500: " + std::string(300, 'b'));

    api.llm().push(FakeLlmReply::status_body(503, "loading"));
    auto s = api.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "two"}, {"stream", true}}));
    EXPECT_EQ(s.status, 200);
    auto frames = sse_payloads(s.body);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "{\"type\": \"error\", \"error\": \"LLM loading\"}");

    // The model server down: a refused connection is known at once on both roads (one
    // failed request each, however many load retries are allowed), and the stream says what
    // the JSON road says.
    ApiFixture down([](zandrel_home_api::HomeAPIServerOptions& o) {
        zandrel_home_api::LLMClientOptions lo;
        lo.load_retries = 12;
        lo.load_retry_delay_s = 0;
        o.llm = std::make_shared<zandrel_home_api::LLMClient>(
            "http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port()), std::nullopt, lo);
    });
    auto j = down.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "three"}}));
    EXPECT_EQ(j.status, 503);
    EXPECT_EQ(j.json()["error"].get<std::string>().rfind("LLM unavailable: ", 0), 0u);
    auto st = down.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "four"}, {"stream", true}}));
    const Json event = json_text::parse(sse_payloads(st.body).at(0));
    EXPECT_EQ(event["type"], "error");
    EXPECT_EQ(untimed(event["error"]), untimed(j.json()["error"])) << st.body;
    const Json listed = down.call("GET", "/v1/conversations", MASTER).json()["conversations"];
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& c : listed) {
        Json conv = down.call("GET", "/v1/conversations/" + c["id"].get<std::string>(), MASTER).json();
        ASSERT_EQ(conv["messages"].size(), 1u);
        EXPECT_EQ(conv["messages"][0]["role"], "user");
    }
    const auto errors = logs.messages(logging::ERROR);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& m) { return text::starts_with(m, "LLM request failed: "); }),
              2)
        << testing::PrintToString(errors);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), std::string("home-api stream error")), 0);
}

TEST(HomeApiChat, ClientThatLeavesMidStreamFreesItsThreadAndStoresNothing) {
    testsupport::LogCapture logs("Zandrel.HomeAPI");
    ApiFixture api;
    FakeLlmReply slow = FakeLlmReply::stream_text({"first "});
    slow.end = FakeLlmReply::End::Stall;
    slow.flush_each = true;
    api.llm().push(slow);
    std::string conversation_id;
    {
        // Read the first delta, then hang up.
        http::Request r;
        r.method = "POST";
        r.url = api.url("/v1/chat");
        r.headers.set("Authorization", "Bearer " + MASTER);
        r.body = "{\"message\": \"tell me\", \"stream\": true}";
        http::HttpSession s;
        std::string got;
        s.stream(r, [&](std::string_view chunk) {
            got.append(chunk);
            return got.find("\n\n") == std::string::npos;
        });
        EXPECT_NE(got.find("\"first \""), std::string::npos);
    }
    // The LLM is still "thinking": the hang-up alone drops the upstream request and frees
    // the server's thread.
    EXPECT_TRUE(api.llm().wait_for_disconnects(1, std::chrono::seconds(20)));
    EXPECT_TRUE(eventually([&] { return api.server().active_connections() == 0; }));
    auto list = api.call("GET", "/v1/conversations", MASTER).json()["conversations"];
    ASSERT_EQ(list.size(), 1u);
    Json conv = api.call("GET", "/v1/conversations/" + list[0]["id"].get<std::string>(), MASTER).json();
    EXPECT_EQ(conv["messages"].size(), 1u) << "no assistant message for an abandoned stream";
    EXPECT_EQ(api.call("GET", "/v1/health").status, 200);
    EXPECT_EQ(logs.messages(logging::ERROR), std::vector<std::string>{}) << "a hang-up is no failure of the node";
}

TEST(HomeApiConversations, TwoPairedDevicesCannotReadEachOther) {
    ApiFixture api;
    const std::string a = api.pair("PHONE-A")["token"];
    const std::string b = api.pair("PHONE-B")["token"];
    const std::string ca = chat(api, a, Json::object({{"message", "from A"}}))["conversation_id"];
    const std::string cb = chat(api, b, Json::object({{"message", "from B"}}))["conversation_id"];

    auto list_a = api.call("GET", "/v1/conversations", a).json()["conversations"];
    ASSERT_EQ(list_a.size(), 1u);
    EXPECT_EQ(list_a[0]["id"], ca);
    auto list_b = api.call("GET", "/v1/conversations", b).json()["conversations"];
    ASSERT_EQ(list_b.size(), 1u);
    EXPECT_EQ(list_b[0]["id"], cb);

    EXPECT_EQ(api.call("GET", "/v1/conversations/" + cb, a).status, 404);
    EXPECT_EQ(api.call("GET", "/v1/conversations/" + ca, b).body, "{\"error\": \"conversation not found\"}");
    auto cont = api.call_json("POST", "/v1/chat", a, Json::object({{"message", "sneak"}, {"conversation_id", cb}}));
    EXPECT_EQ(cont.status, 404);
    EXPECT_EQ(api.call("GET", "/v1/conversations/" + cb, MASTER).json()["messages"].size(), 2u);
    EXPECT_EQ(api.call("GET", "/v1/conversations", MASTER).json()["conversations"].size(), 2u);

    // Pairing the same phone again keeps its conversations with it.
    const std::string a2 = api.pair("PHONE-A")["token"];
    EXPECT_EQ(api.call("GET", "/v1/conversations/" + ca, a2).status, 200);
    // The file names no token.
    std::string file = testsupport::read_text(api.data_dir() / "conversations" / (ca + ".json"));
    EXPECT_EQ(file.find(a), std::string::npos);
}

TEST(HomeApiConversations, LimitsAndDamagedFiles) {
    ApiFixture api;
    for (int i = 0; i < 3; ++i) chat(api, MASTER, Json::object({{"message", "m" + std::to_string(i)}}));
    struct Case {
        std::string query;
        std::size_t count;
    };
    for (const auto& c : std::vector<Case>{{"?limit=2", 2}, {"?limit=0", 1}, {"?limit=-3", 1}, {"?limit=abc", 3},
                                           {"?limit=", 3}, {"?page=2&limit=1&x=1", 1}, {"?limit=500", 3}})
        EXPECT_EQ(api.call("GET", "/v1/conversations" + c.query, MASTER).json()["conversations"].size(), c.count)
            << c.query;
    auto list = api.call("GET", "/v1/conversations", MASTER).json()["conversations"];
    EXPECT_EQ(list[0]["title"], "m2");

    const std::string id = list[1]["id"];
    const fs::path file = api.data_dir() / "conversations" / (id + ".json");
    testsupport::write_text(file, "{\"id\": \"" + id + "\", broken");
    EXPECT_EQ(api.call("GET", "/v1/conversations/" + id, MASTER).status, 404);
    EXPECT_EQ(api.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "x"}, {"conversation_id", id}})).status, 404);
    EXPECT_EQ(api.call("GET", "/v1/conversations", MASTER).json()["conversations"].size(), 2u);
    EXPECT_EQ(testsupport::read_text(file), "{\"id\": \"" + id + "\", broken") << "a damaged file is left as it was";
    EXPECT_EQ(api.call("GET", "/v1/conversations/" + text::upper(list[0]["id"].get<std::string>()), MASTER).status, 200);
    EXPECT_EQ(api.call("GET", "/v1/conversations/not-a-uuid", MASTER).status, 404);
}

TEST(HomeApiChat, ClientThatStopsReadingIsDroppedAfterTheWriteTimeOut) {
    ApiFixture api([](zandrel_home_api::HomeAPIServerOptions& o) { o.layer.io_timeout = std::chrono::milliseconds(300); });
    api.llm().push(FakeLlmReply::stream_text(std::vector<std::string>(20000, std::string(1000, 'x'))));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(api.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string body = "{\"message\": \"flood\", \"stream\": true}";
    const std::string req = "POST /v1/chat HTTP/1.1\r\nAuthorization: Bearer " + MASTER +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // The chat has begun (so its connection is counted) before its end is awaited.
    ASSERT_TRUE(eventually([&] { return api.llm().request_count() == 1; }));
    // Never read: the server's writes stall, time out, and its thread ends.
    EXPECT_TRUE(eventually([&] { return api.server().active_connections() == 0; }));
    ::close(fd);
    EXPECT_EQ(api.call("GET", "/v1/health").status, 200);
}

// A conversation past the LLM server's context (within max_context_chars): the oldest turns
// are left out of the request until it fits, on both roads; the stored conversation keeps
// everything, and the log says so once.
// A stand-in that refuses past its context and cuts a reply at the context's end: after the
// conversation outgrew it, no reply is cut, on the JSON road nor the streamed one.
TEST(HomeApiChat, NoReplyIsCutAtTheContextsEndAfterTheConversationOutgrewIt) {
    ApiFixture api;
    const std::string reply = "A whole answer. " + std::string(784, 'r');  // 200 tokens, the client allows 400
    api.llm().set_default(FakeLlmReply::stream_text({reply}));
    const std::string cid = chat(api, MASTER, Json::object({{"message", "first"}}))["conversation_id"];
    const int base = fakes::FakeLlmServer::prompt_tokens(*api.llm().requests().at(0).json);
    api.llm().set_context_limit(base + 1300);
    for (int i = 0; i < 10; ++i) {
        const bool stream = i % 2 == 1;
        SCOPED_TRACE("turn " + std::to_string(i) + (stream ? " streamed" : " json"));
        const bool refused_before = api.llm().refusals() > 0;
        const int cuts = api.llm().cut_replies();
        auto a = api.call_json("POST", "/v1/chat", MASTER,
                               Json::object({{"message", "question " + std::to_string(i)}, {"conversation_id", cid}, {"stream", stream}}));
        ASSERT_EQ(a.status, 200) << a.body;
        if (!refused_before && api.llm().refusals() == 0) continue;
        EXPECT_EQ(api.llm().cut_replies(), cuts);
        std::string got;
        if (stream) {
            auto events = sse_payloads(a.body);
            ASSERT_GE(events.size(), 2u);
            got = json_text::parse(events[events.size() - 2]).value("reply", "");
        } else {
            got = a.json().value("reply", "");
        }
        EXPECT_TRUE(got == reply) << got.size() << " characters";
        const Json sent = (*api.llm().requests().back().json)["messages"];
        for (std::size_t k = 1; k < sent.size(); ++k) EXPECT_EQ(sent[k]["role"], k % 2 == 1 ? "user" : "assistant");
    }
    EXPECT_EQ(api.llm().refusals(), 1) << "one refusal names the sizes; every later request fits at once";
}

// llama-server's "peg-native" failure inside the stream is sampled again once on both roads
// while nothing of the reply came; text that came before the server's error is the reply the
// phone gets and the conversation keeps, on both roads. A failure with nothing before it is
// told in the node's words with the server's message, never as the server's JSON.
TEST(HomeApiChat, AGrammarFailureInsideTheStreamIsResampledOnce) {
    const std::string peg_message = "The model produced output that does not match the expected peg-native format";
    const std::string peg =
        fakes::data_raw(R"({"error":{"code":500,"message":")" + peg_message + R"(","type":"server_error"}})");
    const std::string other = fakes::data_raw(R"({"error":{"code":500,"message":"The slot was lost","type":"server_error"}})");
    const auto text_then = [](const std::string& text, const std::string& error) {
        return FakeLlmReply::stream({fakes::data_content(text), error}, false);
    };
    struct Case {
        bool stream;
        std::vector<FakeLlmReply> replies;
        std::string reply;  // empty: the answer is the error below
        std::string error;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {false, {FakeLlmReply::stream({peg}, false), FakeLlmReply::stream_text({"Second sample."})}, "Second sample.", "", 2},
        {true, {FakeLlmReply::stream({peg}, false), FakeLlmReply::stream_text({"Second sample."})}, "Second sample.", "", 2},
        {true, {text_then("Shown already.", peg), text_then("Never asked.", peg)}, "Shown already.", "", 1},
        {false, {text_then("Kept so far.", peg), text_then("Never asked.", peg)}, "Kept so far.", "", 1},
        {false, {text_then("Half a reply", other)}, "Half a reply", "", 1},
        {false, {FakeLlmReply::stream({peg}, false), FakeLlmReply::stream({peg}, false)}, "", "LLM stream error: " + peg_message, 2},
        {true, {FakeLlmReply::stream({peg}, false), FakeLlmReply::stream({peg}, false)}, "", "LLM stream error: " + peg_message, 2},
        {false, {FakeLlmReply::stream({other}, false)}, "", "LLM stream error: The slot was lost", 1},
        {true, {FakeLlmReply::stream({other}, false)}, "", "LLM stream error: The slot was lost", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stream ? "streamed, " : "json, ") + c.reply + c.error);
        ApiFixture api;
        for (const auto& r : c.replies) api.llm().push(r);
        auto a = api.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "how is the garden"}, {"stream", c.stream}}));
        EXPECT_EQ(api.llm().request_count(), c.requests);
        EXPECT_EQ(a.body.find("\"code\""), std::string::npos) << a.body;
        EXPECT_EQ(a.body.find("server_error"), std::string::npos) << a.body;
        Json last;
        if (c.stream) {
            ASSERT_EQ(a.status, 200) << a.body;
            auto events = sse_payloads(a.body);
            ASSERT_GE(events.size(), 2u);
            last = json_text::parse(events[events.size() - 2]);
        } else {
            EXPECT_EQ(a.status, c.reply.empty() ? 503 : 200) << a.body;
            last = a.json();
        }
        EXPECT_EQ(last.value("reply", ""), c.reply) << a.body;
        EXPECT_EQ(last.value("error", ""), c.error) << a.body;
        const Json listed = api.call("GET", "/v1/conversations", MASTER).json();
        ASSERT_EQ(listed["conversations"].size(), 1u);
        const Json messages =
            api.call("GET", "/v1/conversations/" + listed["conversations"][0]["id"].get<std::string>(), MASTER).json()["messages"];
        if (c.reply.empty()) {
            EXPECT_EQ(messages.size(), 1u) << messages.dump();
        } else {
            ASSERT_EQ(messages.size(), 2u) << messages.dump();
            EXPECT_EQ(messages[1]["role"], "assistant");
            EXPECT_EQ(messages[1]["content"], c.reply);
        }
    }
}

// A message with a reading word, for a secondary server that nothing listens at: answered by
// the primary on both roads, with the history fitted to the primary's context (known from its
// /props, so it never has to refuse), said once at INFO, with no error logged. A secondary that
// answers with a server error is asked all the same: that failure is the phone's.
TEST(HomeApiChat, AReadingMessageGoesToThePrimaryWhileNothingListensAtTheSecondary) {
    fakes::FakeLlmServer primary, failing;
    const std::string nobody = "http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port());
    auto with_secondary = [&](const std::string& secondary) {
        return [&primary, secondary](zandrel_home_api::HomeAPIServerOptions& o) {
            zandrel_home_api::LLMClientOptions lo;
            lo.load_retries = 2;
            lo.load_retry_delay_s = 0.0;
            lo.timeout_s = 5.0;
            o.llm = std::make_shared<zandrel_home_api::LLMClient>(primary.base_url(), secondary, lo);
        };
    };
    {
        ApiFixture api(with_secondary(nobody));
        testsupport::LogCapture log("Zandrel.HomeAPI");
        const std::string reply(800, 'r');
        primary.set_default(FakeLlmReply::stream_text({reply}));
        // Room for the system prompt, the new message, one earlier turn and the whole reply.
        const Json opening = Json::object(
            {{"messages", Json::array({Json::object({{"role", "system"}, {"content", zandrel_home_api::DEFAULT_SYSTEM_PROMPT}}),
                                       Json::object({{"role", "user"}, {"content", "first"}})})}});
        const int limit = fakes::FakeLlmServer::prompt_tokens(opening) + 250 + 400 + 64;
        primary.set_answer_props(true);
        primary.set_context_limit(limit);
        const std::string cid = chat(api, MASTER, Json::object({{"message", "first"}}))["conversation_id"];
        for (int i = 2; i <= 5; ++i)
            chat(api, MASTER, Json::object({{"message", "turn " + std::to_string(i)}, {"conversation_id", cid}}));
        for (bool stream : {false, true}) {
            SCOPED_TRACE(stream ? "streamed" : "json");
            const std::size_t asked = primary.request_count();
            auto a = api.call_json("POST", "/v1/chat", MASTER,
                                   Json::object({{"message", stream ? "read it back" : "explain that"},
                                                 {"conversation_id", cid}, {"stream", stream}}));
            ASSERT_EQ(a.status, 200) << a.body;
            if (stream) {
                auto events = sse_payloads(a.body);
                ASSERT_GE(events.size(), 2u);
                EXPECT_EQ(json_text::parse(events[events.size() - 2]).value("reply", ""), reply) << a.body;
            } else {
                EXPECT_EQ(a.json().value("reply", ""), reply) << a.body;
            }
            EXPECT_EQ(primary.request_count(), asked + 1);
            EXPECT_LE(fakes::FakeLlmServer::prompt_tokens(*primary.requests().back().json) + 400, limit);
        }
        EXPECT_EQ(primary.refusals(), 0);
        const auto info = log.messages(logging::INFO);
        EXPECT_EQ(std::count(info.begin(), info.end(),
                             "The secondary LLM server at " + nobody + " cannot be reached: the phone's requests go to "
                             "the primary at " + primary.base_url() + " until it answers"),
                  1)
            << testing::PrintToString(info);
        EXPECT_TRUE(log.messages(logging::ERROR).empty()) << testing::PrintToString(log.messages(logging::ERROR));
    }
    {
        ApiFixture api(with_secondary(failing.base_url()));
        failing.set_default(FakeLlmReply::status_body(500, "boom"));
        primary.set_context_limit(std::nullopt);
        const std::size_t asked = primary.request_count();
        for (bool stream : {false, true}) {
            SCOPED_TRACE(stream ? "streamed" : "json");
            auto a = api.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "read this"}, {"stream", stream}}));
            EXPECT_NE(a.body.find("LLM HTTP 500: boom"), std::string::npos) << a.body;
        }
        EXPECT_EQ(primary.request_count(), asked);
    }
}

TEST(HomeApiChat, AConversationPastTheServersContextIsAnsweredOnBothRoads) {
    ApiFixture api;
    testsupport::LogCapture log("Zandrel.HomeAPI");
    const std::string reply(800, 'r');
    api.llm().set_default(FakeLlmReply::stream_text({reply}));
    const std::string cid = chat(api, MASTER, Json::object({{"message", "first"}}))["conversation_id"];
    const int base = fakes::FakeLlmServer::prompt_tokens(*api.llm().requests().at(0).json);
    for (int i = 2; i <= 5; ++i) chat(api, MASTER, Json::object({{"message", "turn " + std::to_string(i)}, {"conversation_id", cid}}));
    // Room for the system prompt, the new message, one earlier turn and the whole reply.
    const int reply_room = 400;  // the client's max_tokens
    const int limit = base + 250 + reply_room + 64;
    api.llm().set_context_limit(limit);
    std::size_t stored = 10;
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "json");
        const std::string message = stream ? "streamed now" : "json now";
        const int refused_before = api.llm().refusals();
        auto a = api.call_json("POST", "/v1/chat", MASTER,
                               Json::object({{"message", message}, {"conversation_id", cid}, {"stream", stream}}));
        ASSERT_EQ(a.status, 200) << a.body;
        if (stream) {
            auto events = sse_payloads(a.body);
            ASSERT_GE(events.size(), 2u);
            Json done = json_text::parse(events[events.size() - 2]);
            EXPECT_EQ(done["type"], "done") << a.body;
            EXPECT_EQ(done["reply"], reply);
        } else {
            EXPECT_EQ(a.json()["reply"], reply);
        }
        // The first refusal names the sizes; from then on the request fits at once.
        EXPECT_EQ(api.llm().refusals(), refused_before + (stream ? 0 : 1));
        const auto last = api.llm().requests().back();
        EXPECT_LE(fakes::FakeLlmServer::prompt_tokens(*last.json) + reply_room, limit);
        const Json sent = (*last.json)["messages"];
        ASSERT_EQ(sent.size(), 4u) << json_text::dumps(sent);
        EXPECT_EQ(sent[0]["role"], "system");
        EXPECT_EQ(sent[2]["content"], reply);
        EXPECT_EQ(sent[3]["content"], message);
        stored += 2;
        EXPECT_EQ(api.call("GET", "/v1/conversations/" + cid, MASTER).json()["messages"].size(), stored);
    }
    const auto info = log.messages(logging::INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(),
                         std::string("A conversation outgrew the LLM server's context: its oldest turns are left out")),
              1);

    // A message no context holds: the LLM's error, and only the user message is stored.
    api.llm().set_context_limit(10);
    auto a = api.call_json("POST", "/v1/chat", MASTER, Json::object({{"message", "too much"}, {"conversation_id", cid}}));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.json()["error"], "The model's context is too small for the assistant's instructions and a reply (it holds 10 tokens)")
        << a.body;
    EXPECT_EQ(api.call("GET", "/v1/conversations/" + cid, MASTER).json()["messages"].size(), stored + 1);
    const auto told = log.messages(logging::INFO);
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const std::string& m) {
        return m.find("The system prompt leaves no room for a reply in the LLM server's context (") == 0 &&
               m.find("the context holds 10)") != std::string::npos;
    })) << testing::PrintToString(told);

    // The turn that got no answer is left out of the next request, which alternates again.
    api.llm().set_context_limit(std::nullopt);
    chat(api, MASTER, Json::object({{"message", "after the refusal"}, {"conversation_id", cid}}));
    const Json after = (*api.llm().requests().back().json)["messages"];
    for (std::size_t i = 1; i < after.size(); ++i)
        EXPECT_EQ(after[i]["role"], i % 2 == 1 ? "user" : "assistant") << json_text::dumps(after);
    EXPECT_EQ(after.back()["content"], "after the refusal");
}

namespace {

// The request and, when streamed, the reply of one chat turn on either road.
struct Turned {
    int status = 0;
    std::string reply;  // the reply, or the error text
};

Turned turn(ApiFixture& api, std::string& cid, const std::string& message, bool stream) {
    Json body = Json::object({{"message", message}, {"stream", stream}});
    if (!cid.empty()) body["conversation_id"] = cid;
    auto a = api.call_json("POST", "/v1/chat", MASTER, body);
    if (cid.empty()) cid = api.call("GET", "/v1/conversations", MASTER).json()["conversations"].at(0)["id"];
    if (!stream) return {a.status, a.status == 200 ? a.json().value("reply", "") : a.json().value("error", "")};
    auto events = sse_payloads(a.body);
    if (events.size() < 2) return {0, a.body};
    const Json last = json_text::parse(events[events.size() - 2]);
    return {last["type"] == "done" ? 200 : 503, last.value(last["type"] == "done" ? "reply" : "error", "")};
}

// The prompt's tokens, as the stand-in counts them (at its default rates or at these), of a
// first "hello": the system prompt.
int first_prompt_tokens(int ascii_per_token = 4, double per_other = 1.0) {
    ApiFixture probe;
    probe.llm().set_token_rates(ascii_per_token, per_other);
    std::string cid;
    EXPECT_EQ(turn(probe, cid, "hello", false).status, 200);
    return probe.llm().counted_prompt_tokens(*probe.llm().requests().at(0).json);
}

// The node's LLM client asking the server on this loopback port, trying twice without a pause.
std::function<void(zandrel_home_api::HomeAPIServerOptions&)> client_on_port(int port) {
    return [port](zandrel_home_api::HomeAPIServerOptions& o) {
        zandrel_home_api::LLMClientOptions lo;
        lo.load_retries = 2;
        lo.load_retry_delay_s = 0.0;
        o.llm = std::make_shared<zandrel_home_api::LLMClient>("http://127.0.0.1:" + std::to_string(port), std::nullopt, lo);
    };
}

bool sent_text(const Json& request, const std::string& content) {
    for (const auto& m : request["messages"])
        if (m.value("content", "") == content) return true;
    return false;
}

}  // namespace

// A message too long for the context between ordinary turns: the phone is told so in the
// node's own words, and every later request still carries the turns before it, on both roads.
TEST(HomeApiChat, AMessageTooLongForTheContextLeavesTheTurnsBeforeItInLaterRequests) {
    ApiFixture api;
    api.llm().set_answer_props(true);
    api.llm().set_context_limit(1500);
    api.llm().set_default(FakeLlmReply::stream_text({"Noted."}));
    std::string cid;
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(turn(api, cid, "ordinary turn " + std::to_string(i), i == 2).status, 200);
    std::string paste;
    while (paste.size() < 13000) paste += "a long pasted paragraph of text ";
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "json");
        const Turned refused = turn(api, cid, paste, stream);
        EXPECT_EQ(refused.status, 503);
        EXPECT_TRUE(text::starts_with(refused.reply, "The message is too long for the model's context (")) << refused.reply;
        EXPECT_EQ(refused.reply.find('{'), std::string::npos) << "no server JSON for the phone";
    }
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "json");
        ASSERT_EQ(turn(api, cid, stream ? "after, streamed" : "after, json", stream).status, 200);
        const Json sent = *api.llm().requests().back().json;
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(sent_text(sent, "ordinary turn " + std::to_string(i))) << i;
        EXPECT_FALSE(sent_text(sent, paste));
    }
}

// A conversation that moves from English to a script the server counts a token a character:
// the fitting follows the server's own count of every answered request, so no reply is cut
// at the context's end, on either road.
TEST(HomeApiChat, NoReplyIsCutWhenTheConversationChangesLanguage) {
    const int base = first_prompt_tokens();
    ApiFixture api;
    api.llm().set_answer_props(true);
    api.llm().set_context_limit(base + 1000);
    const std::string reply = "A whole answer. " + std::string(1544, 'r');  // 390 tokens, the client allows 400
    api.llm().set_default(FakeLlmReply::stream_text({reply}));
    std::string cid;
    ASSERT_EQ(turn(api, cid, "hello", false).status, 200);
    std::string chinese;
    for (int i = 0; i < 40; ++i) chinese += "\u4eca\u5929\u82b1\u56ed\u91cc\u7684\u82b1\u5f00\u4e86";  // 400 characters
    for (int i = 0; i < 12; ++i) {
        const bool stream = i % 2 == 1;
        SCOPED_TRACE("turn " + std::to_string(i) + (stream ? " streamed" : " json"));
        const std::string message = i < 4 ? "an English question about the garden " + std::string(160, 'e') : chinese;
        const Turned t = turn(api, cid, message, stream);
        ASSERT_EQ(t.status, 200) << t.reply;
        EXPECT_EQ(t.reply, reply);
    }
    EXPECT_EQ(api.llm().cut_replies(), 0);
    EXPECT_EQ(api.llm().refusals(), 0) << "every request fitted before it was sent";
}

// A stand-in whose tokenizer counts as the test model's does (ASCII seven characters a token,
// every other character 1.6 tokens), with a conversation in English, then Chinese, then
// English again: each request is fitted to the server's own count of its new message, so no
// reply is cut at the context's end and none is refused, on either road.
TEST(HomeApiChat, NoReplyIsCutWhenTheServerCountsAnotherScriptAtTenTimesTheRate) {
    const int base = first_prompt_tokens(7, 1.6);
    ApiFixture api;
    api.llm().set_token_rates(7, 1.6);
    api.llm().set_answer_props(true);
    api.llm().set_context_limit(base + 1500);
    const std::string reply = "A whole answer. " + std::string(684, 'r');  // 100 tokens, the client allows 400
    api.llm().set_default(FakeLlmReply::stream_text({reply}));
    std::string chinese;
    for (int i = 0; i < 30; ++i) chinese += "\u4eca\u5929\u82b1\u56ed\u91cc\u7684\u82b1\u5f00\u4e86";  // 300 characters
    std::string cid;
    for (int i = 0; i < 18; ++i) {
        const bool stream = i % 2 == 1;
        SCOPED_TRACE("turn " + std::to_string(i) + (stream ? " streamed" : " json"));
        const bool english = i < 6 || i >= 12;
        const Turned t = turn(api, cid, english ? "question " + std::to_string(i) + " " + std::string(400, 'e') : chinese + std::to_string(i), stream);
        ASSERT_EQ(t.status, 200) << t.reply;
        EXPECT_EQ(t.reply, reply);
        // A longer reply would not be cut either: the whole max_tokens is left.
        EXPECT_LE(api.llm().counted_prompt_tokens(*api.llm().requests().back().json) + 400, base + 1500);
    }
    EXPECT_EQ(api.llm().cut_replies(), 0);
    EXPECT_EQ(api.llm().refusals(), 0) << "every request fitted before it was sent";
    EXPECT_LT(api.llm().requests().back().json->at("messages").size(), 19u) << "the conversation outgrew the context";
}

// A streamed reply the server ends at its context's end with its error record and no count:
// the pieces that came are the reply, and the room said is the server's (the context less
// those pieces), not an estimate.
TEST(HomeApiChat, AStreamEndedAtTheContextsEndTellsTheRoomInTheServersCount) {
    const int base = first_prompt_tokens();
    testsupport::LogCapture log("Zandrel.HomeAPI");
    ApiFixture api;
    api.llm().set_answer_props(true);
    api.llm().set_context_limit(base + 200);
    api.llm().push(FakeLlmReply::stream(
        {fakes::data_content("The"), fakes::data_content(" garden"), fakes::data_content(" grows"),
         fakes::data_raw(R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})")},
        false));
    std::string cid;
    const Turned t = turn(api, cid, "hello", true);
    ASSERT_EQ(t.status, 200) << t.reply;
    EXPECT_EQ(t.reply, "The garden grows");
    const std::string said = "The LLM server's context (" + std::to_string(base + 200) + " tokens) leaves 3 tokens for a reply "
                             "after the prompt (" + std::to_string(base + 197) + " tokens), less than max_tokens (400)";
    const auto info = log.messages(logging::INFO);
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [&](const std::string& m) { return text::starts_with(m, said); }))
        << said << "\n" << testing::PrintToString(info);
}

// The LLM server restarted on its port between two turns, with no request failing in
// between: a larger context is used at once, and a smaller one is fitted before a reply is
// cut there, on either road.
TEST(HomeApiChat, AServerRestartedBetweenTwoTurnsIsUsedAtItsNewContext) {
    const testsupport::HeldLoopbackPort held;
    const int port = held.port();
    ApiFixture api(client_on_port(port));
    const std::string reply = "A whole answer. " + std::string(784, 'r');  // 200 tokens, the client allows 400
    std::unique_ptr<fakes::FakeLlmServer> server;
    auto restart = [&](int context) {
        server.reset();
        server = fakes::context_standin(port, context, FakeLlmReply::stream_text({reply}));
    };
    std::string cid;
    int asked = 0;
    auto some_turns = [&](int count) {
        int largest = 0;
        for (int i = 0; i < count; ++i, ++asked) {
            SCOPED_TRACE("turn " + std::to_string(asked));
            const Turned t = turn(api, cid, "question " + std::to_string(asked) + " " + std::string(400, 'q'), asked % 2 == 1);
            EXPECT_EQ(t.status, 200) << t.reply;
            EXPECT_EQ(t.reply, reply);
            largest = std::max(largest, fakes::FakeLlmServer::prompt_tokens(*server->requests().back().json));
        }
        EXPECT_EQ(server->cut_replies(), 0);
        EXPECT_EQ(server->refusals(), 0);
        return largest;
    };
    restart(1100);
    some_turns(5);
    restart(3000);
    EXPECT_GT(some_turns(6) + 400, 1100) << "the larger context is used";
    restart(1200);
    some_turns(3);
}

// A context that leaves the system prompt and the turn less room than max_tokens is said once
// at INFO with the numbers and what helps, on either road.
TEST(HomeApiChat, AContextTooSmallForTheReplyIsSaidOnce) {
    const int base = first_prompt_tokens();
    testsupport::LogCapture log("Zandrel.HomeAPI");
    ApiFixture api;
    api.llm().set_answer_props(true);
    api.llm().set_context_limit(base + 200);
    std::string cid;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(turn(api, cid, "hello", i % 2 == 1).status, 200);
    const auto info = log.messages(logging::INFO);
    const std::string start = "The LLM server's context (" + std::to_string(base + 200) + " tokens) leaves ";
    EXPECT_EQ(std::count_if(info.begin(), info.end(),
                            [&](const std::string& m) {
                                return text::starts_with(m, start) &&
                                       text::contains(m, "less than max_tokens (400): replies may be cut; a larger context for "
                                                         "the LLM server, or a smaller max_tokens, helps");
                            }),
              1)
        << testing::PrintToString(info);
}

// The model server restarted on its port with a smaller, then a larger context, each time
// after a turn that found it gone: the next request is fitted to what it holds now, so no
// reply is cut and none is refused, and the larger context is used.
TEST(HomeApiChat, AServerBackWithAnotherContextIsAskedItAgain) {
    const testsupport::HeldLoopbackPort held;  // refused while no server is on it
    const int port = held.port();
    ApiFixture api(client_on_port(port));
    const std::string reply = "A whole answer. " + std::string(784, 'r');  // 200 tokens, the client allows 400
    auto start = [&](int context) { return fakes::context_standin(port, context, FakeLlmReply::stream_text({reply})); };
    std::string cid;
    int asked = 0;
    auto some_turns = [&](fakes::FakeLlmServer& s, int count) {
        for (int i = 0; i < count; ++i, ++asked) {
            SCOPED_TRACE("turn " + std::to_string(asked));
            const Turned t = turn(api, cid, "question " + std::to_string(asked) + " " + std::string(400, 'q'), asked % 2 == 1);
            ASSERT_EQ(t.status, 200) << t.reply;
            EXPECT_EQ(t.reply, reply);
        }
        EXPECT_EQ(s.cut_replies(), 0);
        EXPECT_EQ(s.refusals(), 0);
    };
    auto gone_turn = [&] {
        const Turned t = turn(api, cid, "while it is gone", false);
        EXPECT_EQ(t.status, 503);
        EXPECT_TRUE(text::starts_with(t.reply, "LLM unavailable: ")) << t.reply;
    };
    auto server = start(2000);
    some_turns(*server, 6);
    server.reset();
    gone_turn();
    server = start(1100);
    some_turns(*server, 4);
    server.reset();
    gone_turn();
    server = start(3000);
    some_turns(*server, 6);
    EXPECT_GT(fakes::FakeLlmServer::prompt_tokens(*server->requests().back().json) + 400, 2000)
        << "the larger context is used";
}

// The real server with the alternating template (which renders no tools) at 2,048 tokens,
// and the test model's tokenizer, which counts Chinese at about ten times the tokens of as many
// English characters: over English, then Chinese, then English turns, on both roads, every
// prompt, as the server counted it, leaves the whole max_tokens for the reply.
TEST(HomeApiChat, TheRealServerLeavesEveryReplyItsRoomWhenTheConversationChangesScript) {
    testsupport::TempDir dir;
    std::vector<std::string> args = testsupport::LlamaServer::alternating_template_args(dir.path());
    args.insert(args.end(), {"-c", "2048", "--grammar", "root ::= \"Fine, thanks.\""});
    std::unique_ptr<testsupport::LlamaServer> server;
    try {
        server = std::make_unique<testsupport::LlamaServer>(args);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    const int max_tokens = 250;
    ApiFixture api([&](zandrel_home_api::HomeAPIServerOptions& o) {
        zandrel_home_api::LLMClientOptions lo;
        lo.max_tokens = max_tokens;
        o.llm = std::make_shared<zandrel_home_api::LLMClient>(server->base_url(), std::nullopt, lo);
        o.max_context_chars = 100000;  // the server's context is what binds
    });
    const std::string english =
        "We planted tomatoes, beans and a row of sunflowers along the fence this spring, and the weather has been "
        "kind to them so far. ";
    std::string chinese;
    for (int i = 0; i < 30; ++i) chinese += "\u4eca\u5929\u82b1\u56ed\u91cc\u7684\u82b1\u5f00\u4e86";  // 300 characters
    std::string cid;
    const int turns = 28;
    for (int i = 0; i < turns; ++i) {
        const bool stream = i % 2 == 1;
        SCOPED_TRACE("turn " + std::to_string(i) + (stream ? " streamed" : " json"));
        const bool in_english = i < 16 || i >= 22;
        const Turned t = turn(api, cid, (in_english ? "Question " + std::to_string(i) + ": " + english + english + english
                                                    : chinese + std::to_string(i)),
                              stream);
        ASSERT_EQ(t.status, 200) << t.reply;
        EXPECT_EQ(t.reply, "Fine, thanks.");
    }
    const std::vector<int> prompts = server->prompt_tokens_of_tasks();
    EXPECT_EQ(prompts.size(), static_cast<std::size_t>(turns)) << server->output().substr(0, 4000);
    for (std::size_t i = 0; i < prompts.size(); ++i) EXPECT_LE(prompts[i] + max_tokens, 2048) << "request " << i;
    EXPECT_GT(*std::max_element(prompts.begin(), prompts.end()) + max_tokens, 1800) << "the conversation outgrew the context";
}

namespace {

// The real server with a small context and a chat template that wants alternating turns.
class HomeApiAlternatingLlamaServer : public testsupport::AlternatingLlamaSuite<768> {};

}  // namespace

// A stored conversation past the context with a turn that got no answer in it (a message no
// context holds): every later request alternates and is answered, on both roads.
TEST_F(HomeApiAlternatingLlamaServer, AConversationWithAFailedTurnStaysAnsweredOnBothRoads) {
    testsupport::LogCapture log("Zandrel.HomeAPI");
    ApiFixture api([&](zandrel_home_api::HomeAPIServerOptions& o) {
        zandrel_home_api::LLMClientOptions lo;
        lo.load_retries = 2;
        lo.load_retry_delay_s = 0.0;
        lo.max_tokens = 48;
        o.llm = std::make_shared<zandrel_home_api::LLMClient>(server_->base_url(), std::nullopt, lo);
    });
    std::string too_long;
    for (int i = 0; i < 900; ++i) too_long += "word" + std::to_string(i) + " ";
    std::string cid;
    for (int i = 0; i < 12; ++i) {
        const bool stream = i % 2 == 1;
        SCOPED_TRACE("turn " + std::to_string(i) + (stream ? " streamed" : " json"));
        Json body = Json::object({{"message", i == 4 ? too_long : "question " + std::to_string(i) + " " + std::string(200, 'a' + i)},
                                  {"stream", stream}});
        if (!cid.empty()) body["conversation_id"] = cid;
        auto a = api.call_json("POST", "/v1/chat", MASTER, body);
        if (cid.empty()) cid = api.call("GET", "/v1/conversations", MASTER).json()["conversations"].at(0)["id"];
        EXPECT_EQ(a.body.find("roles must alternate"), std::string::npos) << a.body;
        if (i == 4) {
            EXPECT_EQ(a.status, 503);
            continue;
        }
        // The test model may fail inside the stream even at its second sample; any other
        // failure is one of this code.
        if (stream) {
            ASSERT_EQ(a.status, 200) << a.body;
            auto events = sse_payloads(a.body);
            ASSERT_GE(events.size(), 2u);
            const Json done = json_text::parse(events[events.size() - 2]);
            EXPECT_TRUE(done["type"] == "done" || done.value("error", "").find("LLM stream error") == 0) << a.body;
        } else {
            EXPECT_TRUE(a.status == 200 || a.json().value("error", "").find("LLM stream error") == 0) << a.body;
        }
    }
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("roles must alternate"), std::string::npos) << m;
    const auto info = log.messages(logging::INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(),
                         std::string("A conversation outgrew the LLM server's context: its oldest turns are left out")),
              1)
        << testing::PrintToString(info);
}

