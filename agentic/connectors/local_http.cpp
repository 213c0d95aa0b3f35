/*
 * Makes HTTP calls to local services and refuses targets outside a policy. A URL is split, checked
 * for scheme, host and credentials, and then accepted either by host name or by looking the host
 * up and testing its addresses. Tested addresses travel in ConnectionLimits to the transport,
 * which pins the connection to them, so no second look-up can lead elsewhere. LocalHttpClient
 * repeats the check for each request, since a name may resolve differently later. Policy refusals
 * are LocalHttpError, malformed URLs ValueError and failed transfers OSError.
 */
#include "agentic/connectors/local_http.h"

#include "platform/http_client.h"
#include "platform/text.h"
#include "platform/url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>

namespace agentic::connectors::local_http {

LocalHttpPolicy::LocalHttpPolicy(LocalHttpPolicyFields fields) : f_(std::move(fields)) {
    // Written as !(x > 0) so that NaN is refused as well; a test for x <= 0 would let it through.
    if (!(f_.timeout > 0)) throw ValueError("timeout must be positive");
    if (!(f_.total_timeout > 0)) throw ValueError("total_timeout must be positive");
    if (f_.max_response_bytes <= 0) throw ValueError("max_response_bytes must be positive");
}

namespace {

// ---- URL splitting ----------------------------------------------------------------------

struct SplitUrl {
    std::string scheme;
    std::string authority;
    bool has_authority = false;
    std::string path, query, fragment;
    std::string user, password;
    std::string host;
    // Raw text after the colon, unchecked until read_port().
    std::string port_text;
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string clean_input(std::string_view url) {
    std::size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
    std::string out;
    out.reserve(url.size() - start);
    for (char c : url.substr(start))
        if (c != '\t' && c != '\r' && c != '\n') out += c;
    return out;
}

// Leaves rest untouched when the part before the first colon is no scheme. "localhost:8080/x" does
// read as scheme "localhost" with "8080/x" left over, so it fails a policy that lists only http
// and https.
void split_scheme(std::string& rest, SplitUrl& u) {
    auto colon = rest.find(':');
    if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(rest[0])) return;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = rest[i];
        if (!(is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return;
    }
    u.scheme = url_util::ascii_lower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
}

void split_authority_and_rest(const std::string& rest, SplitUrl& u) {
    std::string tail = rest;
    if (rest.rfind("//", 0) == 0) {
        auto end = rest.find_first_of("/?#", 2);
        u.has_authority = true;
        u.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        tail = end == std::string::npos ? "" : rest.substr(end);
    }
    // The fragment is cut off first because a "?" after "#" belongs to it: "/p#a?b" has path "/p",
    // fragment "a?b" and no query.
    if (auto hash = tail.find('#'); hash != std::string::npos) {
        u.fragment = tail.substr(hash + 1);
        tail.resize(hash);
    }
    if (auto q = tail.find('?'); q != std::string::npos) {
        u.query = tail.substr(q + 1);
        tail.resize(q);
    }
    u.path = tail;
}

// inet_pton takes no zone, so a suffix such as "%eth0" is removed first.
bool is_ipv6_text(const std::string& s) {
    std::string addr = s.substr(0, s.find('%'));
    in6_addr a6{};
    return inet_pton(AF_INET6, addr.c_str(), &a6) == 1;
}

bool is_future_literal(const std::string& s) {
    // "v", hex digits, ".", at least one more character.
    if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
    std::size_t i = 1;
    while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > 1 && i < s.size() && s[i] == '.' && i + 1 < s.size();
}

void check_brackets(const std::string& authority) {
    bool open = authority.find('[') != std::string::npos, close = authority.find(']') != std::string::npos;
    if (open != close) throw ValueError("Invalid IPv6 URL");
    if (!open) return;
    auto l = authority.find('[');
    // Searching from "[" onward catches a "]" that stands before it, as in "a]b[".
    auto r = authority.find(']', l);
    if (r == std::string::npos) throw ValueError("Invalid IPv6 URL");
    std::string inside = authority.substr(l + 1, r - l - 1);
    if (!is_ipv6_text(inside) && !is_future_literal(inside)) throw ValueError("Invalid IPv6 URL");
}

// Some characters turn into URL separators under NFKC: U+2100 becomes "a/c". A later step that
// normalises the host would then see a different one from the host checked here, so such an
// authority is refused.
void check_nfkc(const std::string& authority) {
    bool ascii = std::all_of(authority.begin(), authority.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return;
    // The separators already present are taken out, so one found after normalising must come from
    // another character.
    std::string bare;
    for (char c : authority)
        if (c != '@' && c != ':' && c != '#' && c != '?') bare += c;
    std::string norm = text::nfkc(bare);
    if (norm == bare) return;
    if (norm.find_first_of("/?#@:") != std::string::npos)
        throw ValueError("netloc '" + authority + "' contains invalid characters under NFKC normalization");
}

void split_host_port(SplitUrl& u) {
    const std::string& a = u.authority;
    // The last "@" ends the credentials: "a@b@h" has user "a@b" and host "h".
    auto at = a.rfind('@');
    std::string hostport = a;
    if (at != std::string::npos) {
        std::string info = a.substr(0, at);
        hostport = a.substr(at + 1);
        auto colon = info.find(':');
        u.user = info.substr(0, colon);
        if (colon != std::string::npos) u.password = info.substr(colon + 1);
    }
    if (auto l = hostport.find('['); l != std::string::npos) {
        auto r = hostport.find(']', l);
        u.host = hostport.substr(l + 1, r - l - 1);
        // An IPv6 address contains colons itself, so the port is looked for only after "]":
        // "[fd00::5]:8080" gives host "fd00::5" and port text "8080".
        auto colon = hostport.find(':', r);
        if (colon != std::string::npos) u.port_text = hostport.substr(colon + 1);
    } else {
        auto colon = hostport.find(':');
        u.host = hostport.substr(0, colon);
        if (colon != std::string::npos) u.port_text = hostport.substr(colon + 1);
    }
    u.host = text::lower(u.host);
}

// Both checks must see the whole authority before split_host_port() takes it apart, as that
// function validates nothing itself.
SplitUrl split_url(std::string_view raw) {
    SplitUrl u;
    std::string rest = clean_input(raw);
    split_scheme(rest, u);
    split_authority_and_rest(rest, u);
    check_brackets(u.authority);
    check_nfkc(u.authority);
    split_host_port(u);
    return u;
}

std::optional<int> read_port(const SplitUrl& u) {
    if (u.port_text.empty()) return std::nullopt;
    if (!std::all_of(u.port_text.begin(), u.port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        u.port_text.size() > 5)
        throw ValueError("Port could not be cast to integer value as '" + u.port_text + "'");
    int port = std::stoi(u.port_text);
    if (port > 65535) throw ValueError("Port out of range 0-65535");
    return port;
}

std::string reassemble(const SplitUrl& u) {
    std::string out;
    if (!u.scheme.empty()) out += u.scheme + ":";
    if (u.has_authority || !u.authority.empty()) out += "//" + u.authority;
    out += u.path;
    if (!u.query.empty()) out += "?" + u.query;
    if (!u.fragment.empty()) out += "#" + u.fragment;
    return out;
}

// ---- address classes --------------------------------------------------------------------

using V6 = std::array<unsigned char, 16>;

struct Prefix {
    V6 net;
    int bits;
};

V6 v6(const char* text) {
    V6 a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

// Compares whole bytes, then the leftover bits under a mask. For fe80::/10 that is one byte and
// two bits with mask 0xC0, so fea0:: matches because 0xA0 & 0xC0 is 0x80. With 128 bits rem is 0,
// and the function returns before index 16 is touched.
bool in_prefix(const V6& a, const Prefix& p) {
    int full = p.bits / 8, rem = p.bits % 8;
    if (std::memcmp(a.data(), p.net.data(), static_cast<std::size_t>(full)) != 0) return false;
    if (rem == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rem));
    return (a[static_cast<std::size_t>(full)] & mask) == (p.net[static_cast<std::size_t>(full)] & mask);
}

bool in_any(const V6& a, const std::vector<Prefix>& list) {
    return std::any_of(list.begin(), list.end(), [&](const Prefix& p) { return in_prefix(a, p); });
}

std::vector<Prefix> prefixes(std::initializer_list<std::pair<const char*, int>> items) {
    std::vector<Prefix> out;
    for (auto [t, b] : items) out.push_back({v6(t), b});
    return out;
}

// IPv4 networks as ::ffff:a.b.c.d/96+n so that one matcher serves both families.
std::vector<Prefix> v4_prefixes(std::initializer_list<std::pair<const char*, int>> items) {
    std::vector<Prefix> out;
    for (auto [t, b] : items) out.push_back({v6((std::string("::ffff:") + t).c_str()), 96 + b});
    return out;
}

struct V4Classes {
    std::vector<Prefix> multicast = v4_prefixes({{"224.0.0.0", 4}});
    std::vector<Prefix> link_local = v4_prefixes({{"169.254.0.0", 16}});
    std::vector<Prefix> reserved = v4_prefixes({{"240.0.0.0", 4}});
    std::vector<Prefix> loopback = v4_prefixes({{"127.0.0.0", 8}});
    std::vector<Prefix> priv = v4_prefixes({{"0.0.0.0", 8}, {"10.0.0.0", 8}, {"127.0.0.0", 8}, {"169.254.0.0", 16},
                                            {"172.16.0.0", 12}, {"192.0.0.0", 24}, {"192.0.0.170", 31},
                                            {"192.0.2.0", 24}, {"192.168.0.0", 16}, {"198.18.0.0", 15},
                                            {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"240.0.0.0", 4},
                                            {"255.255.255.255", 32}});
    std::vector<Prefix> priv_except = v4_prefixes({{"192.0.0.9", 32}, {"192.0.0.10", 32}});
};

// Used for addresses that are not IPv4-mapped; parse_address() flags mapped ones for the IPv4
// tables.
struct V6Classes {
    std::vector<Prefix> multicast = prefixes({{"ff00::", 8}});
    std::vector<Prefix> link_local = prefixes({{"fe80::", 10}});
    std::vector<Prefix> reserved = prefixes({{"::", 8}, {"100::", 8}, {"200::", 7}, {"400::", 6}, {"800::", 5},
                                             {"1000::", 4}, {"4000::", 3}, {"6000::", 3}, {"8000::", 3},
                                             {"a000::", 3}, {"c000::", 3}, {"e000::", 4}, {"f000::", 5},
                                             {"f800::", 6}, {"fe00::", 9}});
    std::vector<Prefix> priv = prefixes({{"::1", 128}, {"::", 128}, {"::ffff:0:0", 96}, {"64:ff9b:1::", 48},
                                         {"100::", 64}, {"2001::", 23}, {"2001:db8::", 32}, {"2002::", 16},
                                         {"3fff::", 20}, {"fc00::", 7}, {"fe80::", 10}});
    std::vector<Prefix> priv_except = prefixes({{"2001:1::1", 128}, {"2001:1::2", 128}, {"2001:3::", 32},
                                                {"2001:4:112::", 48}, {"2001:20::", 28}, {"2001:30::", 28}});
};

const V4Classes& v4_classes() {
    // Built on first use and then shared; C++ makes the initialisation of a local static
    // thread-safe.
    static const V4Classes c;
    return c;
}
const V6Classes& v6_classes() {
    static const V6Classes c;
    return c;
}

// Reads dotted-decimal IPv4 or IPv6 (zone dropped); IPv4 lands in ::ffff:0:0/96.
std::optional<std::pair<V6, bool>> parse_address(std::string_view text) {
    std::string s(text);
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
        V6 a{};
        a[10] = a[11] = 0xFF;
        std::memcpy(a.data() + 12, &a4, 4);
        return std::make_pair(a, true);
    }
    s = s.substr(0, s.find('%'));
    V6 a{};
    if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
    static const Prefix mapped{v6("::ffff:0:0"), 96};
    return std::make_pair(a, in_prefix(a, mapped));
}

bool v4_allowed(const V6& a, bool allow_private) {
    const auto& c = v4_classes();
    bool unspecified = std::all_of(a.begin() + 12, a.end(), [](unsigned char b) { return b == 0; });
    if (unspecified || in_any(a, c.multicast) || in_any(a, c.link_local) || in_any(a, c.reserved)) return false;
    if (in_any(a, c.loopback)) return true;
    return allow_private && in_any(a, c.priv) && !in_any(a, c.priv_except);
}

// With allow_private set, fd12::1 passes through fc00::/7, while fe80::1 stays refused: link_local
// is tested before priv, which lists its range too.
bool v6_allowed(const V6& a, bool allow_private) {
    const auto& c = v6_classes();
    bool unspecified = std::all_of(a.begin(), a.end(), [](unsigned char b) { return b == 0; });
    if (unspecified || in_any(a, c.multicast) || in_any(a, c.link_local) || in_any(a, c.reserved)) return false;
    if (a == v6("::1")) return true;
    return allow_private && in_any(a, c.priv) && !in_any(a, c.priv_except);
}

// ---- look-up ----------------------------------------------------------------------------

struct LookupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns the host's IPv4 and IPv6 addresses as text, without repeats and in the resolver's order.
// Entries of another family are skipped, so the list can be empty although the look-up worked.
std::vector<std::string> look_up(const std::string& host, std::optional<int> port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = port && *port != 0 ? std::to_string(*port) : "";
    int rc = getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &res);
    if (rc != 0) {
        // Thrown and caught at once because throw_with_nested() attaches the exception being
        // handled; this keeps the resolver's reason inside the LocalHttpError.
        try {
            throw LookupError(gai_strerror(rc));
        } catch (...) {
            std::throw_with_nested(LocalHttpError("host could not be resolved: " + host));
        }
    }
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN + 16] = {0};
        if (p->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
        } else if (p->ai_family == AF_INET6) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
            inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
            // A scoped address gets its zone number, as in "fe80::1%2". The percent sign, up to
            // ten digits and the final NUL fit into the 16 extra bytes of buf.
            if (s6->sin6_scope_id) std::snprintf(buf + std::strlen(buf), 16, "%%%u", s6->sin6_scope_id);
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    freeaddrinfo(res);
    return out;
}

}  // namespace

bool _ip_allowed(std::string_view address, const LocalHttpPolicy& policy) {
    auto parsed = parse_address(address);
    if (!parsed) return false;
    auto& [a, v4] = *parsed;
    return v4 ? v4_allowed(a, policy.allow_private_ips()) : v6_allowed(a, policy.allow_private_ips());
}

// The tests that need no network come first, so a refused scheme, a missing host or credentials
// never cause a look-up.
AcceptedUrl accept_local_url(std::string_view url, const LocalHttpPolicy& policy) {
    SplitUrl u = split_url(url);
    const auto& schemes = policy.allowed_schemes();
    if (std::find(schemes.begin(), schemes.end(), u.scheme) == schemes.end())
        throw LocalHttpError("scheme not allowed: '" + u.scheme + "'");
    if (u.host.empty()) throw LocalHttpError("URL has no host");
    if (!u.user.empty() || !u.password.empty()) throw LocalHttpError("credentials in URL are not allowed");
    AcceptedUrl accepted{reassemble(u), u.host, std::nullopt, {}};
    // A host listed by name is accepted without a look-up. Its port and addresses stay empty, so
    // CurlTransport does not pin it and libcurl resolves the name itself.
    for (const auto& h : policy.allowed_hosts())
        if (text::lower(h) == u.host) return accepted;
    if (!policy.allow_private_ips()) throw LocalHttpError("host not allowed: " + u.host);
    accepted.port = read_port(u);
    std::vector<std::string> addresses = look_up(u.host, accepted.port);
    // An empty list would pass the loop below, which would find nothing to refuse.
    if (addresses.empty()) throw LocalHttpError("host not allowed: " + u.host);
    for (const auto& a : addresses)
        if (!_ip_allowed(a, policy)) throw LocalHttpError("host not allowed: " + u.host);
    accepted.addresses = std::move(addresses);
    return accepted;
}

// Does the full check, including any look-up, but drops the addresses; a request needs
// accept_local_url() to have them pinned.
std::string validate_local_url(std::string_view url, const LocalHttpPolicy& policy) {
    return accept_local_url(url, policy).url;
}

// Names match without regard to ASCII case; if several match, the last one in iteration order is
// returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : headers)
        if (url_util::ascii_lower(k) == url_util::ascii_lower(name)) found = v;
    return found;
}

