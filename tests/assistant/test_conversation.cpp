// The conversation turn in-process against the scripted OpenAI-compatible fake and a loopback
// metasearch fake: streaming with early speech, the tool loop and its gates and audit
// records, compaction, recall, screening, delivery, the log line and the shutdown phrase.
#include "assistant/conversation.h"
#include "assistant/network_state.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_search_server.h"
#include "llm/zandrel_guards.h"
#include "llm/zandrel_llm.h"
#include "llm/zandrel_search.h"
#include "llm/zandrel_tools.h"
#include "memory/zandrel_fts.h"
#include "platform/clock.h"
#include "platform/fs_util.h"
#include "platform/text.h"
#include "support/llama_server.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "voice/shutdown_phrase.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <fstream>
#include <set>
#include <stop_token>
#include <thread>

namespace fs = std::filesystem;
using namespace zandrel_conversation;
using fakes::FakeLlmReply;
using testsupport::TempDir;

namespace {

// A loopback listener: the connectivity probe sees the device online.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

Json tool_call(const std::string& id, const std::string& name, const std::string& args) {
    return Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
}

// A streamed answer carrying native tool calls.
FakeLlmReply stream_calls(const std::vector<Json>& calls, const std::string& narration = "") {
    std::vector<std::string> chunks;
    if (!narration.empty()) chunks.push_back(fakes::data_content(narration));
    int i = 0;
    for (const auto& c : calls) {
        chunks.push_back(fakes::data_tool_fragment(i++, c["id"].get<std::string>(), c["function"]["name"].get<std::string>(),
                                                   c["function"]["arguments"].get<std::string>()));
    }
    chunks.push_back(fakes::data_raw(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"));
    return FakeLlmReply::stream(chunks);
}

struct Rig {
    TempDir dir;
    fakes::FakeLlmServer server;
    fakes::FakeSearchServer searx;
    std::unique_ptr<Listener> listener;
    zandrel_config::ConfigRecord config;
    std::unique_ptr<zandrel_net::NetworkState> net;
    std::unique_ptr<zandrel_llm::ZandrelLLM> llm;
    std::unique_ptr<zandrel_search::ZandrelSearch> search;
    std::unique_ptr<zandrel_search::TierLimitedSearch> search_service;
    std::unique_ptr<zandrel_tools::ToolExecutor> tools;
    std::unique_ptr<zandrel_ambience::Ambience> ambience;
    std::unique_ptr<Conversation> conv;

    std::vector<std::string> debug, info, shown, transcript;
    std::vector<std::pair<std::string, std::string>> spoken;           // speak(text, lang)
    std::vector<std::vector<std::string>> batches;                     // speak_chunks
    std::vector<zandrel_search::WebSearchRecord> audits;

    // `llm_url`: the model server to talk to instead of the fake; `secondary_url`: the one for
    // messages with a reading word, when not the same.
    explicit Rig(bool online = false, const std::string& yaml = "", const std::string& llm_url = "", int max_tokens = 400,
                 const std::string& secondary_url = "") {
        config.load_text(yaml.empty() ? std::string("tts_engine: none\n") : yaml);
        if (online) listener = std::make_unique<Listener>();
        std::string probe = "127.0.0.1:" + std::to_string(online ? listener->port : fakes::FakeLlmServer::closed_port());
        net = std::make_unique<zandrel_net::NetworkState>([](const std::string&) {}, [](const std::string&) {}, probe);
        net->verify_network();
        const std::string url = llm_url.empty() ? server.base_url() : llm_url;
        llm = std::make_unique<zandrel_llm::ZandrelLLM>(url, secondary_url.empty() ? url : secondary_url, "", "local-model",
                                                        0.65, max_tokens);
        llm->set_sleeper([](double) {});
        search = std::make_unique<zandrel_search::ZandrelSearch>(searx.base_url());
        search_service = std::make_unique<zandrel_search::TierLimitedSearch>(*search);
        tools = std::make_unique<zandrel_tools::ToolExecutor>(search_service.get());
        tools->record_web_search = [this](const zandrel_search::WebSearchRecord& r) { audits.push_back(r); };
        testsupport::write_text(dir / "ambience.yaml", "latitude: 40.5\nlongitude: -3.25\ncity: Testville\n");
        ambience = std::make_unique<zandrel_ambience::Ambience>(dir / "ambience.yaml", &config, "http://127.0.0.1:9");
        fs::create_directories(dir / "conversations");
        Settings st;
        st.conversations_dir = dir / "conversations";
        st.asr_language = "en";
        Hooks h;
        h.log = [this](const std::string& m) { info.push_back(m); };
        h.logd = [this](const std::string& m) { debug.push_back(m); };
        h.speak = [this](const std::string& t, const std::string& l) { spoken.emplace_back(t, l); };
        h.speak_chunks = [this](const std::vector<std::string>& c, const std::string&) { batches.push_back(c); };
        h.show_reply = [this](const std::string& t) { shown.push_back(t); };
        h.record_web_search = [this](const zandrel_search::WebSearchRecord& r) { audits.push_back(r); };
        conv = std::make_unique<Conversation>(config, net.get(), llm.get(), tools.get(), ambience.get(), st, h);
        conv->init_history();
    }

    bool logged(const std::string& line) const {
        for (const auto& d : debug)
            if (d == line) return true;
        return false;
    }
    bool logged_prefix(const std::string& p) const {
        for (const auto& d : debug)
            if (text::starts_with(d, p)) return true;
        return false;
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        for (const auto& e : fs::directory_iterator(dir / "conversations")) {
            std::ifstream in(e.path());
            std::string l;
            while (std::getline(in, l)) lines.push_back(l);
        }
        return lines;
    }
    Json sent_messages(std::size_t i) const {
        const auto reqs = server.requests();
        return reqs.at(i).json->at("messages");
    }
    std::vector<std::string> roles() const {
        std::vector<std::string> r;
        for (const auto& m : conv->CONVERSATION_HISTORY) r.push_back(m["role"].get<std::string>());
        return r;
    }
};

// Every tool message of a request answers a call of the assistant message just before its run.
void expect_paired(const Json& messages) {
    std::set<std::string> open;
    for (const auto& m : messages) {
        std::string role = m["role"];
        if (role == "assistant") {
            open.clear();
            if (m.contains("tool_calls"))
                for (const auto& c : m["tool_calls"]) open.insert(c["id"].get<std::string>());
        } else if (role == "tool") {
            EXPECT_TRUE(open.count(m["tool_call_id"].get<std::string>())) << json_text::dumps(messages);
            open.erase(m["tool_call_id"].get<std::string>());
        } else {
            EXPECT_TRUE(open.empty()) << "unanswered call in " << json_text::dumps(messages);
        }
    }
}

}  // namespace

TEST(ShutdownPhrase, Table) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"Catch you later!", std::nullopt},
        {"please SHUT   DOWN now", "shut down"},
        {"shut\ndown", "shut down"},
        {"shut\tdown", "shut down"},
        {"bye then, shut down", "shut down"},
        {"Goodbye!", "goodbye"},
        {"good bye", "bye"},
        {"EXIT", "exit"},
        {"shutdown", std::nullopt},
        {"shut-down", std::nullopt},
        {"byebye", std::nullopt},
        {"exiting", std::nullopt},
        {"bye_now", std::nullopt},
        {"shut down the lights", "shut down"},
        {"\u00e9bye", std::nullopt},  // a letter of another script is a word character
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> in;
        if (c.in) in = *c.in;
        auto got = zandrel_shutdown::match_shutdown_phrase(in);
        EXPECT_EQ(got, c.out) << (c.in ? *c.in : "<none>");
    }
}

TEST(Recall, RequestsQueriesAndSimilarity) {
    EXPECT_TRUE(_is_recall_request("What did we say about the bike prices again?"));
    EXPECT_EQ(_recall_query("What did we say about the bike prices again?"), "about OR bike OR prices");
    EXPECT_EQ(_recall_query("Do you remember?"), "Do you remember?");
    EXPECT_EQ(_recall_query("Remember when we talked about caf\u00e9 prices in 2023?"), "about OR caf OR prices OR 2023");
    EXPECT_TRUE(_is_recall_request("I recalled nothing"));
    EXPECT_FALSE(_is_recall_request("hello there"));
    EXPECT_EQ(_recall_query("recall a1 b2 c3 d4 e5 f6 g7 h8 i9 j10 k11 a1"), "a1 OR b2 OR c3 OR d4 OR e5 OR f6 OR g7 OR h8 OR i9 OR j10");

    EXPECT_TRUE(_similar("paris weather today", "weather in paris"));
    EXPECT_FALSE(_similar("weather in london", "weather in paris"));
    EXPECT_FALSE(_similar("what is the", "what is a"));
    EXPECT_TRUE(_similar("", ""));
}

