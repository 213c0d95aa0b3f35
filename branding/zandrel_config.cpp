#include "branding/zandrel_config.h"

#include "branding/yaml_source.h"

#include "platform/fs_util.h"
#include "platform/json_text.h"
#include "platform/text.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace zandrel_config {

namespace {

// --- YAML 1.1 plain-scalar typing ---------------------------------------------
// Hand-written matchers of the classic resolver's forms. Each is one left-to-right pass, so
// a scalar of any length is typed in linear time and without recursion.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_dec_(char c) { return is_digit(c) || c == '_'; }
bool is_oct_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_bin_(char c) { return c == '0' || c == '1' || c == '_'; }
bool is_hex_(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_'; }

struct Scan {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    bool eat_any(std::string_view set) {
        if (i < s.size() && set.find(s[i]) != std::string_view::npos) return ++i, true;
        return false;
    }
    std::size_t run(bool (*pred)(char)) {
        std::size_t from = i;
        while (i < s.size() && pred(s[i])) ++i;
        return i - from;
    }
    std::string_view rest() const { return s.substr(i); }
};

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

bool is_null_word(std::string_view s) { return one_of(s, {"", "~", "null", "Null", "NULL"}); }

std::optional<bool> bool_word(std::string_view s) {
    if (one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
    if (one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
    return std::nullopt;
}

// (":" [0-5]?[0-9])+ : one or more base-60 digit groups.
bool sexagesimal_groups(Scan& t) {
    int groups = 0;
    while (t.eat(':')) {
        std::size_t n = t.run(is_digit);
        if (n == 0 || n > 2 || (n == 2 && t.s[t.i - 2] > '5')) return false;
        ++groups;
    }
    return groups > 0;
}

// ([eE][-+][0-9]+)?
bool optional_exponent(Scan& t) {
    if (!t.eat_any("eE")) return true;
    return t.eat_any("+-") && t.run(is_digit) > 0;
}

// [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
bool int_form(std::string_view s) {
    Scan t{s};
    t.eat_any("+-");
    if (t.eat('0')) {
        if (t.eat('b')) return t.run(is_bin_) > 0 && t.done();
        if (t.eat('x')) return t.run(is_hex_) > 0 && t.done();
        return t.done() || (t.run(is_oct_) > 0 && t.done());
    }
    if (t.done() || t.s[t.i] < '1' || t.s[t.i] > '9') return false;
    t.run(is_dec_);
    return t.done() || (sexagesimal_groups(t) && t.done());
}

// [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)? | \.[0-9][0-9_]*([eE][-+][0-9]+)?
// | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool float_form(std::string_view s) {
    Scan t{s};
    bool signed_form = t.eat_any("+-");
    if (t.eat('.')) {
        if (one_of(t.rest(), {"inf", "Inf", "INF"})) return true;
        if (signed_form) return false;
        if (one_of(t.rest(), {"nan", "NaN", "NAN"})) return true;
        if (t.run(is_digit) == 0) return false;
        t.run(is_dec_);
        return optional_exponent(t) && t.done();
    }
    if (t.run(is_digit) == 0) return false;
    t.run(is_dec_);
    if (t.eat('.')) {
        t.run(is_dec_);
        return optional_exponent(t) && t.done();
    }
    if (!sexagesimal_groups(t) || !t.eat('.')) return false;
    t.run(is_dec_);
    return t.done();
}

// [0-9]{4}-[0-9]{2}-[0-9]{2}, or [0-9]{4}-[0-9][0-9]?-[0-9][0-9]? with a time of day,
// an optional fraction and an optional zone.
bool timestamp_form(std::string_view s) {
    Scan t{s};
    auto digits = [&](std::size_t lo, std::size_t hi) {
        std::size_t from = t.i;
        while (t.i < t.s.size() && t.i - from < hi && is_digit(t.s[t.i])) ++t.i;
        return t.i - from >= lo;
    };
    if (!digits(4, 4) || !t.eat('-')) return false;
    const std::size_t month = t.i;
    if (!digits(1, 2) || !t.eat('-')) return false;
    const std::size_t day = t.i;
    if (!digits(1, 2)) return false;
    if (t.done()) return day - month == 3 && t.i - day == 2;  // a bare date has two-digit parts
    auto blanks = [&] {
        std::size_t from = t.i;
        while (t.eat(' ') || t.eat('\t')) {}
        return t.i > from;
    };
    if (!t.eat_any("Tt") && !blanks()) return false;
    if (!digits(1, 2) || !t.eat(':') || !digits(2, 2) || !t.eat(':') || !digits(2, 2)) return false;
    if (t.eat('.')) t.run(is_digit);
    if (t.done()) return true;
    blanks();
    if (t.eat('Z')) return t.done();
    if (!t.eat_any("+-") || !digits(1, 2)) return false;
    if (t.eat(':') && !digits(2, 2)) return false;
    return t.done();
}

std::string without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// Strips a leading sign; true when it was a minus.
bool take_sign(std::string& v) {
    if (v.empty() || (v[0] != '-' && v[0] != '+')) return false;
    bool neg = v[0] == '-';
    v.erase(0, 1);
    return neg;
}

// A magnitude and its sign as a 64-bit integer value; no value when it does not fit.
std::optional<Json> signed_integer(bool neg, unsigned long long mag) {
    constexpr auto kMaxPos = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (neg) {
        if (mag > kMaxPos + 1) return std::nullopt;
        return mag == kMaxPos + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(mag);
    }
    if (mag > kMaxPos) return Json(mag);
    return Json(static_cast<long long>(mag));
}

std::optional<unsigned long long> magnitude(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    unsigned long long mag = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return mag;
}

std::optional<unsigned long long> base60_magnitude(std::string_view v) {
    unsigned long long total = 0;
    for (const auto& part : text::split(std::string(v), ":")) {
        auto d = magnitude(part, 10);
        if (!d || __builtin_mul_overflow(total, 60ULL, &total) || __builtin_add_overflow(total, *d, &total))
            return std::nullopt;
    }
    return total;
}

// "0x_", "-0b__": integer forms without a digit, which the reference cannot read.
bool digitless_integer(const std::string& s) {
    if (!int_form(s)) return false;
    std::string v = without_underscores(s);
    take_sign(v);
    return v == "0x" || v == "0b";
}

// The value of an integer form. Values beyond 64 bits stay texts, as written.
Json integer_value(const std::string& s) {
    std::string v = without_underscores(s);
    bool neg = take_sign(v);
    std::optional<unsigned long long> mag;
    if (v == "0") mag = 0;
    else if (v.rfind("0b", 0) == 0) mag = magnitude(std::string_view(v).substr(2), 2);
    else if (v.rfind("0x", 0) == 0) mag = magnitude(std::string_view(v).substr(2), 16);
    else if (v[0] == '0') mag = magnitude(v, 8);
    else if (v.find(':') != std::string::npos) mag = base60_magnitude(v);
    else mag = magnitude(v, 10);
    std::optional<Json> out = mag ? signed_integer(neg, *mag) : std::nullopt;
    return out ? *out : Json(s);
}

// The value of a real-number form: overflow is infinity and underflow zero; a form without
// digits ("._") stays a text.
Json real_value(const std::string& s) {
    std::string v = text::lower(without_underscores(s));
    bool neg = take_sign(v);
    double sign = neg ? -1.0 : 1.0;
    if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
    double value = 0;
    if (v.find(':') != std::string::npos) {
        // Least significant group first, as the classic constructor sums them.
        auto parts = text::split(v, ":");
        double base = 1;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            double d;
            if (!text::parse_double(*it, d)) return s;
            value += d * base;
            base *= 60;
        }
    } else if (!text::parse_double(v, value)) {
        return s;
    }
    return sign * value;
}

// --- explicit tags ------------------------------------------------------------
// The classic constructors of the scalar types: "!!str" keeps the text, "!!null" drops it,
// "!!bool" looks the lower-cased word up, "!!int" and "!!float" strip one sign, pick the base
// by prefix and read the rest as the language's own int() and float() do. What they refuse,
// and what cannot be held here (integers beyond 64 bits, digits other than ASCII), refuses
// the document.

constexpr std::string_view kCoreTags = "tag:yaml.org,2002:";

// int(text, base): white space around it, a sign, the base's own prefix, at least one digit.
// A magnitude past 64 bits by far comes back as kHuge.
constexpr __int128 kHuge = static_cast<__int128>(1) << 100;

std::optional<__int128> int_of(std::string_view s, int base) {
    const std::string t = text::strip(s);
    std::string_view v = t;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.size() >= 2 && v[0] == '0') {
        const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(v[1])));
        if ((base == 2 && p == 'b') || (base == 8 && p == 'o') || (base == 16 && p == 'x')) v.remove_prefix(2);
    }
    if (v.empty()) return std::nullopt;
    __int128 n = 0;
    for (char c : v) {
        const int d = is_digit(c) ? c - '0' : std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10 : 99;
        if (d >= base) return std::nullopt;
        n = n >= kHuge ? kHuge : n * base + d;
    }
    return neg ? -n : n;
}

