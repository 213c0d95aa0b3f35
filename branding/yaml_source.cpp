/*
 * Reads scalars, anchors and tags straight from YAML source, following a reference reader where
 * the parser differs from it. prepared() comes first: it checks the text and reduces CR, CR LF and
 * NEL to "\n", and the scanners here rely on that. Positions are byte offsets into the prepared
 * text, and a refusal is a ConfigError that begins with line and column. scalar_at() finds the
 * start and style of a node, which check_quoted, quoted_value and block_scalar then take. The last
 * part walks tokens to find anchor or alias names that the parser and the reference end at
 * different places.
 */
#include "branding/yaml_source.h"

#include "branding/zandrel_config.h"
#include "platform/json_text.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>

namespace zandrel_config::yaml_source {

namespace {

// `pos` has to be an offset into this same `doc`, as the line and column are counted from it.
[[noreturn]] void fail(std::string_view doc, std::size_t pos, const std::string& what) {
    throw ConfigError(where_at(doc, pos) + what);
}

// The reference's stream reader accepts tab, line ends, printable ASCII, NEL and everything
// from U+00A0 on except U+FFFE and U+FFFF; the text is already valid UTF-8.
void check_printable(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
        char32_t cp;
        // The length is zero for bytes that are not UTF-8 and the loop would then stand still, so
        // prepared() checks validity before calling this.
        std::size_t n = text::utf8_at(t, i, cp);
        bool ok = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7e) || cp == 0x85 ||
                  (cp >= 0xa0 && cp != 0xfffe && cp != 0xffff);
        if (!ok)
            fail(t, i, text::format("unacceptable character #x%04X: special characters are not allowed", unsigned(cp)));
        i += n;
    }
}

// CR, CR LF and NEL end a line for the reference wherever they stand (inside scalars too,
// where it folds them as it folds "\n"); the parser knows only "\n".
std::string unified_line_ends(std::string_view t) {
    // Each break becomes one byte, so the result is no longer than the input and the reserve is
    // enough.
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t.substr(i, 2) == "\xC2\x85") {
            out += '\n';
            ++i;
            continue;
        }
        if (t[i] != '\r') {
            out += t[i];
            continue;
        }
        out += '\n';
        // CR LF counts as one break: "a\r\nb" gives "a\nb", while "a\r\r\nb" gives two breaks.
        if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    }
    return out;
}

// For a last line without a break this is doc.size(), so callers can use the result as an end
// without a special case.
std::size_t line_end(std::string_view doc, std::size_t from) {
    std::size_t e = doc.find('\n', from);
    return e == std::string_view::npos ? doc.size() : e;
}

bool blank_or_comment(std::string_view line) {
    std::size_t i = line.find_first_not_of(" \t");
    return i == std::string_view::npos || line[i] == '#';
}

// "---" must be a whole word: "--- a" is a marker, "---a" is not. A line shorter than three
// characters fails the first test, so line[3] is not read beyond the end.
bool is_document_marker(std::string_view line) {
    return (line.substr(0, 3) == "---" || line.substr(0, 3) == "...") &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
}

// Starts behind the "%" and wants at least one name character, so "%YAML 1.2" passes while "%" and
// "% YAML" do not.
bool directive_name_ok(std::string_view line) {
    std::size_t i = 1;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-' || line[i] == '_')) ++i;
    return i > 1 && (i == line.size() || line[i] == ' ' || line[i] == '\t');
}

}  // namespace

std::string where_at(std::string_view doc, std::size_t pos) {
    pos = std::min(pos, doc.size());
    std::size_t line = 1 + static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + static_cast<long>(pos), '\n'));
    // The search starts one before pos, so a line break at pos belongs to the line it ends. Offset
    // 0 has nothing before it and is handled by the pos == 0 tests.
    std::size_t start = doc.rfind('\n', pos == 0 ? 0 : pos - 1);
    std::size_t column = start == std::string_view::npos || pos == 0 ? pos + 1 : pos - start;
    return text::format("line %zu, column %zu: ", line, column);
}

