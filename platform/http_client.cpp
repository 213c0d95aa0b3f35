/*
 * Runs HTTP requests over libcurl one redirect hop at a time, with URL, form and loopback helpers
 * beside it. HttpSession::request and stream both enter Impl::perform, which builds an Outgoing,
 * configures the easy handle afresh for the hop, runs it in drive(), and lets next_hop() rewrite
 * the Outgoing or end the loop. The libcurl callbacks report through the hop's Transfer, whose
 * flags set_hop_failure() reads before the libcurl code. A session shares one easy and one multi
 * handle between its requests, so it runs one at a time, while cancel() may come from another
 * thread.
 */
#include "platform/http_client.h"
#include "platform/text.h"

#include "platform/url.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// Sessions may be built on several threads at once; call_once makes the later ones wait until
// libcurl's global state is ready.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 0x7F can give.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text and must not outlive it. Stripping '\r' and '\n' is
// what lets on_header_line recognise the blank line that ends a header block.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Used when no flag in Transfer or HopEnd explains the failure. A timeout here is the connect
// limit or the total deadline; the stall limit is found in drive() and never comes through this
// table.
ErrorKind map_code(CURLcode code) {
    switch (code) {
        case CURLE_OK: return ErrorKind::None;
        case CURLE_COULDNT_CONNECT: return ErrorKind::ConnectionRefused;
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::Resolve;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED: return ErrorKind::Tls;
        case CURLE_WRITE_ERROR:
        // libcurl gives these codes when a callback refuses to go on. A request body file that
        // fails while being read also ends here, through CURL_READFUNC_ABORT.
        case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Aborted;
        case CURLE_FILESIZE_EXCEEDED: return ErrorKind::TooLarge;
        case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::Redirect;
        default: return ErrorKind::Other;
    }
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// State of one hop, shared with the libcurl callbacks.
struct Transfer {
    const Request* req = nullptr;
    const BodyCallback* on_body = nullptr;
    const HeadersCallback* on_headers = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    Response* resp = nullptr;

    // Joins the two ways to stop: the session's cancel() and the stop token of the request. The
    // callbacks and drive() all ask here, so both ways act at the same points.
    bool stop_asked() const { return cancelled->load() || req->stop.stop_requested(); }
    // True collects the body in resp, under max_body_bytes; false hands each piece to on_body and
    // leaves resp->body empty.
    bool buffered = true;

    int status = 0;
    Headers headers;
    bool in_headers = true;
    bool skip_body = false;    // body of a redirect we follow
    bool headers_told = false; // on_headers already called for the final response
    bool user_abort = false;
    bool too_large = false;
    std::size_t body_bytes = 0;
    // Starts at the creation of the hop, so time spent resolving and connecting also counts
    // towards the read_timeout stall limit.
    Clock::time_point last_activity = Clock::now();
    // Last upload count seen by on_progress, kept to tell real upload progress from a mere repeat
    // call.
    curl_off_t last_up = 0;
};

// libcurl calls this once per header line, status line and closing blank line included. Returning
// anything but n makes it fail the transfer, so returning 0 is how a stop is carried out, with
// user_abort set first to record why.
std::size_t on_header_line(char* data, std::size_t size, std::size_t nitems, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t n = size * nitems;
    t->last_activity = Clock::now();
    if (t->stop_asked()) {
        t->user_abort = true;
        return 0;
    }
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after 1xx or a proxy answer): only the last one's headers count.
        t->headers.items.clear();
        t->in_headers = true;
        auto sp = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" has it at
        // index 8, so substr(9, 3) gives "404". A line without a space gives status 0.
        t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        return n;
    }
    std::string_view tl = trim(line);
    if (tl.empty()) {
        // Trailers may follow a chunked body; a blank line after the header block has ended must
        // not run the decisions below again.
        if (!t->in_headers) return n;
        t->in_headers = false;
        // An interim answer such as 100 is not the response: wait for the next status line, which
        // clears these headers.
        if (t->status < 200) return n;
        // Mirrors the test in next_hop(): a 3xx without Location is an answer in itself, so its
        // body is kept and on_headers hears of it. When the hop is refused later, the body has
        // already been dropped.
        t->skip_body = t->req->follow_redirects && is_redirect_status(t->status) && t->headers.get("Location");
        if (!t->skip_body && t->on_headers && *t->on_headers && !t->headers_told) {
            t->headers_told = true;
            if (!(*t->on_headers)(t->status, t->headers)) {
                t->user_abort = true;
                return 0;
            }
        }
        return n;
    }
    // Splits at the first colon, so "Location: /a:b" gives the value "/a:b". Repeated names are
    // kept as separate items, and trailer fields are appended here too.
    auto colon = tl.find(':');
    if (colon != std::string_view::npos)
        t->headers.items.emplace_back(std::string(trim(tl.substr(0, colon))), std::string(trim(tl.substr(colon + 1))));
    return n;
}