// "1:30": groups of int() each, least significant first. Sums past 64 bits by far give kHuge.
std::optional<__int128> base60_of(std::string_view v) {
    __int128 total = 0, unit = 1;
    bool unit_huge = false;
    const auto parts = text::split(v, ":");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        auto d = int_of(*it, 10);
        if (!d) return std::nullopt;
        __int128 term;
        if (*d != 0 && (unit_huge || *d >= kHuge || *d <= -kHuge || __builtin_mul_overflow(*d, unit, &term) ||
                        __builtin_add_overflow(total, term, &total)))
            return kHuge;
        unit_huge = unit_huge || __builtin_mul_overflow(unit, 60, &unit);
    }
    return total;
}

std::optional<Json> tagged_integer(const std::string& s) {
    std::string v = without_underscores(s);
    if (v.empty()) return std::nullopt;
    const bool neg = v[0] == '-';
    if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
    std::optional<__int128> n;
    if (v == "0") n = 0;
    else if (v.rfind("0b", 0) == 0) n = int_of(std::string_view(v).substr(2), 2);
    else if (v.rfind("0x", 0) == 0) n = int_of(std::string_view(v).substr(2), 16);
    else if (v.empty()) return std::nullopt;
    else if (v[0] == '0') n = int_of(v, 8);
    else if (v.find(':') != std::string::npos) n = base60_of(v);
    else n = int_of(v, 10);
    if (!n) return std::nullopt;
    const __int128 r = neg ? -*n : *n;
    const __int128 magnitude = r < 0 ? -r : r;
    if (magnitude > static_cast<__int128>(std::numeric_limits<unsigned long long>::max())) return std::nullopt;
    return signed_integer(r < 0, static_cast<unsigned long long>(magnitude));
}

