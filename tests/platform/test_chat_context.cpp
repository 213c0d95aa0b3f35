#include "platform/chat_context.h"

#include "fakes/fake_llm_server.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace {

TEST(ChatContext, RefusalForSizeIsToldFromOtherFailures) {
    struct Case {
        int status;
        std::string body;
        bool refused;
    };
    const std::vector<Case> cases = {
        // The server's own answer, then its older wording.
        {400,
         R"({"error":{"code":400,"message":"request (2111 tokens) exceeds the available context size (2048 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":2111,"n_ctx":2048}})",
         true},
        {400, R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"invalid_request_error"}})", true},
        {400, R"({"error":{"code":400,"message":"Failed to parse messages","type":"invalid_request_error"}})", false},
        {500, R"({"error":{"code":500,"message":"x","type":"exceed_context_size_error"}})", false},
        {400, "exceeds the available context size", false},
        {400, R"({"error":"exceed_context_size_error"})", false},
        {400, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_context::refused_for_size(c.status, c.body), c.refused) << c.body;
}

Json msg(const std::string& role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }

// A server that counts a token per character and refuses a prompt past its context; `asked`,
// when given, records the size of each history it was sent.
std::function<chat_context::Attempt(const Json&)> char_counting_server(long long n_ctx,
                                                                       std::vector<std::size_t>* asked = nullptr) {
    return [n_ctx, asked](const Json& h) {
        if (asked) asked->push_back(h.size());
        chat_context::Attempt a;
        const auto tokens = static_cast<long long>(chat_context::prompt_chars(h));
        if (tokens > n_ctx) {
            a.refused_for_size = true;
            a.sizes = {tokens, n_ctx};
        } else {
            a.answered = true;
        }
        return a;
    };
}

std::vector<std::string> contents(const Json& h) {
    std::vector<std::string> out;
    for (const auto& m : h) out.push_back(m["content"].get<std::string>());
    return out;
}

TEST(ChatContext, DropOldestTurnKeepsTheSystemMessageAndEverythingFromTheNewTurn) {
    Json h = Json::array({msg("system", "s"), msg("assistant", "a0"), msg("user", "u1"), msg("assistant", "a1"),
                          msg("assistant", "a1b"), msg("user", "u2"), msg("assistant", "a2"), msg("user", "u3")});
    const std::size_t newest = 7;
    // A dangling reply after a compaction goes first, then whole turns.
    ASSERT_TRUE(chat_context::drop_oldest_turn(h, newest));
    EXPECT_EQ(contents(h), (std::vector<std::string>{"s", "u1", "a1", "a1b", "u2", "a2", "u3"}));
    ASSERT_TRUE(chat_context::drop_oldest_turn(h, h.size() - 1));
    EXPECT_EQ(contents(h), (std::vector<std::string>{"s", "u2", "a2", "u3"}));
    ASSERT_TRUE(chat_context::drop_oldest_turn(h, h.size() - 1));
    EXPECT_EQ(contents(h), (std::vector<std::string>{"s", "u3"}));
    EXPECT_FALSE(chat_context::drop_oldest_turn(h, h.size() - 1));
    EXPECT_EQ(contents(h), (std::vector<std::string>{"s", "u3"}));

    // The entries from keep_from on stay even when the turn there began earlier.
    Json t = Json::array({msg("system", "s"), msg("user", "u1"), msg("assistant", "a1"), msg("assistant", "a2")});
    ASSERT_TRUE(chat_context::drop_oldest_turn(t, 2));
    EXPECT_EQ(contents(t), (std::vector<std::string>{"s", "a1", "a2"}));
    Json only = Json::array({msg("system", "s")});
    EXPECT_FALSE(chat_context::drop_oldest_turn(only, 5));
}

Json calls_msg(const std::string& content) {
    return Json{{"role", "assistant"}, {"content", content}, {"tool_calls", Json::array({Json{{"id", "c1"}}})}};
}

