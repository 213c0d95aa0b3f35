// Compiles a pattern once, in the constructor, and matches it through the hidden Impl. search(),
// match() and fullmatch() check that the subject is valid UTF-8 and call Impl::exec() once;
// finditer(), findall(), sub() and split() pass a callback to Impl::each(), which makes the same
// check and repeats exec() along the text. The check has to come first because exec() tells PCRE2
// to skip its own. A Match holds byte offsets and a view of the caller's text, so that text must
// outlive it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include "platform/text.h"

#include <pcre2.h>

#include <algorithm>

// Subjects that are not valid UTF-8 never match (search/match/fullmatch give no value,
// finditer/findall give nothing, sub returns the text unchanged, split returns it whole):
// PCRE2 cannot run a UTF pattern over them, and rewriting them would move the offsets.

namespace regex {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The pattern dialect differs from PCRE2 in a few escapes: \Z is the very end, and
// \uXXXX / \UXXXXXXXX name code points.
std::string translate_pattern(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 8);
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c != '\\' || i + 1 >= p.size()) {
            out += c;
            continue;
        }
        char n = p[i + 1];
        // A backslash is read together with the character after it, so in an escaped backslash
        // followed by Z the second backslash is already consumed and the Z stays a plain letter.
        if (n == 'Z') {
            out += "\\z";
            ++i;
        } else if (n == 'u' && i + 5 < p.size() && std::all_of(p.begin() + i + 2, p.begin() + i + 6, is_hex)) {
            out += "\\x{";
            out.append(p.substr(i + 2, 4));
            out += '}';
            i += 5;
        } else if (n == 'U' && i + 9 < p.size() && std::all_of(p.begin() + i + 2, p.begin() + i + 10, is_hex)) {
            out += "\\x{";
            out.append(p.substr(i + 2, 8));
            out += '}';
            i += 9;
        } else {
            out += c;
            out += n;
            ++i;
        }
    }
    return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9) position 1 is refused, as A9 &
// C0 is 80; positions 0 and 2 (the end) are boundaries.
bool at_boundary(std::string_view s, std::size_t pos) {
    return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

}  // namespace

// Owns the compiled pattern. Matching only reads these fields, and exec() makes its own match data
// per call, which is what lets threads share one Regex.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    std::uint32_t groups = 0;  // capture groups (without group 0)
    std::vector<std::string> names;

    ~Impl() {
        if (code) pcre2_code_free(code);
    }

    // One match attempt; subject already validated.
    std::optional<Match> exec(std::string_view s, std::size_t pos, std::uint32_t options) const {
        // PCRE2_NO_UTF_CHECK also turns off PCRE2's check of the start offset, so a position
        // inside a character must be stopped here. pos equal to the size is allowed: an empty
        // match can still occur at the end.
        if (pos > s.size() || !at_boundary(s, pos)) return std::nullopt;
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
        if (!md) throw RegexError("out of memory for match data");
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos,
                             options | PCRE2_NO_UTF_CHECK, md, nullptr);
        // The JIT's small default stack can run out on long subjects; the interpreter
        // keeps its backtracking state on the heap instead.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
            rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos,
                             options | PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md, nullptr);
        // No match is an ordinary result; other negative codes, such as an exceeded match limit,
        // throw. The match data is freed first on both ways out.
        if (rc < 0) {
            pcre2_match_data_free(md);
            if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(rc, buf, sizeof buf);
            throw RegexError(std::string("regex match failed: ") + reinterpret_cast<const char*>(buf));
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        Match m;
        m.subject = s;
        m.names = names;
        m.groups.resize(groups + 1);
        for (std::uint32_t g = 0; g <= groups; ++g) {
            // rc is one more than the highest group that matched, and a skipped group below it
            // reads PCRE2_UNSET. For (a)|(b), "a" gives rc 2, so group 2 is never read; "b" gives
            // rc 3 with group 1 unset. Such groups keep their npos defaults.
            if (g < static_cast<std::uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET) {
                m.groups[g].start = ov[2 * g];
                m.groups[g].end = ov[2 * g + 1];
            }
        }
        pcre2_match_data_free(md);
        return m;
    }

    // Every non-overlapping match left to right; an empty match right after another
    // match's end is allowed, but never two matches at one position when the first was empty.
    template <typename F>
    void each(std::string_view s, std::size_t limit, F&& f) const {
        if (!text::is_valid_utf8(s)) return;
        std::size_t pos = 0, found = 0;
        bool last_empty = false;
        while (pos <= s.size() && (limit == 0 || found < limit)) {
            // After an empty match the next attempt starts at the same offset but may not be empty
            // there, which keeps the loop from repeating itself. For x* on "axb" the matches are
            // 0-0, 1-2, 2-2 and 3-3.
            auto m = exec(s, pos, last_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
            if (!m) break;
            ++found;
            std::size_t e = m->end();
            last_empty = m->start() == e;
            f(*m);
            pos = e;
        }
    }
};

