/*
 * Handles UTF-8 text by code point where meaning depends on it and by plain byte where it does
 * not. The code-point loops advance by what decode returns, which is at least one byte, so they
 * end even on broken input. They differ in what they do with an invalid sequence: replace it,
 * escape it, count it as one unit, or stop. Case mapping and NFKC go through ICU's UTF-16 strings
 * and back. Exact splitting, searching and replacing compare bytes, which works because a valid
 * UTF-8 sequence cannot match in the middle of another one. No function keeps state between calls.
 */
#include "platform/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <stdexcept>

namespace text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; returns its byte length (>= 1). Invalid input yields
// U+FFFD and consumes the maximal ill-formed prefix (at least one byte).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
    // char may be signed, so bytes from 0x80 up would turn negative without this conversion and
    // fail the range tests below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The outputs start as a failure, so each early return below reports U+FFFD without setting
    // anything.
    ok = false;
    cp = kReplacement;
    if (c < 0x80) {
        cp = c;
        ok = true;
        return 1;
    }
    std::size_t len;
    char32_t v;
    // Narrowing the second byte refuses whole classes of bad sequences early: overlong forms after
    // E0 and F0, surrogates after ED, and values above U+10FFFF after F4. For example E0 80 fails
    // at the 80, since the second byte must be at least A0 there.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Starts at C2 because C0 and C1 could only begin overlong forms. They end in the last branch
    // together with stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        v = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        v = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        // A sequence cut off by the end of the text is invalid as one unit: E2 82 at the end
        // returns 2.
        if (i + k >= s.size()) return k;
        unsigned char cc = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not consumed, so it gets its own turn: for E2 82 41 this returns 2
        // and the next call reads "A".
        if (cc < l || cc > h) return k;
        // Each continuation byte adds six bits. E2 82 AC starts with v = 2, becomes 0x82 and then
        // 0x20AC.
        v = (v << 6) | (cc & 0x3F);
    }
    cp = v;
    ok = true;
    return len;
}

// Byte offset of each code point boundary (size = code points + 1).
std::vector<std::size_t> boundaries(std::string_view s) {
    std::vector<std::size_t> out;
    out.reserve(s.size() + 1);
    std::size_t i = 0;
    while (i < s.size()) {
        out.push_back(i);
        char32_t cp;
        bool ok;
        i += decode(s, i, cp, ok);
    }
    // The closing offset lets slice use the code point count itself as an end index.
    out.push_back(s.size());
    return out;
}