// ---- transport --------------------------------------------------------------------------

namespace {

void refuse_unsafe_header(const std::string& name, const std::string& value) {
    // A line break would end the header early and start another one. The length 3 is needed
    // because the set itself holds a NUL, at which a plain literal would stop.
    auto bad = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
    if (bad(name) || bad(value)) throw ValueError("Invalid header value for " + text::repr(name));
}

// A redirect status without a target header counts as an ordinary answer.
bool is_redirect(const http::Response& r) {
    static const std::set<int> codes{301, 302, 303, 307, 308};
    return codes.count(r.status) && (r.headers.get("Location") || r.headers.get("URI"));
}

// libcurl's pinning entry: "host:port:addr,addr" (IPv6 addresses in brackets).
std::string resolve_entry(const std::string& url, const ConnectionLimits& limits) {
    // libcurl matches the entry by host and port, so a missing or zero port is replaced by the one
    // in the URL or the scheme's default.
    int port = limits.port.value_or(0);
    if (!limits.port || port == 0) {
        auto parts = url_util::parse(url);
        port = parts && parts->port ? *parts->port : (parts && parts->scheme == "https" ? 443 : 80);
    }
    std::string entry = limits.host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < limits.addresses.size(); ++i) {
        std::string a = limits.addresses[i].substr(0, limits.addresses[i].find('%'));
        if (i) entry += ",";
        entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    return entry;
}

}  // namespace