std::string Match::str(std::size_t g) const {
    const Group& gr = groups.at(g);
    // An absent group and one that matched empty text both give an empty string; Group::matched()
    // tells them apart. A number beyond the pattern's groups makes at() throw std::out_of_range.
    if (!gr.matched()) return {};
    return std::string(subject.substr(gr.start, gr.end - gr.start));
}

std::string Match::named(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name && i < groups.size()) return str(i);
    throw RegexError("no such group: " + std::string(name));
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()), pattern_(pattern) {
    std::uint32_t opts = PCRE2_UTF | PCRE2_UCP;
    if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
    if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
    if (flags & DOTALL) opts |= PCRE2_DOTALL;
    if (flags & VERBOSE) opts |= PCRE2_EXTENDED;
    if (!text::is_valid_utf8(pattern)) throw RegexError("pattern is not valid UTF-8");
    std::string p = translate_pattern(pattern);
    int err = 0;
    PCRE2_SIZE off = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), opts, &err, &off, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw RegexError(std::string(reinterpret_cast<const char*>(buf)) + " at position " + std::to_string(off) +
                         " in pattern '" + std::string(pattern) + "'");
    }
    // JIT is optional; matching falls back to the interpreter when unavailable.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
    // One slot per group number, with slot 0 for the whole match, so that an index here is also an
    // index into Match::groups.
    impl_->names.assign(impl_->groups + 1, std::string());
    std::uint32_t count = 0, entry = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    for (std::uint32_t i = 0; i < count; ++i) {
        PCRE2_SPTR e = table + i * entry;
        // Each table entry starts with the group number in two bytes, high byte first, then the
        // zero-terminated name: bytes 00 02 mean group 2.
        std::size_t n = (static_cast<std::size_t>(e[0]) << 8) | e[1];
        if (n < impl_->names.size()) impl_->names[n] = reinterpret_cast<const char*>(e + 2);
    }
}

// Defaulted here rather than in the header because destroying impl_ needs the complete Impl. A
// moved-from Regex has a null impl_ and must not be used for matching.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::search(std::string_view s, std::size_t pos) const {
    if (!text::is_valid_utf8(s)) return std::nullopt;
    // The whole text is passed with pos as the start offset, so a look-behind or \b at pos sees
    // the bytes before it, which a substring would hide.
    return impl_->exec(s, pos, 0);
}