// 60 to the power i, rounded once as the conversion of the exact integer rounds it.
std::optional<double> power_of_60(std::size_t i) {
    if (i > 32) return std::nullopt;  // 15^i no longer fits 128 bits
    unsigned __int128 fifteen = 1;
    for (std::size_t k = 0; k < i; ++k) fifteen *= 15;
    return std::ldexp(static_cast<double>(fifteen), static_cast<int>(2 * i));
}

std::optional<double> tagged_real(const std::string& s) {
    std::string v = text::lower(without_underscores(s));
    if (v.empty()) return std::nullopt;
    const double sign = v[0] == '-' ? -1.0 : 1.0;
    if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
    if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
    double value = 0;
    if (v.find(':') == std::string::npos) return text::parse_double(v, value) ? std::optional(sign * value) : std::nullopt;
    const auto parts = text::split(v, ":");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        double d;
        auto unit = power_of_60(i);
        if (!unit || !text::parse_double(parts[parts.size() - 1 - i], d)) return std::nullopt;
        value += d * *unit;
    }
    return sign * value;
}

std::optional<Json> tagged_bool(const std::string& s) {
    if (auto b = bool_word(text::lower(s))) return *b;
    return std::nullopt;
}

// The value of a scalar under an explicit tag other than "!"; no value where the reference
// refuses it or reads it as something this record cannot hold.
std::optional<Json> tagged_scalar(std::string_view tag, const std::string& v) {
    if (tag.substr(0, kCoreTags.size()) != kCoreTags) return std::nullopt;
    tag.remove_prefix(kCoreTags.size());
    if (tag == "str") return Json(v);
    if (tag == "null") return Json(nullptr);
    if (tag == "bool") return tagged_bool(v);
    if (tag == "int") return tagged_integer(v);
    if (tag == "float") {
        auto d = tagged_real(v);
        return d ? std::optional<Json>(*d) : std::nullopt;
    }
    return std::nullopt;
}

// Tags a list or mapping may carry: none, the non-specific "!", or its own core tag.
bool collection_tag_ok(const std::string& tag, std::string_view kind) {
    return tag == "?" || tag == "!" || tag == std::string(kCoreTags) + std::string(kind);
}

// --- reader -------------------------------------------------------------------
// Builds the record from the parser's events with an explicit stack: nesting is bounded
// where it is read, and every alias copy is charged to a fixed budget before it is made.

std::string where(const YAML::Mark& m) { return text::format("line %d, column %d: ", m.line + 1, m.column + 1); }

// "!!int" for the core tags, the tag itself for others.
std::string shown_tag(std::string_view tag) {
    if (tag.substr(0, kCoreTags.size()) == kCoreTags) return "!!" + std::string(tag.substr(kCoreTags.size()));
    return "the tag " + std::string(tag);
}

class RecordBuilder : public YAML::EventHandler {
public:
    explicit RecordBuilder(std::string_view doc) : doc_(doc) {}
    Json take_root() { return std::move(root_); }
    // Where the parser read an anchor or alias name on past the reference's end of it, at a
    // ":" or "?": the document is to be read again with a space before each, and in a flow
    // collection also after it (there the reference takes either as an indicator always).
    const std::vector<std::size_t>& splits() const { return splits_; }
    std::size_t last_node() const { return last_node_; }
    yaml_source::TokenContext last_context() const { return last_context_; }
    void split_at(std::size_t pos) {
        const bool flow = !stack_.empty() && stack_.back().indent < 0;
        if (flow) {
            // After the indicator, only what both read alike.
            const char next = pos + 1 < doc_.size() ? doc_[pos + 1] : '\n';
            if (!std::isalnum(static_cast<unsigned char>(next)) && std::string_view(" \t\n,]}").find(next) == std::string_view::npos)
                throw ConfigError(where_in_doc(pos + 1) + "an anchor or alias name followed by indicators in a flow collection");
            splits_.push_back(pos + 1);
        }
        splits_.push_back(pos);
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override { after_block(doc_.size()); }

    void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
        node_at(m, anchor, true);
        // A tagged empty document comes without its tag.
        auto tag = stack_.empty() ? yaml_source::tag_at(doc_, static_cast<std::size_t>(m.pos)) : std::nullopt;
        if (tag && *tag != "!" && *tag != "!!null") {
            if (*tag != "!!str") throw ConfigError(where(m) + "an empty value cannot be read as " + std::string(*tag));
            return add(m, "", 1, anchor);
        }
        add(m, nullptr, 1, anchor, Special::null_event);
    }