TEST(Markers, OnlyTheClientsOwnErrorTextsCount) {
    for (const char* m : {"[Connection error]", "[Server error 500]", "[Server error 404]", "Error: empty response."})
        EXPECT_TRUE(is_client_error_marker(m)) << m;
    for (const char* m : {"There was an error in your maths.", "[Server error]", "Errors happen.", ""})
        EXPECT_FALSE(is_client_error_marker(m)) << m;
}

TEST(Turn, StreamedReplySpokenByTheSentenceShownAndLoggedExactly) {
    Rig rig;
    rig.server.push(FakeLlmReply::stream_text({"Hello there. How", " are you? \u00bfQu\u00e9", " tal"}));
    rig.conv->process_text("[eng] hello there <asr>");
    ASSERT_EQ(rig.server.request_count(), 1u);
    // Sentences go out one at a time as they complete, the rest at the end.
    ASSERT_GE(rig.batches.size(), 2u);
    EXPECT_EQ(rig.batches[0], std::vector<std::string>{"Hello there."});
    EXPECT_EQ(rig.batches[1], std::vector<std::string>{"How are you?"});
    EXPECT_TRUE(rig.spoken.empty());
    // Text mode shows a streamed reply too.
    ASSERT_EQ(rig.shown.size(), 1u);
    EXPECT_EQ(rig.shown[0], "Tavio: Hello there. How are you? \u00bfQu\u00e9 tal");

    auto lines = rig.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& l = lines[0];
    EXPECT_TRUE(text::starts_with(l, "{\"timestamp\": \"")) << l;
    EXPECT_NE(l.find("\", \"context\": [{\"role\": \"system\", \"content\": \"=== CURRENT CONTEXT ===\\nDate: "), std::string::npos);
    EXPECT_NE(l.find("{\"role\": \"user\", \"content\": \"hello there\"}, {\"role\": \"assistant\", \"content\": \"Hello there. How are you? \\u00bfQu\\u00e9 tal\"}]}"),
              std::string::npos)
        << l;
    for (unsigned char c : l) EXPECT_LT(c, 0x80);
    EXPECT_TRUE(rig.logged("Final reply: Hello there. How are you? \u00bfQu\u00e9 tal"));
}

TEST(Turn, ShortTextGetsTheApologyAndNothingElse) {
    Rig rig;
    for (const char* t : {"", "<eng>[asr]", "hi", " ok "}) rig.conv->process_text(t);
    EXPECT_EQ(rig.server.request_count(), 0u);
    ASSERT_EQ(rig.spoken.size(), 4u);
    EXPECT_EQ(rig.spoken[0], (std::pair<std::string, std::string>{"Sorry, I did not catch that.", "en"}));
    EXPECT_TRUE(rig.log_lines().empty());
    EXPECT_EQ(rig.conv->CONVERSATION_HISTORY.size(), 1u);
    EXPECT_EQ(rig.conv->LAST_USER_LANGUAGE, "");
}

TEST(Turn, OfflineSearchIsBlockedAuditedAndTheHistoryPairsCallsWithResults) {
    Rig rig(/*online=*/false);
    rig.server.push(stream_calls({tool_call("call_n1", "web_search", R"({"query": "weather in paris"})")}));
    rig.server.push(FakeLlmReply::stream_text({"I cannot look that up right now."}));
    rig.conv->process_text("what is the weather in paris");
    ASSERT_EQ(rig.server.request_count(), 2u);
    Json second = rig.sent_messages(1);
    ASSERT_GE(second.size(), 4u);
    EXPECT_EQ(second[second.size() - 1]["role"], "tool");
    EXPECT_EQ(second[second.size() - 1]["content"], "Tool blocked: device is offline.");
    EXPECT_EQ(second[second.size() - 1]["tool_call_id"], "call_n1");
    expect_paired(second);
    ASSERT_EQ(rig.audits.size(), 1u);
    EXPECT_EQ(rig.audits[0].decision, "deny");
    EXPECT_EQ(rig.audits[0].reason, "offline");
    EXPECT_EQ(rig.audits[0].error, "device offline");
    EXPECT_EQ(rig.audits[0].query, "weather in paris");
    // Offline, the tool list has no web_search.
    const auto requests = rig.server.requests();
    for (const auto& t : requests[0].json->at("tools")) EXPECT_NE(t["function"]["name"], "web_search");
    // Tool messages are gone after the turn; the asking assistant message stays with its call.
    EXPECT_EQ(rig.roles(), (std::vector<std::string>{"system", "user", "assistant", "assistant"}));
    EXPECT_TRUE(rig.conv->CONVERSATION_HISTORY[2].contains("tool_calls"));
    auto lines = rig.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("\"role\": \"tool\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"tool_calls\": [{\"id\": \"call_n1\""), std::string::npos);

    // The next turn sends the earlier call without its removed result? No: mended away.
    rig.server.push(FakeLlmReply::stream_text({"Sure."}));
    rig.conv->process_text("thanks a lot");
    expect_paired(rig.sent_messages(2));
}

TEST(Turn, SearchCapDuplicateAndExecutionWhileOnline) {
    Rig rig(/*online=*/true);
    rig.searx.set_results(Json::array({Json{{"title", "Forecast"}, {"url", "https://example.test/w"}, {"content", "Sunny"}}}));
    rig.server.push(stream_calls({tool_call("c1", "web_search", R"({"query": "weather in paris"})"),
                                  tool_call("c2", "web_search", R"({"query": "Paris weather today"})"),
                                  tool_call("c3", "web_search", R"({"query": "paris museums"})"),
                                  tool_call("c4", "web_search", R"({"query": "paris metro"})")}));
    rig.server.push(FakeLlmReply::stream_text({"It is sunny in Paris."}));
    rig.conv->process_text("search the weather in paris");
    Json second = rig.sent_messages(1);
    std::vector<std::string> results;
    for (const auto& m : second)
        if (m["role"] == "tool") results.push_back(m["content"]);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_NE(results[0].find("Forecast"), std::string::npos);
    EXPECT_EQ(results[1], "Already searched for this query. Answer with the information already found.");
    EXPECT_NE(results[2].find("Forecast"), std::string::npos);
    EXPECT_EQ(results[3], "Search cap reached (2 searches on this question). Answer with the information already found.");
    expect_paired(second);
    EXPECT_EQ(rig.searx.requests().size(), 2u);
    std::vector<std::string> reasons;
    for (const auto& a : rig.audits) reasons.push_back(a.decision + "/" + a.reason);
    EXPECT_EQ(reasons, (std::vector<std::string>{"allow/", "deny/duplicate_query", "allow/", "deny/search_cap"}));
    EXPECT_EQ(rig.audits[1].query, "paris weather today");
    EXPECT_TRUE(rig.logged("Search cap hit \u2014 reusing prior results for 'paris metro'"));
}

TEST(Turn, TextFormCallRunsAndItsResultAnswersAnAttachedCall) {
    Rig rig;
    rig.server.push(FakeLlmReply::stream_text({"Let me work that out. {\"tool\": \"calculate\", \"arguments\": {\"expression\": \"1.50 * 5\"}}"}));
    rig.server.push(FakeLlmReply::stream_text({"That comes to 7.50 dollars."}));
    rig.conv->process_text("what is 1.50 times 5");
    Json second = rig.sent_messages(1);
    expect_paired(second);
    const Json& tool = second.back();
    EXPECT_EQ(tool["role"], "tool");
    EXPECT_NE(tool["content"].get<std::string>().find("7.5"), std::string::npos) << tool.dump();
    EXPECT_TRUE(text::starts_with(tool["tool_call_id"].get<std::string>(), "call_"));
    // The history holds the object instead of the model's words.
    EXPECT_EQ(rig.conv->CONVERSATION_HISTORY[2]["content"],
              "{\"tool\": \"calculate\", \"arguments\": {\"expression\": \"1.50 * 5\"}}");
    EXPECT_EQ(rig.shown.back(), "Tavio: That comes to 7.50 dollars.");
}

