// Thin PCRE2 wrapper: Unicode (UTF + UCP) patterns with look-behind, inline flags such as
// (?i) and (?i:...), lazy repetition and word boundaries. Offsets are byte offsets in UTF-8.
// A compiled Regex is immutable and may be shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace regex {

enum Flags : unsigned {
    NONE = 0,
    IGNORECASE = 1u << 0,
    MULTILINE = 1u << 1,
    DOTALL = 1u << 2,
    VERBOSE = 1u << 3,
};

struct RegexError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Match {
    // groups[0] is the whole match; a group that did not take part has start == npos.
    struct Group {
        std::size_t start = std::string_view::npos;
        std::size_t end = std::string_view::npos;
        bool matched() const { return start != std::string_view::npos; }
    };
    std::string_view subject;
    std::vector<Group> groups;
    std::size_t start(std::size_t g = 0) const { return groups.at(g).start; }
    std::size_t end(std::size_t g = 0) const { return groups.at(g).end; }
    // Text of group g ("" when the group did not take part).
    std::string str(std::size_t g = 0) const;
    // Text of a named group.
    std::string named(std::string_view name) const;
    std::vector<std::string> names;  // index -> group name ("" when unnamed)
};

class Regex {
public:
    explicit Regex(std::string_view pattern, unsigned flags = NONE);  // throws RegexError
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // re.search from byte offset pos.
    std::optional<Match> search(std::string_view s, std::size_t pos = 0) const;
    // re.match: anchored at pos.
    std::optional<Match> match(std::string_view s, std::size_t pos = 0) const;
    std::optional<Match> fullmatch(std::string_view s) const;
    bool test(std::string_view s) const { return search(s).has_value(); }
    std::vector<Match> finditer(std::string_view s) const;
    std::vector<std::string> findall(std::string_view s) const;  // group 1 when present, else 0
    // re.sub with a replacement template (\1, \g<1>, \g<name>) or a callback; count 0 = all.
    std::string sub(std::string_view repl, std::string_view s, std::size_t count = 0) const;
    std::string sub(const std::function<std::string(const Match&)>& repl, std::string_view s,
                    std::size_t count = 0) const;
    std::vector<std::string> split(std::string_view s) const;
    const std::string& pattern() const { return pattern_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pattern_;
};

// Escapes every character that has a meaning in a pattern (re.escape).
std::string escape(std::string_view s);

}  // namespace regex
