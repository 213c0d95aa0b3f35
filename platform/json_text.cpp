#include "platform/json_text.h"

#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace json_text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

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
    std::string_view s = raw;
    if (!text::is_valid_utf8(raw)) {
        fixed = text::sanitize_utf8(raw);
        s = fixed;
    }
    out += '"';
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
        if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
            append_u_escape(out, c);
            ++i;
            continue;
        }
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
            char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

struct Writer {
    const DumpOptions& opt;
    std::string item_sep_eol;  // item separator at line ends when indenting
    std::string out;

    explicit Writer(const DumpOptions& o) : opt(o) {
        item_sep_eol = o.item_separator;
        while (!item_sep_eol.empty() && item_sep_eol.back() == ' ') item_sep_eol.pop_back();
    }

    void newline(int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(*opt.indent) * static_cast<std::size_t>(level), ' ');
    }

    void write(const Json& v, int level) {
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
                for (auto b : v.get_binary()) arr.push_back(static_cast<unsigned>(b));
                write(arr, level);
                return;
            }
            case Json::value_t::array: write_array(v, level); return;
            case Json::value_t::object: write_object(v, level); return;
        }
    }

    void write_array(const Json& v, int level) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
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
        std::vector<std::pair<const std::string*, const Json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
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

// A number of a text beyond the double range: `at` counts the text's numbers from 0.
struct Overflow {
    std::size_t at;
    bool negative;
};

// nlohmann's DOM builder under a nesting bound, putting back the infinities that a rewritten
// text holds zeros for.
class BoundedDom {
public:
    BoundedDom(Json& result, bool exceptions, const ParseOptions& options, const std::vector<Overflow>* overflows)
        : dom_(result, exceptions), exceptions_(exceptions), options_(options), overflows_(overflows) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return overflowed() ? infinity() : dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return overflowed() ? infinity() : dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) {
        return overflowed() ? infinity() : dom_.number_float(v, s);
    }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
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
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        if (ex.id == 406 && options_.overflow_to_infinity && !overflows_) {
            number_overflow = true;  // the caller reads the text again with the numbers replaced
            return false;
        }
        return dom_.parse_error(position, token, ex);
    }

    bool too_deep = false;
    bool number_overflow = false;

private:
    bool deeper() {
        if (++depth_ <= options_.max_depth) return true;
        too_deep = true;
        if (exceptions_) {
            throw nlohmann::json::parse_error::create(
                101, 0, "nested deeper than " + std::to_string(options_.max_depth) + " levels", nullptr);
        }
        return false;
    }
    // Counts the number just read; true when it stands for an infinity.
    bool overflowed() {
        if (!overflows_) return false;
        std::size_t at = numbers_++;
        if (next_ >= overflows_->size() || (*overflows_)[next_].at != at) return false;
        negative_ = (*overflows_)[next_++].negative;
        return true;
    }
    bool infinity() { return dom_.number_float(negative_ ? -HUGE_VAL : HUGE_VAL, std::string()); }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    bool exceptions_;
    const ParseOptions& options_;
    const std::vector<Overflow>* overflows_;
    std::size_t depth_ = 0, numbers_ = 0, next_ = 0;
    bool negative_ = false;
};

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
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

// Replaces each number of `text` beyond the double range by 0 and lists them.
std::vector<Overflow> replace_overflowing_numbers(std::string& text) {
    std::vector<Overflow> found;
    std::string out;
    out.reserve(text.size());
    std::size_t numbers = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (in_string) {
            if (c == '\\' && i + 1 < text.size()) {
                out.append(text, i, 2);
                i += 2;
                continue;
            }
            in_string = c != '"';
        } else if (c == '"') {
            in_string = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
            if (end == std::string::npos) end = text.size();
            std::string_view token(text.data() + i, end - i);
            double value = 0;
            if (is_json_number(token) && text::parse_double(token, value) && std::isinf(value)) {
                found.push_back({numbers, value < 0});
                out += '0';
            } else {
                out += token;
            }
            ++numbers;
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    text = std::move(out);
    return found;
}

// Reads text into out; the reason on failure (which throws instead when `exceptions`).
std::optional<ParseFailure> read(std::string_view text, const ParseOptions& options, bool exceptions, Json& out) {
    BoundedDom dom(out, exceptions, options, nullptr);
    bool ok = Json::sax_parse(text.begin(), text.end(), &dom);
    bool too_deep = dom.too_deep;
    if (!ok && dom.number_overflow) {
        std::string rewritten(text);
        std::vector<Overflow> overflows = replace_overflowing_numbers(rewritten);
        out = Json();
        BoundedDom again(out, exceptions, options, &overflows);
        ok = Json::sax_parse(rewritten.begin(), rewritten.end(), &again);
        too_deep = again.too_deep;
    }
    if (ok) return std::nullopt;
    out = Json();
    return too_deep ? ParseFailure::TooDeep : ParseFailure::Syntax;
}

}  // namespace

std::string float_repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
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
    if (exp10 < -4 || exp10 >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exp10 < 0 ? '-' : '+';
        int a = exp10 < 0 ? -exp10 : exp10;
        if (a < 10) out += '0';
        out += std::to_string(a);
        return out;
    }
    int decpt = exp10 + 1;  // digits before the point
    if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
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

std::string text_form(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (std::isnan(d)) return "nan";
            if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
            return float_repr(d);
        }
        default: {
            DumpOptions o;
            o.ensure_ascii = false;
            return dumps(value, o);
        }
    }
}

bool is_set(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

std::string dumps(const Json& value, const DumpOptions& options) {
    if (options.indent && *options.indent < 0) throw std::invalid_argument("json_text::dumps: negative indent");
    Writer w(options);
    w.write(value, 0);
    return std::move(w.out);
}

std::string dumps_pretty(const Json& value) {
    DumpOptions o;
    o.indent = 2;
    o.ensure_ascii = false;
    return dumps(value, o);
}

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
    read(text, options, true, out);
    return out;
}

std::optional<Json> try_parse(std::string_view text, const ParseOptions& options, ParseFailure* why) {
    Json out;
    if (auto failure = read(text, options, false, out)) {
        if (why) *why = *failure;
        return std::nullopt;
    }
    return out;
}

}  // namespace json_text