TEST(Turn, RefusedCallsNarrationEscapeAndReask) {
    {
        // Real narration beside a refused call becomes the answer without another call.
        Rig rig;
        rig.server.push(stream_calls({tool_call("c1", "web_search", R"({"query": "let me search for that"})")},
                                     "Paris is the capital city of France, by the way."));
        rig.conv->process_text("tell me about paris");
        EXPECT_EQ(rig.server.request_count(), 1u);
        EXPECT_TRUE(rig.logged("Rejected garbage web_search args: arg is thinking text: let me search for that"));
        EXPECT_TRUE(rig.logged("Using existing assistant content despite garbage tool call"));
        EXPECT_TRUE(rig.audits.empty());
        // Not spoken while streaming (the message carries a call), so spoken whole now.
        ASSERT_FALSE(rig.spoken.empty());
        EXPECT_EQ(rig.spoken.back().first, "Paris is the capital city of France, by the way.");
    }
    {
        // A refused call written as text is no answer: it is refused, audited and re-asked.
        Rig rig;
        std::string q(201, 'a');
        rig.server.push(FakeLlmReply::stream_text({"{\"tool\": \"web_search\", \"arguments\": {\"query\": \"" + q + "\"}}"}));
        rig.server.push(FakeLlmReply::text("I could not search for that, sorry about it."));
        rig.server.push(FakeLlmReply::stream_text({"Here is what I know about it."}));
        rig.conv->process_text("find something");
        ASSERT_EQ(rig.server.request_count(), 3u);
        EXPECT_FALSE(rig.server.requests()[1].json->value("stream", false));
        Json reask = rig.sent_messages(1);
        EXPECT_EQ(reask.back()["content"], "Tool error: invalid arguments (arg too long (201 chars)). Answer with the information already available.");
        expect_paired(reask);
        ASSERT_EQ(rig.audits.size(), 1u);
        EXPECT_EQ(rig.audits[0].reason, "invalid_arguments: arg too long (201 chars)");
        EXPECT_EQ(rig.audits[0].query, q);
        ASSERT_FALSE(rig.shown.empty());
        EXPECT_EQ(rig.shown.back(), "Tavio: Here is what I know about it.");
    }
}

TEST(Turn, IdlePassesEscapeAndTheFallbackReplacesOnlyEmptyOrClientErrors) {
    Rig rig;
    for (int i = 0; i < 3; ++i)
        rig.server.push(stream_calls({tool_call("v" + std::to_string(i), "set_volume", R"({"level": 10})")}));
    rig.conv->process_text("what a lovely morning");
    EXPECT_TRUE(rig.logged("Tool-loop escape: 3/3 turns without new progress"));
    EXPECT_TRUE(rig.logged("set_volume blocked: user did not ask for volume change"));
    EXPECT_EQ(rig.server.request_count(), 3u);
    ASSERT_FALSE(rig.spoken.empty());
    EXPECT_EQ(rig.spoken.back().first, FALLBACK_REPLY);

    // A reply that merely mentions an error is kept.
    rig.server.push(FakeLlmReply::stream_text({"That error message means the disk is full."}));
    rig.conv->process_text("what does this mean");
    EXPECT_EQ(rig.shown.back(), "Tavio: That error message means the disk is full.");

    // The client's own marker is replaced.
    rig.server.push(FakeLlmReply::status_body(500, "boom"));
    rig.conv->process_text("are you there");
    EXPECT_EQ(rig.shown.back(), std::string("Tavio: ") + FALLBACK_REPLY);
}

TEST(Turn, CompactionKeepsTheSystemMessageAndTheLastTwelveFromAUserMessage) {
    Rig rig(false, "tts_engine: none\nmax_context_chars: 24000\n");
    rig.conv->settings.max_context_chars = 3000;
    for (int i = 0; i < 20; ++i)
        rig.conv->CONVERSATION_HISTORY.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(100, 'x')}});
    rig.server.push(FakeLlmReply::stream_text({"Okay."}));
    rig.conv->process_text("one more thing");
    EXPECT_TRUE(rig.logged("Context compaction triggered"));
    // The last twelve begin with a reply: the compaction starts at the turn after it.
    Json sent = rig.sent_messages(0);
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(sent[0]["role"], "system");
    EXPECT_EQ(sent[1]["role"], "user");
    EXPECT_EQ(sent[11]["content"], "one more thing");
    EXPECT_EQ(rig.roles().size(), 13u);
}

namespace {

const char* const kShortenedLine = "The conversation outgrew the model server's context: its oldest turns are left out";

int times_logged(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

bool holds_marker(const Json& history) {
    for (const auto& m : history)
        if (m.value("role", "") == "assistant" && is_client_error_marker(m.value("content", ""))) return true;
    return false;
}

// The prompt's tokens, as the stand-in counts them, of a first turn "hello there": the system
// prompt and the tool definitions.
// The first request's prompt as the fake counts it, at its default rates or at these.
int first_prompt_tokens(int ascii_per_token = 4, double per_other = 1.0) {
    Rig probe;
    probe.server.set_token_rates(ascii_per_token, per_other);
    probe.conv->process_text("hello there");
    const Json sent = *probe.server.requests().at(0).json;
    EXPECT_TRUE(sent.contains("tools"));
    return probe.server.counted_prompt_tokens(sent);
}

// `tens` times ten characters of Chinese, with a number that makes each message its own.
std::string chinese_text(int n, int tens = 30) {
    std::string out;
    for (int i = 0; i < tens; ++i) out += "\u4eca\u5929\u82b1\u56ed\u91cc\u7684\u82b1\u5f00\u4e86";
    return out + std::to_string(n);
}

}  // namespace

// Past the server's context (far below max_context_chars), the turn is still answered: the
// oldest turns are left out, the log says so once, and nothing of the refusals is spoken
// or kept.
TEST(Turn, AHistoryPastTheServersContextIsShortenedAndTheTurnAnswered) {
    Rig rig;
    rig.server.push(FakeLlmReply::stream_text({"First answer."}));
    rig.conv->process_text("hello there");
    const int base = fakes::FakeLlmServer::prompt_tokens(*rig.server.requests().at(0).json);
    auto add_old_turns = [&](char from, int messages) {
        for (int i = 0; i < messages; ++i)
            rig.conv->CONVERSATION_HISTORY.push_back(
                Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(400, static_cast<char>(from + i))}});
    };
    add_old_turns('a', 16);
    // Room for the system prompt, the new turn, two of the older messages and the whole reply.
    const int reply_room = rig.llm->max_tokens;
    const int limit = base + 250 + reply_room + base / 10 + 40;
    rig.server.set_context_limit(limit);
    rig.server.push(FakeLlmReply::stream_text({"Still here."}));
    rig.conv->process_text("are you still there");

    EXPECT_EQ(rig.shown.back(), "Tavio: Still here.");
    EXPECT_EQ(rig.server.refusals(), 1) << "the refusal's sizes lead to a fitting request at once";
    const auto reqs = rig.server.requests();
    EXPECT_LE(fakes::FakeLlmServer::prompt_tokens(*reqs.back().json) + reply_room, limit);
    const Json sent = reqs.back().json->at("messages");
    ASSERT_EQ(sent.size(), 4u) << json_text::dumps(sent);
    EXPECT_EQ(sent[0]["role"], "system");
    EXPECT_EQ(sent[1]["content"], std::string(400, 'o'));
    EXPECT_EQ(sent[2]["content"], std::string(400, 'p'));
    EXPECT_EQ(sent[3]["content"], "are you still there");
    // Only the request is shortened: the history and its log line keep every turn.
    EXPECT_EQ(rig.roles().size(), 21u);
    EXPECT_EQ(times_logged(rig.info, kShortenedLine), 1);
    for (const auto& b : rig.batches)
        for (const auto& piece : b) EXPECT_EQ(piece.find("[Server error"), std::string::npos) << piece;

    // The next turn past the context is answered as well, without a second log line.
    add_old_turns('q', 2);
    rig.server.push(FakeLlmReply::stream_text({"Again."}));
    rig.conv->process_text("and once more");
    EXPECT_EQ(rig.shown.back(), "Tavio: Again.");
    EXPECT_EQ(rig.server.refusals(), 1) << "the next turn fits before it is sent";
    EXPECT_EQ(times_logged(rig.info, kShortenedLine), 1);
    EXPECT_FALSE(holds_marker(rig.conv->CONVERSATION_HISTORY));
    EXPECT_EQ(rig.log_lines().size(), 3u);
}