std::string icu_map(std::string_view s, int which) {
    // Invalid bytes become U+FFFD in this conversion, so the mapped text is valid UTF-8 whatever
    // came in.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the machine's language settings. The length
    // may change, as when upper turns "ß" into "SS", so offsets into the input do not carry over
    // to the output.
    switch (which) {
        case 0: u.toLower(icu::Locale::getRoot()); break;
        case 1: u.toUpper(icu::Locale::getRoot()); break;
        default: u.foldCase(U_FOLD_CASE_DEFAULT); break;
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Compares single bytes. This is why the trimming sets must be ASCII: a byte of a longer character
// in the set could cut a code point in half.
bool in_chars(char c, std::string_view chars) { return chars.find(c) != std::string_view::npos; }

std::string_view strip_view(std::string_view s, bool left, bool right) {
    // The result is a view into s, so it must be copied before the caller's text goes away; strip,
    // lstrip and rstrip do so at once.
    std::size_t b = 0, e = s.size();
    if (left) {
        while (b < e) {
            char32_t cp;
            bool ok;
            std::size_t n = decode(s, b, cp, ok);
            // An invalid sequence is not white space and ends the trimming, so broken bytes are
            // kept.
            if (!ok || !is_space(cp)) break;
            b += n;
        }
    }
    if (right) {
        while (e > b) {
            // Step back to the start of the last code point.
            std::size_t st = e - 1;
            while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
            char32_t cp;
            bool ok;
            std::size_t n = decode(s, st, cp, ok);
            // The code point found must end exactly at e. With a blank followed by a lone byte 80,
            // the step back lands on the blank, which decodes to one byte and ends short of e, so
            // trimming stops there. With E3 80 80 (U+3000) it lands on E3, decodes three bytes and
            // removes them all.
            if (!ok || st + n != e || !is_space(cp)) break;
            e = st;
        }
    }
    return s.substr(b, e - b);
}

}  // namespace

bool is_space(char32_t cp) {
    // The separators 1C to 1F count here, unlike in C's isspace. The zero-width space U+200B lies
    // just past the range in the default case and does not.
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string strip(std::string_view s) { return std::string(strip_view(s, true, true)); }
std::string lstrip(std::string_view s) { return std::string(strip_view(s, true, false)); }
std::string rstrip(std::string_view s) { return std::string(strip_view(s, false, true)); }

std::string strip_chars(std::string_view s, std::string_view chars) {
    return rstrip_chars(lstrip_chars(s, chars), chars);
}
std::string rstrip_chars(std::string_view s, std::string_view chars) {
    std::size_t e = s.size();
    while (e > 0 && in_chars(s[e - 1], chars)) --e;
    return std::string(s.substr(0, e));
}
std::string lstrip_chars(std::string_view s, std::string_view chars) {
    std::size_t b = 0;
    while (b < s.size() && in_chars(s[b], chars)) ++b;
    return std::string(s.substr(b));
}

std::string lower(std::string_view s) { return icu_map(s, 0); }
std::string upper(std::string_view s) { return icu_map(s, 1); }
std::string casefold(std::string_view s) { return icu_map(s, 2); }

std::string nfkc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("NFKC normaliser unavailable");
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString out = norm->normalize(in, status);
    if (U_FAILURE(status)) throw std::runtime_error("NFKC normalisation failed");
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool ok;
        i += decode(s, i, cp, ok);
        // An invalid sequence adds one U+FFFD, since decode has already set cp to it.
        out += cp;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values beyond Unicode are replaced first, so what is appended is always valid
    // UTF-8 and at most four bytes.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // The leading byte carries the bits above the low six: U+00E9 gives C0 | 3 = C3, then 80 |
        // 29 = A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

std::size_t length(std::string_view s) {
    std::size_t n = 0;
    // n rises once for each decode, so an invalid sequence counts as one. boundaries counts the
    // same way, which keeps length and slice in step.
    for (std::size_t i = 0; i < s.size(); ++n) {
        char32_t cp;
        bool ok;
        i += decode(s, i, cp, ok);
    }
    return n;
}

std::string head_bytes(std::string_view s, std::size_t max_bytes) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        const std::size_t n = decode(s, i, cp, ok);
        // Tested before advancing, so a code point that does not fit is left out whole: "é" with a
        // limit of 1 gives an empty string.
        if (i + n > max_bytes) break;
        i += n;
    }
    return std::string(s.substr(0, i));
}

std::string head(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Running out of text also ends the loop, so an n beyond the length gives the whole text.
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        char32_t cp;
        bool ok;
        i += decode(s, i, cp, ok);
    }
    return std::string(s.substr(0, i));
}

std::string slice(std::string_view s, long start, long end) {
    auto b = boundaries(s);
    long n = static_cast<long>(b.size()) - 1;
    // Negative positions count from the end, then everything is clamped to 0..n. For "abcde",
    // slice(-3, -1) becomes 2 and 4 and gives "cd"; a start of -9 becomes -4 and then 0.
    auto norm = [n](long v) {
        if (v < 0) v += n;
        if (v < 0) v = 0;
        if (v > n) v = n;
        return v;
    };
    long st = norm(start), en = norm(end);
    // Crossed or equal ends give an empty string; without this the length below would wrap round.
    if (en <= st) return {};
    return std::string(s.substr(b[static_cast<std::size_t>(st)], b[static_cast<std::size_t>(en)] - b[static_cast<std::size_t>(st)]));
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool ok;
        std::size_t n = decode(s, i, cp, ok);
        if (ok)
            out.append(s.substr(i, n));
        else
            append_utf8(out, kReplacement);
        i += n;
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            // Runs of ASCII, the bulk of logs and records, eight bytes at a time.
            for (std::uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
                // Copied with memcpy because the address need not be aligned for an eight-byte
                // read.
                std::memcpy(&word, s.data() + i, sizeof word);
                // The mask picks the top bit of each byte, set just for non-ASCII, so byte order
                // does not matter. On a hit i stays at the start of the word and the outer loop
                // finds the exact byte.
                if (word & 0x8080808080808080ull) break;
            }
            continue;
        }
        char32_t cp;
        bool ok;
        i += decode(s, i, cp, ok);
        if (!ok) return false;
    }
    return true;
}

