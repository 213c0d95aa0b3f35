// Checks and repairs on the text of a YAML document, for the places where the event parser
// reads a document otherwise than the reference YAML 1.1 loader does: unclosed quotes at the
// end of the stream, escapes that it turns into lone bytes, directives without a document
// start, quoted and block scalars (read here from the source), anchor names that run on past
// where the reference ends them, explicit tags, and CR and NEL line ends.
//
// Positions are byte offsets into the prepared text (the one handed to the parser). Every
// check throws ConfigError with the line and column of the fault. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel_config::yaml_source {

// The document as the parser should see it: without a byte-order mark, every line end (CR,
// CR LF, NEL) a "\n". Throws for bytes that are not UTF-8 and for characters the reference refuses in a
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

// The name of the anchor among the properties of the node whose first token is at pos, as the
// reference reads it (letters, digits, "-" and "_"); no value when there is none there.
std::optional<std::string> anchor_name_at(std::string_view doc, std::size_t pos);

// The tag among the properties of the node whose first token is at pos, as written.
std::optional<std::string_view> tag_at(std::string_view doc, std::size_t pos);

// The position of the "&" among the properties of the node whose first token is at pos.
std::optional<std::size_t> anchor_indicator_at(std::string_view doc, std::size_t pos);

// The parser ends an anchor or alias name ("&" or "*" at pos) only at a blank or a flow
// indicator; the reference ends it after its last letter, digit, "-" or "_". Where the two
// differ and the reference goes on reading ("&a:b", "&x: y"), the position at which a space
// makes the parser end it there too; no value when they agree. Throws where the reference
// refuses the name.
std::optional<std::size_t> anchor_split_at(std::string_view doc, std::size_t pos);

// Where the node whose first token is at from stands: inside how many flow collections, and
// the indentation of the block collection around those (-1 at the top level).
struct TokenContext {
    int flow_depth = 0;
    int block_indent = -1;
};

// The first anchor or alias between from and to (inclusive) at the start of a token whose name
// the parser reads on past the reference's end of it: where to split it (anchor_split_at).
// Scalars and comments on the way are passed over whole.
std::optional<std::size_t> first_split_between(std::string_view doc, std::size_t from, std::size_t to, TokenContext at);

// Whether doc[from, to) holds only blanks, line breaks, comments, the indicators "-", "?",
// ":" and document ends ("...").
bool only_layout(std::string_view doc, std::size_t from, std::size_t to);

// A quoted scalar must close before the end of the stream, and a double-quoted one may not
// use the escape "\'" (unknown to the reference).
void check_quoted(std::string_view doc, const ScalarSource& s);

// A quoted scalar read from the source as the reference scanner reads it: its escapes, and
// its line breaks folded (the parser drops some at the end, and knows no U+2028 or U+2029).
// Throws where that scanner refuses it.
std::string quoted_value(std::string_view doc, const ScalarSource& s);

// A literal ("|") or folded (">") block scalar whose header is at s.start, read from the
// source as the reference scanner reads it, inside a block collection indented by
// parent_indent columns (-1 at the top level). end is where that scanner stops after it.
// Throws for headers the reference refuses and for line breaks other than "\n" inside it.
struct BlockScalar {
    std::string value;
    std::size_t end = 0;
};
BlockScalar block_scalar(std::string_view doc, const ScalarSource& s, int parent_indent);

// The indentation of the block collection whose first token (its properties, a key, "-" or
// "?") is at pos: the column of the first token on the line of its first key or entry.
int collection_indent(std::string_view doc, std::size_t pos);

// Whether two texts are the same but for spaces, tabs and line breaks.
bool same_but_white_space(std::string_view a, std::string_view b);

// The parser writes the escapes "\N" and "\_" as the lone bytes 0x85 and 0xA0: those become
// U+0085 and U+00A0 in UTF-8. Text that is valid UTF-8 is returned as it is.
std::string repair_escaped_bytes(std::string value);

// "line L, column C: " of a position.
std::string where_at(std::string_view doc, std::size_t pos);

}  // namespace zandrel_config::yaml_source