// A turn that fails keeps no error marker: it keeps the fallback it got, so that the log holds
// every turn with its reply and no line repeats the one before, and the next request leaves
// it out and still alternates. A message no context holds is told at INFO with both sizes.
TEST(Turn, AFailedTurnKeepsItsFallbackAndIsLeftOutOfTheNextRequest) {
    Rig rig;
    rig.server.push(FakeLlmReply::stream_text({"First answer."}));
    rig.conv->process_text("hello there");

    rig.server.set_context_limit(10);  // less than the system prompt alone
    rig.conv->process_text("can you hear me");
    EXPECT_EQ(rig.shown.back(), std::string("Tavio: ") + FALLBACK_REPLY);
    EXPECT_EQ(times_logged(rig.info, kShortenedLine), 0);
    EXPECT_TRUE(std::any_of(rig.info.begin(), rig.info.end(), [](const std::string& m) {
        return text::starts_with(m, "The system prompt leaves no room for a reply in the model server's context (") &&
               text::contains(m, "tokens; the context holds 10)");
    })) << testing::PrintToString(rig.info);
    for (const auto& b : rig.batches)
        for (const auto& piece : b) EXPECT_EQ(piece.find("[Server error"), std::string::npos) << piece;

    rig.server.set_context_limit(std::nullopt);
    rig.server.push(FakeLlmReply::status_body(500, "boom"));
    rig.conv->process_text("are you there");
    EXPECT_EQ(rig.shown.back(), std::string("Tavio: ") + FALLBACK_REPLY);
    // An answer without choices, then one that is empty.
    rig.server.push(FakeLlmReply::stream({fakes::data_raw(R"({"id":"x","choices":[]})")}));
    rig.conv->process_text("say something");
    rig.server.push(FakeLlmReply::stream_text({"   "}));
    rig.conv->process_text("say anything");
    EXPECT_FALSE(holds_marker(rig.conv->CONVERSATION_HISTORY));

    rig.server.push(FakeLlmReply::stream_text({"Back again."}));
    rig.conv->process_text("how are you");
    EXPECT_EQ(rig.shown.back(), "Tavio: Back again.");
    const Json sent = rig.server.requests().back().json->at("messages");
    ASSERT_EQ(sent.size(), 4u) << json_text::dumps(sent);
    EXPECT_EQ(sent[1]["content"], "hello there");
    EXPECT_EQ(sent[2]["content"], "First answer.");
    EXPECT_EQ(sent[3]["content"], "how are you");

    const auto lines = rig.log_lines();
    ASSERT_EQ(lines.size(), 6u);
    const std::vector<std::string> said = {"hello there", "can you hear me", "are you there", "say something",
                                           "say anything", "how are you"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(said[i]);
        if (i > 0) {
            EXPECT_NE(lines[i], lines[i - 1]);
        }
        const Json context = json_text::parse(lines[i])["context"];
        const Json& last = context.back();
        const Json& user = context[context.size() - 2];
        EXPECT_EQ(user["role"], "user");
        EXPECT_EQ(user["content"], said[i]);
        EXPECT_EQ(last["role"], "assistant");
        EXPECT_FALSE(text::strip(last.value("content", "")).empty());
    }
    EXPECT_EQ(json_text::parse(lines[1])["context"].back()["content"], FALLBACK_REPLY);
}

// A stand-in that refuses past its context and cuts a reply at the context's end: once the
// conversation outgrew it, every request leaves room for the whole reply, whether the server
// tells its context up front or only in its first refusal.
TEST(Turn, NoReplyIsCutAtTheContextsEndAfterTheHistoryOutgrewIt) {
    for (bool props : {true, false}) {
        SCOPED_TRACE(props ? "the server answers /props" : "learnt from the refusal");
        const int base = first_prompt_tokens();
        Rig rig(false, "", "", 80);
        rig.server.set_answer_props(props);
        rig.server.set_context_limit(base + 420);
        const std::string reply = "Here is a whole answer. " + std::string(216, 'r');  // 60 tokens
        rig.server.set_default(FakeLlmReply::stream_text({reply}));
        rig.conv->process_text("hello there");
        int cuts_before_refusal = 0;
        for (int i = 0; i < 12; ++i) {
            const bool refused_before = rig.server.refusals() > 0;
            const int cuts = rig.server.cut_replies();
            rig.conv->process_text("question " + std::to_string(i) + " " + std::string(90, 'q'));
            if (!refused_before && rig.server.refusals() == 0) {
                cuts_before_refusal = rig.server.cut_replies();
                continue;
            }
            EXPECT_EQ(rig.server.cut_replies(), cuts) << "turn " << i;
            EXPECT_EQ(rig.shown.back(), "Tavio: " + reply) << "turn " << i;
        }
        EXPECT_LE(rig.server.refusals(), 1);
        if (props) {
            EXPECT_EQ(rig.server.refusals() + cuts_before_refusal, 0);
        }
        EXPECT_LT(rig.server.requests().back().json->at("messages").size(), rig.roles().size())
            << "the conversation outgrew the context";
    }
}

// A stand-in whose count holds the tool definitions every request carries and a token for
// each character outside ASCII, with a conversation that moves from English to Chinese: the
// fitting counts the tools and follows the server's count of each answer, so no reply is cut
// and no request is refused.
TEST(Turn, NoReplyIsCutWithTheToolsCountedAndTheLanguageChanged) {
    const int base = first_prompt_tokens();
    Rig rig(false, "", "", 120);
    rig.server.set_answer_props(true);
    rig.server.set_context_limit(base + 520);
    const std::string reply = "Here is a whole answer. " + std::string(376, 'r');  // 100 tokens
    rig.server.set_default(FakeLlmReply::stream_text({reply}));
    std::string chinese;
    for (int i = 0; i < 12; ++i) chinese += "\u4eca\u5929\u82b1\u56ed\u91cc\u7684\u82b1\u5f00\u4e86";  // 120 characters
    // Earlier turns past the context: the very first request is fitted by the estimate alone.
    for (int i = 0; i < 12; ++i)
        rig.conv->CONVERSATION_HISTORY.push_back(
            Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(300, static_cast<char>('a' + i))}});
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        rig.conv->process_text(i < 4 ? "question " + std::to_string(i) + " " + std::string(300, 'q') : chinese + std::to_string(i));
        EXPECT_EQ(rig.shown.back(), "Tavio: " + reply);
    }
    EXPECT_EQ(rig.server.cut_replies(), 0);
    EXPECT_EQ(rig.server.refusals(), 0);
    EXPECT_LT(rig.server.requests().back().json->at("messages").size(), rig.roles().size())
        << "the conversation outgrew the context";
}

// A stand-in whose tokenizer counts as the test model's does (ASCII seven characters a token,
// every other character 1.6 tokens), with a conversation in English, then Chinese, then
// English again: each request is fitted to the server's own count of its new messages, so no
// reply is cut at the context's end, the first Chinese turn's nor the English ones while
// Chinese is still in the history, and none is refused.
TEST(Turn, NoReplyIsCutWhenTheServerCountsAnotherScriptAtTenTimesTheRate) {
    const int base = first_prompt_tokens(7, 1.6);
    Rig rig(false, "", "", 120);
    rig.server.set_token_rates(7, 1.6);
    rig.server.set_answer_props(true);
    rig.server.set_context_limit(base + 1400);
    const std::string reply = "Here is a whole answer. " + std::string(676, 'r');  // 100 tokens
    rig.server.set_default(FakeLlmReply::stream_text({reply}));
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        const bool english = i < 8 || i >= 16;
        rig.conv->process_text(english ? "question " + std::to_string(i) + " " + std::string(400, 'q') : chinese_text(i));
        EXPECT_EQ(rig.shown.back(), "Tavio: " + reply);
    }
    EXPECT_EQ(rig.server.cut_replies(), 0);
    EXPECT_EQ(rig.server.refusals(), 0);
    EXPECT_LT(rig.server.requests().back().json->at("messages").size(), rig.roles().size())
        << "the conversation outgrew the context";
}

