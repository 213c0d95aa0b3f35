/*
 * Turns Json values into text and text into Json values. On the way out, dumps runs one Writer
 * that walks the value recursively and appends to a single buffer, with float_repr and
 * append_string giving numbers and strings their exact form. On the way in, parse and try_parse
 * share read, which first tries the plain library parser under a depth bound. Only when that fails
 * and an extension is enabled does it rewrite the text to plain JSON of equal length and parse
 * again, with BoundedDom putting the special numbers back. A separate group of functions tests
 * values for emptiness and prints them in the scripting-language form.
 */
#include "platform/json_text.h"

#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

namespace json_text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes only the low 16 bits of unit, so a code point above U+FFFF has to be split into two
// surrogates by the caller first.
void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

void append_string(std::string& out, std::string_view raw, bool ensure_ascii) {
    // Strings built from outside bytes may hold invalid UTF-8; write U+FFFD for those so the
    // output stays valid JSON text.
    std::string fixed;
    // s views either raw or fixed, so fixed has to stay alive and unchanged until the loop below
    // is done.
    std::string_view s = raw;
    if (!text::is_valid_utf8(raw)) {
        fixed = text::sanitize_utf8(raw);
        s = fixed;
    }
    out += '"';
    // Each branch advances i itself: by one for a single byte, by the sequence length for an
    // escaped multi-byte character. The continue statements inside the switch go on with this
    // loop.
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        // Control characters are escaped in both modes because JSON forbids them raw. DEL is legal
        // in JSON and is escaped only when the output must be ASCII.
        if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
            append_u_escape(out, c);
            ++i;
            continue;
        }
        // With ensure_ascii off, the bytes of a multi-byte character pass through here one at a
        // time, unchanged.
        if (c < 0x80 || !ensure_ascii) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Valid multi-byte sequence (checked above).
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        char32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            // Surrogate pair: for U+1F600, v is 0xF600, its upper ten bits give D83D and its lower
            // ten bits DE00.
            char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

// State of one dump: the options, held by reference and so needed until the dump ends, and the
// buffer that the recursive write calls append to.
struct Writer {
    const DumpOptions& opt;
    std::string item_sep_eol;  // item separator at line ends when indenting
    std::string out;

    explicit Writer(const DumpOptions& o) : opt(o) {
        // Strips the trailing blanks, so the default ", " becomes "," and indented output has no
        // blanks at line ends.
        item_sep_eol = o.item_separator;
        while (!item_sep_eol.empty() && item_sep_eol.back() == ' ') item_sep_eol.pop_back();
    }

    // Call it only when opt.indent has a value, since it is dereferenced unchecked. With indent 2,
    // level 3 starts the line with six blanks.
    void newline(int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(*opt.indent) * static_cast<std::size_t>(level), ' ');
    }

    void write(const Json& v, int level) {
        // The outermost container is level 0, so levels 0 to 1023 may hold containers and one at
        // level 1024 throws. A scalar at level 1024 is still written. The check bounds the
        // recursion and so the stack it uses.
        if (static_cast<std::size_t>(level) >= kMaxDumpDepth && v.is_structured())
            throw std::invalid_argument("json_text::dumps: value nested deeper than " + std::to_string(kMaxDumpDepth) +
                                        " levels");
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded: out += "null"; return;
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
            case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
            case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
            case Json::value_t::number_float: out += float_repr(v.get<double>()); return;
            case Json::value_t::string: append_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); return;
            case Json::value_t::binary: {
                // Not a JSON type; write the bytes as a list of numbers like a bytes list.
                Json arr = Json::array();
                // The temporary array goes back through write at the same level, so it gets the
                // depth check that the binary value itself skipped, and an empty one comes out as
                // "[]".
                for (auto b : v.get_binary()) arr.push_back(static_cast<unsigned>(b));
                write(arr, level);
                return;
            }
            case Json::value_t::array: write_array(v, level); return;
            case Json::value_t::object: write_object(v, level); return;
        }
    }

    void write_array(const Json& v, int level) {
        // Returns early so that an empty array stays "[]" when indenting too, instead of spreading
        // over two lines.
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            // The separator goes before each item but the first, which leaves none after the last.
            // With indent 2, [1, 2] becomes "[", "  1,", "  2" and "]" on four lines.
            if (!first) out += opt.indent ? item_sep_eol : opt.item_separator;
            first = false;
            if (opt.indent) newline(level + 1);
            write(item, level + 1);
        }
        if (opt.indent) newline(level);
        out += ']';
    }

    void write_object(const Json& v, int level) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        // Pointers into v let the members be sorted without copying keys or subtrees. They hold
        // because v is const and outlives this call.
        std::vector<std::pair<const std::string*, const Json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        // Without sort_keys the members keep the insertion order of the ordered Json type. Nested
        // objects are sorted in their own write_object call.
        if (opt.sort_keys) {
            // Byte order of UTF-8 is code-point order.
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out += '{';
        bool first = true;
        for (const auto& [key, value] : items) {
            if (!first) out += opt.indent ? item_sep_eol : opt.item_separator;
            first = false;
            if (opt.indent) newline(level + 1);
            append_string(out, *key, opt.ensure_ascii);
            out += opt.key_separator;
            write(*value, level + 1);
        }
        if (opt.indent) newline(level);
        out += '}';
    }
};