CurlTransport::CurlTransport(std::optional<std::filesystem::path> ca_file) : ca_file_(std::move(ca_file)) {}

HttpResponse CurlTransport::request(const std::string& method, const std::string& url, const Headers& headers,
                                    const std::optional<std::string>& body, const std::optional<std::string>& content_type,
                                    double timeout, const ConnectionLimits& limits) {
    http::Request req;
    req.method = text::upper(method);
    req.url = url;
    for (const auto& [k, v] : headers) {
        refuse_unsafe_header(k, v);
        req.headers.set(k, v);
    }
    if (content_type && !content_type->empty()) {
        refuse_unsafe_header("Content-Type", *content_type);
        req.headers.set("Content-Type", *content_type);
    }
    // Asks for an uncompressed body, since nothing in this function decodes one.
    req.headers.set("Accept-Encoding", "identity");
    req.headers.set("Connection", "close");
    req.body = body;
    // Rounded up so that a tiny timeout does not become 0 ms: 0.0004 s gives 1 ms.
    auto ms = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000.0)));
    req.connect_timeout = ms;
    req.read_timeout = ms;
    if (limits.total_timeout > 0)
        req.total_timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(limits.total_timeout * 1000.0)));
    req.stop = limits.stop;
    // A proxy would make the connection to the target itself, and the pinned addresses would have
    // no effect on it.
    req.use_proxy = false;
    req.ca_file = ca_file_;
    if (!limits.addresses.empty()) req.resolve.push_back(resolve_entry(url, limits));
    if (limits.max_body_bytes) req.max_body_bytes = *limits.max_body_bytes;

    http::HttpSession session;
    http::Response resp = session.request(req);
    // Tested before the general case so that an oversized answer is reported as a refusal and not
    // as a failed transfer.
    if (resp.error_kind == http::ErrorKind::TooLarge) throw LocalHttpError("response too large");
    if (resp.error_kind != http::ErrorKind::None) throw OSError(resp.error);
    // The new target has not been through accept_local_url(), so a redirect ends the call.
    if (is_redirect(resp)) throw LocalHttpError("redirect refused: " + std::to_string(resp.status));
    HttpResponse out;
    out.status = resp.status;
    out.body = std::move(resp.body);
    for (auto& [k, v] : resp.headers.items) out.headers[k] = v;
    return out;
}