std::vector<std::string> roles(const Json& h) {
    std::vector<std::string> out;
    for (const auto& m : h) out.push_back(m["role"].get<std::string>());
    return out;
}

// Whatever a history went through, the request alternates after the system message and
// ends with the turn in progress whole.
TEST(ChatContext, AlternatingLeavesOutWhatBreaksTheTurns) {
    const auto fallback = [](const Json& m) { return m.value("content", "") == "fallback"; };
    struct Case {
        const char* name;
        Json history;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"a compaction that begins with a reply",
         Json::array({msg("system", "s"), msg("assistant", "a0"), msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2")}),
         {"s", "u1", "a1", "u2"}},
        {"a turn that failed before its reply",
         Json::array({msg("system", "s"), msg("user", "u1"), msg("assistant", "a1"), msg("user", "lost"), msg("user", "u3")}),
         {"s", "u1", "a1", "u3"}},
        {"an empty reply and one that stands for none",
         Json::array({msg("system", "s"), msg("user", "u1"), msg("assistant", "  "), msg("user", "u2"),
                      msg("assistant", "fallback"), msg("user", "u3"), msg("assistant", "a3"), msg("user", "u4")}),
         {"s", "u3", "a3", "u4"}},
        {"a finished turn that used tools keeps its last answer",
         Json::array({msg("system", "s"), msg("user", "u1"), calls_msg(""), msg("assistant", "a1"), msg("user", "u2")}),
         {"s", "u1", "a1", "u2"}},
        {"the turn in progress keeps its calls beside their results",
         Json::array({msg("system", "s"), msg("user", "u1"), calls_msg("let me see"), msg("tool", "r1")}),
         {"s", "u1", "let me see", "r1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json out = chat_context::alternating(c.history, fallback);
        EXPECT_EQ(contents(out), c.kept);
    }
    const Json in_progress = chat_context::alternating(cases.back().history);
    EXPECT_EQ(roles(in_progress), (std::vector<std::string>{"system", "user", "assistant", "tool"}));
    EXPECT_TRUE(in_progress[2].contains("tool_calls"));
    // A finished turn's answer loses the calls whose results are gone.
    EXPECT_FALSE(chat_context::alternating(Json::array({msg("system", "s"), msg("user", "u1"), calls_msg("a1"), msg("user", "u2")}))[2]
                     .contains("tool_calls"));
}

TEST(ChatContext, RefusalSizesAreRead) {
    auto sizes = chat_context::refusal_sizes(
        400, R"({"error":{"code":400,"message":"request (2111 tokens) exceeds the available context size (2048 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":2111,"n_ctx":2048}})");
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->n_prompt_tokens, 2111);
    EXPECT_EQ(sizes->n_ctx, 2048);
    auto older = chat_context::refusal_sizes(400, R"({"error":{"message":"the request exceeds the available context size"}})");
    ASSERT_TRUE(older);
    EXPECT_EQ(older->n_ctx, 0);
    EXPECT_FALSE(chat_context::refusal_sizes(500, "{}"));
}

// A server that counts a token per character and refuses past 400: one refusal teaches the
// book its context, the request after it leaves room for the reply, and the next request
// fits before it is sent. A turn alone past the context is refused with nothing to drop.
TEST(ChatContext, TheBookShortensByTheRefusalsSizesAndLeavesRoomForTheReply) {
    chat_context::ContextBook book(false);
    const long long n_ctx = 400, reply = 100;
    std::vector<std::size_t> asked;
    const auto server = char_counting_server(n_ctx, &asked);
    Json h = Json::array({msg("system", std::string(50, 's'))});
    for (int i = 0; i < 8; ++i) {
        h.push_back(msg("user", std::string(40, 'u')));
        h.push_back(msg("assistant", std::string(40, 'a')));
    }
    h.push_back(msg("user", "now"));
    Json first = h;
    auto f = book.ask(first, "http://127.0.0.1:1/v1/chat/completions", reply, server);
    EXPECT_FALSE(f.refused_for_size);
    EXPECT_TRUE(f.shortened);
    EXPECT_TRUE(f.first_shortened_answer);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_LE(static_cast<long long>(chat_context::prompt_chars(first)) + reply, n_ctx);
    EXPECT_EQ(first.back()["content"], "now");
    EXPECT_EQ(first[1]["role"], "user");
    EXPECT_EQ(book.context_size("http://127.0.0.1:1/v1/chat/completions"), n_ctx);

    Json second = h;
    second.push_back(msg("assistant", "fine"));
    second.push_back(msg("user", "again"));
    asked.clear();
    f = book.ask(second, "http://127.0.0.1:1/v1/chat/completions", reply, server);
    EXPECT_EQ(asked.size(), 1u) << "fitted before it was sent";
    EXPECT_TRUE(f.shortened);
    EXPECT_FALSE(f.first_shortened_answer) << "said once";

    Json huge = Json::array({msg("system", "s"), msg("user", "u1"), msg("assistant", "a1"), msg("user", std::string(500, 'x'))});
    f = book.ask(huge, "http://127.0.0.1:1/v1/chat/completions", reply, server);
    EXPECT_TRUE(f.refused_for_size);
    EXPECT_EQ(f.sizes.n_ctx, n_ctx);
    EXPECT_EQ(huge.size(), 2u);
    EXPECT_FALSE(f.system_too_long);
}

// An answer whose reported count is far below what its text can take (a placeholder "1", the
// new tokens alone) leaves the rate learned from the refusal: the next request is fitted
// before it is sent.
TEST(ChatContext, ACountFarBelowThePromptsTextIsNotTakenForItsSize) {
    for (const long long reported : {1LL, 12LL}) {
        SCOPED_TRACE(reported);
        chat_context::ContextBook book(false);
        const long long n_ctx = 400;
        int refusals = 0;
        auto server = [&](const Json& h) {
            chat_context::Attempt a;
            const auto tokens = static_cast<long long>(chat_context::prompt_chars(h));
            a.refused_for_size = tokens > n_ctx;
            a.answered = !a.refused_for_size;
            a.sizes = a.refused_for_size ? chat_context::Sizes{tokens, n_ctx} : chat_context::Sizes{reported, 0};
            refusals += a.refused_for_size;
            return a;
        };
        Json h = Json::array({msg("system", std::string(50, 's'))});
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 4; ++j) {
                h.push_back(msg("user", std::string(40, 'u')));
                h.push_back(msg("assistant", std::string(40, 'a')));
            }
            Json sent = h;
            sent.push_back(msg("user", "now"));
            book.ask(sent, "http://127.0.0.1:1/v1/chat/completions", 100, server);
        }
        EXPECT_EQ(refusals, 1) << "only the first request, before the context was known";
    }
}

// A message no context holds is blamed on the system prompt only when that prompt alone leaves
// no room for any reply: one that leaves less than max_tokens still lets short messages
// through, so a long paste is what does not fit.
TEST(ChatContext, TheSystemPromptIsBlamedOnlyWhenItLeavesNoRoomForAnyReply) {
    const long long n_ctx = 400, reply = 300;
    const auto server = char_counting_server(n_ctx);
    struct Case {
        std::size_t system_chars;
        bool blamed;
    };
    for (const Case c : {Case{250, false}, Case{395, true}}) {
        SCOPED_TRACE(c.system_chars);
        chat_context::ContextBook book(false);
        Json first = Json::array({msg("system", std::string(c.system_chars, 's')), msg("user", "hi")});
        book.ask(first, "http://127.0.0.1:1/v1/chat/completions", reply, server);
        Json paste = Json::array({msg("system", std::string(c.system_chars, 's')), msg("user", std::string(600, 'x'))});
        const auto f = book.ask(paste, "http://127.0.0.1:1/v1/chat/completions", reply, server);
        EXPECT_TRUE(f.refused_for_size);
        EXPECT_EQ(f.system_too_long, c.blamed);
        EXPECT_EQ(chat_context::too_long_text(f, "model server").rfind("The message is too long", 0) == 0, !c.blamed);
    }
}

// What servers report of a prompt they answered: the whole-answer usage, a stream's last
// record with its cached part, or nothing.
TEST(ChatContext, TheReportedPromptCountIsReadFromUsageOrTimings) {
    const std::vector<std::pair<std::string, long long>> cases = {
        {R"({"usage":{"prompt_tokens":812,"completion_tokens":20}})", 812},
        {R"({"choices":[],"timings":{"cache_n":700,"prompt_n":58,"predicted_n":20}})", 758},
        {R"({"usage":{"prompt_tokens":0},"timings":{"prompt_n":40,"cache_n":0}})", 40},
        {R"({"timings":{"prompt_n":4}})", 0},  // the new tokens alone: not the prompt's size
        {R"({"choices":[{"delta":{"content":"x"}}]})", 0},
        {R"({"usage":"none"})", 0},
    };
    for (const auto& [body, n] : cases) EXPECT_EQ(chat_context::reported_prompt_tokens(json_text::parse(body)), n) << body;
}

// Characters outside ASCII weigh four units, and the tools sent beside the messages count.
TEST(ChatContext, PromptUnitsWeighOtherScriptsAndTheTools) {
    const Json english = Json::array({msg("user", "abcd")});
    const Json chinese = Json::array({msg("user", "\u82b1\u56ed")});
    EXPECT_EQ(chat_context::prompt_units(english), 4u);
    EXPECT_EQ(chat_context::prompt_units(chinese), 8u);
    const Json tools = Json::array({Json{{"type", "function"}}});
    EXPECT_EQ(chat_context::prompt_units(english, tools), 4u + json_text::dumps_unicode(tools).size());
}

// What a counting server saw of the requests it was asked.
struct Tally {
    int refusals = 0;
    int short_rooms = 0;  // answered with less than the reply's room left
    int largest = 0;
    std::size_t fewest_messages = SIZE_MAX;
};

// `server`'s count of the request, refused past `n_ctx` as the server would.
chat_context::Attempt counted_by(const fakes::FakeLlmServer& server, int n_ctx, long long reply, const Json& h, Tally& t) {
    chat_context::Attempt a;
    const int tokens = server.counted_prompt_tokens(Json::object({{"messages", h}}));
    a.refused_for_size = tokens > n_ctx;
    a.answered = !a.refused_for_size;
    a.sizes = a.refused_for_size ? chat_context::Sizes{tokens, n_ctx} : chat_context::Sizes{tokens, 0};
    t.refusals += a.refused_for_size;
    t.short_rooms += a.answered && tokens + reply > n_ctx;
    if (a.answered) t.largest = std::max(t.largest, tokens);
    t.fewest_messages = std::min(t.fewest_messages, h.size());
    return a;
}

// A server answering /props and /tokenize whose tokenizer counts as the test model's does
// (ASCII seven characters a token, every other character 1.6 tokens), refusing past `n_ctx`.
void count_as_the_test_model(fakes::FakeLlmServer& server, int n_ctx) {
    server.set_token_rates(7, 1.6);
    server.set_answer_props(true);
    server.set_context_limit(n_ctx);
}

// A server whose tokenizer counts ASCII at seven characters a token and every other character
// at 1.6 tokens, as the test model's does, answering /props and /tokenize: a conversation that
// goes from English to Chinese and back is fitted before every request, so no prompt is
// refused and every one leaves the reply its room, the first Chinese turn and the English ones
// after it among them; each message is counted by the server once.
TEST(ChatContext, TheBookCountsEachNewMessageWithTheServersTokenizer) {
    fakes::FakeLlmServer server;
    const int n_ctx = 2048, reply = 250;
    count_as_the_test_model(server, n_ctx);
    chat_context::ContextBook book;
    Tally t;
    auto call = [&](const Json& h) { return counted_by(server, n_ctx, reply, h, t); };
    std::string chinese;
    for (int i = 0; i < 30; ++i) chinese += "\u4eca\u5929\u82b1\u56ed\u91cc\u7684\u82b1\u5f00\u4e86";  // 300 characters
    Json h = Json::array({msg("system", "You are a helpful assistant. " + std::string(600, 's'))});
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        const bool english = i < 12 || i >= 24;
        h.push_back(msg("user", english ? "question " + std::to_string(i) + " " + std::string(400, 'e') : chinese + std::to_string(i)));
        const int asked_before = server.tokenize_requests();
        Json sent = h;
        const auto f = book.ask(sent, server.chat_url(), reply, call);
        EXPECT_FALSE(f.refused_for_size);
        EXPECT_EQ(sent.back(), h.back());
        // The new message and the reply before it.
        EXPECT_LE(server.tokenize_requests() - asked_before, i == 0 ? 2 : 3);
        h.push_back(msg("assistant", english ? "an answer " + std::string(300, 'a') : chinese.substr(0, 300)));
    }
    EXPECT_EQ(t.refusals, 0);
    EXPECT_EQ(t.short_rooms, 0);
    EXPECT_LT(t.fewest_messages, 10u) << "the conversation outgrew the context";
    EXPECT_EQ(book.context_size(server.chat_url()), n_ctx);
}