    void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        node_at(m, anchor);
        const bool plain = tag == "?";
        std::string v = plain ? value : from_source(m, value);
        if (!text::is_valid_utf8(v)) throw ConfigError(where(m) + "an escape gives text that is not UTF-8");
        // The parser gives quoted and block scalars the tag "!" too; written out, it has the
        // text typed as a plain scalar's, quotes or not.
        const auto written_tag = yaml_source::tag_at(doc_, static_cast<std::size_t>(m.pos));
        if (plain || (tag == "!" && written_tag) || written_tag == "!") {
            if (v == "<<" || v == "=") return add(m, v, 1, anchor, v == "<<" ? Special::merge : Special::value);
            if (digitless_integer(v)) throw ConfigError(where(m) + "an integer without digits: " + v);
            return add(m, type_plain_scalar(v), 1, anchor);
        }
        if (tag == "!") return add(m, v, 1, anchor);
        auto typed = tagged_scalar(tag, v);
        if (!typed) throw ConfigError(where(m) + "the value " + json_text::dumps(Json(v)) + " cannot be read as " + shown_tag(tag));
        add(m, std::move(*typed), 1, anchor);
    }

    void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
        node_at(m, 0);
        if (auto split = yaml_source::anchor_split_at(doc_, static_cast<std::size_t>(m.pos))) split_at(*split);
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) throw ConfigError(where(m) + "alias refers to a node that contains it");
        charge(m, it->second.nodes);
        add(m, it->second.value, it->second.nodes, 0);
    }

    void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value style) override {
        node_at(m, anchor);
        if (!collection_tag_ok(tag, "seq")) throw ConfigError(where(m) + "a list cannot be read as " + shown_tag(tag));
        open(m, Json::array(), anchor, style);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value style) override {
        node_at(m, anchor);
        if (!collection_tag_ok(tag, "map")) throw ConfigError(where(m) + "a mapping cannot be read as " + shown_tag(tag));
        open(m, Json::object(), anchor, style);
    }
    void OnMapEnd() override { close(); }

