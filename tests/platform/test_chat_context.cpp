#include "platform/chat_context.h"

#include <gtest/gtest.h>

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

}  // namespace