// A number token that a rewritten text holds a zero for: `at` counts the text's numbers from 0.
struct SpecialNumber {
    // The list is built in reading order, so these positions rise strictly. BoundedDom relies on
    // that and compares only with the next entry.
    std::size_t at;
    double value;
};

// nlohmann's DOM builder under a nesting bound, putting back the special numbers (infinities,
// NaN) that a rewritten text holds zeros for.
class BoundedDom {
public:
    // result, options and specials are kept by reference or pointer and must outlive the parse. A
    // null specials means that the text was not rewritten.
    BoundedDom(Json& result, bool exceptions, const ParseOptions& options, const std::vector<SpecialNumber>* specials)
        : dom_(result, exceptions), exceptions_(exceptions), options_(options), specials_(specials) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    // All three number callbacks ask special() exactly once, which keeps the count in step with
    // the text. The integer ones need it too, because the placeholder zero carries no fraction and
    // arrives as an integer.
    bool number_integer(Json::number_integer_t v) { return special() ? put_special() : dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return special() ? put_special() : dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) {
        return special() ? put_special() : dom_.number_float(v, s);
    }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    // The depth is counted before the container is built. A false return makes the library parser
    // stop at once, without calling parse_error.
    bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
    bool key(std::string& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    // A template, so that the exception keeps its concrete type when the builder throws it:
    // parse_error for bad syntax, out_of_range for a number beyond the double range.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        return dom_.parse_error(position, token, ex);
    }

    // Tells a refusal for depth from a syntax error, since sax_parse returns false for both.
    bool too_deep = false;

private:
    bool deeper() {
        // With max_depth 512 the 512th nested container is accepted and the 513th refused; with 0
        // no container is accepted at all.
        if (++depth_ <= options_.max_depth) return true;
        too_deep = true;
        if (exceptions_) {
            throw nlohmann::json::parse_error::create(
                101, 0, "nested deeper than " + std::to_string(options_.max_depth) + " levels", nullptr);
        }
        return false;
    }
    // Counts the number just read; true when it stands for a special number.
    bool special() {
        if (!specials_) return false;
        std::size_t at = numbers_++;
        // One cursor is enough because both sequences rise. For "[1, NaN, 2]" the list holds
        // position 1: the first number passes as it is, the second is replaced by NaN, and the
        // third finds the list used up.
        if (next_ >= specials_->size() || (*specials_)[next_].at != at) return false;
        value_ = (*specials_)[next_++].value;
        return true;
    }
    // Hands the value straight to the builder, past the parser's own range check that would refuse
    // an infinity.
    bool put_special() { return dom_.number_float(value_, std::string()); }