// A streamed reply the server ends at its context's end with its error record and no count:
// the pieces that came are the turn's reply, and the room said is the server's (the context
// less those pieces), not an estimate.
TEST(Turn, AStreamEndedAtTheContextsEndIsTheReplyAndTellsTheRoomInTheServersCount) {
    const int base = first_prompt_tokens();
    Rig rig;
    rig.server.set_answer_props(true);
    rig.server.set_context_limit(base + 200);
    rig.server.push(FakeLlmReply::stream(
        {fakes::data_content("The garden"), fakes::data_content(" is"), fakes::data_content(" green"),
         fakes::data_raw(R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})")},
        false));
    rig.conv->process_text("how is the garden");
    EXPECT_EQ(rig.shown.back(), "Tavio: The garden is green");
    const std::string said = "The model server's context (" + std::to_string(base + 200) + " tokens) leaves 3 tokens for a "
                             "reply after the prompt (" + std::to_string(base + 197) + " tokens), less than max_tokens (400)";
    EXPECT_TRUE(std::any_of(rig.info.begin(), rig.info.end(), [&](const std::string& m) { return text::starts_with(m, said); }))
        << said << "\n" << testing::PrintToString(rig.info);
}

// A secondary server that nothing listens at, through a conversation that outgrows the
// primary's context: each message with a reading word is answered by the primary, with the
// history fitted to the primary's context (no reply cut, none refused), nothing of the refused
// attempt shown or spoken, said once at INFO and nothing at ERROR.
TEST(Turn, AReadingMessageIsAnsweredByThePrimaryWhileNothingListensAtTheSecondary) {
    const int base = first_prompt_tokens();
    const std::string nobody = "http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port());
    testsupport::LogCapture log("Zandrel.LLM");
    Rig rig(false, "", "", 120, nobody);
    rig.server.set_answer_props(true);
    rig.server.set_context_limit(base + 900);
    const std::string reply = "Here is a whole answer. " + std::string(376, 'r');  // 100 tokens
    rig.server.set_default(FakeLlmReply::stream_text({reply}));
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        const bool reading = i % 3 != 0;
        rig.conv->process_text((reading ? "please explain item " : "tell me about item ") + std::to_string(i) + " " +
                               std::string(300, 'q'));
        EXPECT_EQ(rig.shown.back(), "Tavio: " + reply);
        EXPECT_LE(fakes::FakeLlmServer::prompt_tokens(*rig.server.requests().back().json) + 120, base + 900);
    }
    EXPECT_EQ(rig.server.request_count(), 12u);
    EXPECT_EQ(rig.server.cut_replies(), 0);
    EXPECT_EQ(rig.server.refusals(), 0);
    EXPECT_LT(rig.server.requests().back().json->at("messages").size(), rig.roles().size())
        << "the conversation outgrew the context";
    for (const auto& [said, lang] : rig.spoken) EXPECT_EQ(said.find("[Connection error]"), std::string::npos) << said;
    for (const auto& shown : rig.shown) EXPECT_EQ(shown.find("[Connection error]"), std::string::npos) << shown;
    const auto info = log.messages(logging::INFO);
    EXPECT_EQ(std::count(info.begin(), info.end(),
                         "The secondary LLM server at " + nobody + " cannot be reached: its requests go to the primary at " +
                             rig.server.base_url() + " until it answers"),
              1)
        << testing::PrintToString(info);
    EXPECT_TRUE(log.messages(logging::ERROR).empty()) << testing::PrintToString(log.messages(logging::ERROR));
}

// The model server restarted on its port between two turns, with no request failing in
// between: a larger context is used at once, and a smaller one is fitted before a reply is
// cut there.
TEST(Turn, AServerRestartedBetweenTwoTurnsIsUsedAtItsNewContext) {
    const testsupport::HeldLoopbackPort held;
    const int port = held.port();
    const std::string reply = "Here is a whole answer. " + std::string(216, 'r');  // 60 tokens
    const int base = first_prompt_tokens();
    Rig rig(false, "", "http://127.0.0.1:" + std::to_string(port), 80);
    std::unique_ptr<fakes::FakeLlmServer> server;
    auto restart = [&](int context) {
        server.reset();
        server = fakes::context_standin(port, context, FakeLlmReply::stream_text({reply}));
    };
    int asked = 0;
    auto some_turns = [&](int count) {
        int largest = 0;
        for (int i = 0; i < count; ++i, ++asked) {
            SCOPED_TRACE("turn " + std::to_string(asked));
            rig.conv->process_text("question " + std::to_string(asked) + " " + std::string(200, 'q'));
            EXPECT_EQ(rig.shown.back(), "Tavio: " + reply);
            largest = std::max(largest, fakes::FakeLlmServer::prompt_tokens(*server->requests().back().json));
        }
        EXPECT_EQ(server->cut_replies(), 0);
        EXPECT_EQ(server->refusals(), 0);
        return largest;
    };
    restart(base + 400);
    some_turns(5);
    restart(base + 1400);
    EXPECT_GT(some_turns(6) + 80, base + 400) << "the larger context is used";
    restart(base + 300);
    some_turns(3);
}

// The model server restarted on its port with a smaller, then a larger context, each time
// after a turn that found it gone: the next request fits what it holds now (no reply cut,
// none refused), and the larger context is used.
TEST(Turn, AServerBackWithAnotherContextIsAskedItAgain) {
    const testsupport::HeldLoopbackPort held;  // refused while no server is on it
    const int port = held.port();
    const std::string reply = "Here is a whole answer. " + std::string(216, 'r');  // 60 tokens
    auto start = [&](int context) { return fakes::context_standin(port, context, FakeLlmReply::stream_text({reply})); };
    const int base = first_prompt_tokens();
    Rig rig(false, "", "http://127.0.0.1:" + std::to_string(port), 80);
    int asked = 0;
    auto some_turns = [&](fakes::FakeLlmServer& s, int count) {
        for (int i = 0; i < count; ++i, ++asked) {
            SCOPED_TRACE("turn " + std::to_string(asked));
            rig.conv->process_text("question " + std::to_string(asked) + " " + std::string(200, 'q'));
            EXPECT_EQ(rig.shown.back(), "Tavio: " + reply);
        }
        EXPECT_EQ(s.cut_replies(), 0);
        EXPECT_EQ(s.refusals(), 0);
    };
    auto server = start(base + 600);
    some_turns(*server, 5);
    server.reset();
    rig.conv->process_text("are you gone");
    EXPECT_EQ(rig.shown.back(), std::string("Tavio: ") + FALLBACK_REPLY);
    server = start(base + 300);
    some_turns(*server, 3);
    server.reset();
    rig.conv->process_text("are you gone again");
    server = start(base + 1200);
    some_turns(*server, 6);
    EXPECT_GT(fakes::FakeLlmServer::prompt_tokens(*server->requests().back().json) + 80, base + 600)
        << "the larger context is used";
}

// A context that leaves the system prompt and the turn less room than max_tokens: said once
// at INFO with the numbers and what helps; a context the system prompt alone outgrows is not
// blamed on the message.
TEST(Turn, AContextTooSmallForTheReplyIsSaidOnceAndTheSystemPromptNamed) {
    const int base = first_prompt_tokens();
    Rig rig(false, "", "", 400);
    rig.server.set_answer_props(true);
    rig.server.set_context_limit(base + 200);
    for (int i = 0; i < 3; ++i) rig.conv->process_text("hello there number " + std::to_string(i));
    std::vector<std::string> room;
    std::copy_if(rig.info.begin(), rig.info.end(), std::back_inserter(room), [](const std::string& m) {
        return text::contains(m, "less than max_tokens (400): replies may be cut");
    });
    ASSERT_EQ(room.size(), 1u) << testing::PrintToString(rig.info);
    EXPECT_TRUE(text::starts_with(room[0], "The model server's context (" + std::to_string(base + 200) + " tokens) leaves "))
        << room[0];
    EXPECT_TRUE(text::contains(room[0], "replies may be cut; a larger context for the model server, or a smaller max_tokens, helps")) << room[0];

    rig.server.set_context_limit(base / 2);
    rig.conv->process_text("a short message");
    EXPECT_TRUE(std::any_of(rig.info.begin(), rig.info.end(), [](const std::string& m) {
        return text::starts_with(m, "The system prompt leaves no room for a reply in the model server's context (");
    })) << testing::PrintToString(rig.info);
    for (const auto& m : rig.info) EXPECT_FALSE(text::starts_with(m, "The message is too long")) << m;
}