private:
    // Plain scalars the reference reads as more than text, and nulls the parser made up.
    enum class Special { none, null_event, merge, value };
    using Index = std::unordered_map<std::string, std::size_t>;

    struct Frame {
        Json value;
        int indent = -1;  // of a block collection, as the reference counts it
        YAML::anchor_t anchor = 0;
        std::size_t nodes = 1;
        std::optional<std::string> key;  // a mapping's key waiting for its value
        std::size_t key_pos = 0;
        bool merge_key = false;          // that key is "<<"
        std::vector<Json> merges;        // mappings merged in, in the reference's order
        YAML::Mark mark;
        // Where each key of a mapping stands: the record type finds keys by a linear search,
        // which would make a mapping of many keys quadratic to build.
        Index index;
    };

    // A quoted or block scalar, checked against its text and repaired where the parser
    // reads it otherwise than the reference.
    std::string from_source(const YAML::Mark& m, const std::string& value) {
        auto src = yaml_source::scalar_at(doc_, static_cast<std::size_t>(m.pos));
        if (value.empty() && !owns(m, src)) return value;
        yaml_source::check_quoted(doc_, src);
        if (src.style == yaml_source::Style::literal || src.style == yaml_source::Style::folded)
            return block_from_source(m, src, value);
        if (src.style == yaml_source::Style::plain) return yaml_source::repair_escaped_bytes(value);
        // Where the two readers differ in more than the folding of blanks and line breaks, the
        // scalar may not even be the one the parser read.
        std::string v = yaml_source::quoted_value(doc_, src);
        if (!yaml_source::same_but_white_space(v, yaml_source::repair_escaped_bytes(value)))
            throw ConfigError(where(m) + "a quoted scalar whose text cannot be read reliably");
        return v;
    }

    // Whether the scalar found after a node's properties is that node's: properties at the end
    // of a line in a block collection are an empty node when the scalar's line is no deeper.
    bool owns(const YAML::Mark& m, const yaml_source::ScalarSource& src) const {
        if (stack_.empty() || stack_.back().indent < 0) return true;
        const auto pos = static_cast<std::size_t>(m.pos);
        const std::size_t line_start = doc_.rfind('\n', src.start == 0 ? 0 : src.start - 1);
        if (line_start == std::string_view::npos || line_start < pos) return true;
        const std::size_t first = doc_.find_first_not_of(' ', line_start + 1);
        return static_cast<int>(first - line_start - 1) > stack_.back().indent;
    }

    // The parser's block scalars differ from the reference's in indentation, folding and
    // chomping: the value is read from the source. Where the two may not even agree on which
    // lines belong to it (other text in it, or the next node inside the reference's reading),
    // the document is refused.
    std::string block_from_source(const YAML::Mark& m, const yaml_source::ScalarSource& src, const std::string& value) {
        const int parent = stack_.empty() ? -1 : stack_.back().indent;
        auto block = yaml_source::block_scalar(doc_, src, parent);
        if (!yaml_source::same_but_white_space(block.value, value))
            throw ConfigError(where(m) + "a block scalar whose lines cannot be told apart reliably");
        block_end_ = block.end;
        return block.value;
    }

    // Every node event: the one after a block scalar must lie after it (a null the parser
    // made up for a missing value may stand anywhere), and anchor names must end where the
    // reference ends them.
    void node_at(const YAML::Mark& m, YAML::anchor_t anchor, bool null_event = false) {
        const auto pos = static_cast<std::size_t>(m.pos);
        const bool made_up = null_event && !anchor && block_end_ && pos < *block_end_;
        if (!made_up) after_block(pos);
        last_node_ = pos;
        last_context_ = context();
        if (!anchor) return;
        if (auto at = yaml_source::anchor_indicator_at(doc_, pos))
            if (auto split = yaml_source::anchor_split_at(doc_, *at)) split_at(*split);
    }
    // The open flow collections innermost, and the block collection around them.
    yaml_source::TokenContext context() const {
        yaml_source::TokenContext c;
        for (auto it = stack_.rbegin(); it != stack_.rend() && c.block_indent < 0; ++it) {
            if (it->indent < 0) ++c.flow_depth;
            else c.block_indent = it->indent;
        }
        return c;
    }

    struct Anchored {
        Json value;
        std::size_t nodes = 0;
    };

    bool awaiting_key() const {
        return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
    }

    void open(const YAML::Mark& m, Json empty, YAML::anchor_t anchor, YAML::EmitterStyle::value style) {
        if (awaiting_key()) throw ConfigError(where(m) + "found unhashable key (a list or mapping)");
        if (stack_.size() >= static_cast<std::size_t>(kMaxNesting))
            throw ConfigError(where(m) + text::format("lists and mappings nest deeper than %d levels", kMaxNesting));
        Frame f;
        f.value = std::move(empty);
        f.anchor = anchor;
        f.mark = m;
        if (style != YAML::EmitterStyle::Flow) f.indent = yaml_source::collection_indent(doc_, static_cast<std::size_t>(m.pos));
        stack_.push_back(std::move(f));
    }

    void close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (!f.merges.empty()) f.value = merged(f);
        add(f.mark, std::move(f.value), f.nodes, f.anchor);
    }

    // "<<: mapping" or "<<: [mappings]": the reference applies the later mappings of a list
    // first, so the earlier ones win.
    static void take_merge(const YAML::Mark& m, Frame& map, Json v) {
        if (v.is_object()) return map.merges.push_back(std::move(v));
        if (!v.is_array()) throw ConfigError(where(m) + "expected a mapping or list of mappings for merging");
        for (auto it = v.rbegin(); it != v.rend(); ++it) {
            if (!it->is_object()) throw ConfigError(where(m) + "expected a mapping for merging");
            map.merges.push_back(std::move(*it));
        }
    }

    // Merged entries first, then the mapping's own: a key keeps its first place and takes its
    // last value, so the mapping's own values win.
    static Json merged(Frame& f) {
        Json out = Json::object();
        Index index;
        for (auto& m : f.merges)
            for (auto it = m.begin(); it != m.end(); ++it) set_entry(out, index, it.key(), std::move(it.value()));
        for (auto it = f.value.begin(); it != f.value.end(); ++it) set_entry(out, index, it.key(), std::move(it.value()));
        return out;
    }

    // The reference refuses a second anchor of the same name.
    void note_anchor_name(const YAML::Mark& m) {
        auto name = yaml_source::anchor_name_at(doc_, static_cast<std::size_t>(m.pos));
        if (name && !anchor_names_.insert(*name).second)
            throw ConfigError(where(m) + "found duplicate anchor '" + *name + "'");
    }

    // Anchored values are kept as copies for their aliases; both kinds of copy count.
    void charge(const YAML::Mark& m, std::size_t nodes) {
        copied_ += nodes;
        if (copied_ > kAliasBudget)
            throw ConfigError(where(m) + text::format("anchors and aliases copy more than %zu values", kAliasBudget));
    }

    void add(const YAML::Mark& m, Json v, std::size_t nodes, YAML::anchor_t anchor, Special special = Special::none) {
        if ((special == Special::merge || special == Special::value) && !awaiting_key())
            throw ConfigError(where(m) + "could not determine a constructor for the plain value " + v.get<std::string>());
        if (anchor) {
            note_anchor_name(m);
            charge(m, nodes);
            anchors_[anchor] = Anchored{v, nodes};
        }
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& parent = stack_.back();
        parent.nodes += nodes;
        if (parent.value.is_array()) {
            parent.value.push_back(std::move(v));
        } else if (!parent.key) {
            if (v.is_structured()) throw ConfigError(where(m) + "found unhashable key (a list or mapping)");
            parent.key = v.is_string() ? v.get<std::string>() : json_text::dumps(v);
            parent.key_pos = static_cast<std::size_t>(m.pos);
            parent.merge_key = special == Special::merge;
        } else {
            // The parser makes a null value up for a last key line without ":".
            if (special == Special::null_event && static_cast<std::size_t>(m.pos) == parent.key_pos)
                throw ConfigError(where(m) + "could not find expected ':'");
            if (parent.merge_key) take_merge(m, parent, std::move(v));
            else set_entry(parent.value, parent.index, std::move(*parent.key), std::move(v));
            parent.key.reset();
            parent.merge_key = false;
        }
    }

    // A repeated key keeps its first place and takes the later value.
    static void set_entry(Json& map, Index& index, std::string key, Json v) {
        auto& entries = static_cast<Json::object_t::Container&>(map.get_ref<Json::object_t&>());
        auto [it, fresh] = index.try_emplace(key, entries.size());
        if (fresh) entries.emplace_back(std::move(key), std::move(v));
        else entries[it->second].second = std::move(v);
    }

    // What follows a block scalar up to the next node must be layout to both readers.
    void after_block(std::size_t next) {
        if (!block_end_) return;
        const std::size_t end = *block_end_;
        block_end_.reset();
        if (next < end || !yaml_source::only_layout(doc_, end, next))
            throw ConfigError(where_in_doc(std::min(next, end)) + "a block scalar whose lines cannot be told apart reliably");
    }

    std::string where_in_doc(std::size_t pos) const { return yaml_source::where_at(doc_, pos); }

    std::string_view doc_;
    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    std::unordered_set<std::string> anchor_names_;
    std::size_t copied_ = 0;
    std::optional<std::size_t> block_end_;
    std::size_t last_node_ = 0;
    yaml_source::TokenContext last_context_;
    std::vector<std::size_t> splits_;
    Json root_;
};