// ---- client -----------------------------------------------------------------------------

LocalHttpClient::LocalHttpClient(std::string_view base_url, LocalHttpClientOptions options)
    : policy_(options.policy.value_or(LocalHttpPolicy{})) {
    // Unless the host is listed by name this looks it up, so construction fails when the name
    // cannot be resolved. Trailing slashes go because url() and _request() put one before each
    // path.
    base_url_ = validate_local_url(text::rstrip_chars(base_url, "/"), policy_);
    transport_ = options.transport ? options.transport : std::make_shared<CurlTransport>();
    token_provider_ = std::move(options.token_provider);
    token_scheme_ = text::strip(options.token_scheme);
    stop_ = std::move(options.stop);
    if (token_scheme_.find_first_of("\r\n:") != std::string::npos) throw LocalHttpError("invalid token scheme");
}

std::string LocalHttpClient::url(std::string_view path) const {
    return validate_local_url(base_url_ + "/" + text::lstrip_chars(path, "/"), policy_);
}

Headers LocalHttpClient::_headers() const {
    Headers h{{"Accept", "application/json"}, {"User-Agent", "KELVA-Agentic/1.0"}};
    // The provider is asked for each request, so a renewed token is picked up without a new
    // client. An empty token sends no Authorization header, and strip() removes the gap left by an
    // empty scheme.
    if (token_provider_) {
        std::string token = token_provider_();
        if (!token.empty()) h["Authorization"] = text::strip(token_scheme_ + " " + token);
    }
    return h;
}