// Request body streamed from a file.
struct FileBody {
    std::FILE* f = nullptr;
    curl_off_t size = 0;
    ~FileBody() {
        if (f) std::fclose(f);
    }
};

std::size_t on_read_body(char* buf, std::size_t size, std::size_t nitems, void* userp) {
    auto* fb = static_cast<FileBody*>(userp);
    std::size_t n = std::fread(buf, 1, size * nitems, fb->f);
    // fread returns 0 both at end of file and on error. Without this test a read error would look
    // like the normal end of the body.
    if (n == 0 && std::ferror(fb->f)) return CURL_READFUNC_ABORT;
    return n;
}

// Lets libcurl rewind the file when it has to send the body again on the same hop.
int on_seek_body(void* userp, curl_off_t offset, int origin) {
    auto* fb = static_cast<FileBody*>(userp);
    return fseeko(fb->f, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Receives the body after libcurl has undone any gzip or deflate coding, so body_bytes counts
// decoded bytes. As with headers, returning 0 for a piece that has data aborts the transfer.
std::size_t on_body_data(char* data, std::size_t size, std::size_t nmemb, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t n = size * nmemb;
    t->last_activity = Clock::now();
    if (t->stop_asked()) {
        t->user_abort = true;
        return 0;
    }
    // A dropped redirect body counts neither towards the size limit nor as data for on_body, but
    // it has already refreshed last_activity.
    if (t->skip_body) return n;
    t->body_bytes += n;
    if (t->buffered) {
        // A limit of 0 means no limit. With a limit of 1000, a total of exactly 1000 passes; at
        // 1001 the piece that crosses is not appended, though earlier pieces stay in resp->body.
        if (t->req->max_body_bytes && t->body_bytes > t->req->max_body_bytes) {
            t->too_large = true;
            return 0;
        }
        t->resp->body.append(data, n);
        return n;
    }
    if (t->on_body && *t->on_body && !(*t->on_body)(std::string_view(data, n))) {
        t->user_abort = true;
        return 0;
    }
    return n;
}

// While a large body is being sent, no header or body data arrives. Upload growth seen here
// refreshes last_activity, without which drive() would take a long upload for a stall.
int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userp);
    if (ulnow != t->last_up) {
        t->last_up = ulnow;
        t->last_activity = Clock::now();
    }
    if (t->stop_asked()) {
        t->user_abort = true;
        return 1;
    }
    return 0;
}

// Inserts the parameters before any fragment, since a fragment must come last: "/p?a=1#top" with
// b=2 becomes "/p?a=1&b=2#top".
std::string with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
    if (params.empty()) return url;
    std::string base = url, frag;
    auto hash = base.find('#');
    if (hash != std::string::npos) {
        frag = base.substr(hash);
        base.resize(hash);
    }
    char sep = base.find('?') == std::string::npos ? '?' : '&';
    // A URL that already ends in '?' or '&' needs no separator; 0 marks that none is added.
    if (!base.empty() && (base.back() == '?' || base.back() == '&')) sep = 0;
    std::string out = base;
    if (sep) out += sep;
    out += build_query(params);
    return out + frag;
}