// The byte order mark goes first, so that positions count from the first real character. Validity
// comes next, since check_printable decodes the text.
std::string prepared(const std::string& raw) {
    std::string_view t = raw;
    if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
    // Bytes that are not UTF-8 could not be written back as they came.
    if (!text::is_valid_utf8(t)) throw ConfigError("the file is not UTF-8 text");
    check_printable(t);
    return unified_line_ends(t);
}

// Looks at the lines before the first content and returns there; a "%" further down is not
// examined. "%YAML 1.2" followed by "a: 1" is refused at the "a", and followed by "---" it passes.
void check_directives(std::string_view doc) {
    bool directives = false;
    for (std::size_t at = 0; at < doc.size(); at = line_end(doc, at) + 1) {
        std::string_view line = doc.substr(at, line_end(doc, at) - at);
        if (!line.empty() && line[0] == '%') {
            if (!directive_name_ok(line)) fail(doc, at + 1, "expected alphabetic or numeric character in a directive name");
            directives = true;
            continue;
        }
        if (blank_or_comment(line)) continue;
        if (directives && !is_document_marker(line)) fail(doc, at, "expected '<document start>' after the directives");
        return;
    }
    // The text ended without any content after a directive.
    if (directives) fail(doc, doc.size(), "expected '<document start>' after the directives");
}

// Skips the white space, comments, anchors and tags in front of a value, in any order. For "&a
// !!str 'x'" from 0 the start is 9, the opening quote, with single_quoted as the style.
ScalarSource scalar_at(std::string_view doc, std::size_t pos) {
    std::size_t i = pos;
    while (i < doc.size()) {
        char c = doc[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            // A "#" reached after this step follows a blank or a line break, which is what makes
            // it a comment; one at pos itself is taken as content.
            ++i;
        } else if (c == '#' && i > pos) {
            i = line_end(doc, i);
        } else if (c == '&' || c == '!') {
            while (i < doc.size() && doc[i] != ' ' && doc[i] != '\t' && doc[i] != '\n') ++i;
        } else {
            break;
        }
    }
    ScalarSource s;
    s.start = i;
    // An empty node at the end of the text: start is doc.size(), so there is no character to take
    // a style from.
    if (i >= doc.size()) return s;
    switch (doc[i]) {
    case '"': s.style = Style::double_quoted; break;
    case '\'': s.style = Style::single_quoted; break;
    case '|': s.style = Style::literal; break;
    case '>': s.style = Style::folded; break;
    default: break;
    }
    return s;
}

namespace {

bool anchor_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// The parser's own end of an anchor or alias name.
std::size_t parser_name_end(std::string_view doc, std::size_t i) {
    while (i < doc.size() && std::string_view(" \t\n,[]{}").find(doc[i]) == std::string_view::npos) ++i;
    return i;
}

// The characters that end a name for the parser end it here too, so this result is not the later
// of the two. For "a.b" this stops after "a", while parser_name_end goes on to the end.
std::size_t reference_name_end(std::string_view doc, std::size_t i) {
    while (i < doc.size() && anchor_char(doc[i])) ++i;
    return i;
}

}  // namespace