HttpResponse LocalHttpClient::_request(const std::string& method, std::string_view path, const std::optional<std::string>& body,
                                       const std::optional<std::string>& content_type) const {
    // Checked before _headers() runs, so a refused target never leads to a call of the token
    // provider.
    AcceptedUrl target = accept_local_url(base_url_ + "/" + text::lstrip_chars(path, "/"), policy_);
    Headers headers = _headers();
    ConnectionLimits limits{target.host, target.port, target.addresses,
                            static_cast<std::size_t>(policy_.max_response_bytes()), policy_.total_timeout(), stop_};
    HttpResponse resp = transport_->request(method, target.url, headers, body, content_type, policy_.timeout(), limits);
    // CurlTransport is given the same limit; this test also covers a transport from the options
    // that ignores it.
    if (static_cast<long long>(resp.body.size()) > policy_.max_response_bytes()) throw LocalHttpError("response too large");
    if (resp.status >= 400) throw LocalHttpError("HTTP " + std::to_string(resp.status));
    return resp;
}

namespace {
Json parse_body(const std::string& body) { return json_text::parse(text::sanitize_utf8(body)); }
}  // namespace

// An empty body goes to the parser too, unlike in post_json().
Json LocalHttpClient::get_json(std::string_view path) const { return parse_body(_request("GET", path).body); }