// What a request stopped through its token reports: nothing of what arrived.
Response cancelled_response() {
    Response r;
    r.error_kind = ErrorKind::Aborted;
    r.error = "cancelled";
    return r;
}

// The one place that decides: a request to this machine never goes through a proxy, whatever
// the environment's proxy variables say; others follow them unless the caller said no.
bool proxy_allowed(const Request& req, const std::string& url) {
    if (!req.use_proxy) return false;
    // A URL that does not parse counts as not loopback, so the proxy settings apply to it.
    auto parts = url_util::parse(url);
    return !(parts && is_loopback_host(parts->host));
}

// A loopback name ("localhost", "localhost.") pinned to the loopback addresses in libcurl's
// "host:port:addr,addr" form, so no resolver is asked: none knows the name with its final
// dot. Addresses and other names need no pin.
std::optional<std::string> loopback_pin(const std::string& url) {
    auto parts = url_util::parse(url);
    if (!parts || !is_loopback_host(parts->host)) return std::nullopt;
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, parts->host.c_str(), &a4) == 1 || inet_pton(AF_INET6, parts->host.c_str(), &a6) == 1)
        return std::nullopt;
    int port = parts->port.value_or(parts->scheme == "https" ? 443 : parts->scheme == "http" ? 80 : 0);
    if (port <= 0) return std::nullopt;
    return parts->host + ":" + std::to_string(port) + ":127.0.0.1,[::1]";
}

// Compares scheme, host and port, with default ports filled in, so http without a port equals http
// with port 80. If either URL does not parse the answer is false, which makes next_hop() drop the
// credentials.
bool same_origin(const std::string& a, const std::string& b) {
    auto pa = url_util::parse(a), pb = url_util::parse(b);
    if (!pa || !pb) return false;
    auto port = [](const url_util::UrlParts& p) { return p.port.value_or(p.scheme == "https" ? 443 : 80); };
    return pa->scheme == pb->scheme && pa->host == pb->host && port(*pa) == port(*pb);
}

}  // namespace

// Returns the first match, ignoring ASCII case; later items of the same name can be reached only
// through items.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items)
        if (text::iequals_ascii(k, name)) return v;
    return std::nullopt;
}

