// Absolute URLs split by libcurl's own URL parser, so that a rule about an address looks at
// the same scheme, host and user information that libcurl then connects to.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace url_util {

struct UrlParts {
    std::string scheme;                   // lower-case
    std::optional<std::string> user;      // present also when empty ("https://@host/")
    std::optional<std::string> password;  // present also when empty ("https://u:@host/")
    std::string host;                     // ASCII lower-cased; IPv6 without brackets; empty for file:///
    std::optional<int> port;              // as written; no value when absent
    std::string path;                     // as written (no dot-segment folding, still %-encoded); "/" at least
    std::string query;                    // without "?"
    std::string fragment;                 // without "#"

    bool has_credentials() const { return user.has_value() || password.has_value(); }
};

// No value when libcurl refuses the text: no scheme, a bad port or IPv6 literal, spaces or
// control characters. Schemes libcurl cannot fetch are still split.
std::optional<UrlParts> parse(std::string_view url);

// Lower-cases ASCII letters only: schemes, host names and other protocol tokens.
std::string ascii_lower(std::string_view s);

}  // namespace url_util
