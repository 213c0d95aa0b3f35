/*
 * Finds, reads and removes tool calls that arrive as text inside a model reply. A brace scanner
 * yields the byte spans of top-level JSON objects; the block extractor filters those by key, and
 * the stripper cuts them out after regular expressions have removed the tagged and fenced forms.
 * Reading a tagged call is separate: it looks for the two tag forms in turn and returns at most
 * one call with a fresh id. The argument helpers at the end work on free text and share nothing
 * with the scanner but the namespace.
 */
#include "llm/tool_parsing.h"

#include "llm/py_text.h"
#include "platform/crypto.h"
#include "platform/regex.h"
#include "platform/text.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace zandrel_tools {

const std::set<std::string> _VALID_TOOLS = {"web_search", "set_volume", "calculate", "session_search"};

namespace {

// The body is matched lazily, but the closing tag must follow it, so the match stretches over
// nested braces to the last one before the tag.
const regex::Regex& hermes_tool_call() {
    static const regex::Regex r(R"(<tool_call>\s*(\{.*?\})\s*</tool_call>)", regex::DOTALL);
    return r;
}
const regex::Regex& hermes_begin() {
    static const regex::Regex r(R"(<\|tool_call\s+begin\|>.*?<\|tool_call\s+argument\s+begin\|>\s*(\{.*?\}))", regex::DOTALL);
    return r;
}
const std::vector<regex::Regex>& removal_patterns() {
    static const std::vector<regex::Regex> v = [] {
        std::vector<regex::Regex> out;
        out.emplace_back(R"(<\|tool_call\s+begin\|>.*?<\|tool_call\s+end\|>)", regex::DOTALL);
        out.emplace_back(R"(<tool_call>.*?</tool_call>)", regex::DOTALL);
        out.emplace_back(R"(```json\s*\{[^`]*\}\s*```)", regex::DOTALL);
        return out;
    }();
    return v;
}

bool is_tool_object(const Json& o) { return o.is_object() && (o.contains("tool") || o.contains("name")); }

}  // namespace

std::string new_call_id() { return "call_" + crypto::uuid4_hex().substr(0, 12); }

// Braces inside double quotes do not count: in {"a":"}"} the brace at byte 6 is skipped and the
// span is [0, 9). A balanced region that fails to parse is dropped whole; objects nested in it are
// not tried on their own.
std::vector<Span> _iter_json_object_spans(std::string_view content) {
    std::vector<Span> out;
    if (content.empty()) return out;
    std::optional<std::size_t> start;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < content.size(); ++i) {
        char c = content[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            if (depth == 0) start = i;
            ++depth;
        } else if (c == '}' && depth > 0) {
            --depth;
            // Depth back at zero closes a top-level region; start is cleared even when parsing
            // failed, so the next opening brace begins afresh.
            if (depth == 0 && start) {
                auto parsed = json_text::try_parse(content.substr(*start, i + 1 - *start));
                if (parsed && parsed->is_object()) out.push_back(Span{*start, i + 1, std::move(*parsed)});
                start.reset();
            }
        }
    }
    return out;
}

std::vector<Json> extract_tool_json_blocks(std::string_view content) {
    std::vector<Json> out;
    for (auto& s : _iter_json_object_spans(content))
        if (is_tool_object(s.object)) out.push_back(std::move(s.object));
    return out;
}

std::string strip_tool_call_text(std::string_view input) {
    if (input.empty()) return std::string(input);
    std::string t = text::strip(input);
    for (const auto& re : removal_patterns()) t = text::strip(re.sub("", t));
    // Scan only after the pattern removals, because the span offsets must refer to the current
    // text.
    auto spans = _iter_json_object_spans(t);
    // Cutting from the last span to the first keeps the earlier offsets valid: removing [15, 20)
    // leaves [2, 10) where it was.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (!is_tool_object(it->object)) continue;
        t = t.substr(0, it->start) + t.substr(it->end);
    }
    return text::strip(t);
}

std::optional<std::string> strip_tool_call_text(const std::optional<std::string>& input) {
    if (!input) return std::nullopt;
    return strip_tool_call_text(std::string_view(*input));
}

std::vector<Json> parse_tool_calls(std::string_view content) {
    if (content.empty()) return {};
    // A form whose first match has bad JSON or an unknown name is passed over and the next form
    // gets its turn; later matches of the same form are not looked at.
    for (const regex::Regex* re : {&hermes_tool_call(), &hermes_begin()}) {
        auto m = re->search(content);
        if (!m) continue;
        auto obj = json_text::try_parse(m->str(1));
        if (!obj || !obj->is_object()) continue;
        std::string name;
        if (auto it = obj->find("name"); it != obj->end()) name = text::strip(py_str(*it));
        Json args = Json::object();
        // "arguments" wins over "parameters" whenever it is present; a value that is not an object
        // becomes an empty object below.
        if (auto it = obj->find("arguments"); it != obj->end()) args = *it;
        else if (auto p = obj->find("parameters"); p != obj->end()) args = *p;
        if (!_VALID_TOOLS.count(name)) continue;
        Json call = Json::object();
        call["id"] = new_call_id();
        call["name"] = name;
        call["arguments"] = args.is_object() ? args : Json::object();
        return {std::move(call)};
    }
    return {};
}

std::optional<std::string> _extract_quoted(std::string_view content) {
    static const regex::Regex re(R"(["']([^"']{3,})["'])");
    auto m = re.search(content);
    if (!m) return std::nullopt;
    return text::strip(m->str(1));
}

// The order of the keywords decides, not their position in the text. Each one is inserted as a
// pattern, unescaped, and one that does not compile is skipped.
std::optional<std::string> _extract_after_keywords(std::string_view content, const std::vector<std::string>& keywords) {
    for (const auto& kw : keywords) {
        try {
            regex::Regex re(kw + R"(\s+(.+?)(?:\s*\?|\s*$))", regex::IGNORECASE);
            if (auto m = re.search(content)) return text::strip(m->str(1));
        } catch (const regex::RegexError&) {
            continue;
        }
    }
    return std::nullopt;
}

Json _extract_args(std::string_view tool_name, std::string_view content) {
    if (tool_name == "web_search") {
        auto q = _extract_quoted(content);
        if (!q) q = _extract_after_keywords(content, {"search", "for", "about", "look up", "find"});
        return Json::object({{"query", q ? *q : std::string("general")}});
    }
    if (tool_name == "set_volume") {
        // Takes the first run of one to three digits: "volume 45 please" gives 45. No range is
        // applied here, so anything from 0 to 999 can come out.
        static const regex::Regex re(R"((\d{1,3}))");
        auto m = re.search(content);
        if (!m) return Json::object();
        // Unicode digits count as digits: convert each one by its numeric value.
        long long v = 0;
        for (char32_t cp : text::to_u32(m->str(1))) {
            int d = u_charDigitValue(static_cast<UChar32>(cp));
            v = v * 10 + (d < 0 ? 0 : d);
        }
        return Json::object({{"level", v}});
    }
    return Json::object();
}

}  // namespace zandrel_tools