// Leaves exactly one item with this name: the first match is overwritten in place, further ones
// are erased, and with no match the pair is appended. Setting "accept" over "Accept" also takes
// the new spelling.
void Headers::set(std::string name, std::string value) {
    bool placed = false;
    for (auto it = items.begin(); it != items.end();) {
        if (text::iequals_ascii(it->first, name)) {
            if (!placed) {
                // Copied rather than moved, because name is still compared with the items that
                // follow.
                it->first = name;
                it->second = value;
                placed = true;
                ++it;
            } else {
                it = items.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!placed) items.emplace_back(std::move(name), std::move(value));
}

struct HttpSession::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // Written by cancel() from other threads while perform() runs, hence atomic.
    std::atomic<bool> cancelled{false};

    Impl() {
        global_init();
        easy = curl_easy_init();
        multi = curl_multi_init();
    }
    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    Response perform(const Request& req, const Headers& defaults, const BodyCallback* on_body,
                     const HeadersCallback* on_headers, bool buffered);
};

namespace {

// What a request sends, as it changes from one redirect hop to the next.
struct Outgoing {
    std::string url;
    std::string method;
    std::optional<std::string> body;
    std::optional<std::filesystem::path> body_file;
    bool multipart = false;
    Headers headers;
    std::optional<Clock::time_point> deadline;
};

// Merges request and session defaults once, before the first hop; next_hop() then edits the
// result, so the caller's Request stays unchanged.
Outgoing outgoing_for(const Request& req, const Headers& defaults) {
    Outgoing out;
    out.url = with_query(req.url, req.params);
    out.method = req.method.empty() ? "GET" : req.method;
    // Later code compares with "POST", "HEAD" and the like exactly, so the method must be in upper
    // case.
    for (auto& c : out.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.body = req.body;
    // An in-memory body wins over a body file. Multipart wins over both, by the order of tests in
    // set_method_and_body().
    out.body_file = req.body ? std::nullopt : req.body_file;
    out.multipart = !req.multipart.empty();
    out.headers = defaults;
    // Request headers replace defaults of the same name; names repeated within the request itself
    // collapse to the last value.
    for (const auto& [k, v] : req.headers.items) out.headers.set(k, v);
    // A fixed end time, so total_timeout covers all hops together: with 10 s in total and 4 s
    // spent on the first hop, the second gets 6 s.
    if (req.total_timeout.count() > 0) out.deadline = Clock::now() + req.total_timeout;
    return out;
}

// What libcurl reads while a hop runs: it must outlive the hop.
struct HopResources {
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistFree> resolve_list;
    std::unique_ptr<curl_slist, SlistFree> header_list;
    std::unique_ptr<curl_mime, MimeFree> mime;
    FileBody file_body;
};

void set_transfer_options(CURL* easy, const Request& req, const Outgoing& out, Transfer& t, HopResources& res) {
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, res.errbuf);
    curl_easy_setopt(easy, CURLOPT_URL, out.url.c_str());
    // Stops libcurl from using signals for timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Redirects are left to next_hop(), so that the redirect check, the proxy choice and the
    // loopback pin are applied to each new URL.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // Despite its name, this must be 0 for on_progress to be called at all.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, req.verify_tls ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, req.verify_tls ? 2L : 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    if (req.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, req.ca_file->c_str());
    // An empty proxy string also makes libcurl ignore the proxy environment variables; leaving the
    // option unset would let them apply.
    if (!proxy_allowed(req, out.url)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // The caller's own pins come later and so win.
    if (auto pin = loopback_pin(out.url)) res.resolve_list.reset(curl_slist_append(res.resolve_list.release(), pin->c_str()));
    for (const auto& entry : req.resolve)
        res.resolve_list.reset(curl_slist_append(res.resolve_list.release(), entry.c_str()));
    if (res.resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, res.resolve_list.get());
    if (out.deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*out.deadline - Clock::now()).count();
        // 0 would mean no timeout to libcurl, so a deadline that has just passed (left = -30, say)
        // becomes 1 ms and fails at once.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
    if (req.decode_content) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    if (req.range_start) {
        std::string range = std::to_string(*req.range_start) + "-";
        // libcurl copies string options such as this one, so the local range may go out of scope.
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    }
}

// A body read from a file while it is sent; an error text when the file cannot be read.
std::optional<std::string> set_file_body(CURL* easy, const Outgoing& out, HopResources& res) {
    FileBody& fb = res.file_body;
    fb.f = std::fopen(out.body_file->c_str(), "rb");
    struct stat st{};
    if (!fb.f || ::fstat(fileno(fb.f), &st) != 0)
        return "cannot read request body file " + out.body_file->string() + ": " + std::strerror(errno);
    fb.size = static_cast<curl_off_t>(st.st_size);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read_body);
    curl_easy_setopt(easy, CURLOPT_READDATA, &fb);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek_body);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &fb);
    // POST without POSTFIELDS makes libcurl take the body from on_read_body. Other methods go
    // through UPLOAD, which sends PUT unless CUSTOMREQUEST renames it.
    if (out.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, fb.size);
    } else {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, fb.size);
        if (out.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, out.method.c_str());
    }
    return std::nullopt;
}