std::optional<Match> Regex::match(std::string_view s, std::size_t pos) const {
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return impl_->exec(s, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view s) const {
    if (!text::is_valid_utf8(s)) return std::nullopt;
    // The end anchor takes part in backtracking: a|ab on "ab" goes on to the second branch and
    // matches, where testing the end of an ordinary match would find just "a".
    return impl_->exec(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Regex::finditer(std::string_view s) const {
    std::vector<Match> out;
    impl_->each(s, 0, [&](const Match& m) { out.push_back(m); });
    return out;
}

std::vector<std::string> Regex::findall(std::string_view s) const {
    std::vector<std::string> out;
    std::size_t g = impl_->groups > 0 ? 1 : 0;
    impl_->each(s, 0, [&](const Match& m) { out.push_back(m.str(g)); });
    return out;
}

namespace {

// A parsed replacement template: literal pieces and group references.
struct TemplatePart {
    std::string literal;
    long group = -1;  // -1: literal
};

// Splits the template into literals and group numbers and checks the references against the
// pattern, so that expanding a match later needs no parsing.
std::vector<TemplatePart> parse_template(std::string_view repl, std::uint32_t groups,
                                         const std::vector<std::string>& names) {
    std::vector<TemplatePart> parts;
    std::string lit;
    auto flush = [&] {
        if (!lit.empty()) parts.push_back({std::move(lit), -1});
        lit.clear();
    };
    auto add_group = [&](long g) {
        if (g < 0 || g > static_cast<long>(groups)) throw RegexError("invalid group reference " + std::to_string(g));
        flush();
        parts.push_back({{}, g});
    };
    for (std::size_t i = 0; i < repl.size(); ++i) {
        char c = repl[i];
        if (c != '\\') {
            lit += c;
            continue;
        }
        if (i + 1 >= repl.size()) throw RegexError("bad escape (end of pattern)");
        char n = repl[++i];
        if (n >= '1' && n <= '9') {
            long g = n - '0';
            // Takes at most two digits: \12 is group 12 even if the pattern has fewer groups,
            // which then throws. Group 1 followed by a literal 2 is written \g<1>2.
            if (i + 1 < repl.size() && repl[i + 1] >= '0' && repl[i + 1] <= '9') g = g * 10 + (repl[++i] - '0');
            add_group(g);
        } else if (n == '0') {
            // Octal escape: \0, \01, \012.
            unsigned v = 0;
            std::size_t k = 0;
            while (k < 2 && i + 1 < repl.size() && repl[i + 1] >= '0' && repl[i + 1] <= '7') {
                // \012 gives 0, then 1, then 1 * 8 + 2 = 10, a newline. Two digits at most keep
                // the value within 63, a single byte.
                v = v * 8 + static_cast<unsigned>(repl[++i] - '0');
                ++k;
            }
            text::append_utf8(lit, v);
        } else if (n == 'g') {
            if (i + 1 >= repl.size() || repl[i + 1] != '<') throw RegexError("missing <");
            std::size_t close = repl.find('>', i + 2);
            if (close == std::string_view::npos) throw RegexError("missing >, unterminated name");
            std::string name(repl.substr(i + 2, close - i - 2));
            // An empty name would pass the all-digits test below and make std::stol throw a
            // different exception.
            if (name.empty()) throw RegexError("missing group name");
            i = close;
            if (std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
                // More than nine digits could overflow std::stol where long has 32 bits; -1 makes
                // add_group() throw the usual RegexError instead.
                add_group(name.size() > 9 ? -1 : std::stol(name));
            } else {
                auto it = std::find(names.begin(), names.end(), name);
                if (it == names.end()) throw RegexError("unknown group name '" + name + "'");
                add_group(static_cast<long>(it - names.begin()));
            }
        } else {
            switch (n) {
                case 'n': lit += '\n'; break;
                case 'r': lit += '\r'; break;
                case 't': lit += '\t'; break;
                case 'a': lit += '\a'; break;
                case 'b': lit += '\b'; break;
                case 'f': lit += '\f'; break;
                case 'v': lit += '\v'; break;
                case '\\': lit += '\\'; break;
                default:
                    // Unknown letters are errors, while an escaped punctuation character keeps its
                    // backslash: \. stays two characters.
                    if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z'))
                        throw RegexError(std::string("bad escape \\") + n);
                    lit += '\\';
                    lit += n;
            }
        }
    }
    flush();
    return parts;
}

}  // namespace

std::string Regex::sub(std::string_view repl, std::string_view s, std::size_t count) const {
    // Parsed before matching starts, so a bad template throws even when the text has no match.
    auto parts = parse_template(repl, impl_->groups, impl_->names);
    return sub(
        [&](const Match& m) {
            std::string out;
            for (const auto& p : parts) {
                if (p.group < 0)
                    out += p.literal;
                else
                    out += m.str(static_cast<std::size_t>(p.group));
            }
            return out;
        },
        s, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& repl, std::string_view s,
                       std::size_t count) const {
    std::string out;
    std::size_t last = 0;
    impl_->each(s, count, [&](const Match& m) {
        // Copies the gap since the previous match, then the replacement. Replacing b by X in
        // "abcb" with count 1 builds "aX", sets last to 2 and appends the tail "cb" after the
        // loop.
        out.append(s.substr(last, m.start() - last));
        out += repl(m);
        last = m.end();
    });
    out.append(s.substr(last));
    return out;
}

std::vector<std::string> Regex::split(std::string_view s) const {
    std::vector<std::string> out;
    if (!text::is_valid_utf8(s)) {
        out.emplace_back(s);
        return out;
    }
    std::size_t last = 0;
    impl_->each(s, 0, [&](const Match& m) {
        out.emplace_back(s.substr(last, m.start() - last));
        // Captured separators go between the pieces: (,) on "a,b" gives "a", ",", "b". A group
        // that took no part adds an empty string, so the number of items per match stays constant.
        for (std::size_t g = 1; g < m.groups.size(); ++g) out.push_back(m.str(g));
        last = m.end();
    });
    out.emplace_back(s.substr(last));
    return out;
}

std::string escape(std::string_view s) {
    // Whitespace and # are in the list because they lose their literal meaning under VERBOSE.
    // Bytes of non-ASCII characters are not, so UTF-8 sequences pass through unbroken.
    static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string out;
    out.reserve(s.size() * 2);
    for (char c : s) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace regex
