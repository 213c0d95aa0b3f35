// HTTP client over libcurl. An HttpSession owns one reused easy handle (keep-alive) and
// default headers; it is not thread-safe: use one session per thread. Network failures are
// returned in the response (`error`), never thrown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Case-insensitive header lookup over received headers (names kept as sent).
struct Headers {
    std::vector<std::pair<std::string, std::string>> items;
    std::optional<std::string> get(std::string_view name) const;
    void set(std::string name, std::string value);  // replaces an existing name
};

enum class ErrorKind {
    None,
    ConnectionRefused,  // nothing listens / host unreachable
    Timeout,            // connect or read time-out
    Resolve,            // host name could not be resolved
    Tls,                // certificate or handshake failure
    Aborted,            // the caller's callback, cancel() or the request's stop token stopped it
    TooLarge,           // body over max_body_bytes
    Redirect,           // a redirect hop was refused by the redirect check
    Other,
};

struct MultipartField {
    std::string name;
    std::string value;          // field value or file content
    std::string filename;       // non-empty: sent as a file part
    std::string content_type;   // for file parts
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> params;  // encoded into the query
    Headers headers;
    std::optional<std::string> body;                          // raw body
    // Raw body read from this file while it is sent (length known up front); used when `body`
    // is empty. A file that cannot be opened fails the request (ErrorKind::Other).
    std::optional<std::filesystem::path> body_file;
    std::vector<MultipartField> multipart;                    // non-empty: multipart/form-data
    std::chrono::milliseconds connect_timeout{10000};
    // Whole-transfer limit; 0 = none.
    std::chrono::milliseconds total_timeout{0};
    // Fails when no byte arrives for this long (stalls); 0 = none.
    std::chrono::milliseconds read_timeout{0};
    bool follow_redirects = false;
    int max_redirects = 5;
    // Called before each redirect hop with the next absolute URL; false refuses the hop.
    std::function<bool(const std::string& next_url)> redirect_check;
    bool verify_tls = true;
    // Extra trusted certificates (PEM) beside the system store's.
    std::optional<std::filesystem::path> ca_file;
    // Pinned addresses, libcurl's "host:port:addr[,addr]" form: the connection goes there and
    // the host name is not resolved again. A loopback name (localhost, also "localhost.") is
    // always pinned to 127.0.0.1 and ::1: it is never looked up.
    std::vector<std::string> resolve;
    // false: no proxy, whatever the environment's proxy variables say. A loopback host
    // (127.0.0.0/8, ::1, localhost) never uses one either way.
    bool use_proxy = true;
    // Asks for a gzip or deflate content encoding and hands the body on decoded.
    bool decode_content = false;
    std::optional<std::uint64_t> range_start;                 // sends "Range: bytes=N-"
    std::size_t max_body_bytes = 0;                           // 0 = unlimited (buffered bodies)
    // A stop requested on this token (from any thread) ends the transfer within milliseconds,
    // also while it waits on a silent server, with ErrorKind::Aborted and the error "cancelled";
    // a token already stopped sends nothing. The default token never stops.
    std::stop_token stop;
};

struct Response {
    int status = 0;               // 0 when no HTTP answer arrived
    Headers headers;
    std::string body;             // empty when streamed to a callback
    std::string effective_url;
    ErrorKind error_kind = ErrorKind::None;
    std::string error;            // human-readable text of the failure
    bool ok() const { return error_kind == ErrorKind::None && status >= 200 && status < 300; }
    bool answered() const { return error_kind == ErrorKind::None && status != 0; }
};

// Receives body bytes as they arrive; return false to abort (error_kind Aborted).
using BodyCallback = std::function<bool(std::string_view chunk)>;
// Called once when the status line and headers are complete (before the body); false aborts.
using HeadersCallback = std::function<bool(int status, const Headers& headers)>;

class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    Headers& default_headers() { return default_headers_; }

    Response request(const Request& req);
    // Streams the body to on_body instead of buffering it.
    Response stream(const Request& req, const BodyCallback& on_body, const HeadersCallback& on_headers = {});

    // A thread-safe flag another thread may set to abort the transfer in progress.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Headers default_headers_;
};

// One-off requests with a fresh session.
Response get(const std::string& url, std::chrono::milliseconds timeout);
Response post_json(const std::string& url, const std::string& json_body, std::chrono::milliseconds timeout);

// Percent-encoding of a query component (spaces as "+", like form encoding).
std::string url_encode(std::string_view s);
std::string build_query(const std::vector<std::pair<std::string, std::string>>& params);
// Percent-decoding of a form component: "+" as a blank, escapes decoded as UTF-8 (invalid
// sequences become U+FFFD).
std::string url_decode(std::string_view s);
// A query string decoded as an HTML form: fields without "=" or with an empty value are
// dropped; a repeated name keeps its first value.
std::map<std::string, std::string> parse_form_query(std::string_view query);

// 127.0.0.0/8, "localhost" (also "localhost."), ::1 (also in brackets) and IPv4 loopback
// mapped into IPv6.
bool is_loopback_host(std::string_view host);

}  // namespace http