void set_multipart_body(CURL* easy, const Request& req, const Outgoing& out, HopResources& res) {
    res.mime.reset(curl_mime_init(easy));
    for (const auto& f : req.multipart) {
        curl_mimepart* part = curl_mime_addpart(res.mime.get());
        curl_mime_name(part, f.name.c_str());
        // The explicit size lets a value contain zero bytes; libcurl copies the data into the
        // part.
        curl_mime_data(part, f.value.data(), f.value.size());
        if (!f.filename.empty()) curl_mime_filename(part, f.filename.c_str());
        if (!f.content_type.empty()) curl_mime_type(part, f.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, res.mime.get());
    if (out.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, out.method.c_str());
}

// The method and body of the hop; an error text when a body file cannot be read.
std::optional<std::string> set_method_and_body(CURL* easy, const Request& req, const Outgoing& out,
                                               HopResources& res) {
    const std::string& method = out.method;
    const std::optional<std::string>& body = out.body;
    // HEAD sends no body, so a body file is not even opened for it.
    if (out.body_file && method != "HEAD" && !out.multipart) return set_file_body(easy, out, res);
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (out.multipart) {
        set_multipart_body(easy, req, out, res);
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        // Unlike other strings, POSTFIELDS is not copied: the body must stay alive and unchanged
        // until drive() returns, which holds as it belongs to perform()'s Outgoing. An empty
        // string stands in for no body, since null would turn libcurl to its read callback.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
    } else if (method != "GET" || body) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (body) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
        }
    }
    return std::nullopt;
}

void set_headers(CURL* easy, const Outgoing& out, HopResources& res) {
    auto add_header = [&](const std::string& line) {
        // Appending to a non-empty list returns the same head. Without release() first, reset()
        // would free the very list it is given.
        res.header_list.reset(curl_slist_append(res.header_list.release(), line.c_str()));
    };
    bool has_expect = false;
    for (const auto& [k, v] : out.headers.items) {
        if (text::iequals_ascii(k, "Expect")) has_expect = true;
        // "Name;" is libcurl's way of sending a header with an empty value.
        add_header(v.empty() ? k + ";" : k + ": " + v);
    }
    // A name with a colon and no value tells libcurl to leave out its own header. An Expect from
    // the caller is respected.
    if (!has_expect) add_header("Expect:");  // no 100-continue round trip for bodies
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, res.header_list.get());
}

struct HopEnd {
    CURLcode code = CURLE_OK;
    bool stalled = false;
};

// Drives the transfer ourselves so cancel() and the stall limit act within milliseconds.
HopEnd drive(CURLM* multi, CURL* easy, Transfer& t, const Request& req) {
    HopEnd end;
    bool stopped = false;
    curl_multi_add_handle(multi, easy);
    for (;;) {
        int still = 0;
        if (curl_multi_perform(multi, &still) != CURLM_OK) {
            // Stays as the result if no completion message is found below, and map_code() turns it
            // into ErrorKind::Other.
            end.code = CURLE_FAILED_INIT;
            break;
        }
        // Tested before the stop, so a transfer that has just finished keeps its real result.
        if (!still) break;
        if (t.stop_asked()) {
            t.user_abort = true;
            stopped = true;
            break;
        }
        int wait_ms = 100;
        if (req.read_timeout.count() > 0) {
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_activity);
            if (idle >= req.read_timeout) {
                end.stalled = stopped = true;
                break;
            }
            // Never sleeps past the stall limit: with read_timeout 250 and idle 200 it waits
            // min(100, 51) = 51 ms. The extra 1 makes up for idle being rounded down to whole
            // milliseconds.
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, (req.read_timeout - idle).count() + 1));
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    // A transfer stopped here has no completion message, so code stays CURLE_OK and stalled or
    // user_abort tells what happened.
    if (!stopped) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) end.code = msg->data.result;
    }
    // The easy handle must leave the multi handle before the next hop resets it and adds it again.
    curl_multi_remove_handle(multi, easy);
    return end;
}

void read_answer(CURL* easy, Transfer& t, const std::string& url, Response& resp) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Falls back to the status parsed from the header lines; 0 remains when no answer arrived.
    resp.status = static_cast<int>(status ? status : t.status);
    // Moves the headers out of t, so from here on they are read from resp.
    resp.headers = std::move(t.headers);
    char* eff = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) resp.effective_url = eff;
    else resp.effective_url = url;
}

