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

// One line, ", " / ": ", UTF-8 kept: the form of JSON answers and request bodies.
std::string dumps_unicode(const Json& value);
// Indent 2, UTF-8 kept: the form of every JSON file the programs write.
std::string dumps_pretty(const Json& value);

// Sorted keys, "," / ":", UTF-8 kept: the canonical form hashed by audit chains.
std::string dumps_canonical(const Json& value);

// Shortest round-trip text of a double as the classic writer prints it ("1.0", "1e-05").
std::string float_repr(double value);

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
    // The tokens NaN, Infinity and -Infinity read as numbers, as the classic reader takes them.
    bool nan_and_infinity = false;
    // A leading UTF-8 byte-order mark is a syntax error (by default it is skipped).
    bool refuse_bom = false;
    // A \u escape of a surrogate without its partner reads as U+FFFD instead of failing the
    // parse (the classic reader keeps such text; UTF-8 cannot hold it).
    bool tolerate_lone_surrogates = false;

    // The classic reader: NaN and the infinities, overflow to infinity, BOM refused, lone
    // surrogates tolerated. Duplicate keys keep the last value (at the first key's place)
    // and strings must be valid UTF-8, as with every reading.
    static ParseOptions classic() {
        ParseOptions o;
        o.overflow_to_infinity = o.nan_and_infinity = o.refuse_bom = o.tolerate_lone_surrogates = true;
        return o;
    }
};

enum class ParseFailure { Syntax, TooDeep };

// Parses text; throws nlohmann::json::parse_error on bad input (also for nesting deeper than
// options.max_depth), and nlohmann::json::out_of_range for a number beyond the double range
// unless options.overflow_to_infinity.
Json parse(std::string_view text, const ParseOptions& options = {});

// Parses text; no value on bad input, and then the reason in *why when given.
std::optional<Json> try_parse(std::string_view text, const ParseOptions& options = {}, ParseFailure* why = nullptr);

// Set and empty values: null, false, a zero number, "", [] and {} are empty; all else is set.
bool is_set(const Json& value);
// A member that is present and set.
bool member_set(const Json& object, std::string_view key);

// Text form of a value: a text itself; null None, booleans True / False; integers in decimal;
// other numbers as float_repr spells them but nan, inf and -inf; arrays and objects in the
// quoted literal form ("[1, 'a']", "{'k': 2}").
std::string text_form(const Json& value);
// Quoted form for messages: a text as text::repr quotes it, anything else in its text form.
std::string quoted_form(const Json& value);

}  // namespace json_text