// Passes over a tag in front of the anchor and returns the offset of the "&" itself: 6 for "!!str
// &a x". Anything else, a comment included, ends the search.
std::optional<std::size_t> anchor_indicator_at(std::string_view doc, std::size_t pos) {
    for (std::size_t i = pos; i < doc.size();) {
        if (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n') ++i;
        else if (doc[i] == '!') i = parser_name_end(doc, i);
        else if (doc[i] == '&') return i;
        else return std::nullopt;
    }
    return std::nullopt;
}

// The counterpart for tags, passing over an anchor. The view includes the "!" and points into
// `doc`: "&a !!int 3" gives "!!int".
std::optional<std::string_view> tag_at(std::string_view doc, std::size_t pos) {
    for (std::size_t i = pos; i < doc.size();) {
        if (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n') ++i;
        else if (doc[i] == '&') i = parser_name_end(doc, i);
        else if (doc[i] == '!') return doc.substr(i, parser_name_end(doc, i) - i);
        else return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> anchor_name_at(std::string_view doc, std::size_t pos) {
    auto at = anchor_indicator_at(doc, pos);
    if (!at) return std::nullopt;
    // Cut by the reference's rule, so "&a:b" gives "a".
    return std::string(doc.substr(*at + 1, reference_name_end(doc, *at + 1) - *at - 1));
}

// Expects pos at an "&" or "*". No value means that both sides end the name at the same place;
// "&a:b" returns 2, the place of the colon, and "*a.b" throws.
std::optional<std::size_t> anchor_split_at(std::string_view doc, std::size_t pos) {
    const char* what = doc[pos] == '*' ? "while scanning an alias: " : "while scanning an anchor: ";
    const std::size_t end = reference_name_end(doc, pos + 1), parser_end = parser_name_end(doc, pos + 1);
    if (end == parser_end) return std::nullopt;
    char32_t cp = 0;
    // end lies before parser_end here, so there is a character to decode.
    text::utf8_at(doc, end, cp);
    auto refused = [&] {
        fail(doc, end, std::string(what) + "expected alphabetic or numeric character, but found " +
                           text::to_utf8(std::u32string(1, cp)));
    };
    // Tested before the ":" and "?" case, because "&:a" has no name at all and must not count as a
    // split.
    if (end == pos + 1) refused();
    // The reference ends the name before these and reads on; before "%", "@" and "`" it then
    // finds a character that cannot start any token.
    if (cp == '?' || cp == ':') return end;
    if (cp == '%' || cp == '@' || cp == '`')
        fail(doc, end, "while scanning for the next token: found character " + std::string(1, char(cp)) +
                           " that cannot start any token");
    refused();
    // Not reached, as refused() throws.
    return std::nullopt;
}

// Accepts blanks, line breaks, comments, the marks "-", "?" and ":", and "..." at a line start.
// The character before `from` is consulted too, so a "#" in the middle of a word is not taken for
// a comment.
bool only_layout(std::string_view doc, std::size_t from, std::size_t to) {
    to = std::min(to, doc.size());
    for (std::size_t i = from; i < to; ++i) {
        const char c = doc[i];
        if (c == '#' && (i == 0 || doc[i - 1] == ' ' || doc[i - 1] == '\t' || doc[i - 1] == '\n')) {
            // One short of the line end, because the loop's own step then lands on the break.
            i = line_end(doc, i) - 1;
            continue;
        }
        if (std::string_view(" \t\n-?:.").find(c) == std::string_view::npos) return false;
        if (c == '.' && !(doc.substr(i, 3) == "..." && (i == 0 || doc[i - 1] == '\n'))) return false;
        // With the loop's step this passes all three dots.
        if (c == '.') i += 2;
    }
    return true;
}

namespace {

// Just after the closing quote of the quoted scalar at start; npos when it does not close.
std::size_t quoted_end(std::string_view doc, std::size_t start) {
    const char quote = doc[start];
    for (std::size_t i = start + 1; i < doc.size(); ++i) {
        // Skipping the escaped character keeps \" from closing the scalar. Backslashes have no
        // such meaning in single quotes.
        if (quote == '"' && doc[i] == '\\') {
            ++i;
        } else if (doc[i] == quote) {
            if (quote == '\'' && i + 1 < doc.size() && doc[i + 1] == '\'') ++i;  // '' inside single quotes
            else return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// Must run on a scalar whose start is its opening quote; plain and block scalars pass untouched.
void check_quoted(std::string_view doc, const ScalarSource& s) {
    if (s.style != Style::double_quoted && s.style != Style::single_quoted) return;
    const std::size_t end = quoted_end(doc, s.start);
    if (end == std::string_view::npos) fail(doc, s.start, "while scanning a quoted scalar, found unexpected end of stream");
    if (s.style != Style::double_quoted) return;
    for (std::size_t i = s.start + 1; i < end; ++i) {
        if (doc[i] != '\\') continue;
        // The closing quote lies at end - 1, so a backslash before it has a character after it to
        // look at.
        if (doc[i + 1] == '\'') fail(doc, i, "found unknown escape character \"'\"");
        // Passes the escaped character, so that in \\' the second backslash is not read as the
        // start of an escape.
        ++i;
    }
}

namespace {

// The line breaks the reference knows besides "\n", which it keeps as they are.
std::size_t other_break_at(std::string_view doc, std::size_t i) {
    // The result is the length of U+2028 or U+2029 in UTF-8, or 0, so it serves as a test and as a
    // step.
    return doc.substr(i, 3) == "\xE2\x80\xA8" || doc.substr(i, 3) == "\xE2\x80\xA9" ? 3 : 0;
}

// Reads a quoted scalar as the reference scanner does: escapes, and each run of line breaks
// with the blanks around it folded (one break to a space, n breaks to n - 1).
class QuotedScanner {
public:
    // Reads the quote from the text, so `s` must be a quoted scalar; scanning starts just behind
    // it.
    QuotedScanner(std::string_view doc, const ScalarSource& s)
        : doc_(doc), start_(s.start), double_(s.style == Style::double_quoted), quote_(doc[s.start]), at_(s.start + 1) {}

    // non_spaces() stops at a blank, a break, the closing quote or the end. After the two tests a
    // blank or break remains, so spaces() moves on each time round. The value is moved out, so one
    // scanner reads once.
    std::string read() {
        for (;;) {
            non_spaces();
            if (at_end()) fail(doc_, start_, "while scanning a quoted scalar, found unexpected end of stream");
            if (doc_[at_] == quote_) return std::move(out_);
            spaces();
        }
    }

private:
    bool at_end() const { return at_ >= doc_.size(); }
    bool blank() const { return !at_end() && (doc_[at_] == ' ' || doc_[at_] == '\t'); }

    // The length of the line break at the current position; 0 when there is none.
    std::size_t line_break() const {
        if (at_end()) return 0;
        return doc_[at_] == '\n' ? 1 : other_break_at(doc_, at_);
    }

    // A break is read as "\n", or as itself for the other two.
    std::string take_break() {
        const std::size_t n = line_break();
        std::string b = n == 1 ? "\n" : std::string(doc_.substr(at_, n));
        at_ += n;
        return b;
    }

    void non_spaces() {
        while (!at_end()) {
            const char c = doc_[at_];
            // Has to come before the closing test, or the first quote of '' would end the scalar.
            if (c == quote_ && quote_ == '\'' && doc_.substr(at_, 2) == "''") {
                out_ += '\'';
                at_ += 2;
            } else if (c == quote_ || c == ' ' || c == '\t' || line_break()) {
                return;
            } else if (double_ && c == '\\') {
                ++at_;
                escape();
            } else {
                out_ += c;
                ++at_;
            }
        }
    }

    void escape() {
        // simple[k] is the escape letter and values[k] its code point, so the two must stay in
        // step: "n" at index 5 gives 10, a line feed.
        static const std::string_view simple = "0abt\tnvfre \"\\/N_LP";
        static const char32_t values[] = {0, 7, 8, 9, 9, 10, 11, 12, 13, 27, ' ', '"', '\\', '/', 0x85, 0xA0, 0x2028, 0x2029};
        const char e = at_end() ? '\0' : doc_[at_];
        if (auto k = simple.find(e); !at_end() && k != std::string_view::npos) {
            text::append_utf8(out_, values[k]);
            ++at_;
        } else if (e == 'x' || e == 'u' || e == 'U') {
            const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            // Near the end of the text substr returns fewer characters, which the size test below
            // turns into a refusal.
            const std::string_view hex = doc_.substr(at_ + 1, digits);
            if (hex.size() < digits || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
                fail(doc_, at_, text::format("while scanning a double-quoted scalar: expected escape sequence of %zu hexadecimal numbers", digits));
            // The digits have been checked and eight of them fit in 32 bits, so stoul cannot fail.
            // \x41 gives 0x41, "A", and at_ moves by 1 + 2.
            const auto cp = static_cast<char32_t>(std::stoul(std::string(hex), nullptr, 16));
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail(doc_, at_, "an escape gives text that is not UTF-8");
            text::append_utf8(out_, cp);
            at_ += 1 + digits;
        } else if (line_break()) {
            // An escaped break adds no space: "a\" at a line end followed by "  b" gives "ab".
            // Empty lines after it still count.
            at_ += line_break();
            out_ += breaks();
        } else {
            char32_t cp = 0;
            text::utf8_at(doc_, at_, cp);
            fail(doc_, at_, "while scanning a double-quoted scalar: found unknown escape character " +
                                json_text::dumps(Json(text::to_utf8(std::u32string(1, cp)))));
        }
    }

    // Blanks inside a line are kept as written; those before a break are dropped. A single break
    // gives "a b", and one empty line between the words gives "a\nb".
    void spaces() {
        const std::size_t from = at_;
        while (blank()) ++at_;
        if (at_end()) return;
        if (!line_break()) {
            out_.append(doc_.substr(from, at_ - from));
            return;
        }
        std::string first = take_break(), rest = breaks();
        // A lone "\n" folds to a space, and with further breaks it disappears. U+2028 and U+2029
        // are kept instead of folded.
        if (first != "\n") out_ += first;
        else if (rest.empty()) out_ += ' ';
        out_ += rest;
    }

    // The line breaks after a line break, each line's leading blanks dropped.
    std::string breaks() {
        std::string out;
        for (;;) {
            // Tested before the blanks are skipped, because a separator counts in the first column
            // alone.
            if ((doc_.substr(at_, 3) == "---" || doc_.substr(at_, 3) == "...") &&
                (at_ + 3 >= doc_.size() || std::string_view(" \t\n").find(doc_[at_ + 3]) != std::string_view::npos))
                fail(doc_, at_, "while scanning a quoted scalar, found unexpected document separator");
            while (blank()) ++at_;
            if (!line_break()) return out;
            out += take_break();
        }
    }

    std::string_view doc_;
    std::size_t start_;
    bool double_;
    char quote_;
    std::size_t at_;
    std::string out_;
};

}  // namespace

std::string quoted_value(std::string_view doc, const ScalarSource& s) { return QuotedScanner(doc, s).read(); }

namespace {

// Reads a block scalar as the reference scanner does: its header (chomping and indentation
// indicators in either order, then blanks and a comment), the indentation (given, or that of
// the first line with content but at least one more than the parent's), then every line at
// that indentation, folded or kept, and the chomped tail.
class BlockScanner {
public:
    BlockScanner(std::string_view doc, std::size_t header) : doc_(doc), at_(header + 1), header_(header) {}

    // Reads once, as the header fields and positions are used up. parent_indent is the column of
    // the enclosing collection; with -1 or 0 the text must be indented by at least one.
    BlockScalar read(bool folded, int parent_indent) {
        indicators();
        ignored_line();
        const std::size_t min_indent = static_cast<std::size_t>(std::max(parent_indent + 1, 1));
        std::size_t indent;
        if (increment_) {
            // The indicator counts from the parent: with a parent at 2, min_indent is 3 and "|2"
            // gives 3 + 2 - 1 = 4.
            indent = min_indent + increment_ - 1;
            breaks_ = breaks(indent);
        } else {
            indent = std::max(min_indent, detected_indentation());
        }
        std::string out, line_break;
        // The first line that starts short of the indentation ends the scalar.
        while (column() == indent && !at_end()) {
            // Empty lines are written when the next text line turns up. Until then they may be the
            // tail, which chomping decides.
            out.append(breaks_, '\n');
            const bool leading_non_space = peek() != ' ' && peek() != '\t';
            const std::size_t e = line_end(doc_, at_);
            out.append(doc_.substr(at_, e - at_));
            at_ = e;
            line_break = at_end() ? "" : "\n";
            if (!at_end()) step();
            breaks_ = breaks(indent);
            // Leaves breaks_ and line_break unwritten for the chomping below.
            if (column() != indent || at_end()) break;
            // Folding joins two lines when neither starts with a blank. "a", "b" gives "a b"; with
            // one empty line between them no space is added, and the next round writes the one
            // break, giving "a\nb".
            if (folded && line_break == "\n" && leading_non_space && peek() != ' ' && peek() != '\t') {
                if (breaks_ == 0) out += ' ';
            } else {
                out += line_break;
            }
        }
        // For the text "a" followed by one empty line, "-" gives "a", no indicator gives "a\n" and
        // "+" gives "a\n\n".
        if (chomp_ != '-') out += line_break;
        if (chomp_ == '+') out.append(breaks_, '\n');
        check_line_breaks();
        // The end lies past trailing empty lines and any spaces eaten from the next line, not
        // right behind the last text.
        return {std::move(out), at_};
    }

private:
    bool at_end() const { return at_ >= doc_.size(); }
    char peek() const { return at_end() ? '\0' : doc_[at_]; }
    // Columns count from the line after the header, which holds only spaces before them.
    std::size_t column() const { return col_; }
    // Keeps col_ right for spaces and breaks. Text is jumped over by setting at_, and the step
    // over the break that follows resets the column.
    void step() {
        col_ = doc_[at_] == '\n' ? 0 : col_ + 1;
        ++at_;
    }

    void indicators() {
        auto digit = [&] {
            if (peek() < '0' || peek() > '9') return;
            if (peek() == '0') fail(doc_, at_, "while scanning a block scalar: expected indentation indicator in the range 1-9, but found 0");
            increment_ = static_cast<std::size_t>(peek() - '0');
            ++at_;
        };
        auto chomping = [&] {
            if (peek() != '+' && peek() != '-') return false;
            chomp_ = peek();
            ++at_;
            return true;
        };
        // "|2-" and "|-2" set the same two fields.
        if (chomping()) digit();
        else if (peek() >= '0' && peek() <= '9') digit(), chomping();
        // One digit is the limit, so "|12" is refused at the "2".
        if (!at_end() && peek() != ' ' && peek() != '\n')
            fail(doc_, at_, "while scanning a block scalar: expected chomping or indentation indicators, but found " + shown_char());
    }

    void ignored_line() {
        while (peek() == ' ') ++at_;
        // indicators() has required a blank or a break behind the header, so a "#" here follows a
        // space.
        if (peek() == '#') at_ = line_end(doc_, at_);
        if (!at_end() && peek() != '\n')
            fail(doc_, at_, "while scanning a block scalar: expected a comment or a line break, but found " + shown_char());
        if (!at_end()) ++at_;
        col_ = 0;
    }

    // Leading empty lines; the widest of them and of the first content line's indentation.
    std::size_t detected_indentation() {
        // Counts empty lines into breaks_ on the way, which is why read() does not call breaks()
        // in this case. An empty line and then "  a" give one break and a width of 2.
        std::size_t widest = 0;
        while (peek() == ' ' || peek() == '\n') {
            if (peek() == '\n') ++breaks_;
            step();
            widest = std::max(widest, column());
        }
        return widest;
    }

    // Line breaks of empty lines, each line's spaces eaten up to the indentation.
    std::size_t breaks(std::size_t indent) {
        // Spaces beyond the indentation are left alone: they are content, and a line holding them
        // is not empty.
        std::size_t n = 0;
        while (column() < indent && peek() == ' ') step();
        while (peek() == '\n') {
            ++n;
            step();
            while (column() < indent && peek() == ' ') step();
        }
        return n;
    }

    // The reference also breaks lines at U+2028 and U+2029, where the parser does not.
    void check_line_breaks() const {
        // Runs after the reading, because at_ then marks how far the scalar reaches.
        std::string_view body = doc_.substr(header_, at_ - header_);
        for (std::string_view b : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) {
            auto i = body.find(b);
            if (i != std::string_view::npos) fail(doc_, header_ + i, "a line break other than LF or CR inside a block scalar");
        }
    }

    std::string shown_char() const {
        char32_t cp = 0;
        text::utf8_at(doc_, at_, cp);
        return cp == '\t' ? std::string("a tab") : "'" + text::to_utf8(std::u32string(1, cp)) + "'";
    }

    std::string_view doc_;
    std::size_t at_, header_;
    std::size_t increment_ = 0, breaks_ = 0, col_ = 0;
    char chomp_ = 0;
};

// Counts characters by leaving out UTF-8 continuation bytes, whereas where_at counts bytes: in "é:
// x" the "x" is in column 3 though its offset is 4.
std::size_t column_of(std::string_view doc, std::size_t pos) {
    std::size_t start = pos == 0 ? 0 : doc.rfind('\n', pos - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::size_t col = 0;
    for (std::size_t i = start; i < pos; ++i)
        if ((static_cast<unsigned char>(doc[i]) & 0xC0) != 0x80) ++col;
    return col;
}

}  // namespace

BlockScalar block_scalar(std::string_view doc, const ScalarSource& s, int parent_indent) {
    // Any style other than folded is read as literal, so the caller must pass a block scalar.
    return BlockScanner(doc, s.start).read(s.style == Style::folded, parent_indent);
}

// Gives the column of the first token on the line where the collection's content begins. An anchor
// on an earlier line does not count: "&a" above "  k: v" gives 2, while "&a k: v" from 0 gives 0.
int collection_indent(std::string_view doc, std::size_t pos) {
    std::size_t first = pos;  // first token on the current line
    bool line_started = true;
    for (std::size_t i = pos; i < doc.size();) {
        const char c = doc[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '\n') {
            line_started = false;
            ++i;
            continue;
        }
        // The first token after a break replaces the one remembered from the earlier line.
        if (!line_started) first = i, line_started = true;
        if (c == '#') i = line_end(doc, i);
        else if (c == '&' || c == '!') i = parser_name_end(doc, i);
        else break;
    }
    return static_cast<int>(column_of(doc, first));
}

// White space is ignored wherever it stands, so "a b" equals "ab".
bool same_but_white_space(std::string_view a, std::string_view b) {
    auto skip = [](std::string_view s, std::size_t i) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
        return i;
    };
    std::size_t i = skip(a, 0), j = skip(b, 0);
    while (i < a.size() && j < b.size()) {
        if (a[i] != b[j]) return false;
        i = skip(a, i + 1);
        j = skip(b, j + 1);
    }
    return i == a.size() && j == b.size();
}

std::string repair_escaped_bytes(std::string value) {
    if (text::is_valid_utf8(value)) return value;
    std::string out;
    out.reserve(value.size() + 8);
    for (std::size_t i = 0; i < value.size();) {
        char32_t cp;
        std::size_t n = text::utf8_at(value, i, cp);
        if (n > 0) {
            // Valid sequences are copied whole, so the 0xa0 inside "à" is not mistaken for a stray
            // byte.
            out.append(value, i, n);
            i += n;
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(value[i++]);
        // 0x85 and 0xa0 are the code points of the escapes \N and \_. As single bytes they are not
        // UTF-8, so they are written out as two. Other stray bytes stay, and the result can still
        // be invalid.
        if (b == 0x85 || b == 0xa0) text::append_utf8(out, b);
        else out += static_cast<char>(b);
    }
    return out;
}

namespace {

bool blank_at(std::string_view doc, std::size_t i) {
    // The end of the text counts as blank, so callers can ask about the character after the last
    // one.
    return i >= doc.size() || doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n';
}

bool flow_indicator(char c) { return std::string_view(",[]{}").find(c) != std::string_view::npos; }

// "---" or "..." at i, as a whole word (i at a line start).
bool marker_at(std::string_view doc, std::size_t i) {
    return (doc.substr(i, 3) == "---" || doc.substr(i, 3) == "...") && blank_at(doc, i + 3);
}

// Walks the tokens from a node's first token on as the reference's scanner splits them, so
// that an "&" or "*" inside a quoted, block or plain scalar or a comment is passed over.
class TokenWalk {
public:
    TokenWalk(std::string_view doc, TokenContext at) : doc_(doc), at_(at) {}

    // `to` is inclusive and limits where a token may start, so the returned split can lie past it.
    // No value means no split was found or the walk could not go on.
    std::optional<std::size_t> first_split(std::size_t from, std::size_t to) const {
        int depth = at_.flow_depth;
        for (std::size_t i = from; i <= to && i < doc_.size();) {
            const char c = doc_[i];
            const bool line_start = i == 0 || doc_[i - 1] == '\n';
            if (c == ' ' || c == '\t' || c == '\n') {
                ++i;
            } else if (c == '#' || (line_start && c == '%')) {
                i = line_end(doc_, i);
            } else if (c == '&' || c == '*') {
                // A name that the reference refuses is not a split; the walk goes on behind it.
                try {
                    if (auto split = anchor_split_at(doc_, i)) return split;
                } catch (const ConfigError&) {
                }
                i = parser_name_end(doc_, i + 1);
            } else if (c == '!') {
                i = parser_name_end(doc_, i + 1);
            } else if (c == '"' || c == '\'') {
                i = quoted_end(doc_, i);
                // With no closing quote there is no telling where the next token starts.
                if (i == std::string_view::npos) return std::nullopt;
            } else if ((c == '|' || c == '>') && depth == 0) {
                // Inside a flow collection these characters start no block scalar; the branch near
                // the end stops the walk there.
                auto end = block_end(i);
                if (!end) return std::nullopt;
                i = *end;
            } else if (c == '[' || c == '{') {
                ++depth, ++i;
            } else if (c == ']' || c == '}') {
                // A stray closing bracket must not take the depth below zero, or a later "[" would
                // look like block context.
                depth = std::max(depth - 1, 0), ++i;
            } else if (c == ',') {
                ++i;
            } else if (line_start && marker_at(doc_, i)) {
                i += 3;
            } else if ((c == '-' || c == '?' || c == ':') && (blank_at(doc_, i + 1) || (depth > 0 && c != '-'))) {
                // "-1" and "a:b" are plain text, so a blank must follow the mark; within a flow
                // collection "?" and ":" stand without one.
                ++i;
            } else if (std::string_view("|>@`").find(c) != std::string_view::npos) {
                return std::nullopt;  // the parser stops there too
            } else {
                // The branches above have taken the characters at which plain_end would stop at
                // once, so the walk moves on here.
                i = plain_end(i, depth > 0);
            }
        }
        return std::nullopt;
    }

private:
    // After the last character of the plain scalar at i: its words run on over spaces and,
    // in lines indented past the collection around it, over line breaks.
    std::size_t plain_end(std::size_t i, bool flow) const {
        const std::size_t indent = static_cast<std::size_t>(at_.block_indent + 1);
        std::size_t end = i;
        for (std::size_t word = i;;) {
            std::size_t k = word;
            while (k < doc_.size() && !blank_at(doc_, k)) {
                const char ch = doc_[k];
                // blank_at comes first and covers the end of the text, so doc_[k + 1] exists when
                // it is read.
                if (ch == ':' && (blank_at(doc_, k + 1) || (flow && flow_indicator(doc_[k + 1])))) break;
                if (flow && (flow_indicator(ch) || ch == '?')) break;
                ++k;
            }
            // The next word begins with something that ends the scalar, like the ":" in "a : b",
            // so the end stays behind the previous word.
            if (k == word) return end;
            end = k;
            std::size_t next = k;
            while (next < doc_.size() && doc_[next] == ' ') ++next;
            if (next < doc_.size() && doc_[next] == '\n') {
                while (next < doc_.size() && (doc_[next] == ' ' || doc_[next] == '\n')) {
                    // Needed besides the column test, since a separator ends the scalar even where
                    // column 0 would be enough to continue it.
                    if (doc_[next] == '\n' && marker_at(doc_, next + 1)) return end;
                    ++next;
                }
                const std::size_t column = next - (doc_.rfind('\n', next - 1) + 1);
                // Flow collections ignore indentation, so this applies to block context alone.
                if (!flow && column < indent) return end;
            }
            // Without a space or break the word was ended by an indicator or a tab; after one, a
            // "#" starts a comment.
            if (next == k || next >= doc_.size() || doc_[next] == '#') return end;
            word = next;
        }
    }

    std::optional<std::size_t> block_end(std::size_t header) const {
        ScalarSource s{doc_[header] == '|' ? Style::literal : Style::folded, header};
        try {
            // Uses the real block reader, so the walk and the value agree on where the scalar
            // ends; its text is discarded.
            return block_scalar(doc_, s, at_.block_indent).end;
        } catch (const ConfigError&) {
            return std::nullopt;
        }
    }

    std::string_view doc_;
    TokenContext at_;
};

}  // namespace

std::optional<std::size_t> first_split_between(std::string_view doc, std::size_t from, std::size_t to, TokenContext at) {
    return TokenWalk(doc, at).first_split(from, to);
}

}  // namespace zandrel_config::yaml_source
