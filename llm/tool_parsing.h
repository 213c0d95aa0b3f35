// Finding and removing tool calls that a model wrote as text: the balanced-JSON span scanner,
// the tool-call objects among those spans, the two tag forms (<tool_call>{...}</tool_call> and
// the begin-marker form) and the stripping of all of them from a reply.
// Malformed JSON in the input never makes these throw. Thread-safe: pure functions.
#pragma once

#include "platform/json_text.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_tools {

// One balanced top-level JSON object of a text: byte offsets [start, end) and the object.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    Json object;
};

// Tool names accepted from the tag forms.
extern const std::set<std::string> _VALID_TOOLS;

std::vector<Span> _iter_json_object_spans(std::string_view content);
// The objects with a "tool" or a "name" key, in text order.
std::vector<Json> extract_tool_json_blocks(std::string_view content);
// Removes tag blocks, fenced json blocks and tool-call objects; empty or absent text is
// returned unchanged.
std::string strip_tool_call_text(std::string_view text);
std::optional<std::string> strip_tool_call_text(const std::optional<std::string>& text);
// Empty, or one Parsed tool call {"id", "name", "arguments"} from the first tag form that
// yields a valid tool name.
std::vector<Json> parse_tool_calls(std::string_view content);

// "call_" + the first 12 lower-case hex digits of a random UUID v4.
std::string new_call_id();

// Free-text argument extraction (kept for completeness; the tool loop does not use it).
std::optional<std::string> _extract_quoted(std::string_view content);
std::optional<std::string> _extract_after_keywords(std::string_view content, const std::vector<std::string>& keywords);
Json _extract_args(std::string_view tool_name, std::string_view content);

}  // namespace zandrel_tools
