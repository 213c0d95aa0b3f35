/*
 * Splits audit log text into lines, finds the newest hash to link to, and yields the canonical
 * bytes a record's hash is computed over. Two engines serve the last job. Checker walks a line
 * without building JSON and accepts it only if it is already canonical, so a caller can hash the
 * raw bytes around the hash member; Canonicalizer rewrites a line that fails this test. The line
 * walkers pass trimmed views of the caller's buffer to a callback, so those views live only as
 * long as that buffer. The text must already have been checked as UTF-8, which the audit log does
 * before scanning.
 */
#include "agentic/audit_scan.h"

#include "platform/json_text.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

namespace agentic::audit_scan {

namespace {

// Decodes the code point starting at s[i] (valid UTF-8 assumed); sets len.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    // The lead byte gives the length and its low bits start the value. For C2 A0, len is 2 and
    // (0x02 << 6) | 0x20 gives U+00A0, the no-break space.
    len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // A sequence cut off by the end of the view counts as one replacement character, so the loop
    // below never reads past the end.
    if (i + len > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Start of the last code point that ends before `end`, found by stepping back over continuation
// bytes (10xxxxxx). `end` must be above 0, or the subtraction wraps.
std::size_t utf8_start_before(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Trims white space by code point, not by byte, so multi-byte spaces go too. The result is a view
// into the same buffer, which scan_head relies on when it turns a line's address back into an
// offset.
std::string_view strip_view(std::string_view s) {
    while (!s.empty()) {
        std::size_t len = 1;
        char32_t cp = decode_at(s, 0, len);
        if (!text::is_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = utf8_start_before(s, s.size());
        std::size_t len = 1;
        char32_t cp = decode_at(s, start, len);
        if (!text::is_space(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// Canonical-form checker. Each method returns false as soon as the text is not exactly what
// the canonical writer would produce for the value it denotes.
struct Checker {
    // p is the next unread byte. After a refusal p and depth stay where the check stopped, so a
    // Checker that has returned false cannot be used further.
    std::string_view s;
    std::size_t p = 0;
    int depth = 0;

    bool at(char c) const { return p < s.size() && s[p] == c; }

    // A string whose raw bytes hold no escape (so raw text == decoded text).
    bool plain_string(std::string_view& raw) {
        // On success raw excludes the quotes and p is past the closing one.
        if (!at('"')) return false;
        std::size_t start = ++p;
        while (p < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[p]);
            if (c == '"') {
                raw = s.substr(start, p - start);
                ++p;
                return true;
            }
            // Refusing escapes is what lets object() compare keys and return hashes as raw bytes;
            // a string with an escape there sends the line to the slower path.
            if (c == '\\' || c < 0x20) return false;
            ++p;
        }
        return false;
    }

    bool string_value() {
        if (!at('"')) return false;
        ++p;
        while (p < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[p]);
            if (c == '"') {
                ++p;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (p + 1 >= s.size()) return false;
                char e = s[p + 1];
                if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
                    p += 2;
                    continue;
                }
                if (e != 'u' || p + 6 > s.size()) return false;
                // Only controls without a short escape, written \u00xx in lower case.
                std::string_view hex = s.substr(p + 2, 4);
                if (hex[0] != '0' || hex[1] != '0') return false;
                auto hexval = [](char h) -> int {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    return -1;
                };
                int hi = hexval(hex[2]), lo = hexval(hex[3]);
                if (hi < 0 || lo < 0) return false;
                int v = hi * 16 + lo;
                if (v >= 0x20 || v == '\n' || v == '\r' || v == '\t' || v == '\b' || v == '\f') return false;
                p += 6;
                continue;
            }
            ++p;
        }
        return false;
    }

    // A leading zero needs no test of its own: for 01 this stops after the 0, and the caller
    // refuses the 1 because it is neither a comma nor a closing bracket.
    bool number() {
        std::size_t start = p;
        if (at('-')) ++p;
        if (p >= s.size()) return false;
        if (s[p] == '0') {
            ++p;
            if (s.substr(start, p - start) == "-0") return false;
        } else if (s[p] >= '1' && s[p] <= '9') {
            while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
        } else {
            return false;
        }
        // Fractions and exponents: leave them to the general path. Integers of any length
        // are their own canonical text.
        return !(p < s.size() && (s[p] == '.' || s[p] == 'e' || s[p] == 'E'));
    }

    bool literal(std::string_view word) {
        if (s.substr(p, word.size()) != word) return false;
        p += word.size();
        return true;
    }

    bool value() {
        if (p >= s.size()) return false;
        switch (s[p]) {
            case '{': return object(nullptr);
            case '[': return array();
            case '"': return string_value();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool array() {
        // Bounds the recursion through value(). A deeper line is not rejected as a record, only
        // passed to the general path.
        if (++depth > 200) return false;
        ++p;  // '['
        if (at(']')) {
            ++p;
            --depth;
            return true;
        }
        while (true) {
            // After a comma a value must follow, so [1,] fails here: number() refuses the closing
            // bracket.
            if (!value()) return false;
            if (at(',')) {
                ++p;
                continue;
            }
            if (at(']')) {
                ++p;
                --depth;
                return true;
            }
            return false;
        }
    }

    // top: when given, collects the top-level "hash" and "prev_hash" members.
    bool object(FastRecord* top) {
        if (++depth > 200) return false;
        ++p;  // '{'
        if (at('}')) {
            ++p;
            --depth;
            return true;
        }
        std::string_view prev_key;
        // Without this flag an empty first key would be refused, as it is not greater than the
        // empty initial prev_key.
        bool first = true;
        std::size_t prev_comma = std::string_view::npos;
        while (true) {
            std::size_t key_start = p;
            std::string_view key;
            if (!plain_string(key)) return false;
            // The comparison is by bytes, the same order Canonicalizer sorts in.
            if (!first && !(prev_key < key)) return false;  // sorted, no duplicates
            first = false;
            prev_key = key;
            if (!at(':')) return false;
            ++p;
            // top is null for nested objects, so a "hash" key inside detail is an ordinary value
            // and stays part of the hashed text.
            bool want_hash = top && key == "hash";
            bool want_prev = top && key == "prev_hash";
            if (want_hash || want_prev) {
                std::string_view v;
                // A chain field that is not a plain string, such as a number, makes the whole line
                // take the general path.
                if (!plain_string(v)) return false;
                if (want_hash) {
                    top->has_hash = true;
                    top->hash = v;
                    // The range to cut takes exactly one neighbouring comma, so what remains is
                    // still canonical. In {"a":1,"hash":"x","z":2} it runs from 7 up to 18, the
                    // following comma included, leaving {"a":1,"z":2}.
                    if (at(',')) {
                        top->hash_member_begin = key_start;
                        top->hash_member_end = p + 1;
                    } else if (prev_comma != std::string_view::npos) {
                        // As the last member, the hash gives up the comma before it instead:
                        // {"a":1,"hash":"x"} becomes {"a":1}.
                        top->hash_member_begin = prev_comma;
                        top->hash_member_end = p;
                    } else {
                        // As the sole member it has no comma to take, and {} remains.
                        top->hash_member_begin = key_start;
                        top->hash_member_end = p;
                    }
                } else {
                    top->prev_hash = v;
                }
            } else if (!value()) {
                return false;
            }
            if (at(',')) {
                prev_comma = p;
                ++p;
                continue;
            }
            if (at('}')) {
                ++p;
                --depth;
                return true;
            }
            return false;
        }
    }
};


// General canonical re-encoder over the text itself, so numbers keep their digits.
struct Canonicalizer {
    // Limits recursion on nested input. Beyond it the rewrite gives up, and the audit log
    // re-encodes the parsed record instead.
    static constexpr int kMaxDepth = 512;
    std::string_view s;
    std::size_t p = 0;
    int depth = 0;

    void skip_ws() {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
    }

    bool string_token(std::string& decoded) {
        // Finds the closing quote by stepping over each backslash together with the character
        // after it, so an escaped quote does not end the token. The JSON parser then decodes the
        // whole token, quotes included.
        std::size_t q = p + 1;
        while (q < s.size() && s[q] != '"') q += s[q] == '\\' ? 2 : 1;
        // Also covers a trailing backslash, whose step of two can carry q past the end.
        if (q >= s.size()) return false;
        auto parsed = json_text::try_parse(s.substr(p, q + 1 - p));
        if (!parsed || !parsed->is_string()) return false;
        decoded = parsed->get_ref<const std::string&>();
        p = q + 1;
        return true;
    }

    bool number(std::string& out) {
        std::size_t q = p;
        bool is_float = false;
        while (q < s.size() && (std::isdigit(static_cast<unsigned char>(s[q])) || s[q] == '-' || s[q] == '+' ||
                                s[q] == '.' || s[q] == 'e' || s[q] == 'E')) {
            // A point or exponent marks a float, which is re-formatted through a double. Other
            // tokens are copied digit for digit, so integers too long for 64 bits keep their exact
            // value.
            is_float = is_float || s[q] == '.' || s[q] == 'e' || s[q] == 'E';
            ++q;
        }
        std::string_view tok = s.substr(p, q - p);
        if (tok.empty() || tok == "-") return false;
        p = q;
        if (is_float) {
            double d = 0;
            auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
            // Gives up when the token is not consumed whole or does not fit a double, as with
            // 1e999.
            if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return false;
            out += json_text::float_repr(d);
        } else {
            out += tok == "-0" ? std::string_view("0") : tok;
        }
        return true;
    }

    bool literal(std::string_view word, std::string& out) {
        if (s.substr(p, word.size()) != word) return false;
        p += word.size();
        out += word;
        return true;
    }

    // White space is skipped and never copied to out, which is how the spacing of the source line
    // disappears.
    bool value(std::string& out) {
        skip_ws();
        if (p >= s.size()) return false;
        switch (s[p]) {
            case '{': return object(out, false);
            case '[': return array(out);
            case '"': {
                std::string v;
                if (!string_token(v)) return false;
                out += json_text::dumps_canonical(Json(std::move(v)));
                return true;
            }
            case 't': return literal("true", out);
            case 'f': return literal("false", out);
            case 'n': return literal("null", out);
            default: return number(out);
        }
    }

    bool array(std::string& out) {
        if (++depth > kMaxDepth) return false;
        ++p;
        out += '[';
        skip_ws();
        if (p < s.size() && s[p] == ']') {
            ++p;
            --depth;
            out += ']';
            return true;
        }
        for (bool first = true;; first = false) {
            if (!first) out += ',';
            if (!value(out)) return false;
            skip_ws();
            if (p < s.size() && s[p] == ',') {
                ++p;
                continue;
            }
            if (p < s.size() && s[p] == ']') break;
            return false;
        }
        ++p;
        --depth;
        out += ']';
        return true;
    }

    // drop_hash: leave out the members named "hash" (the record's top level).
    bool object(std::string& out, bool drop_hash) {
        if (++depth > kMaxDepth) return false;
        ++p;
        // Pairs of decoded key and finished value text. They are held back until the closing brace
        // because the output must be in key order, whatever order the line has.
        std::vector<std::pair<std::string, std::string>> members;
        skip_ws();
        if (p < s.size() && s[p] == '}') {
            ++p;
        } else {
            for (;;) {
                skip_ws();
                std::string key, text;
                if (p >= s.size() || s[p] != '"' || !string_token(key)) return false;
                skip_ws();
                if (p >= s.size() || s[p] != ':') return false;
                ++p;
                if (!value(text)) return false;
                // A dropped member's value has still been read in full, so p stands after it and
                // the commas are handled alike.
                if (!(drop_hash && key == "hash")) members.emplace_back(std::move(key), std::move(text));
                skip_ws();
                if (p < s.size() && s[p] == ',') {
                    ++p;
                    continue;
                }
                if (p < s.size() && s[p] == '}') {
                    ++p;
                    break;
                }
                return false;
            }
        }
        // Sorted keys; of a repeated key the last value counts, as when the line is parsed.
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Equal keys are adjacent and, thanks to the stable sort, still in line order, so all
            // but the last are passed over: {"b":1,"a":2,"b":3} gives {"a":2,"b":3}.
            if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
            if (!first) out += ',';
            first = false;
            out += json_text::dumps_canonical(Json(members[i].first));
            out += ':';
            out += members[i].second;
        }
        out += '}';
        --depth;
        return true;
    }
};

}  // namespace

namespace {

// End of the line that starts at i: the next LF or CR, or n. Files written here hold no CR,
// so when content has none the search runs on memchr.
std::size_t line_end(std::string_view content, std::size_t i, bool has_cr) {
    const std::size_t n = content.size();
    if (!has_cr) {
        const void* at = std::memchr(content.data() + i, '\n', n - i);
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - content.data()) : n;
    }
    while (i < n && content[i] != '\n' && content[i] != '\r') ++i;
    return i;
}

// The hash member of a readable object line, as text; none when it has no hash member.
std::optional<std::string> record_hash(std::string_view line) {
    // The line must already be known to be a JSON object, as newest_head makes sure; otherwise the
    // parse below can throw.
    FastRecord fast;
    if (read_canonical_record(line, fast)) {
        if (!fast.has_hash) return std::nullopt;
        return std::string(fast.hash);
    }
    Json rec = json_text::parse(line);
    auto h = rec.find("hash");
    if (h == rec.end()) return std::nullopt;
    // A hash that is not a string is returned as its JSON text, so 5 becomes "5", matching how
    // verification reads the chain fields.
    return h->is_string() ? h->get<std::string>() : json_text::dumps(*h);
}

}  // namespace

// Calls fn with each non-blank line, trimmed, in file order. A last line without a line end is
// passed too.
void for_each_line(std::string_view content, const std::function<void(std::string_view)>& fn) {
    const bool has_cr = content.find('\r') != std::string_view::npos;
    std::size_t i = 0, n = content.size();
    while (i < n) {
        std::size_t j = line_end(content, i, has_cr);
        std::string_view line = strip_view(content.substr(i, j - i));
        if (!line.empty()) fn(line);
        // CR LF counts as one line end: in "a\r\nb" j moves from 1 to 2 and the next line starts
        // at 3.
        if (j < n && content[j] == '\r' && j + 1 < n && content[j + 1] == '\n') ++j;
        i = j + 1;
    }
}

// Malformed lines count as well, since nothing is parsed; append takes its next seq from this
// number, so such a line uses up a position.
long long count_lines(std::string_view content) {
    long long count = 0;
    for_each_line(content, [&](std::string_view) { ++count; });
    return count;
}

// Goes from the newest line to the oldest until fn returns false, so finding the chain head
// usually reads only the end of the text.
void for_each_line_backwards(std::string_view content, const std::function<bool(std::string_view)>& fn) {
    std::size_t end = content.size();
    while (end > 0) {
        std::size_t start = end;
        while (start > 0 && content[start - 1] != '\n' && content[start - 1] != '\r') --start;
        std::string_view line = strip_view(content.substr(start, end - start));
        if (!line.empty() && !fn(line)) return;
        if (start == 0) return;
        end = start - 1;  // the CR of a CR LF leaves a blank line, which is skipped
    }
}

// Head is left empty when no readable object with a hash is found; callers then put their own
// value in its place.
TailHead newest_head(std::string_view content) {
    TailHead out;
    for_each_line_backwards(content, [&](std::string_view line) {
        if (!Json::accept(line)) return true;  // unreadable: never linked to
        if (line.front() != '{') {
            // The walk goes on to older lines and only notes the fact. Lines older than the head
            // found are not looked at, so the flag speaks only for the newer ones.
            out.non_object_line = true;
            return true;
        }
        if (auto hash = record_hash(line)) {
            out.head = std::move(*hash);
            return false;
        }
        // An object without a hash member cannot be linked to, so an older record is tried.
        return true;
    });
    return out;
}

// Forward pass over the whole text, used for the strict reading: unlike newest_head it tests each
// non-blank line and can number the offending one.
HeadScan scan_head(std::string_view content) {
    HeadScan out;
    std::size_t last_good_end = 0;  // end of the newest readable object line
    const char* base = content.data();
    for_each_line(content, [&](std::string_view line) {
        ++out.count;
        if (!Json::accept(line)) return;  // unreadable: counted, never linked to
        if (line.front() != '{') {
            // Keeps the first such line, counted from 1 among the non-blank lines; 0 means none
            // was found.
            if (!out.non_object_line) out.non_object_line = static_cast<std::size_t>(out.count);
            return;
        }
        last_good_end = static_cast<std::size_t>(line.data() + line.size() - base);
    });
    // Cutting the text after the last good object spares a second test of the unusable lines
    // behind it. With no good line the prefix is empty, and so is the head.
    out.head = newest_head(content.substr(0, last_good_end)).head;
    return out;
}

// On success the fields of out are views into line and must not outlive it. On failure out may be
// partly filled and must not be used.
bool read_canonical_record(std::string_view line, FastRecord& out) {
    if (line.empty() || line.front() != '{') return false;
    out = FastRecord{};
    Checker c{line};
    if (!c.object(&out)) return false;
    // Bytes after the closing brace mean the line is not its own canonical form.
    return c.p == line.size();
}

}  // namespace agentic::audit_scan

namespace agentic::audit_scan {

// Canonical text of the record without its top-level hash, ready for hashing. The line should
// already have parsed as JSON, since number tokens are only loosely checked here. No value means
// the rewrite gave up, not that the record is wrong; check_record then serialises the parsed
// record.
std::optional<std::string> canonical_without_hash(std::string_view line) {
    Canonicalizer c{line};
    c.skip_ws();
    if (c.p >= line.size() || line[c.p] != '{') return std::nullopt;
    std::string out;
    out.reserve(line.size());
    if (!c.object(out, true)) return std::nullopt;
    c.skip_ws();
    if (c.p != line.size()) return std::nullopt;
    return out;
}

}  // namespace agentic::audit_scan
