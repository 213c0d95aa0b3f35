/*
 * Checks how tool calls are found in free model text and how that text is cleaned for display. A
 * scanner finds JSON objects between prose, a filter keeps those shaped like tool calls, and the
 * stripper cuts call text out of an answer. The parser turns tagged blocks into calls with an id,
 * a name and arguments, and small helpers draw arguments from plain words. The tables pair raw
 * text with the exact expected output, objects being compared through their compact dumps.
 */
#include "llm/tool_parsing.h"

#include "platform/regex.h"

#include <gtest/gtest.h>

using namespace zandrel_tools;

TEST(JsonSpans, ScannerTable) {
    struct Case {
        std::string text;
        std::vector<std::string> objects;  // compact dumps of the spans' objects, in order
    };
    // Quotes count in prose as well as inside objects. In the 5" row the stray quote pairs with
    // the one after the next brace, which hides that brace; after six quotes the pairing is even
    // again and {"q": 1} is found. A brace that never closes hides what follows it, a stray
    // closing one is ignored, and a balanced span that is not valid JSON is dropped together with
    // the objects inside it. For nested objects the outermost alone is reported.
    const Case cases[] = {
        {R"(Sure, searching now. {"tool": "web_search", "query": "news"})", {R"({"tool":"web_search","query":"news"})"}},
        {R"({"a": "} not the end", "b": "say \"hi\" {"})", {R"({"a":"} not the end","b":"say \"hi\" {"})"}},
        {R"(It is 5" long {"name": "x"} and "more {"q": 1})", {R"({"q":1})"}},
        {R"({ never closed {"name": "x"})", {}},
        {R"(} stray {"name": "x"})", {R"({"name":"x"})"}},
        {R"({'name': 'x', "inner": {"name": "y"}} {"ok": 1})", {R"({"ok":1})"}},
        {R"({"a": 1,} {"b": 2})", {R"({"b":2})"}},
        {R"({"tool": "t", "args": {"name": "nested"}} then {"z": 0})", {R"({"tool":"t","args":{"name":"nested"}})", R"({"z":0})"}},
        {R"([{"name": "in a list"}])", {R"({"name":"in a list"})"}},
        {R"("unterminated string {"name": "x"})", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto spans = _iter_json_object_spans(c.text);
        std::vector<std::string> got;
        for (const auto& s : spans) {
            got.push_back(s.object.dump());
            // A span is half open: start is the offset of the opening brace and end lies one past
            // the closing one, so end - start is the length to cut.
            EXPECT_EQ(c.text.substr(s.start, s.end - s.start).front(), '{');
            EXPECT_EQ(c.text[s.end - 1], '}');
        }
        EXPECT_EQ(got, c.objects) << c.text;
    }
    auto spans = _iter_json_object_spans(R"(Narration. {"tool": "x"})");
    ASSERT_EQ(spans.size(), 1u);
    // "Narration. " takes 11 characters and the object 13, which gives 11 and 24.
    EXPECT_EQ(spans[0].start, 11u);
    EXPECT_EQ(spans[0].end, 24u);
}

TEST(JsonSpans, ExtractKeepsOnlyToolObjects) {
    // Three objects go in and two come out, in text order: a tool or a name key qualifies an
    // object, a query alone does not. The tags around the last one make no difference here.
    auto blocks = extract_tool_json_blocks(
        R"(a {"query": "only query"} b {"tool": "web_search", "query": "x"} <tool_call>{"name": "calculate"}</tool_call>)");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]["tool"], "web_search");
    EXPECT_EQ(blocks[1]["name"], "calculate");
    EXPECT_TRUE(extract_tool_json_blocks("").empty());
}

TEST(StripToolCallText, Table) {
    struct Case {
        std::string in, out;
    };
    // Complete tagged blocks, fenced json blocks and objects with a tool or name key are cut out.
    // A name alone is enough, so the Yankees object goes too, while the one holding just a query
    // stays. The ends are trimmed but the gap inside is not closed, hence the two spaces in
    // "Before  after". Without its closing tag a marker stays in the text, and the spelling with
    // underscores is not taken as a marker.
    const Case cases[] = {
        {R"(Let me look. {"tool": "web_search", "query": "news"})", "Let me look."},
        {R"({"name": "web_search", "arguments": {"query": "x"}})", ""},
        {"Before <tool_call>{\"name\": \"calculate\"}</tool_call> after", "Before  after"},
        {"Hi <|tool_call begin|>web_search<|tool_call argument begin|>{\"q\":1}<|tool_call end|> there", "Hi  there"},
        {"Result:\n```json\n{\"answer\": 42}\n```\nDone", "Result:\n\nDone"},
        {R"(Data {"query": "kept"} stays)", R"(Data {"query": "kept"} stays)"},
        {R"(Team {"name": "Yankees"} won)", "Team  won"},
        {"open <tool_call>{\"name\": \"x\"} never closed", "open <tool_call> never closed"},
        {"<|tool_call begin|>web_search<|tool_call argument begin|>{\"q\": 1} no end",
         "<|tool_call begin|>web_search<|tool_call argument begin|>{\"q\": 1} no end"},
        {"<|tool_call_begin|>x<|tool_call_end|>", "<|tool_call_begin|>x<|tool_call_end|>"},
        {"  plain answer  ", "plain answer"},
    };
    // A std::string would convert to std::string_view and to std::optional<std::string> alike, so
    // the view is spelled out to select the overload.
    for (const auto& c : cases) EXPECT_EQ(strip_tool_call_text(std::string_view(c.in)), c.out) << c.in;
    EXPECT_EQ(strip_tool_call_text(std::string_view("")), "");
    // No text stays no text: the result is nullopt and not an empty string, which callers can tell
    // apart.
    EXPECT_EQ(strip_tool_call_text(std::optional<std::string>()), std::nullopt);
}

