// Checks and repairs on the text of a YAML document, for the places where the event parser
// reads a document otherwise than the reference YAML 1.1 loader does: unclosed quotes at the
// end of the stream, escapes that it turns into lone bytes, directives without a document
// start, keep-folded block scalars that lose a final line break, and CR-only line ends.
//
// Positions are byte offsets into the prepared text (the one handed to the parser). Every
// check throws ConfigError with the line and column of the fault. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel_config::yaml_source {

// The document as the parser should see it: without a byte-order mark, every line end a
// "\n". Throws for bytes that are not UTF-8 and for characters the reference refuses in a
// stream (control characters other than tab and line ends, DEL, C1 controls but NEL, U+FFFE,
// U+FFFF).
std::string prepared(const std::string& raw);

// Directive lines ("%...") at the start must be followed by a "---" document start.
void check_directives(std::string_view doc);

enum class Style { plain, single_quoted, double_quoted, literal, folded };

// The style of the scalar node whose first token (an anchor, a tag or the scalar) is at pos,
// and where the scalar itself starts.
struct ScalarSource {
    Style style = Style::plain;
    std::size_t start = 0;
};
ScalarSource scalar_at(std::string_view doc, std::size_t pos);

// The name of the anchor among the properties of the node whose first token is at pos; no
// value when there is none there.
std::optional<std::string> anchor_name_at(std::string_view doc, std::size_t pos);

// A quoted scalar must close before the end of the stream, and a double-quoted one may not
// use the escape "\'" (unknown to the reference).
void check_quoted(std::string_view doc, const ScalarSource& s);

// How a folded (">") block scalar with an automatic indentation ends in the source: the line
// breaks after its last content line, its chomping, and whether the parser turned the last of
// them into a space (a last line of just the indentation at the end of the stream). No value
// for any other scalar or one without content lines.
struct FoldedEnd {
    std::size_t breaks = 0;
    bool keep = false, strip = false;
    bool spurious_space = false;
};
std::optional<FoldedEnd> folded_end(std::string_view doc, const ScalarSource& s);

// The parser writes the escapes "\N" and "\_" as the lone bytes 0x85 and 0xA0: those become
// U+0085 and U+00A0 in UTF-8. Text that is valid UTF-8 is returned as it is.
std::string repair_escaped_bytes(std::string value);

// "line L, column C: " of a position.
std::string where_at(std::string_view doc, std::size_t pos);

}  // namespace zandrel_config::yaml_source
