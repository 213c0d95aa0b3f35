/*
 * Cuts a URL text into its parts without decoding them. split_url refuses control characters, then
 * takes off scheme, fragment, query and authority in that order, and what remains is the path.
 * Because fragment and query go before the authority, a "/" or "@" inside them cannot move the
 * host. Apart from the lower-cased host, the text parts keep their spelling.
 */
#include "models/url_parts.h"

#include <cctype>

namespace zandrel_models {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Compares ranges instead of calling tolower, so the result does not depend on the locale
        // and the bytes of non-ASCII characters stay unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
    }
    return true;
}

}  // namespace

std::optional<SplitUrl> split_url(std::string_view url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
    }
    SplitUrl out;
    std::string_view rest = url;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        std::string_view maybe = rest.substr(0, colon);
        // Text before the first colon is the scheme whenever its characters allow it: "host:80/x"
        // gives scheme "host" and path "80/x", while "//h:80" keeps its colon for the port.
        if (valid_scheme(maybe)) {
            out.scheme = std::string(maybe);
            rest.remove_prefix(colon + 1);
        }
    }
    // The fragment goes first: in "a#b?c" the "?" belongs to it and there is no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.substr(0, 2) == "//") {
        out.has_authority = true;
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view auth = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        out.authority = std::string(auth);
        std::string_view hostport = auth;
        // The last "@" ends the user part and the first ":" in it starts the password: "u:p@q@h"
        // gives "u", "p@q" and host "h".
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            std::string_view info = auth.substr(0, at);
            hostport = auth.substr(at + 1);
            if (auto c = info.find(':'); c != std::string_view::npos) {
                out.username = std::string(info.substr(0, c));
                out.password = std::string(info.substr(c + 1));
            } else {
                out.username = std::string(info);
            }
        }
        std::string_view host = hostport;
        std::string_view port;
        if (!hostport.empty() && hostport[0] == '[') {
            auto close = hostport.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // "[::1]:8080" gives host "::1" and port 8080.
            host = hostport.substr(1, close - 1);
            std::string_view after = hostport.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else if (auto c = hostport.rfind(':'); c != std::string_view::npos) {
            host = hostport.substr(0, c);
            port = hostport.substr(c + 1);
        }
        if (hostport.find(']') != std::string_view::npos && hostport[0] != '[') return std::nullopt;
        // An empty port, as in "host:", is accepted and leaves port unset.
        if (!port.empty()) {
            long value = 0;
            for (char c : port) {
                if (c < '0' || c > '9') return std::nullopt;
                value = value * 10 + (c - '0');
                // Tested at each digit, so a long run of digits cannot overflow value.
                if (value > 65535) return std::nullopt;
            }
            out.port = static_cast<int>(value);
        }
        out.host = ascii_lower(host);
    }
    out.path = std::string(rest);
    return out;
}

}  // namespace zandrel_models
