/*
 * Checks how a line of a conversation log becomes a turn, how a log is split into finished lines,
 * and how a session's date is found. The parameterised cases feed one line at a time to
 * parse_log_line and compare the messages and the timestamp. The plain tests cover line ends, an
 * unfinished last line and the choice between file name and timestamp.
 */
#include "memory/conversation_log.h"

#include <gtest/gtest.h>

using namespace zandrel_memory;

namespace {

struct LineCase {
    const char* name;
    const char* line;
    // A parsed line may still have no messages: parsed false stands for no turn at all, which
    // differs from an empty turn.
    bool parsed;
    std::vector<std::pair<std::string, std::string>> messages;  // role, content
    const char* timestamp;
};

class LogLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLines, TurnOfOneLine) {
    const auto& c = GetParam();
    auto turn = parse_log_line(c.line);
    // The row's expectation is compared first, so the return below is taken just for rows that
    // expect no turn.
    ASSERT_EQ(turn.has_value(), c.parsed) << c.name;
    if (!turn) return;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : turn->messages) got.emplace_back(m.role, m.content);
    EXPECT_EQ(got, c.messages) << c.name;
    EXPECT_EQ(turn->timestamp, c.timestamp) << c.name;
}

// A turn starts at the last user message, so the system prompt and the older exchange are left
// out. Tool results and messages whose content is null, blank or a list are skipped, and a role or
// content nested in tool_calls does not replace the outer one. When a key appears twice the later
// value counts, so the role 5 drops that message. A missing timestamp is an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogLines,
    ::testing::Values(
        LineCase{"plain turn",
                 R"({"timestamp": "20261220_101010", "context": [{"role": "system", "content": "S"},
                    {"role": "user", "content": "old"}, {"role": "assistant", "content": "old reply"},
                    {"role": "user", "content": "new"}, {"role": "assistant", "content": "new reply"}]})",
                 true, {{"user", "new"}, {"assistant", "new reply"}}, "20261220_101010"},
        LineCase{"tool round",
                 R"({"timestamp": "t", "context": [{"role": "user", "content": "price?"},
                    {"role": "assistant", "content": null, "tool_calls": [{"id": "call_1", "type": "function",
                      "function": {"name": "calculate", "arguments": "{}"}, "role": "user", "content": "nested"}]},
                    {"role": "tool", "tool_call_id": "call_1", "content": "42"},
                    {"role": "assistant", "content": "It is 42."}]})",
                 true, {{"user", "price?"}, {"assistant", "It is 42."}}, "t"},
        LineCase{"no user message", R"({"context": [{"role": "system", "content": "S"}]})", true, {}, ""},
        LineCase{"context not a list", R"({"timestamp": "t", "context": "oops"})", true, {}, "t"},
        LineCase{"odd members skipped",
                 R"({"context": [{"role": "user", "content": ["a", "b"]}, "text", {"content": "no role"},
                    {"role": "user", "content": "  \n "}, {"role": "assistant", "content": "kept"},
                    {"role": "assistant", "role": 5, "content": "role replaced by a number"}]})",
                 true, {{"assistant", "kept"}}, ""},
        LineCase{"unicode kept", R"({"context": [{"role": "user", "content": "caf\u00e9 \ud83d\ude00"}]})", true,
                 {{"user", "café 😀"}}, ""},
        LineCase{"top level list", R"([{"role": "user", "content": "x"}])", false, {}, ""},
        LineCase{"broken", R"({"context": [{"role": "user", "content": "x"})", false, {}, ""},
        LineCase{"trailing garbage", R"({"context": []} x)", false, {}, ""}),
    [](const auto& info) {
        // GoogleTest accepts letters, digits and underscores in a parameter name, so "plain turn"
        // becomes "plain_turn". Names must still differ after this change.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(LogFiles, CompleteLinesAndSessionDates) {
    auto lines = complete_lines("a\r\nb\nc");
    // "c" has no line end yet and is left out, as a writer may still be adding to it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "a");
    EXPECT_EQ(lines[1].text, "b");
    // end counts bytes of the raw input and lies past the line feed: three for "a" with its CRLF
    // and two for "b" with its line feed make 5, although the returned text has no line ends.
    EXPECT_EQ(lines[1].end, 5u);
    EXPECT_EQ(complete_lines("a\r\nb\nc", 3).size(), 1u);
    // The date in the file name wins over the timestamp. A renamed file falls back to the first
    // eight digits, 20001231 becoming 2000-12-31, and with neither the date is empty.
    EXPECT_EQ(session_date_of("2026-12-20_training.jsonl", "20001231_000000"), "2026-12-20");
    EXPECT_EQ(session_date_of("renamed.jsonl", "20001231_000000"), "2000-12-31");
    EXPECT_EQ(session_date_of("renamed.jsonl", ""), "");
}

}  // namespace