TEST(ParseToolCalls, TagForms) {
    // An id is "call_" followed by twelve lowercase hex digits.
    const regex::Regex id_form("^call_[0-9a-f]{12}$");
    struct Case {
        std::string text;
        std::string name;       // empty: no call expected
        std::string arguments;  // compact dump
    };
    // The tool's name is read from the JSON, not from the text between the markers, and is
    // trimmed. A present arguments member wins over parameters even when it cannot be used: a
    // string holding JSON, like null, yields {}. A tag whose body is not JSON is passed over, but
    // play_music, a tool the parser does not accept, ends the search among <tool_call> tags, so
    // the calculate tag after it is not taken. The piped form is still tried after that, and it
    // gives a call when the JSON ends the text but none when the end marker follows.
    const Case cases[] = {
        {R"(<tool_call>{"name": "web_search", "arguments": {"query": "news"}}</tool_call>)", "web_search", R"({"query":"news"})"},
        {R"(<tool_call>{"name": "web_search", "parameters": {"query": "p"}}</tool_call>)", "web_search", R"({"query":"p"})"},
        {R"(<tool_call>{"name": "web_search", "arguments": "{\"query\": \"t\"}", "parameters": {"query": "p"}}</tool_call>)",
         "web_search", "{}"},
        {R"(<tool_call>{"name": "calculate", "arguments": null}</tool_call>)", "calculate", "{}"},
        {R"(<tool_call> {"name": "  set_volume  ", "arguments": {"level": 5}} </tool_call>)", "set_volume", R"({"level":5})"},
        {R"(<tool_call>{"name": "session_search", "arguments": {"query": "robot"}}</tool_call>)", "session_search",
         R"({"query":"robot"})"},
        {R"(<tool_call>{"name": "play_music"}</tool_call><tool_call>{"name": "calculate"}</tool_call>)", "", ""},
        {R"(<tool_call>{"name": "play_music"}</tool_call><|tool_call begin|>x<|tool_call argument begin|>{"name": "calculate"})",
         "calculate", "{}"},
        {R"(<tool_call>not json</tool_call> <tool_call>{"name": "calculate", "arguments": {}}</tool_call>)", "calculate", "{}"},
        {R"(<|tool_call begin|>f<|tool_call argument begin|>{"name": "web_search", "arguments": {"query": "x"}}<|tool_call end|>)", "", ""},
        {R"(<|tool_call begin|>web_search<|tool_call argument begin|>{"query": "x"}<|tool_call end|>)", "", ""},
        {R"(<|tool_call_begin|>x<|tool_call_argument_begin|>{"name": "calculate"})", "", ""},
        {R"(<tool_call>{"name": 5}</tool_call>)", "", ""},
        {"plain text mentioning the weather and a game score", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto calls = parse_tool_calls(c.text);
        // Rows that expect no call stop here, since the checks below index the first call.
        if (c.name.empty()) {
            EXPECT_TRUE(calls.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.text;
        std::vector<std::string> keys;
        for (auto& [k, v] : calls[0].items()) keys.push_back(k);
        // The order of the keys is part of the check, not just their presence.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "arguments"}));
        EXPECT_TRUE(id_form.test(calls[0]["id"].get<std::string>()));
        EXPECT_EQ(calls[0]["name"], c.name) << c.text;
        EXPECT_EQ(calls[0]["arguments"].dump(), c.arguments) << c.text;
    }
    // Fresh ids each time.
    std::string t = R"(<tool_call>{"name": "calculate"}</tool_call>)";
    // The same text is parsed twice, so an id derived from the content alone would fail here.
    EXPECT_NE(parse_tool_calls(t)[0]["id"], parse_tool_calls(t)[0]["id"]);
}

TEST(FreeTextArguments, Extraction) {
    EXPECT_EQ(_extract_quoted(R"(look up "weather in Paris" now)"), "weather in Paris");
    EXPECT_EQ(_extract_quoted("say 'ab' only"), std::nullopt);
    // The match is on "search", and the rest of the sentence is returned from there, so the second
    // keyword "for" stays in the result; the closing question mark is dropped.
    EXPECT_EQ(_extract_after_keywords("Please search for cheap flights?", {"search", "for"}), "for cheap flights");
    EXPECT_EQ(_extract_after_keywords("nothing here", {"search"}), std::nullopt);
    EXPECT_EQ(_extract_args("web_search", "hello"), Json::object({{"query", "general"}}));
    // At most three digits are taken, so 4567 becomes 456. Nothing is clamped at this stage; the
    // executor limits the level when it runs the call.
    EXPECT_EQ(_extract_args("set_volume", "set it to 4567"), Json::object({{"level", 456}}));
    // Without digits there is no level at all, and the executor then falls back to its default of
    // 75.
    EXPECT_EQ(_extract_args("set_volume", "louder"), Json::object());
    EXPECT_EQ(_extract_args("calculate", "1+1"), Json::object());
}