// Stops at the start of a second document: config.yaml holds exactly one.
struct SecondDocument : YAML::EventHandler {
    void OnDocumentStart(const YAML::Mark& m) override {
        throw ConfigError(where(m) + "expected a single document in the stream");
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The document's value, or the positions at which anchor names are to be split first.
std::variant<Json, std::vector<std::size_t>> read_document_once(const std::string& text) {
    std::istringstream in(text);
    RecordBuilder builder(text);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
        SecondDocument second;
        parser.HandleNextDocument(second);
    } catch (const YAML::Exception& e) {
        // A name that ran on can make the parser fail before the node is reported (an alias
        // unknown to it, text after the anchor that cannot start a token): the first such
        // name between the last node and the fault is split.
        const auto at = static_cast<std::size_t>(std::max(e.mark.pos, 0));
        if (builder.splits().empty())
            if (auto split = yaml_source::first_split_between(text, builder.last_node(), at, builder.last_context())) builder.split_at(*split);
        if (builder.splits().empty()) throw ConfigError(where(e.mark) + text::sanitize_utf8(e.msg));
    } catch (const ConfigError&) {
        if (builder.splits().empty()) throw;
    }
    if (!builder.splits().empty()) return builder.splits();
    return builder.take_root();
}

Json read_document(std::string text) {
    constexpr int kMaxRounds = 64;
    for (int round = 0; round < kMaxRounds; ++round) {
        auto r = read_document_once(text);
        if (auto* v = std::get_if<Json>(&r)) return std::move(*v);
        auto splits = std::get<std::vector<std::size_t>>(std::move(r));
        std::sort(splits.begin(), splits.end());
        splits.erase(std::unique(splits.begin(), splits.end()), splits.end());
        std::string spaced;
        spaced.reserve(text.size() + splits.size());
        std::size_t from = 0;
        for (std::size_t pos : splits) {
            spaced.append(text, from, pos - from).push_back(' ');
            from = pos;
        }
        text = spaced.append(text, from, std::string::npos);
    }
    throw ConfigError("anchor and alias names that cannot be read reliably");
}

// --- writer -------------------------------------------------------------------

// The writer recurses once per level, so it first checks the depth without recursing.
void check_nesting(const Json& record) {
    std::vector<std::pair<const Json*, int>> todo{{&record, 1}};
    while (!todo.empty()) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (depth > kMaxNesting)
            throw ConfigError(text::format("lists and mappings nest deeper than %d levels", kMaxNesting));
        for (const auto& child : *v)
            if (child.is_structured() && !child.empty()) todo.emplace_back(&child, depth + 1);
    }
}

bool needs_quotes(const std::string& s) {
    if (s.empty()) return true;
    Json typed = type_plain_scalar(s);
    if (!typed.is_string()) return true;
    // Numerals that stay texts here (beyond 64 bits, without digits) are numbers or faults to
    // the reference; "<<" and "=" are its merge and value keys.
    if (int_form(s) || float_form(s) || s == "<<" || s == "=") return true;
    if (is_digit(s[0]) && timestamp_form(s)) return true;
    // Document markers at the start of a line would end the mapping.
    if (s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0) return true;
    static const std::string indicators = "-?:,[]{}#&*!|>'\"%@`";
    if (indicators.find(s[0]) != std::string::npos) {
        // "-", "?" and ":" start a plain scalar only when followed by a non-space.
        bool ok = (s[0] == '-' || s[0] == '?' || s[0] == ':') && s.size() > 1 && s[1] != ' ';
        if (!ok) return true;
    }
    if (s.front() == ' ' || s.back() == ' ') return true;
    if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
    if (s.back() == ':') return true;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool needs_double_quotes(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f) return true;
    return false;
}

std::string double_quoted(const std::string& s) {
    std::string out = "\"";
    for (char32_t cp : text::to_u32(s)) {
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case 0: out += "\\0"; break;
        default:
            if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0xff)) out += text::format("\\x%02X", unsigned(cp));
            else if (cp > 0xff && cp <= 0xffff) out += text::format("\\u%04X", unsigned(cp));
            else if (cp > 0xffff) out += text::format("\\U%08X", unsigned(cp));
            else out += static_cast<char>(cp);
        }
    }
    return out + "\"";
}

