// JSON value type and the one byte-exact writer shared by every subsystem.
//
// The project's JSON type keeps insertion order (like the documents it reads and writes).
// `dumps` reproduces the classic scripting-language JSON writer byte for byte:
//   - ensure_ascii: every non-ASCII code point as \uXXXX (surrogate pairs above U+FFFF)
//   - item/key separators (", " and ": " by default; "," and ":" for compact lines)
//   - indent: none (one line) or N spaces, with "," line ends and ": " key separator
//   - sort_keys: keys in code-point order at every level
//   - floats in shortest round-trip form ("1.0", "0.1", "1e-05", "1e+16", "NaN", "Infinity")
// Thread-safe: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

namespace json_text {

struct DumpOptions {
    std::optional<int> indent;          // no value: a single line
    bool ensure_ascii = true;
    bool sort_keys = false;
    std::string item_separator = ", ";  // with an indent the writer uses "," at line ends
    std::string key_separator = ": ";
};

// Classic defaults: one line, ", " / ": ", ASCII escapes.
std::string dumps(const Json& value, const DumpOptions& options = {});

// Indent 2, UTF-8 kept: the form of every JSON file the programs write.
std::string dumps_pretty(const Json& value);

// Sorted keys, "," / ":", UTF-8 kept: the canonical form hashed by audit chains.
std::string dumps_canonical(const Json& value);

// Shortest round-trip text of a double as the classic writer prints it ("1.0", "1e-05").
std::string float_repr(double value);

// Text form of a value as the classic scripting language prints it: a text stays itself,
// null/true/false are None/True/False, numbers as float_repr (but "nan", "inf", "-inf"),
// arrays and objects as their one-line JSON.
std::string text_form(const Json& value);

// A value is empty when it is null, false, zero, "", [] or {}; set otherwise.
bool is_set(const Json& value);

// Deepest nesting of arrays and objects that the readers accept. Nothing the programs read
// comes near it; deeper text is refused as bad input, because the recursive walks over a value
// (copy, compare, dump) would exhaust the stack.
inline constexpr std::size_t kMaxParseDepth = 512;
// Deepest nesting the writer writes (room for envelopes around a value that was read); a
// deeper value throws std::invalid_argument.
inline constexpr std::size_t kMaxDumpDepth = 1024;

struct ParseOptions {
    std::size_t max_depth = kMaxParseDepth;
    // Numbers beyond the double range read as Infinity or -Infinity, as the classic reader
    // takes them, instead of failing the parse.
    bool overflow_to_infinity = false;
};

enum class ParseFailure { Syntax, TooDeep };

// Parses text; throws nlohmann::json::parse_error on bad input (also for nesting deeper than
// options.max_depth), and nlohmann::json::out_of_range for a number beyond the double range
// unless options.overflow_to_infinity.
Json parse(std::string_view text, const ParseOptions& options = {});

// Parses text; no value on bad input, and then the reason in *why when given.
std::optional<Json> try_parse(std::string_view text, const ParseOptions& options = {}, ParseFailure* why = nullptr);

}  // namespace json_text