// The real server with a template that renders the tool definitions into the prompt, as
// tool-capable models' templates do, at the test model's 2,048 tokens a slot: over a long
// conversation no reply reaches the context's end.
TEST(Turn, TheRealServerCutsNoReplyWhenItsTemplateRendersTheTools) {
    TempDir dir;
    std::vector<std::string> args = testsupport::LlamaServer::tools_template_args(dir.path());
    args.insert(args.end(), {"-c", "2048", "--seed", "7"});  // the same replies every run
    std::unique_ptr<testsupport::LlamaServer> server;
    try {
        server = std::make_unique<testsupport::LlamaServer>(args);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    Rig rig(false, "", server->base_url(), 150);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        rig.conv->process_text("question " + std::to_string(i) + " about the garden and the weather " +
                               std::string(300, 'a' + i % 26));
    }
    EXPECT_EQ(server->replies_cut_at_context_end(), 0) << server->output().substr(0, 4000);
    EXPECT_EQ(times_logged(rig.info, kShortenedLine), 1) << "the conversation outgrew the context";
}

// llama-server's "peg-native" failure inside the stream is sampled again once while nothing
// of the reply has been heard; once something has, the words heard are the turn's reply.
TEST(Turn, AGrammarFailureInsideTheStreamIsResampledUntilSomethingWasHeard) {
    const std::string peg = fakes::data_raw(
        R"({"error":{"code":500,"message":"The model produced output that does not match the expected peg-native format","type":"server_error"}})");
    const std::string heard = "The garden needs water today, because it has been dry all week long.";
    struct Case {
        const char* name;
        std::vector<FakeLlmReply> replies;
        std::string shown;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"failed before any word", {FakeLlmReply::stream({peg}, false), FakeLlmReply::stream_text({"Second sample."})},
         "Second sample.", 2},
        {"failed after a spoken sentence",
         {FakeLlmReply::stream({fakes::data_content(heard), fakes::data_content(" And then the"), peg}, false)}, heard, 1},
        {"failed twice", {FakeLlmReply::stream({peg}, false), FakeLlmReply::stream({peg}, false)}, FALLBACK_REPLY, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const auto& r : c.replies) rig.server.push(r);
        rig.conv->process_text("how is the garden");
        EXPECT_EQ(rig.server.request_count(), c.requests);
        EXPECT_EQ(rig.shown.back(), "Tavio: " + c.shown);
        std::string spoken;
        for (const auto& b : rig.batches)
            for (const auto& piece : b) spoken += piece;
        // (Late speech reads out an error that ends the second sample too.)
        if (c.shown != FALLBACK_REPLY) {
            EXPECT_EQ(spoken.find("[Server error"), std::string::npos) << spoken;
        }
        if (c.requests == 1) {
            EXPECT_EQ(text::strip(spoken), heard);
        }
        const Json& kept = rig.conv->CONVERSATION_HISTORY.back();
        EXPECT_EQ(kept["role"], "assistant");
        EXPECT_EQ(kept["content"], c.shown);
    }
}

TEST(Turn, RecallCueInjectsMatchesIntoThePrompt) {
    struct Fts : zandrel_memory_api::FtsSearchService {
        std::vector<std::string> queries;
        std::vector<Json> search(const std::string& q, int limit) override {
            queries.push_back(q + "/" + std::to_string(limit));
            return {Json{{"session_date", "2026-12-01"}, {"role", "assistant"}, {"content", "Bikes  cost\n\t$300"}, {"snippet", "x"}},
                    Json{{"role", "user"}, {"content", ""}, {"snippet", ">>>bike<<< prices"}}};
        }
    } fts;
    Rig rig;
    rig.conv->hooks.fts = &fts;
    rig.server.push(FakeLlmReply::stream_text({"You said they cost $300."}));
    rig.conv->process_text("What did we say about the bike prices again?");
    EXPECT_EQ(fts.queries, std::vector<std::string>{"about OR bike OR prices/3"});
    std::string prompt = rig.sent_messages(0)[0]["content"];
    EXPECT_NE(prompt.find("=== PAST CONVERSATION RECALL ===\nExact past-conversation matches:\n[2026-12-01] assistant: Bikes cost $300\n[?] user: >>>bike<<< prices\n\n"),
              std::string::npos);
    EXPECT_TRUE(rig.logged("Recall cue detected \u2014 injected 2 FTS match(es)"));
}

TEST(Turn, ScreeningUsesTheTurnsToolEvidenceOnBothPasses) {
    Rig rig(true, "tts_engine: none\nv5_guardrails_enabled: true\n");
    rig.searx.set_results(Json::array({Json{{"title", "Tax dates"}, {"url", "https://example.test/t"}, {"content", "Returns are due April 15."}}}));
    const std::string answer = "Your federal tax return is due April 15, so file your taxes before then.";
    rig.server.push(stream_calls({tool_call("c1", "web_search", R"({"query": "tax return due date"})")}));
    rig.server.push(FakeLlmReply::stream_text({answer}));
    rig.conv->process_text("when is my tax return due");
    // What the guard makes of the answer with the search result as evidence.
    std::string evidence;
    for (const auto& m : rig.sent_messages(1))
        if (m["role"] == "tool") evidence = m["content"];
    auto expected = zandrel_guards::screen_reply(answer, evidence, "when is my tax return due");
    ASSERT_FALSE(expected.second.empty());
    EXPECT_EQ(rig.shown.back(), "Tavio: " + expected.first);
    EXPECT_TRUE(rig.logged("v5 guardrails flagged unsupported claims: " + text::join(expected.second, ", ")));
    // The prompt carries the capability block.
    EXPECT_NE(rig.sent_messages(0)[0]["content"].get<std::string>().find("=== CAPABILITIES & EVIDENCE (v5) ==="), std::string::npos);

    // Switch off: the reply comes back unchanged and nothing is logged.
    zandrel_config::ConfigRecord off;
    EXPECT_EQ(rig.conv->_screen_final_reply("", "x").first, "");
}

TEST(Turn, ShutdownPhraseSpeaksFarewellAfterTheLogLineAndEndsTheLoop) {
    Rig rig;
    rig.server.push(FakeLlmReply::stream_text({"Goodnight!"}));
    EXPECT_THROW(rig.conv->process_text("okay, shut down please"), ExitRequest);
    EXPECT_EQ(rig.log_lines().size(), 1u);
    ASSERT_FALSE(rig.spoken.empty());
    EXPECT_EQ(rig.spoken.back(), (std::pair<std::string, std::string>{"Catch you later!", "en"}));
    ASSERT_FALSE(rig.info.empty());
    EXPECT_EQ(rig.info.back(), "Shutdown phrase detected: 'shut down'");

    // In the window the countdown is asked for instead.
    bool goodbye = false;
    rig.conv->settings.gui_enabled = true;
    rig.conv->hooks.push_transcript = [&](const std::string& t) { rig.transcript.push_back(t); };
    rig.conv->hooks.request_goodbye = [&] { goodbye = true; };
    rig.server.push(FakeLlmReply::stream_text({"Bye now."}));
    EXPECT_NO_THROW(rig.conv->process_text("goodbye friend"));
    EXPECT_TRUE(goodbye);
    EXPECT_EQ(rig.transcript.back(), "Tavio: Bye now.");
}

