// The hardened loopback HTTP layer of the connectors: a URL policy that lets requests reach
// only this machine (or private addresses where allowed), a client that applies it to every
// request, and the multipart encoder of uploads.
//
// validate_local_url splits a URL by fixed rules (no decoding or completion of the host), so
// the host it judges is the host the request goes to. A host outside the allow-list is looked
// up once; LocalHttpClient then pins the connection to the addresses that passed, so a name
// that changes its answer between the check and the connection reaches nothing new.
// CurlTransport never uses a proxy, refuses every redirect, refuses CR, LF and NUL in header
// values and stops reading a body past the client's size limit.
//
// Thread safety: policies and clients are immutable; a client may serve several threads as
// far as its transport and token provider allow (CurlTransport keeps no state). Errors:
// LocalHttpError for refusals, ValueError for a malformed URL or policy, OSError for a
// failed connection or time-out, the JSON reader's parse_error for a body that is no JSON.
#pragma once

#include "agentic/connectors/errors.h"
#include "platform/json_text.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace agentic::connectors::local_http {

struct LocalHttpPolicyFields {
    std::vector<std::string> allowed_hosts = {"localhost", "127.0.0.1", "::1"};
    bool allow_private_ips = true;
    std::vector<std::string> allowed_schemes = {"http", "https"};
    double timeout = 10.0;  // each wait: the connection, and every pause between bytes
    // The whole exchange: a peer that trickles bytes never lets the per-wait time-out fire.
    double total_timeout = 60.0;
    long long max_redirects = 0;  // read by nothing: every redirect is refused
    long long max_response_bytes = 2097152;
};

class LocalHttpPolicy {
public:
    // ValueError "timeout must be positive" / "total_timeout must be positive" /
    // "max_response_bytes must be positive".
    explicit LocalHttpPolicy(LocalHttpPolicyFields fields = {});

    const std::vector<std::string>& allowed_hosts() const { return f_.allowed_hosts; }
    bool allow_private_ips() const { return f_.allow_private_ips; }
    const std::vector<std::string>& allowed_schemes() const { return f_.allowed_schemes; }
    double timeout() const { return f_.timeout; }
    double total_timeout() const { return f_.total_timeout; }
    long long max_redirects() const { return f_.max_redirects; }
    long long max_response_bytes() const { return f_.max_response_bytes; }
    const LocalHttpPolicyFields& fields() const { return f_; }

private:
    LocalHttpPolicyFields f_;
};

// A URL the policy accepted, with what the connection needs to stay on it.
struct AcceptedUrl {
    std::string url;                     // re-assembled from its parts
    std::string host;                    // lower case, without brackets
    std::optional<int> port;             // read only on the look-up path
    std::vector<std::string> addresses;  // the addresses that passed; empty on the allow-list path
};

// The URL re-assembled when the policy accepts it.
std::string validate_local_url(std::string_view url, const LocalHttpPolicy& policy);
// The same check, keeping the addresses the look-up found.
AcceptedUrl accept_local_url(std::string_view url, const LocalHttpPolicy& policy);

// Whether one looked-up address passes (module-private in spirit; tests call it).
bool _ip_allowed(std::string_view address, const LocalHttpPolicy& policy);

struct HttpResponse {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names as sent; the last value of a name stands
    // Case-blind lookup of one header.
    std::optional<std::string> header(std::string_view name) const;
};

using Headers = std::map<std::string, std::string>;

// Where one connection may go and how much it may read (the client's own limits).
struct ConnectionLimits {
    std::string host;
    std::optional<int> port;
    std::vector<std::string> addresses;  // pin the connection to these; empty: connect by name
    std::optional<std::size_t> max_body_bytes;
    double total_timeout = 0;  // seconds for the whole exchange; 0: none
    std::stop_token stop = {};  // a stop ends the exchange at once (OSError "cancelled")
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual HttpResponse request(const std::string& method, const std::string& url, const Headers& headers,
                                 const std::optional<std::string>& body, const std::optional<std::string>& content_type,
                                 double timeout, const ConnectionLimits& limits) = 0;
};

// The standard transport over libcurl: HTTP/1.1, one connection per request, no content
// coding, TLS with certificate and host-name checks.
class CurlTransport : public HttpTransport {
public:
    // ca_file: extra trusted certificates (PEM) beside the system's.
    explicit CurlTransport(std::optional<std::filesystem::path> ca_file = std::nullopt);
    HttpResponse request(const std::string& method, const std::string& url, const Headers& headers,
                         const std::optional<std::string>& body, const std::optional<std::string>& content_type,
                         double timeout, const ConnectionLimits& limits) override;

private:
    std::optional<std::filesystem::path> ca_file_;
};

// Asked once per request; an empty result means no token.
using TokenProvider = std::function<std::string()>;

struct LocalHttpClientOptions {
    std::optional<LocalHttpPolicy> policy = std::nullopt;
    std::shared_ptr<HttpTransport> transport = nullptr;
    TokenProvider token_provider = nullptr;
    std::string token_scheme = "Bearer";
    // Ends every request of the client at once when a stop is requested.
    std::stop_token stop = {};
};

// "multipart/form-data" body: the text fields in order, then the one file part.
std::string encode_multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& file_field,
                             const std::string& filename, std::string_view content,
                             const std::string& content_type, const std::string& boundary);

class LocalHttpClient {
public:
    // LocalHttpError for a refused base URL or "invalid token scheme".
    explicit LocalHttpClient(std::string_view base_url, LocalHttpClientOptions options = {});

    const LocalHttpPolicy& policy() const { return policy_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& token_scheme() const { return token_scheme_; }

    // base_url, "/", the path without its leading "/"; validated again.
    std::string url(std::string_view path) const;

    Json get_json(std::string_view path) const;
    HttpResponse get_bytes(std::string_view path) const;
    Json post_json(std::string_view path, const Json& payload) const;
    Json post_multipart(std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& file_field, const std::string& filename, std::string_view content,
                        const std::string& content_type, const std::string& boundary) const;

    Headers _headers() const;
    HttpResponse _request(const std::string& method, std::string_view path, const std::optional<std::string>& body = std::nullopt,
                          const std::optional<std::string>& content_type = std::nullopt) const;

private:
    LocalHttpPolicy policy_;
    std::string base_url_;
    std::shared_ptr<HttpTransport> transport_;
    TokenProvider token_provider_;
    std::string token_scheme_;
    std::stop_token stop_;
};

}  // namespace agentic::connectors::local_http