// The context is asked before every request: a server restarted with a larger context is used
// larger, and one restarted with a smaller is fitted before a reply is cut, without a failed
// request in between.
TEST(ChatContext, TheBookAsksTheContextBeforeEveryRequest) {
    chat_context::ContextBook book;
    const int reply = 100;
    auto run = [&](fakes::FakeLlmServer& server, int n_ctx, int turns, Json& h) {
        Tally t;
        for (int i = 0; i < turns; ++i) {
            h.push_back(msg("user", "question " + std::to_string(h.size()) + " " + std::string(300, 'q')));
            Json sent = h;
            book.ask(sent, server.chat_url(), reply, [&](const Json& fitted) { return counted_by(server, n_ctx, reply, fitted, t); });
            h.push_back(msg("assistant", "an answer " + std::string(200, 'a')));
        }
        EXPECT_EQ(t.refusals, 0);
        EXPECT_EQ(t.short_rooms, 0);
        return t.largest;
    };
    Json h = Json::array({msg("system", std::string(200, 's'))});
    const testsupport::HeldLoopbackPort held;
    const int port = held.port();
    auto restart = [&](std::unique_ptr<fakes::FakeLlmServer>& server, int n_ctx) {
        server.reset();
        server = fakes::context_standin(port, n_ctx, fakes::FakeLlmReply::text("x"));
    };
    std::unique_ptr<fakes::FakeLlmServer> server;
    restart(server, 600);
    EXPECT_LE(run(*server, 600, 8, h), 500);
    restart(server, 2400);
    EXPECT_GT(run(*server, 2400, 12, h), 600) << "the larger context is used";
    EXPECT_EQ(book.context_size(server->chat_url()), 2400);
    restart(server, 900);
    EXPECT_LE(run(*server, 900, 4, h), 800);
    EXPECT_EQ(book.context_size(server->chat_url()), 900);
}