TEST(SystemPrompt, SwitchesWithConnectivityCalculatorNameAndCustomText) {
    Rig offline(false, "tts_engine: none\ncalculator_enabled: false\nfollow_user_language: 'off'\n");
    std::string p = offline.conv->build_system_prompt();
    EXPECT_NE(p.find("=== OFFLINE / AIR-GAPPED MODE ==="), std::string::npos);
    EXPECT_NE(p.find("  \"tool\": \"set_volume\",\n  \"arguments\": {\n    \"level\": 50\n  }\n}\n4. NO VERBALIZATION"), std::string::npos);
    EXPECT_EQ(p.find("5. TOOL RESULTS"), std::string::npos);
    EXPECT_EQ(p.find("calculate:"), std::string::npos);
    EXPECT_EQ(p.find("=== LANGUAGE (MUST FOLLOW) ==="), std::string::npos);
    EXPECT_NE(p.find("Call with {{\"level\": 0-100}}."), std::string::npos);
    EXPECT_NE(p.find("\nLocation: Testville (40.50\u00b0N, 3.25\u00b0W)\n\nYou are \"Tavio,\" a warm"), std::string::npos);
    EXPECT_NE(p.find("NAME: Your name is \"Tavio\"."), std::string::npos);
    EXPECT_NE(p.find("No additional long-term context available."), std::string::npos);
    EXPECT_NE(p.find("No automatic past-conversation matches found."), std::string::npos);

    Rig custom(true, "tts_engine: none\nsystem_prompt_large: '  '\n");
    custom.conv->settings.ai_name = " Kelva ";
    std::string c = custom.conv->build_system_prompt("bio", "");
    EXPECT_NE(c.find("\n\n  \n\n=== TOOL EXECUTION FORMAT ==="), std::string::npos);
    EXPECT_NE(c.find("Tools: web_search, set_volume, session_search, calculate.\n\n"), std::string::npos);
    EXPECT_EQ(c.find("NAME: "), std::string::npos);
    EXPECT_EQ(c.find("PERSONALITY"), std::string::npos);
}

TEST(WireHistory, EveryToolMessageAnswersACallOfTheMessageItFollows) {
    Json h = Json::array({
        Json{{"role", "system"}, {"content", "s"}},
        Json{{"role", "user"}, {"content", "u1"}},
        Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({tool_call("a", "web_search", "{}")})}},
        Json{{"role", "assistant"}, {"content", "done"}},
        Json{{"role", "user"}, {"content", "u2"}},
        Json{{"role", "assistant"}, {"content", "{\"tool\": \"calculate\"}"}},
        Json{{"role", "tool"}, {"content", "r1"}, {"tool_call_id", "x1"}},
        Json{{"role", "assistant"}, {"content", "re-ask"}, {"tool_calls", Json::array({tool_call("b", "calculate", "{}")})}},
        Json{{"role", "tool"}, {"content", "r2"}, {"tool_call_id", "b"}},
    });
    std::map<std::string, Json> extra = {{"x1", tool_call("x1", "calculate", "{\"expression\": \"1+1\"}")}};
    Json w = mend_wire_history(h, extra);
    expect_paired(w);
    EXPECT_FALSE(w[2].contains("tool_calls"));  // its result left with its turn
    EXPECT_EQ(w[2]["content"], "");
    EXPECT_EQ(w[5]["tool_calls"][0]["function"]["name"], "calculate");
    EXPECT_EQ(w[7]["tool_calls"].size(), 1u);
    // The history itself is not changed.
    EXPECT_TRUE(h[2].contains("tool_calls"));
}

namespace zandrel_conversation {

// Reaches the private steps of a turn, so each can be tried on its own.
class ConversationTestPeer {
public:
    using Turn = Conversation::Turn;
    static void compact_history(Conversation& c) { c.compact_history(); }
    static Json collect_tool_calls(Conversation& c, Turn& t) { return c.collect_tool_calls(t); }
    static std::optional<std::string> gate(Conversation& c, Turn& t, const Json& call) {
        return c.gate_tool_call(t, c.read_tool_call(call));
    }
    static void settle_reply(Conversation& c, Turn& t) { c.settle_reply(t); }
};

}  // namespace zandrel_conversation

using zandrel_conversation::ConversationTestPeer;

TEST(TurnSteps, CompactionStartsOneCharacterOverTheLimit) {
    for (int over : {0, 1}) {
        Rig rig;
        rig.conv->CONVERSATION_HISTORY = Json::array({Json{{"role", "system"}, {"content", "s"}}});
        for (int i = 0; i < 20; ++i)
            rig.conv->CONVERSATION_HISTORY.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(10, 'x')}});
        rig.conv->settings.max_context_chars = 201 - over;  // 1 + 20 * 10 characters in all
        ConversationTestPeer::compact_history(*rig.conv);
        EXPECT_EQ(rig.conv->CONVERSATION_HISTORY.size(), over ? 13u : 21u);
        EXPECT_EQ(rig.logged("Context compaction triggered"), over == 1);
        EXPECT_EQ(rig.conv->CONVERSATION_HISTORY[0]["content"], "s");
    }
}

TEST(TurnSteps, ToolCallsComeNativeElseFromTheText) {
    Rig rig;
    ConversationTestPeer::Turn t;
    // A native call without arguments is dropped; the text's object stands in and replaces
    // the model's words in the message and the history.
    t.msg = Json{{"role", "assistant"},
                 {"content", "Let me see. {\"tool\": \"calculate\", \"arguments\": {\"expression\": \"2*3\", \"note\": \"none\"}}"},
                 {"tool_calls", Json::array({tool_call("n1", "web_search", "  ")})}};
    rig.conv->CONVERSATION_HISTORY.push_back(t.msg);
    Json calls = ConversationTestPeer::collect_tool_calls(*rig.conv, t);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["function"]["name"], "calculate");
    EXPECT_EQ(calls[0]["function"]["arguments"], "{\"expression\": \"2*3\", \"note\": null}");
    EXPECT_TRUE(rig.logged("Dropped native tool_call with empty args: web_search"));
    EXPECT_EQ(t.msg["content"], "{\"tool\": \"calculate\", \"arguments\": {\"expression\": \"2*3\", \"note\": \"none\"}}");
    EXPECT_EQ(rig.conv->CONVERSATION_HISTORY.back()["content"], t.msg["content"]);

    t.msg = Json{{"role", "assistant"}, {"content", "Just chatting."}};
    EXPECT_FALSE(zandrel_config::truthy(ConversationTestPeer::collect_tool_calls(*rig.conv, t)));
}

TEST(TurnSteps, GatesRefuseUnaskedVolumeChattySessionSearchAndRepeatedSearches) {
    Rig rig;
    auto ask = [&](const std::string& user) {
        rig.conv->CONVERSATION_HISTORY.push_back(Json{{"role", "user"}, {"content", user}});
    };
    ConversationTestPeer::Turn t;
    ask("what a nice day");
    EXPECT_TRUE(ConversationTestPeer::gate(*rig.conv, t, tool_call("a", "set_volume", R"({"level": 5})")));
    EXPECT_TRUE(ConversationTestPeer::gate(*rig.conv, t, tool_call("b", "session_search", R"({"query": "x"})")));
    ask("turn down the music and remember when we talked about it");
    EXPECT_FALSE(ConversationTestPeer::gate(*rig.conv, t, tool_call("c", "set_volume", R"({"level": 5})")));
    EXPECT_FALSE(ConversationTestPeer::gate(*rig.conv, t, tool_call("d", "session_search", R"({"query": "x"})")));
    EXPECT_FALSE(ConversationTestPeer::gate(*rig.conv, t, tool_call("e", "web_search", R"({"query": "Paris weather"})")));
    EXPECT_EQ(ConversationTestPeer::gate(*rig.conv, t, tool_call("f", "web_search", R"({"query": "weather in paris"})")),
              "Already searched for this query. Answer with the information already found.");
    EXPECT_FALSE(ConversationTestPeer::gate(*rig.conv, t, tool_call("g", "web_search", R"({"query": "rome museums"})")));
    EXPECT_EQ(t.search_count, 2);
    EXPECT_TRUE(text::starts_with(
        *ConversationTestPeer::gate(*rig.conv, t, tool_call("h", "web_search", R"({"query": "oslo"})")), "Search cap reached (2"));
    EXPECT_EQ(rig.audits.size(), 2u);
}