std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
    bool ok;
    std::size_t n = decode(s, i, cp, ok);
    // Zero tells a failure from a real U+FFFD in the text, which has the same cp but a length of
    // 3.
    return ok ? n : 0;
}

std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        std::size_t n = decode(s, i, cp, ok);
        // Invalid bytes count as part of a word, so none are lost.
        bool sp = ok && is_space(cp);
        if (sp && in_word) {
            out.emplace_back(s.substr(start, i - start));
            in_word = false;
        } else if (!sp && !in_word) {
            start = i;
            in_word = true;
        }
        i += n;
    }
    // Closes a word that runs to the end of the text. Text of white space alone gives an empty
    // list.
    if (in_word) out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> splitlines(std::string_view s) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(cur));
            // A moved-from string has no guaranteed content, so it is cleared before reuse.
            cur.clear();
            // Skips the LF of a CR LF pair so it ends one line, not two: "a\r\n\nb" gives "a", ""
            // and "b".
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    // An empty separator would match at the same position for ever.
    if (sep.empty()) throw std::invalid_argument("empty separator");
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t f = s.find(sep, pos);
        if (f == std::string_view::npos) {
            // The rest is added even when empty, so ",a," split at "," gives "", "a" and "", and
            // an empty text gives one empty piece.
            out.emplace_back(s.substr(pos));
            return out;
        }
        out.emplace_back(s.substr(pos, f - pos));
        pos = f + sep.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) {
        // str.replace("", x) inserts x between every code point and at both ends.
        std::string out(to);
        for (std::size_t i = 0; i < s.size();) {
            char32_t cp;
            bool ok;
            std::size_t n = decode(s, i, cp, ok);
            out.append(s.substr(i, n));
            out += to;
            i += n;
        }
        return out;
    }
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t f = s.find(from, pos);
        if (f == std::string_view::npos) break;
        out.append(s.substr(pos, f - pos));
        out += to;
        // Goes on after the match in the source, so inserted text is never searched: replacing
        // "aa" by "b" in "aaa" gives "ba".
        pos = f + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool iequals_ascii(std::string_view a, std::string_view b) {
    // ASCII case changes keep the length, so unequal sizes settle it. Bytes outside A to Z must
    // match exactly, so "é" and "É" differ.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring call uses up ap, so the writing call needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    // A formatting error (negative) and an empty result both leave out empty.
    if (n > 0) {
        // The extra byte takes the terminator that vsnprintf writes; the second resize removes it.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return out;
}

namespace {

bool printable(char32_t cp) {
    // The blank is allowed first because its category, space separator, is refused below. Other
    // characters of that category, such as U+00A0, therefore show as escapes in repr.
    if (cp == ' ') return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_hex(std::string& out, char32_t v, int digits) {
    static const char hex[] = "0123456789abcdef";
    // Works from the highest digit down and keeps leading zeros: 0x0A with two digits gives "0a".
    for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool ok;
        std::size_t n = decode(s, i, cp, ok);
        if (!ok || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
            // Each byte of it, so the log shows exactly what came in.
            for (std::size_t k = 0; k < (ok ? n : 1); ++k) {
                // A control character of two bytes gives two escapes: U+0085 is stored as C2 85
                // and appears as \xc2\x85.
                out += "\\x";
                append_hex(out, static_cast<unsigned char>(s[i + k]), 2);
            }
        } else {
            out.append(s.substr(i, n));
        }
        // After an invalid byte only that byte is passed, though decode may report more, so each
        // one gets its own escape: E2 82 41 gives \xe2\x82A.
        i += ok ? n : 1;
    }
    return out;
}

namespace {

bool is_display_control(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string blank_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_run = false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool ok;
        std::size_t n = decode(s, i, cp, ok);
        if (ok && is_display_control(cp)) {
            // Only the first control of a run writes a blank, so "a\r\n\tb" gives "a b". A blank
            // already in the text is not part of a run, so "a \nb" keeps it and gains a second.
            if (!in_run) out += ' ';
            in_run = true;
        } else {
            if (ok)
                out.append(s.substr(i, n));
            else
                append_utf8(out, kReplacement);
            in_run = false;
        }
        i += n;
    }
    return out;
}

std::string repr(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are chosen only when they spare an escape. A text with both kinds gets single
    // quotes, and its own single quotes are escaped below.
    char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        bool ok;
        std::size_t n = decode(s, i, cp, ok);
        if (!ok) {
            // An undecodable byte shows as its escape, as bytes would.
            out += "\\x";
            append_hex(out, static_cast<unsigned char>(s[i]), 2);
            // Moves on by one byte, not by decode's length, so the following bytes are decoded and
            // shown in their own right.
            i += 1;
            continue;
        }
        i += n;
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (printable(cp)) {
            append_utf8(out, cp);
        } else if (cp < 0x100) {
            // This is the code point's value, not its bytes: U+0085 gives \x85 here but two
            // escapes in escape_controls.
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            out += "\\U";
            append_hex(out, cp, 8);
        }
    }
    out += quote;
    return out;
}

bool parse_int(std::string_view s, long long& out) {
    std::string t = strip(s);
    std::string_view v = t;
    bool neg = false;
    // The sign is taken off by hand because from_chars does not accept "+" and the magnitude is
    // read as unsigned.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    // A digit must follow directly, so "+-5" and "- 5" are refused.
    if (v.empty() || v[0] < '0' || v[0] > '9') return false;
    unsigned long long mag = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), mag, 10);
    // Refuses a magnitude too large for the type and anything left over, as in "12a". On any
    // failure out keeps its old value.
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return false;
    constexpr unsigned long long kMaxPos = static_cast<unsigned long long>(INT64_MAX);
    if (neg) {
        // The negative side reaches one further than the positive. The magnitude
        // 9223372036854775808 is valid only with a minus sign, and is mapped directly because it
        // does not fit a long long to be negated.
        if (mag > kMaxPos + 1) return false;
        out = mag == kMaxPos + 1 ? INT64_MIN : -static_cast<long long>(mag);
    } else {
        if (mag > kMaxPos) return false;
        out = static_cast<long long>(mag);
    }
    return true;
}

bool parse_double(std::string_view s, double& out) {
    std::string t = strip(s);
    std::string_view v = t;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return false;
    std::string low;
    for (char c : v) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (low == "inf" || low == "infinity") {
        out = neg ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (low == "nan") {
        out = neg ? -std::nan("") : std::nan("");
        return true;
    }
    // Only decimal digits, one point and an exponent from here on (no hex, no "nan(...)").
    char c0 = v[0];
    // Refuses a second sign and the word forms that from_chars would accept. A lone "." passes
    // here but fails below, where no character is consumed.
    if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return false;
    double d = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
    // Comes before the range check because an out-of-range number still reports where it ended, so
    // "1e999x" is refused and "1e999" goes on.
    if (r.ptr != v.data() + v.size()) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow is infinity and underflow is zero, as float() gives them.
        d = std::strtod(std::string(v).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return false;
    }
    // The sign is applied last, so "-1e999" gives minus infinity and "-0" negative zero.
    out = neg ? -d : d;
    return true;
}

}  // namespace text