std::string scalar_text(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return ".nan";
        if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
        std::string r = json_text::float_repr(d);
        // The YAML 1.1 float form needs a dot before an exponent ("1.0e+16").
        auto e = r.find('e');
        if (e != std::string::npos && r.find('.') == std::string::npos) r.insert(e, ".0");
        return r;
    }
    std::string s = v.get<std::string>();
    if (needs_double_quotes(s)) return double_quoted(s);
    if (needs_quotes(s)) return "'" + text::replace_all(s, "'", "''") + "'";
    return s;
}

std::string inline_text(const Json& v) {
    if (v.is_object()) return "{}";
    if (v.is_array()) return "[]";
    return scalar_text(v);
}

void emit_map(std::string& out, const Json& obj, int indent, bool inline_first);
void emit_list(std::string& out, const Json& arr, int indent, bool inline_first);

// Keys written in 128 characters or more take the explicit "? key" form, as the classic
// writer does: an implicit key may not exceed 1,024 characters, and escapes of characters
// outside the BMP take ten each.
bool simple_key(const std::string& written) { return written.size() < 128; }

void emit_map(std::string& out, const Json& obj, int indent, bool inline_first) {
    const std::string pad(indent, ' ');
    bool first = true;
    for (auto it = obj.begin(); it != obj.end(); ++it, first = false) {
        if (!(first && inline_first)) out += pad;
        const std::string key = scalar_text(Json(it.key()));
        if (simple_key(key)) out += key + ":";
        else out += "? " + key + "\n" + pad + ":";
        const Json& v = it.value();
        if (v.is_object() && !v.empty()) {
            out += '\n';
            emit_map(out, v, indent + 2, false);
        } else if (v.is_array() && !v.empty()) {
            out += '\n';
            emit_list(out, v, indent, false);  // block lists sit at the key's own indentation
        } else {
            out += ' ' + inline_text(v) + '\n';
        }
    }
}

void emit_list(std::string& out, const Json& arr, int indent, bool inline_first) {
    const std::string pad(indent, ' ');
    bool first = true;
    for (const auto& item : arr) {
        if (!(first && inline_first)) out += pad;
        first = false;
        out += "- ";
        if (item.is_object() && !item.empty()) emit_map(out, item, indent + 2, true);
        else if (item.is_array() && !item.empty()) emit_list(out, item, indent + 2, true);
        else out += inline_text(item) + '\n';
    }
}

}  // namespace

Json type_plain_scalar(const std::string& s) {
    if (is_null_word(s)) return nullptr;
    if (auto b = bool_word(s)) return *b;
    static const std::string numeric_start = "+-.0123456789";
    if (numeric_start.find(s[0]) == std::string::npos) return s;
    if (float_form(s)) return real_value(s);
    if (int_form(s)) return integer_value(s);
    return s;
}

Json parse_yaml_document(const std::string& raw) {
    const std::string t = yaml_source::prepared(raw);
    yaml_source::check_directives(t);
    return read_document(t);
}

Json parse_yaml_record(const std::string& raw) {
    Json v = parse_yaml_document(raw);
    if (v.is_object()) return v;
    if (!truthy(v)) return Json::object();
    throw ConfigError("top level of the document is not a mapping");
}

std::string dump_yaml_record(const Json& record) {
    if (!record.is_object() || record.empty()) return "{}\n";
    check_nesting(record);
    std::string out;
    emit_map(out, record, 0, false);
    return out;
}

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

namespace {
std::string norm(const Json& v) { return text::lower(text::strip(v.get<std::string>())); }
bool is_false_word(const std::string& s, bool empty_is_false) {
    if (s.empty()) return empty_is_false;
    return s == "0" || s == "false" || s == "no" || s == "off";
}
}  // namespace

bool lenient_flag(const Json& v) {
    if (v.is_string()) return !is_false_word(norm(v), true);
    return truthy(v);
}

bool text_flag(const Json& v) {
    if (v.is_string()) return !is_false_word(norm(v), true);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    return true;
}

bool typed_flag(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return text_flag(v);
}

bool word_flag(const Json& v) {
    if (v.is_string()) return !is_false_word(norm(v), false);
    return truthy(v);
}

bool truth_flag(const Json& v) {
    if (v.is_string()) return !v.get<std::string>().empty();
    return truthy(v);
}

std::optional<double> to_float(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        double d;
        if (text::parse_double(v.get<std::string>(), d)) return d;
    }
    return std::nullopt;
}

// --- record -----------------------------------------------------------------

void ConfigRecord::set_path(std::optional<fs::path> path) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
}

std::optional<fs::path> ConfigRecord::path() const {
    std::lock_guard lock(mu_);
    return path_;
}

void ConfigRecord::set_placeholders(Placeholders p) {
    std::lock_guard lock(mu_);
    ph_ = std::move(p);
}

void ConfigRecord::set_debug_log(std::function<void(const std::string&)> logd) {
    std::lock_guard lock(mu_);
    logd_ = std::move(logd);
}

void ConfigRecord::set_warning_log(std::function<void(const std::string&)> logw) {
    std::lock_guard lock(mu_);
    logw_ = std::move(logw);
}

void ConfigRecord::load() {
    auto p = path();
    if (p) fs_util::remove_stale_temp_siblings(*p);  // left by a write-back that was killed
    std::error_code ec;
    if (!p || !fs::exists(*p, ec)) {
        std::lock_guard lock(mu_);
        data_ = Json::object();
        return;
    }
    load_from(*p);
}