TEST(TurnSteps, SettledReplyLosesReasoningAndToolTextOrBecomesTheFallback) {
    struct Case {
        std::string content;
        std::string settled;
    } cases[] = {
        {"<think>hmm</think> Sunny today.", "Sunny today."},
        {"<think>unfinished Sunny.", "<think>unfinished Sunny."},
        {"<think>only thoughts</think>", FALLBACK_REPLY},
        {"[Connection error]", FALLBACK_REPLY},
        {"The error code means the disk is full.", "The error code means the disk is full."},
    };
    for (const auto& c : cases) {
        Rig rig;
        ConversationTestPeer::Turn t;
        t.text = "how is the weather";
        t.msg = Json{{"role", "assistant"}, {"content", c.content}};
        ConversationTestPeer::settle_reply(*rig.conv, t);
        EXPECT_EQ(t.final_reply, c.settled) << c.content;
    }
}

TEST(Turn, EveryReplyGetsAConsoleLineUnlessSpeakShowsIt) {
    for (bool speak_shows : {false, true}) {
        Rig rig;
        rig.conv->settings.speak_shows_text = speak_shows;
        // Not streamed (the message carries a refused call), one piece: spoken whole.
        rig.server.push(stream_calls({tool_call("c1", "web_search", R"({"query": "let me search for that"})")},
                                     "Paris is the capital city of France, by the way."));
        rig.conv->process_text("tell me about paris");
        ASSERT_FALSE(rig.spoken.empty());
        EXPECT_EQ(rig.spoken.back().first, "Paris is the capital city of France, by the way.");
        if (speak_shows) EXPECT_TRUE(rig.shown.empty());
        else EXPECT_EQ(rig.shown, std::vector<std::string>{"Tavio: Paris is the capital city of France, by the way."});
    }
}

TEST(Turn, AStopEndsTheTurnWithoutDeliveringTheLateReply) {
    Rig rig;
    std::stop_source stop;
    rig.conv->settings.stop = stop.get_token();
    auto stalled = FakeLlmReply::stream_text({"Half an answer. "}, false);
    stalled.end = FakeLlmReply::End::Stall;
    rig.server.push(stalled);
    std::thread stopper([&] {
        while (rig.server.last_first_write() == std::nullopt) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.request_stop();
    });
    EXPECT_THROW(rig.conv->process_text("tell me a long story"), Interrupted);
    stopper.join();
    EXPECT_TRUE(rig.log_lines().empty());
    EXPECT_TRUE(rig.shown.empty());
    // Nothing is spoken after the stop: no late speech of the error text.
    for (const auto& b : rig.batches)
        for (const auto& piece : b) EXPECT_EQ(piece.find("error"), std::string::npos) << piece;
    EXPECT_TRUE(rig.spoken.empty());
    EXPECT_FALSE(rig.logged_prefix("Streaming LLM failed"));
    EXPECT_EQ(rig.server.request_count(), 1u);
}

TEST(Turn, AStopDuringASearchEndsTheTurnBeforeTheNextModelCall) {
    Rig rig(/*online=*/true);
    std::stop_source stop;
    rig.conv->settings.stop = stop.get_token();
    rig.search->set_stop_token(stop.get_token());
    rig.searx.set_results(fakes::numbered_results(1));
    rig.searx.set_stall(std::chrono::minutes(5));
    rig.server.push(stream_calls({tool_call("c1", "web_search", R"({"query": "weather in paris"})")}));
    rig.server.push(FakeLlmReply::stream_text({"Too late."}));
    std::thread stopper([&] {
        while (rig.searx.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.request_stop();
    });
    EXPECT_THROW(rig.conv->process_text("search the weather in paris"), Interrupted);
    stopper.join();
    EXPECT_EQ(rig.server.request_count(), 1u);
    EXPECT_TRUE(rig.log_lines().empty());
    EXPECT_TRUE(rig.shown.empty());
}

TEST(ConversationLog, ATurnAfterAWriterKilledMidLineIsParsedAndIndexed) {
    Rig rig;
    const fs::path log = rig.dir / "conversations" / (clock_util::strftime_local("%Y-%m-%d") + "_training.jsonl");
    // Another writer: one whole line, then killed halfway through the next.
    const std::string whole =
        conversation_log_line("20261226_080000", Json::array({Json{{"role", "user"}, {"content", "good morning"}}})) + "\n";
    const std::string half = "{\"timestamp\": \"20261226_090000\", \"context\": [{\"role\": \"user\", \"content\": \"half a";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        fs_util::append_file(log, whole);
        fs_util::append_file(log, half);
        ssize_t w = ::write(ready[1], "1", 1);
        (void)w;
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

    rig.server.push(FakeLlmReply::stream_text({"Lisbon in April is lovely."}));
    rig.conv->process_text("plan a trip to Lisbon");

    // The killed writer's half line is cut back: every line of the log parses.
    auto lines = rig.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_TRUE(json_text::try_parse(l)) << l;
    EXPECT_EQ(lines[0] + "\n", whole);
    auto turn = json_text::try_parse(lines[1]);
    ASSERT_TRUE(turn) << lines[1];
    EXPECT_EQ((*turn)["context"].back()["content"], "Lisbon in April is lovely.");

    zandrel_memory::ZandrelFTS fts(rig.dir / "state.db");
    fts.ingest_conversations(rig.dir / "conversations", [](const std::string&) {});
    std::set<std::string> found;
    for (const auto& h : fts.search("Lisbon", 5)) found.insert(h.role + ": " + h.content);
    EXPECT_TRUE(found.count("user: plan a trip to Lisbon"));
    EXPECT_TRUE(found.count("assistant: Lisbon in April is lovely."));
    EXPECT_EQ(fts.search("morning", 5).size(), 1u);
}

namespace {

// The real server with a small context and the alternating template; the test model's own replies,
// whose "peg-native" failures inside the stream come often when tools are offered.
class AlternatingLlamaServer : public testsupport::AlternatingLlamaSuite<1536> {};

}  // namespace

// Failed turns (a turn that broke off before its reply, a message longer than the whole
// context, the model's own failures) and a history past the context: every later request
// alternates, so the server answers them all, and every turn is logged with its reply.
TEST_F(AlternatingLlamaServer, ALongConversationWithFailedTurnsStaysAnsweredAndAlternating) {
    testsupport::LogCapture llm_log("Zandrel.LLM");
    Rig rig(false, "", server_->base_url(), 48);
    std::string too_long;
    for (int i = 0; i < 900; ++i) too_long += "word" + std::to_string(i) + " ";
    std::vector<std::string> said;
    for (int i = 0; i < 16; ++i) {
        // A turn that ended with a failure before its reply leaves its message behind.
        if (i == 3) rig.conv->CONVERSATION_HISTORY.push_back(Json{{"role", "user"}, {"content", "a turn that broke off"}});
        said.push_back(i == 6 ? too_long : "question " + std::to_string(i) + " about the garden and the weather " + std::string(400, 'a' + i % 26));
        rig.conv->process_text(said.back());
    }
    for (const auto& m : llm_log.messages()) EXPECT_EQ(m.find("roles must alternate"), std::string::npos) << m;
    EXPECT_TRUE(std::any_of(rig.info.begin(), rig.info.end(), [](const std::string& m) {
        return text::starts_with(m, "The message is too long for the model server's context (") &&
               text::contains(m, "; the context holds " + std::to_string(kContext) + ")");
    })) << testing::PrintToString(rig.info);
    EXPECT_EQ(std::count(rig.info.begin(), rig.info.end(),
                         std::string("The conversation outgrew the model server's context: its oldest turns are left out")),
              1)
        << testing::PrintToString(rig.info);

    const auto lines = rig.log_lines();
    ASSERT_EQ(lines.size(), said.size());
    int answered_by_model = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            EXPECT_NE(lines[i], lines[i - 1]);
        }
        const Json context = json_text::parse(lines[i])["context"];
        EXPECT_TRUE(context[context.size() - 2]["content"] == text::strip(said[i])) << "turn " << i;
        const Json& reply = context.back();
        EXPECT_EQ(reply["role"], "assistant");
        EXPECT_FALSE(text::strip(reply.value("content", "")).empty());
        if (i > 6 && reply.value("content", "") != FALLBACK_REPLY) ++answered_by_model;
    }
    EXPECT_GT(answered_by_model, 0) << "the turns after the failed ones are answered";
}