// A reply the server ended at its context's end without counting its prompt tells the prompt's
// size all the same (the context less the reply's pieces): the room said is the server's.
TEST(ChatContext, AReplyEndedAtTheContextsEndTellsThePromptsSize) {
    chat_context::ContextBook book(false);
    const std::string url = "http://127.0.0.1:1/v1/chat/completions";
    Json first = Json::array({msg("system", std::string(40, 's')), msg("user", "hi")});
    book.ask(first, url, 50, [](const Json&) {
        chat_context::Attempt a;
        a.refused_for_size = true;
        a.sizes = {5000, 1000};
        return a;
    });
    Json second = Json::array({msg("system", std::string(40, 's')), msg("user", "hi")});
    const auto f = book.ask(second, url, 400, [](const Json&) {
        chat_context::Attempt a;
        a.answered = true;
        a.sizes.reply_pieces_at_context_end = 300;
        return a;
    });
    ASSERT_TRUE(f.first_short_room);
    EXPECT_EQ(f.first_short_room->context, 1000);
    EXPECT_EQ(f.first_short_room->prompt, 700);
    EXPECT_EQ(f.first_short_room->left, 300);
}

// A server whose /tokenize does not answer in time costs one wait, not one a request: the
// tool definitions are not asked after it, the next requests are estimated without asking,
// and only after a request that found nobody listening is it asked again.
TEST(ChatContext, ASlowTokenizerIsWaitedForOnceUntilARequestFails) {
    fakes::FakeLlmServer server;
    server.set_answer_props(true);
    server.set_context_limit(4096);
    server.set_hold_tokenize(true);
    chat_context::ContextBook book;
    const Json tools = Json::array({Json::object({{"type", "function"}, {"function", Json::object({{"name", "clock"}})}})});
    Json h = Json::array({msg("system", "You are a helpful assistant.")});
    bool unreachable = false;
    const auto call = [&](const Json&) {
        chat_context::Attempt a;
        a.answered = !unreachable;
        a.unreachable = unreachable;
        return a;
    };
    const std::vector<std::pair<bool, int>> turns = {{false, 1}, {false, 1}, {true, 1}, {false, 2}};
    for (std::size_t i = 0; i < turns.size(); ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        unreachable = turns[i].first;
        h.push_back(msg("user", "question " + std::to_string(i)));
        Json sent = h;
        book.ask(sent, server.chat_url(), 100, call, tools);
        EXPECT_EQ(server.tokenize_requests(), turns[i].second);
        h.push_back(msg("assistant", "answer " + std::to_string(i)));
    }
    EXPECT_EQ(book.context_size(server.chat_url()), 4096);
}