// Sets the failure of a finished hop on resp; false when it has none.
bool set_hop_failure(const Transfer& t, const HopEnd& end, const Request& req, const HopResources& res,
                     Response& resp) {
    auto fail = [&](ErrorKind kind, std::string text) {
        resp.error_kind = kind;
        resp.error = std::move(text);
        return true;
    };
    if (t.too_large) return fail(ErrorKind::TooLarge, "response body larger than " + std::to_string(req.max_body_bytes) + " bytes");
    if (end.stalled) return fail(ErrorKind::Timeout, "no data received for " + std::to_string(req.read_timeout.count()) + " ms");
    // A stop through the token replaces the whole response, while cancel() or a callback returning
    // false keeps the status, headers and body received so far.
    if (t.user_abort && req.stop.stop_requested()) {
        resp = cancelled_response();
        return true;
    }
    if (t.user_abort) return fail(ErrorKind::Aborted, "transfer aborted");
    // libcurl's error buffer is more specific than the general text, but it can be empty, hence
    // the fallback.
    if (end.code != CURLE_OK)
        return fail(map_code(end.code), res.errbuf[0] ? std::string(res.errbuf) : std::string(curl_easy_strerror(end.code)));
    return false;
}

// Prepares the next hop of a followed redirect; false when resp is the answer (or now
// carries the refusal of the hop).
bool next_hop(CURL* easy, const Request& req, int hop, Outgoing& out, Response& resp) {
    if (!(req.follow_redirects && is_redirect_status(resp.status))) return false;
    char* next = nullptr;
    // libcurl gives the absolute target, with a relative Location already resolved. The string
    // belongs to the handle, so it is copied before the next reset.
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    if (!next) return false;  // a 3xx without Location is the answer itself
    std::string next_url = next;
    // hop counts from 0: with max_redirects 5, hops 0 to 4 may each be followed and a redirect
    // from hop 5 is refused. With 0 the first redirect is already an error.
    if (hop >= req.max_redirects) {
        resp.error_kind = ErrorKind::Redirect;
        resp.error = "too many redirects (" + std::to_string(req.max_redirects) + ")";
        return false;
    }
    if (req.redirect_check && !req.redirect_check(next_url)) {
        resp.error_kind = ErrorKind::Redirect;
        resp.error = "redirect refused: " + next_url;
        return false;
    }
    // POST with 301 or 302 becomes a GET without body, as does anything but HEAD with 303. PUT
    // with 302, and every method with 307 or 308, is repeated with its body.
    if (resp.status == 303 ? out.method != "HEAD" : ((resp.status == 301 || resp.status == 302) && out.method == "POST")) {
        out.method = "GET";
        out.body.reset();
        out.body_file.reset();
        out.multipart = false;
    }
    // Credentials go only to the origin they were meant for.
    if (!same_origin(out.url, next_url)) {
        auto& items = out.headers.items;
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [](const auto& kv) { return text::iequals_ascii(kv.first, "Authorization"); }),
                    items.end());
    }
    out.url = next_url;
    return true;
}

}  // namespace

Response HttpSession::Impl::perform(const Request& req, const Headers& defaults, const BodyCallback* on_body,
                                    const HeadersCallback* on_headers, bool buffered) {
    Response resp;
    // Clears what an earlier cancel() left behind, so that it does not stop this request.
    cancelled.store(false);
    if (!easy || !multi) {
        resp.error_kind = ErrorKind::Other;
        resp.error = "HTTP client unavailable";
        return resp;
    }
    if (req.stop.stop_requested()) return cancelled_response();
    // A stop requested from another thread wakes the wait in drive() at once.
    auto wake = [m = multi] { curl_multi_wakeup(m); };
    std::optional<std::stop_callback<decltype(wake)>> on_stop;
    if (req.stop.stop_possible()) on_stop.emplace(req.stop, wake);
    Outgoing out = outgoing_for(req, defaults);
    for (int hop = 0;; ++hop) {
        Transfer t;
        t.req = &req;
        t.on_body = on_body;
        t.on_headers = on_headers;
        t.cancelled = &cancelled;
        t.resp = &resp;
        t.buffered = buffered;
        // resp is shared by all hops, so nothing of an earlier hop's body may remain.
        resp.body.clear();

        // Clears the options of the previous hop, such as NOBODY or CUSTOMREQUEST, but keeps open
        // connections for reuse.
        curl_easy_reset(easy);
        HopResources res;
        set_transfer_options(easy, req, out, t, res);
        if (auto why = set_method_and_body(easy, req, out, res)) {
            resp.error_kind = ErrorKind::Other;
            resp.error = *why;
            return resp;
        }
        set_headers(easy, out, res);
        HopEnd end = drive(multi, easy, t, req);
        read_answer(easy, t, out.url, resp);
        if (set_hop_failure(t, end, req, res, resp)) return resp;
        if (!next_hop(easy, req, hop, out, resp)) return resp;
    }
}

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {}
HttpSession::~HttpSession() = default;