    // The library keeps this class in its detail namespace, outside the public interface, so check
    // this use when the library is upgraded.
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    bool exceptions_;
    const ParseOptions& options_;
    const std::vector<SpecialNumber>* specials_;
    std::size_t depth_ = 0, numbers_ = 0, next_ = 0;
    double value_ = 0;
};

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    // Advances i over a run of digits and tells whether there was at least one.
    auto digits = [&] {
        std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // After a leading zero no further digit is consumed, so "012" stops at index 1 and fails the
    // final end-of-text check.
    if (i < t.size() && t[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// Reads four hex digits in either case. A short or malformed group gives 0x10000, which four
// digits cannot reach and which lies outside both surrogate ranges, so callers need no separate
// error test.
unsigned hex4(std::string_view t, std::size_t at) {
    if (at + 4 > t.size()) return 0x10000;
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        char c = t[k];
        unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0')
                     : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                            : 16u;
        if (d == 16) return 0x10000;
        v = v * 16 + d;
    }
    return v;
}

// The classic reader's extensions, done by rewriting the text into plain JSON of the same
// length (so error positions stay right): NaN / Infinity / -Infinity and numbers beyond the
// double range become a zero padded with blanks and are listed; a lone surrogate escape
// becomes \ufffd.
struct Rewrite {
    std::string text;
    std::vector<SpecialNumber> specials;
    bool changed = false;
};

// One pass from left to right that tracks only whether it is inside a string. It does not
// validate: whatever it does not recognise is copied as it is, so the second parse still refuses
// malformed text.
Rewrite rewrite_extensions(std::string_view in, const ParseOptions& options) {
    Rewrite r;
    std::string& out = r.text;
    out.reserve(in.size());
    // Counts number tokens outside strings, ordinary and special alike, to match the count that
    // BoundedDom keeps while parsing.
    std::size_t numbers = 0;
    bool in_string = false;
    // A value may start here: after "[", "," or ":" or at the start (blanks aside).
    auto value_position = [&] {
        // Looks back in the output, where an earlier special already stands as "0". In "NaN NaN"
        // the second word therefore follows a digit, is left alone, and the parse fails as it
        // should.
        std::size_t k = out.find_last_not_of(" \t\n\r");
        return k == std::string::npos || out[k] == '[' || out[k] == ',' || out[k] == ':';
    };
    auto special = [&](std::size_t length, double value) {
        // Blanks are legal between tokens, so "NaN" can become "0" and two blanks without moving
        // anything after it.
        r.specials.push_back({numbers++, value});
        out += '0';
        out.append(length - 1, ' ');
        r.changed = true;
    };
    for (std::size_t i = 0; i < in.size();) {
        char c = in[i];
        if (in_string) {
            // An escape is consumed as a unit, so the quote in \" does not end the string. A lone
            // backslash at the very end of the text falls through and is copied.
            if (c == '\\' && i + 1 < in.size()) {
                if (in[i + 1] == 'u' && options.tolerate_lone_surrogates) {
                    unsigned unit = hex4(in, i + 2);
                    // A high surrogate escape directly followed by a low one is a valid pair, and
                    // its 12 characters are copied whole. Testing this first leaves only unpaired
                    // halves for the next branch.
                    if (unit >= 0xD800 && unit <= 0xDBFF && i + 12 <= in.size() && in.substr(i + 6, 2) == "\\u" &&
                        hex4(in, i + 8) >= 0xDC00 && hex4(in, i + 8) <= 0xDFFF) {
                        out.append(in.substr(i, 12));
                        i += 12;
                        continue;
                    }
                    if (unit >= 0xD800 && unit <= 0xDFFF) {
                        out += "\\ufffd";
                        i += 6;
                        r.changed = true;
                        continue;
                    }
                }
                out.append(in.substr(i, 2));
                i += 2;
                continue;
            }
            // An unescaped quote ends the string; the character itself is copied at the bottom of
            // the loop.
            in_string = c != '"';
        } else if (c == '"') {
            in_string = true;
        } else if (options.nan_and_infinity && in.substr(i, 3) == "NaN" && value_position()) {
            special(3, std::numeric_limits<double>::quiet_NaN());
            i += 3;
            continue;
        } else if (options.nan_and_infinity && in.substr(i, 8) == "Infinity" && value_position()) {
            special(8, HUGE_VAL);
            i += 8;
            continue;
        } else if (options.nan_and_infinity && in.substr(i, 9) == "-Infinity" && value_position()) {
            // Tested before the number branch, which would otherwise take the minus sign as the
            // start of a number token.
            special(9, -HUGE_VAL);
            i += 9;
            continue;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // Takes the longest run of characters that can occur in a number. A malformed run such
            // as "1-2" is copied whole and left for the parser to refuse.
            std::size_t end = in.find_first_not_of("0123456789+-.eE", i);
            if (end == std::string::npos) end = in.size();
            std::string_view token = in.substr(i, end - i);
            double value = 0;
            // The grammar check comes first so that a malformed token is not hidden behind a valid
            // zero: "01e999" stays and fails, while "1e999" becomes "0" and four blanks.
            if (options.overflow_to_infinity && is_json_number(token) && text::parse_double(token, value) &&
                std::isinf(value)) {
                special(token.size(), value);
            } else {
                out += token;
                // Ordinary numbers must be counted too, or the positions of later specials would
                // be off.
                ++numbers;
            }
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return r;
}

bool starts_with_bom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

bool parse_into(std::string_view text, const ParseOptions& options, bool exceptions,
                const std::vector<SpecialNumber>* specials, Json& out, bool& too_deep) {
    // The builder writes directly into out, so a failed pass can leave a partial value there,
    // which read clears.
    BoundedDom dom(out, exceptions, options, specials);
    bool ok = Json::sax_parse(text.begin(), text.end(), &dom);
    too_deep = dom.too_deep;
    return ok;
}

// Reads text into out; the reason on failure (which throws instead when `exceptions`).
std::optional<ParseFailure> read(std::string_view text, const ParseOptions& options, bool exceptions, Json& out) {
    // Has to be tested up front, because the library's reader skips a UTF-8 byte-order mark
    // silently.
    if (options.refuse_bom && starts_with_bom(text)) {
        out = Json();
        if (exceptions) throw nlohmann::json::parse_error::create(101, 1, "unexpected byte-order mark", nullptr);
        return ParseFailure::Syntax;
    }
    bool too_deep = false;
    // Plain JSON ends here after one pass. Exceptions stay off even for parse, since a failure may
    // still be cured by the rewrite.
    if (parse_into(text, options, false, nullptr, out, too_deep)) return std::nullopt;
    out = Json();
    if (!too_deep && (options.nan_and_infinity || options.overflow_to_infinity || options.tolerate_lone_surrogates)) {
        Rewrite r = rewrite_extensions(text, options);
        // If nothing was rewritten, a second parse would only fail in the same way, so it is
        // skipped.
        if (r.changed) {
            // With exceptions on, a failure is thrown from inside this call. Its position fits the
            // caller's text because the rewrite kept the length.
            if (parse_into(r.text, options, exceptions, &r.specials, out, too_deep)) return std::nullopt;
            out = Json();
            return too_deep ? ParseFailure::TooDeep : ParseFailure::Syntax;
        }
    }
    // Once more with exceptions on, to raise the reader's own error.
    if (exceptions) parse_into(text, options, true, nullptr, out, too_deep);
    out = Json();
    return too_deep ? ParseFailure::TooDeep : ParseFailure::Syntax;
}

}  // namespace

// Takes the shortest digits that read back to the same double and lays them out again: fixed
// notation for decimal exponents from -4 to 15, scientific otherwise.
std::string float_repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Without a precision argument to_chars gives the shortest round-trip form, at most 24
    // characters for a double, so the buffer suffices and the result code is not checked.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci = [-]d[.ddd]e(+|-)XX
    bool negative = false;
    std::size_t p = 0;
    if (sci[0] == '-') {
        negative = true;
        p = 1;
    }
    std::size_t epos = sci.find('e');
    std::string digits;
    for (std::size_t i = p; i < epos; ++i)
        if (sci[i] != '.') digits += sci[i];
    int exp10 = std::stoi(sci.substr(epos + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    // 0.0001 has exponent -4 and stays fixed, while 0.00001 becomes "1e-05". Likewise 1e15 is
    // written out in full and 1e16 becomes "1e+16".
    if (exp10 < -4 || exp10 >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exp10 < 0 ? '-' : '+';
        int a = exp10 < 0 ? -exp10 : exp10;
        // The exponent has at least two digits: 1.5e-7 gives "1.5e-07".
        if (a < 10) out += '0';
        out += std::to_string(a);
        return out;
    }
    // For 123.45 the digits are "12345" and exp10 is 2, so decpt is 3 and the last branch below
    // gives "123.45".
    int decpt = exp10 + 1;  // digits before the point
    // 0.00123 has digits "123" and decpt -2, which puts two zeros between "0." and the digits.
    if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
        // 1200 has digits "12" and decpt 4, so two zeros are added. The ".0" keeps the number a
        // float when it is read back; negative zero comes out as "-0.0".
        out += digits;
        out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
    }
    return out;
}

std::string dumps(const Json& value, const DumpOptions& options) {
    // Refused here because newline casts the indent to an unsigned size, where a negative one
    // would turn huge. Zero is allowed and gives line breaks without blanks.
    if (options.indent && *options.indent < 0) throw std::invalid_argument("json_text::dumps: negative indent");
    Writer w(options);
    w.write(value, 0);
    // A member is not moved implicitly on return, so without std::move the whole text would be
    // copied.
    return std::move(w.out);
}

std::string dumps_unicode(const Json& value) {
    DumpOptions o;
    o.ensure_ascii = false;
    return dumps(value, o);
}

std::string dumps_pretty(const Json& value) {
    DumpOptions o;
    o.indent = 2;
    o.ensure_ascii = false;
    return dumps(value, o);
}

// Objects that differ only in insertion order give the same text. The number type still shows:
// integer 1 is "1" and float 1 is "1.0".
std::string dumps_canonical(const Json& value) {
    DumpOptions o;
    o.ensure_ascii = false;
    o.sort_keys = true;
    o.item_separator = ",";
    o.key_separator = ":";
    return dumps(value, o);
}

Json parse(std::string_view text, const ParseOptions& options) {
    Json out;
    // The result can be ignored because with exceptions on a failure leaves read by throwing.
    read(text, options, true, out);
    return out;
}

std::optional<Json> try_parse(std::string_view text, const ParseOptions& options, ParseFailure* why) {
    Json out;
    if (auto failure = read(text, options, false, out)) {
        // *why is written only on failure; on success it keeps what the caller had in it.
        if (why) *why = *failure;
        return std::nullopt;
    }
    return out;
}

}  // namespace json_text

namespace json_text {

bool is_set(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;  // NaN is set
        // Needs its own case because the library's empty() is false for every string, even "".
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        default: return !v.empty();
    }
}

// A value that is no object, an absent key and a member that is_set calls empty all give false, so
// the caller cannot tell them apart.
bool member_set(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && is_set(*it);
}

namespace {

// Strings inside containers go through text::repr, other values back to text_form. The two
// functions call each other to walk nested values.
std::string element_form(const Json& v) {
    if (v.is_string()) return text::repr(v.get_ref<const std::string&>());
    return text_form(v);
}

}  // namespace

// Only a string at the top is returned raw; keys and nested strings go through text::repr. An
// array of null, true and 1.0 gives "[None, True, 1.0]".
std::string text_form(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            double d = v.get<double>();
            // These tests come before float_repr, which would spell the values "NaN" and
            // "Infinity".
            if (std::isnan(d)) return "nan";
            if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
            return float_repr(d);
        }
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                out += element_form(e);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += text::repr(it.key()) + ": " + element_form(it.value());
            }
            return out + "}";
        }
        // Reached by binary values, which dumps writes as a list of numbers, and by discarded
        // ones, which come out as "null".
        default: return dumps(v);
    }
}

// Differs from text_form only for a string at the top, which goes through text::repr here too.
std::string quoted_form(const Json& v) { return element_form(v); }

}  // namespace json_text
