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

// Parses text; throws nlohmann::json::parse_error on bad input.
Json parse(std::string_view text);

// Parses text; no value on bad input.
std::optional<Json> try_parse(std::string_view text);

}  // namespace json_text
