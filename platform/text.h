// Text helpers with the semantics of the scripting language the system's rules were
// written in: Unicode white space, code-point lengths, case mapping through ICU.
// All input and output is UTF-8. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Unicode white-space trimming (str.strip / lstrip / rstrip with no argument).
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Trimming of the given ASCII characters only.
std::string strip_chars(std::string_view s, std::string_view chars);
std::string rstrip_chars(std::string_view s, std::string_view chars);
std::string lstrip_chars(std::string_view s, std::string_view chars);

// Full Unicode case mapping (ICU, root locale).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
// Unicode NFKC normal form (ICU).
std::string nfkc(std::string_view s);

// True for a Unicode white-space code point (str.isspace).
bool is_space(char32_t cp);

// Code points <-> UTF-8. Invalid bytes decode as U+FFFD.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

// Number of code points (len()).
std::size_t length(std::string_view s);
// The first n code points (s[:n]); slice(s, start, end) in code points, negative from the end.
std::string head(std::string_view s, std::size_t n);
// The longest beginning of s of at most max_bytes bytes that ends on a whole code point.
std::string head_bytes(std::string_view s, std::size_t max_bytes);
std::string slice(std::string_view s, long start, long end);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);
// The code point of the valid UTF-8 sequence at s[i] and its length in bytes; length 0 when
// no valid sequence starts there (i < s.size()).
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp);

// split() on runs of white space; split(sep) on an exact separator.
std::vector<std::string> split_ws(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Lines split at LF, CR LF or CR, line ends removed; no empty last line after a final break.
std::vector<std::string> splitlines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
// Equality with ASCII letters compared without regard to case (header names, methods).
bool iequals_ascii(std::string_view a, std::string_view b);

// printf-style formatting into a std::string ("%s", "%d", "%.3f", ...).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Quoted form of a text as the scripting language's repr() shows it ('it''s' -> "it's").
std::string repr(std::string_view s);
// The text with every control character (C0, DEL, C1, the line and paragraph separators) and
// every byte that is not UTF-8 written as \xNN, byte by byte, so outside input can neither
// start a line of its own nor drive a terminal in a log.
std::string escape_controls(std::string_view s);
// Outside text to be shown as it is, made safe to show: each run of control characters (C0,
// DEL, C1), line and paragraph separators (U+2028, U+2029) and bidirectional embeddings,
// overrides and isolates (U+202A..U+202E, U+2066..U+2069) becomes one blank, so the text can
// neither break a line, drive a terminal nor reorder what is shown. Bytes that are not UTF-8
// read as U+FFFD. Nothing else changes.
std::string blank_controls(std::string_view s);

// Lenient number parsing: whole text (after strip) must be a number; no value otherwise.
bool parse_int(std::string_view s, long long& out);
bool parse_double(std::string_view s, double& out);

}  // namespace text