void ConfigRecord::load_from(const fs::path& file) {
    std::string content;
    try {
        content = fs_util::read_file(file);
    } catch (const std::exception& e) {
        throw ConfigError(file.string() + ": " + e.what());
    }
    try {
        load_text(content);
    } catch (const ConfigError& e) {
        throw ConfigError(file.string() + ": " + e.what());
    }
}

void ConfigRecord::load_text(const std::string& yaml_text) {
    Json rec = parse_yaml_record(yaml_text);
    std::lock_guard lock(mu_);
    data_ = std::move(rec);
}

std::string ConfigRecord::expand(const std::string& s) const {
    std::string out = s;
    out = text::replace_all(out, "%APPDATA%", ph_.appdata);
    out = text::replace_all(out, "%PROGRAMDATA%", ph_.programdata);
    out = text::replace_all(out, "%USERPROFILE%", ph_.userprofile);
    out = text::replace_all(out, "%DOCUMENTS_DIR%", ph_.documents_dir);
    out = text::replace_all(out, "%SCRIPT_DIR%", ph_.script_dir);
    out = text::replace_all(out, "%RESOURCE_DIR%", ph_.resource_dir);
    return out;
}

Json ConfigRecord::cfg(const std::string& key, const Json& def) const {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    Json v = it == data_.end() ? def : *it;
    if (v.is_string()) return expand(v.get<std::string>());
    return v;
}

std::string ConfigRecord::cfg_str(const std::string& key, const std::string& def) const {
    Json v = cfg(key, def);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_float()) return json_text::float_repr(v.get<double>());
    return json_text::dumps(v);
}

double ConfigRecord::cfg_float(const std::string& key, double def, double low, double high) const {
    double v = to_float(cfg(key, def)).value_or(def);
    if (!(v < high)) v = high;
    if (v < low) v = low;
    return v;
}

std::optional<long long> to_whole(const Json& v) {
    constexpr long long kMin = std::numeric_limits<long long>::min(), kMax = std::numeric_limits<long long>::max();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() > static_cast<unsigned long long>(kMax) ? kMax : v.get<long long>();
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        // Whole part, saturated at the 64-bit bounds; NaN and infinities are unreadable.
        double d = std::trunc(v.get<double>());
        if (!std::isfinite(d)) return std::nullopt;
        if (d <= -0x1p63) return kMin;
        if (d >= 0x1p63) return kMax;
        return static_cast<long long>(d);
    }
    if (v.is_string()) {
        long long n;
        if (text::parse_int(v.get<std::string>(), n)) return n;
    }
    return std::nullopt;
}

long long ConfigRecord::cfg_int(const std::string& key, long long def) const { return to_whole(cfg(key, def)).value_or(def); }

bool ConfigRecord::_cfg_bool(const std::string& key, bool def) const { return lenient_flag(cfg(key, def)); }

std::map<std::string, double> ConfigRecord::capture_timing() const {
    return {{"silence_sec", cfg_float("capture_silence_sec", 1.5, 0.5, 10.0)},
            {"settle_sec", cfg_float("capture_settle_sec", 0.35, 0.0, 3.0)}};
}

bool ConfigRecord::_v5_guardrails_enabled() const { return typed_flag(cfg("v5_guardrails_enabled", false)); }

double ConfigRecord::_v5_memory_min_similarity() const {
    auto v = to_float(cfg("v5_memory_min_similarity", 0.25));
    if (!v) return 0.25;
    double d = *v;
    if (!(d < 1.0)) d = 1.0;
    if (d < 0.0) d = 0.0;
    return d;
}

bool ConfigRecord::calculator_enabled() const { return text_flag(cfg("calculator_enabled", "true")); }

bool ConfigRecord::has(const std::string& key) const {
    std::lock_guard lock(mu_);
    return data_.contains(key);
}

std::optional<Json> ConfigRecord::raw(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void ConfigRecord::set(const std::string& key, Json value) {
    std::lock_guard lock(mu_);
    data_[key] = std::move(value);
}

void ConfigRecord::erase(const std::string& key) {
    std::lock_guard lock(mu_);
    data_.erase(key);
}

Json ConfigRecord::snapshot() const {
    std::lock_guard lock(mu_);
    return data_;
}

bool ConfigRecord::_set_config(const std::string& key, Json value) {
    set(key, std::move(value));
    return _persist_config();
}

bool ConfigRecord::_persist_config() {
    std::lock_guard wlock(write_mu_);
    std::optional<fs::path> p;
    Json snap;
    std::function<void(const std::string&)> logd, logw;
    {
        std::lock_guard lock(mu_);
        p = path_;
        snap = data_;
        logd = logd_;
        logw = logw_;
    }
    if (!p) return false;
    try {
        if (p->has_parent_path()) fs::create_directories(p->parent_path());
        fs_util::atomic_write(*p, dump_yaml_record(snap));
        return true;
    } catch (const std::exception& e) {
        std::string msg = std::string("Config write failed: ") + e.what();
        if (logd) logd(msg);
        if (logw) logw(msg);
        return false;
    }
}

}  // namespace zandrel_config