Response HttpSession::request(const Request& req) {
    return impl_->perform(req, default_headers_, nullptr, nullptr, true);
}

// The callbacks are passed by address, which is enough because perform() returns only after the
// transfer is over.
Response HttpSession::stream(const Request& req, const BodyCallback& on_body, const HeadersCallback& on_headers) {
    return impl_->perform(req, default_headers_, &on_body, &on_headers, false);
}

void HttpSession::cancel() {
    // The flag is set before the wakeup; the other way round, drive() could wake, find no stop and
    // go back to waiting.
    impl_->cancelled.store(true);
    if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

// Uses a session of its own, so no connection is reused between calls. A timeout of 0 sets no
// total deadline.
Response get(const std::string& url, std::chrono::milliseconds timeout) {
    HttpSession s;
    Request r;
    r.url = url;
    r.total_timeout = timeout;
    return s.request(r);
}

Response post_json(const std::string& url, const std::string& json_body, std::chrono::milliseconds timeout) {
    HttpSession s;
    Request r;
    r.method = "POST";
    r.url = url;
    r.body = json_body;
    r.headers.set("Content-Type", "application/json");
    r.total_timeout = timeout;
    return s.request(r);
}

// Form encoding: a space becomes '+', so a literal '+' must be escaped as "%2B". Other bytes are
// escaped one by one: 0xE9 has the halves 14 and 9 and gives "%E9".
std::string url_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        // Each pair writes at least '=', so out is empty only before the first pair.
        if (!out.empty()) out += '&';
        out += url_encode(k);
        out += '=';
        out += url_encode(v);
    }
    return out;
}

// Reverses url_encode() and accepts lower-case hex as well. A '%' without two hex digits after it
// is kept as it stands, so "100%" survives.
std::string url_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string raw;
    raw.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            raw += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            raw += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            raw += c;
        }
    }
    // Done on the whole result, since one character may come from several escapes, as "%C3%A9"
    // does.
    return text::sanitize_utf8(raw);
}

// Splits before decoding, so an escaped "%26" stays inside its value. Only the first '='
// separates: "t=a=b" gives t the value "a=b".
std::map<std::string, std::string> parse_form_query(std::string_view query) {
    std::map<std::string, std::string> out;
    for (const auto& field : text::split(query, "&")) {
        auto eq = field.find('=');
        // Fields without '=' or with an empty value are left out, so a caller cannot tell them
        // from absent ones.
        if (eq == std::string::npos || eq + 1 == field.size()) continue;
        // emplace keeps an existing key, so in "a=1&a=2" the first value wins.
        out.emplace(url_decode(std::string_view(field).substr(0, eq)), url_decode(std::string_view(field).substr(eq + 1)));
    }
    return out;
}

bool is_loopback_host(std::string_view host) {
    std::string h = lower(host);
    // "localhost." is the same name written fully qualified.
    if (h == "localhost" || h == "localhost.") return true;
    in_addr addr{};
    if (inet_pton(AF_INET, h.c_str(), &addr) == 1) return (ntohl(addr.s_addr) >> 24) == 127;
    // IPv6: ::1, also written in brackets, or an IPv4 loopback address mapped into IPv6.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

}  // namespace http