// Phones asking at once through one book, each with a conversation of its own, on a server
// that counts with its tokenizer: every request is fitted before it is sent, and each
// conversation keeps its own turns.
TEST(ChatContext, ConversationsAskedAtOnceAreEachFittedThroughOneBook) {
    fakes::FakeLlmServer server;
    const int n_ctx = 1500, reply = 200;
    count_as_the_test_model(server, n_ctx);
    chat_context::ContextBook book;
    constexpr int kPhones = 4;
    std::vector<Tally> tallies(kPhones);
    std::vector<int> kept_own(kPhones, 0);
    std::vector<std::thread> phones;
    for (int p = 0; p < kPhones; ++p) {
        phones.emplace_back([&, p] {
            const std::string tag = "phone " + std::to_string(p) + " ";
            Json h = Json::array({msg("system", "You are a helpful assistant. " + std::string(300, 's'))});
            for (int i = 0; i < 16; ++i) {
                h.push_back(msg("user", tag + "question " + std::to_string(i) + " " + std::string(500, 'e')));
                Json sent = h;
                book.ask(sent, server.chat_url(), reply,
                         [&](const Json& fitted) { return counted_by(server, n_ctx, reply, fitted, tallies[p]); });
                kept_own[p] += sent.back() == h.back() &&
                               std::all_of(sent.begin() + 1, sent.end(), [&](const Json& m) {
                                   return m["content"].get<std::string>().rfind(tag, 0) == 0;
                               });
                h.push_back(msg("assistant", tag + "an answer " + std::string(300, 'a')));
            }
        });
    }
    for (auto& t : phones) t.join();
    for (int p = 0; p < kPhones; ++p) {
        SCOPED_TRACE("phone " + std::to_string(p));
        EXPECT_EQ(tallies[p].refusals, 0);
        EXPECT_EQ(tallies[p].short_rooms, 0);
        EXPECT_LT(tallies[p].fewest_messages, 10u) << "the conversation outgrew the context";
        EXPECT_EQ(kept_own[p], 16);
    }
    EXPECT_EQ(book.context_size(server.chat_url()), n_ctx);
}

}  // namespace