HttpResponse LocalHttpClient::get_bytes(std::string_view path) const { return _request("GET", path); }

Json LocalHttpClient::post_json(std::string_view path, const Json& payload) const {
    json_text::DumpOptions sorted;
    sorted.sort_keys = true;
    HttpResponse resp = _request("POST", path, json_text::dumps(payload, sorted), std::string("application/json"));
    // An answer without a body, such as a 204, becomes {} instead of a parse error.
    if (resp.body.empty()) return Json::object();
    return parse_body(resp.body);
}

namespace {
// Each CR and LF becomes one space, so a field value with several lines is sent as a single line.
std::string clean(const std::string& s) {
    std::string out = s;
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}
}  // namespace

// Writes each field as its own part and the file last. The caller must pick a boundary that does
// not occur in the values or the content; it is not searched for here.
std::string encode_multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& file_field,
                             const std::string& filename, std::string_view content, const std::string& content_type,
                             const std::string& boundary) {
    // Quotes and line breaks would end the quoted file name early, so they are dropped: a"b.pdf is
    // sent as ab.pdf.
    std::string safe_name;
    for (char c : filename)
        if (c != '"' && c != '\r' && c != '\n') safe_name += c;
    std::string out;
    for (const auto& [name, value] : fields) {
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + clean(name) + "\"\r\n\r\n";
        out += clean(value) + "\r\n";
    }
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" + safe_name + "\"\r\n";
    out += "Content-Type: " + content_type + "\r\n\r\n";
    out += content;
    // The line break before the closing mark belongs to the boundary, not to the file's bytes.
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

Json LocalHttpClient::post_multipart(std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields,
                                     const std::string& file_field, const std::string& filename, std::string_view content,
                                     const std::string& content_type, const std::string& boundary) const {
    std::string body = encode_multipart(fields, file_field, filename, content, content_type, boundary);
    HttpResponse resp = _request("POST", path, body, "multipart/form-data; boundary=" + boundary);
    std::string answer = text::strip(text::sanitize_utf8(resp.body));
    if (answer.empty()) return Json::object();
    // A JSON answer is returned as it is and may be no object: 42 gives a number. Other text is
    // taken as an id, so abc-123 gives {"id": "abc-123"}, with stray quotes at either end cut off.
    if (auto parsed = json_text::try_parse(answer)) return *parsed;
    std::size_t b = 0, e = answer.size();
    while (b < e && answer[b] == '"') ++b;
    while (e > b && answer[e - 1] == '"') --e;
    return Json{{"id", answer.substr(b, e - b)}};
}

}  // namespace agentic::connectors::local_http
