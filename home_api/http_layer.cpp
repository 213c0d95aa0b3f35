/*
 * A small HTTP/1.1 server on IPv4 sockets that serves one request per connection. The accept loop
 * bounds the connections in total and per client address and hands each socket to an idle
 * connection thread or a new one. That thread reads the head, lets the handler answer or sends an
 * error itself, drains what the client still sends and closes the socket. The threads are detached
 * and meet in one shared state, guarded by its mutex and kept alive by shared ownership. To stop,
 * the accept loop is ended first; then the listening socket is closed and open connections are cut
 * off.
 */
#include "home_api/http_layer.h"

#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <deque>
#include <map>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace zandrel_home_api {

namespace {

using Clock = std::chrono::steady_clock;

// Strips blanks and tabs at both ends and a stray carriage return at the back. The result points
// into the caller's text and is valid only as long as that is.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // A status without an entry still gets a phrase: 206 gives "OK" and 418 gives "Error".
        default: return status >= 200 && status < 300 ? "OK" : "Error";
    }
}

std::string http_date() { return clock_util::strftime_utc("%a, %d %b %Y %H:%M:%S GMT"); }

// --- Connection ---------------------------------------------------------------------

Connection::Connection(int fd, std::string peer, const HttpLayerOptions& options)
    : fd_(fd), peer_(std::move(peer)), options_(options), deadline_(Clock::now() + options.request_deadline) {
    // A client that stops reading cannot hold a write (and its thread) for ever.
    timeval tv{};
    // The milliseconds are split into whole seconds and microseconds: 1500 ms gives 1 s and 500000
    // µs.
    tv.tv_sec = static_cast<time_t>(options.io_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options.io_timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The connection owns its descriptor; this is where a served socket is closed.
Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// Called from another thread to wake one that is blocked on this socket. It shuts the socket down
// but does not close it: a closed number could be given to a new file while the serving thread
// still uses it.
void Connection::abort() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Names are compared without regard to case, and the first of several equal headers wins.
std::optional<std::string> Connection::header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
        if (text::iequals_ascii(k, name)) return v;
    return std::nullopt;
}

// Waits for readable bytes within the per-wait time-out and the request deadline.
std::size_t Connection::recv_some(char* buf, std::size_t cap) {
    for (;;) {
        // The deadline runs from the creation of the connection and covers head and body together,
        // so a client sending one byte at a time cannot stretch it. With 800 ms left and a
        // time-out of 5000 ms the wait is 800 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        auto wait = std::min(left, options_.io_timeout);
        if (wait.count() <= 0) throw ConnectionError("timed out reading the request");
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (r < 0) {
            // A signal only interrupted the wait; the loop works out the remaining time again.
            if (errno == EINTR) continue;
            throw ConnectionError("poll failed: " + errno_text(errno));
        }
        if (r == 0) throw ConnectionError("timed out reading the request");
        ssize_t n = ::recv(fd_, buf, cap, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw ConnectionError("recv failed: " + errno_text(errno));
        }
        // Zero means that the peer has closed its sending side. It is passed on as a result,
        // because the callers judge it differently.
        return static_cast<std::size_t>(n);
    }
}

// Collects bytes up to the blank line, then splits the request line and the headers. Bytes that
// came after the blank line stay in the buffer for read_body.
Connection::ParseResult Connection::read_head() {
    char buf[8192];
    std::size_t end;
    for (;;) {
        // The whole buffer is searched each time, so an end mark split over two reads is found.
        end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) break;
        // Stops an endless head before more is read. The test after the loop is still needed: one
        // read can add up to 8192 bytes, so the end mark may arrive together with a head that is
        // already over the limit.
        if (buffer_.size() > options_.max_header_bytes) return ParseResult::TooLarge;
        std::size_t n;
        try {
            n = recv_some(buf, sizeof buf);
        } catch (const ConnectionError&) {
            // A client that sent nothing is let go without an answer; one that stopped in the
            // middle of its head is told about the time-out.
            return buffer_.empty() ? ParseResult::Closed : ParseResult::Timeout;
        }
        // The same distinction for a peer that closed: half a head is a bad request.
        if (n == 0) return buffer_.empty() ? ParseResult::Closed : ParseResult::Bad;
        buffer_.append(buf, n);
    }
    if (end > options_.max_header_bytes) return ParseResult::TooLarge;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);

    std::size_t line_end = head.find("\r\n");
    // Kept before the checks, so that the log line of a refused request can show it.
    request_line_ = head.substr(0, line_end);
    std::string_view line = request_line_;
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0) return ParseResult::Bad;
    method_ = std::string(line.substr(0, sp1));
    // In "GET /v1/health HTTP/1.1" the blanks are at 3 and 14, so the target is the 10 characters
    // from index 4.
    target_ = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    // A third blank in the line is refused, so a target with an unescaped blank does not pass.
    if (target_.empty() || version.substr(0, 5) != "HTTP/" || line.find(' ', sp2 + 1) != std::string_view::npos)
        return ParseResult::Bad;

    std::string_view rest = line_end == std::string::npos ? std::string_view{} : std::string_view(head).substr(line_end + 2);
    while (!rest.empty()) {
        auto eol = rest.find("\r\n");
        std::string_view h = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
        auto colon = h.find(':');
        // A header line without a colon or without a name makes the whole request bad.
        if (colon == std::string_view::npos || colon == 0) return ParseResult::Bad;
        headers_.emplace_back(std::string(h.substr(0, colon)), std::string(trim_ows(h.substr(colon + 1))));
    }
    return ParseResult::Ok;
}

// Returns up to n bytes, first from what read_head left over and then from the socket. The size
// limit is tested before anything is read.
std::string Connection::read_body(std::size_t n) {
    if (n > options_.max_body_bytes) throw BodyTooLarge("request body too large");
    std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
    buffer_.erase(0, out.size());
    // A client that sent Expect: 100-continue holds its body back until it is told to go on.
    // Nothing is sent if the whole body is already here.
    if (out.size() < n && !continue_sent_) {
        auto expect = header("Expect");
        if (expect && text::iequals_ascii(trim_ows(*expect), "100-continue")) send_all("HTTP/1.1 100 Continue\r\n\r\n");
        continue_sent_ = true;
    }
    char buf[16384];
    while (out.size() < n) {
        std::size_t got = recv_some(buf, std::min(sizeof buf, n - out.size()));
        // The peer closed early: the caller gets fewer bytes than it asked for, not an exception.
        if (got == 0) break;
        out.append(buf, got);
    }
    // Lets finish() work out whether part of the declared body is still to come.
    body_read_ += out.size();
    return out;
}

// Closing a socket that still has unread input makes TCP send a reset, which can destroy the
// answer before the client has read it. So leftover input is looked for and read away first.
void Connection::finish() {
    if (fd_ < 0) return;
    long long declared = 0;
    // A missing, unreadable or negative length counts as nothing declared.
    if (auto cl = header("Content-Length"); !cl || !text::parse_int(*cl, declared) || declared < 0) declared = 0;
    // With 5000 bytes declared and the body refused unread, 5000 is more than 0 and the socket is
    // drained.
    bool unread = !buffer_.empty() || static_cast<unsigned long long>(declared) > body_read_;
    if (!unread) {
        // Asks without waiting whether bytes have arrived that no header announced.
        pollfd p{fd_, POLLIN, 0};
        unread = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    }
    if (!unread) return;
    // The client sees the answer end; what it still sends is read and dropped until it closes,
    // for a bounded time and amount.
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + options_.linger;
    std::size_t dropped = 0;
    char buf[16384];
    // The amount is tested between reads, so the total can pass the limit by less than one buffer.
    while (dropped < options_.max_discard_bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        dropped += static_cast<std::size_t>(got);
    }
}

void Connection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // One send may take only part of the bytes; the loop goes on with the rest. MSG_NOSIGNAL
        // turns a broken connection into an error code instead of a SIGPIPE, which would by
        // default end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The socket is blocking, so this code means that the send time-out set in the
            // constructor has run out.
            if (errno == EAGAIN || errno == EWOULDBLOCK) throw ConnectionError("timed out writing the answer");
            throw ConnectionError("send failed: " + errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Ends without the blank line, so that send_answer can still add the Content-Length.
std::string Connection::status_head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    out += "Server: " + options_.server_header + "\r\n";
    out += "Date: " + http_date() + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    return out;
}

void Connection::send_answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body) {
    // One answer per connection. The status is set before the bytes go out, so a send that failed
    // half-way still counts and no second answer can follow it.
    if (status_ != 0) throw std::logic_error("answer already sent");
    status_ = status;
    if (options_.log) options_.log("\"" + request_line_ + "\" " + std::to_string(status) + " -");
    std::string out = status_head(status, headers);
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // HEAD gets the length of the body but not the body itself.
    if (method_ != "HEAD") out.append(body);
    send_all(out);
}

void Connection::start_stream(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (status_ != 0) throw std::logic_error("answer already sent");
    status_ = status;
    if (options_.log) options_.log("\"" + request_line_ + "\" " + std::to_string(status) + " -");
    // No length is announced, so the end of the connection is the end of the body.
    send_all(status_head(status, headers) + "\r\n");
}

// One piece may take several sends, so threads sharing a connection need a lock of their own
// around this call.
void Connection::write_piece(std::string_view bytes) { send_all(bytes); }

bool Connection::peer_gone(std::chrono::milliseconds timeout) const {
    // No events asked for: poll reports only a hang-up of both directions or an error.
    pollfd p{fd_, 0, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool Connection::peer_stopped_sending() const {
    // POLLRDHUP has to be asked for. It says that the peer sends no more, which is true both of a
    // half-closed connection and of one the peer has left.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP);
}

void Connection::send_layer_error(int status, const std::string& message) {
    if (options_.log) options_.log("code " + std::to_string(status) + ", message " + message);
    // The message may carry what the client sent (its method): written as a JSON text.
    std::string body = json_text::dumps_unicode(Json::object({{"error", text::sanitize_utf8(message)}}));
    // The client may already be gone. The caller still has its cleanup to do, so the failure stops
    // here.
    try {
        send_answer(status, {{"Content-Type", "application/json; charset=utf-8"}}, body);
    } catch (const std::exception&) {
    }
}

// --- HttpServer ---------------------------------------------------------------------

// State shared by the accept loop and the connection threads; each thread holds a share,
// so it outlives the server object when a thread is still finishing.
struct HttpServer::Shared {
    HttpLayerOptions options;
    RequestHandler handler;
    std::mutex mu;
    std::condition_variable cv;       // a connection ended
    std::condition_variable work_cv;  // a connection waits for an idle thread
    // Raised by the accept loop and lowered by the connection thread after serving, so a queued
    // connection counts against the bound as well.
    std::size_t active = 0;           // connections being served or waiting
    std::size_t idle = 0;             // threads waiting for a connection
    bool closing = false;
    // Socket and client address of connections handed to idle threads. Nobody else holds these
    // sockets until a thread takes them.
    std::deque<std::pair<int, std::string>> pending;
    // Points at objects on the stacks of the serving threads. They are added and removed under the
    // mutex, so server_close does not reach one that has been destroyed.
    std::set<Connection*> open;
    std::map<std::string, std::size_t> per_client;  // connections by client address
    std::size_t refusing = 0;                       // threads answering 429
};

namespace {

// How long a finished connection thread waits for the next connection before it ends.
constexpr auto IDLE_THREAD_LINGER = std::chrono::seconds(30);
// Threads answering clients over their share at once.
constexpr std::size_t MAX_REFUSING_THREADS = 16;

// One request of one connection, answered by the handler or by the layer itself.
void serve_connection(HttpServer::Shared& shared, int fd, std::string peer) {
    // Takes over the socket and closes it when this function returns.
    Connection conn(fd, std::move(peer), shared.options);
    {
        std::lock_guard<std::mutex> lk(shared.mu);
        shared.open.insert(&conn);
    }
    switch (conn.read_head()) {
        case Connection::ParseResult::Ok: {
            const auto& m = conn.method();
            bool known = false;
            // Method names are compared exactly, so "get" is not "GET".
            for (const auto& allowed : shared.options.methods) known = known || allowed == m;
            if (!known) {
                conn.send_layer_error(501, "Unsupported method (" + m + ")");
                break;
            }
            try {
                // The last stop for a handler's exceptions: leaving the thread function they would
                // end the process.
                shared.handler(conn);
            } catch (const std::exception& e) {
                if (shared.options.log) shared.options.log(std::string("request ended: ") + e.what());
            }
            break;
        }
        case Connection::ParseResult::Bad: conn.send_layer_error(400, "Bad request syntax"); break;
        case Connection::ParseResult::TooLarge: conn.send_layer_error(431, "Request header too large"); break;
        case Connection::ParseResult::Timeout: conn.send_layer_error(408, "Request timed out"); break;
        case Connection::ParseResult::Closed: break;
    }
    // Runs before the lock is taken, because draining a slow client may last for the whole linger
    // time.
    conn.finish();
    // Declared after the connection and so released before it: the pointer leaves the open set
    // while the object still exists, and the socket is closed outside the lock.
    std::lock_guard<std::mutex> lk(shared.mu);
    shared.open.erase(&conn);
    auto it = shared.per_client.find(conn.peer());
    // An address is removed with its last connection, so the map does not keep growing with each
    // client seen.
    if (it != shared.per_client.end() && --it->second == 0) shared.per_client.erase(it);
}

// A client over its share of connections: answered at once on a short thread of its own
// (bounded too: past that the connection is just closed), never queued behind its others.
void refuse_busy_client(std::shared_ptr<HttpServer::Shared> shared, int fd, std::string peer) {
    {
        std::lock_guard<std::mutex> lk(shared->mu);
        if (shared->refusing >= MAX_REFUSING_THREADS) {
            ::close(fd);
            return;
        }
        // Counted before the thread starts, so that the bound holds while threads are still being
        // made.
        ++shared->refusing;
    }
    auto refuse = [shared, fd, peer = std::move(peer)] {
        {
            // The inner block ends the connection before the count is lowered. The request head is
            // not read; the client gets its 429 straight away.
            Connection conn(fd, peer, shared->options);
            conn.send_layer_error(429, "Too many connections from this address");
            conn.finish();
        }
        std::lock_guard<std::mutex> lk(shared->mu);
        --shared->refusing;
    };
    try {
        std::thread(refuse).detach();
    } catch (const std::system_error&) {
        ::close(fd);
        // No thread could be made, so neither its cleanup nor its countdown will run; both are
        // done here.
        std::lock_guard<std::mutex> lk(shared->mu);
        --shared->refusing;
    }
}

// A connection thread: serves its connection, then takes waiting ones while there are any
// (threads are reused rather than made per connection), and ends after lingering idle.
void connection_thread(std::shared_ptr<HttpServer::Shared> shared, int fd, std::string peer) {
    for (;;) {
        serve_connection(*shared, fd, std::move(peer));
        std::unique_lock<std::mutex> lk(shared->mu);
        --shared->active;
        // Wakes the accept loop waiting for a free place as well as server_close waiting for the
        // last connection.
        shared->cv.notify_all();
        ++shared->idle;
        // The wait releases the mutex and gives false when the time has passed with nothing to do.
        bool got = shared->work_cv.wait_for(lk, IDLE_THREAD_LINGER,
                                            [&] { return !shared->pending.empty() || shared->closing; });
        --shared->idle;
        // Closing with an empty queue ends the thread too. Queued connections are still taken
        // while closing, so their sockets are not left open.
        if (!got || shared->pending.empty()) return;
        // The lock is still held from the wait, so the idle count and the queue change together
        // for the accept loop's comparison.
        std::tie(fd, peer) = std::move(shared->pending.front());
        shared->pending.pop_front();
    }
}

}  // namespace

// Binds and listens at once, so clients can queue up before serve_forever runs. Failures are
// thrown as BindError; a constructor that throws gets no destructor call, so each failing step
// closes the socket itself.
HttpServer::HttpServer(const std::string& host, int port, RequestHandler handler, HttpLayerOptions options)
    : shared_(std::make_shared<Shared>()), host_(host) {
    shared_->options = std::move(options);
    shared_->handler = std::move(handler);
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        // No name lookup takes place: apart from numeric IPv4 addresses only localhost is known,
        // in any letter case and with or without the final dot.
        if (const std::string name = text::lower(host); name == "localhost" || name == "localhost.") {
            addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            throw BindError("bind " + host + ":" + std::to_string(port) + " (not an IPv4 address)", EADDRNOTAVAIL);
        }
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw BindError("socket", errno);
    // Lets a restarted server bind its port again while old connections are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 128) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw BindError("bind " + host + ":" + std::to_string(port), err);
    }
    // Asks for the address really bound: with port 0 the system picks one, and port_ then holds
    // the choice.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    host_ = text;
    // A byte in this pipe wakes the accept loop out of its poll. It is non-blocking, so shutdown
    // cannot hang on writing to it.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw BindError("pipe", err);
    }
}

HttpServer::~HttpServer() {
    // The order matters: the loop must have ended before its listening socket is closed, and the
    // pipe goes last because shutdown writes to it.
    shutdown();
    server_close();
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

std::size_t HttpServer::active_connections() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    return shared_->active;
}

void HttpServer::serve_forever() {
    {
        // Checked and marked under one lock. shutdown sets the stop flag before it takes the same
        // lock, so either this call returns here or shutdown sees the loop running and waits for
        // it.
        std::lock_guard<std::mutex> lk(loop_mu_);
        if (stop_.load() || listen_fd_ < 0) return;
        looping_ = true;
    }
    auto shared = shared_;
    while (!stop_.load()) {
        {
            // A free connection thread first: further clients wait in the listen queue.
            std::unique_lock<std::mutex> lk(shared->mu);
            // Wakes at least every 200 ms, so that a stop is noticed while all places are taken.
            shared->cv.wait_for(lk, std::chrono::milliseconds(200),
                                [&] { return shared->active < shared->options.max_connections; });
            if (shared->active >= shared->options.max_connections) continue;
        }
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The byte is not read back: the loop ends for good.
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        // The client may have gone between poll and accept; the loop just carries on.
        if (fd < 0) continue;
        // Small writes such as stream pieces go out at once instead of waiting to be joined with
        // later ones.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        {
            std::unique_lock<std::mutex> lk(shared->mu);
            // An address not seen before gets an entry with 0 here.
            std::size_t& mine = shared->per_client[text];
            if (mine >= shared->options.max_connections_per_client) {
                // refuse_busy_client takes the same mutex, which is not recursive, so holding it
                // would deadlock.
                lk.unlock();
                refuse_busy_client(shared, fd, text);
                continue;
            }
            // Both counts are raised before a thread has the connection, so the limits already
            // hold for the next client.
            ++mine;
            ++shared->active;
        }
        // An idle connection thread takes it, else a new one (never more than the bound).
        std::unique_lock<std::mutex> lk(shared->mu);
        // Each queued connection already claims one idle thread. With 2 idle and 2 pending nobody
        // is free and a new thread is made; with 2 idle and 1 pending this one is queued.
        if (shared->idle > shared->pending.size()) {
            shared->pending.emplace_back(fd, text);
            shared->work_cv.notify_one();
            continue;
        }
        // Released before the thread is made, because the failure path below locks the mutex
        // again.
        lk.unlock();
        try {
            std::thread(connection_thread, shared, fd, std::string(text)).detach();
        } catch (const std::system_error&) {
            ::close(fd);
            std::lock_guard<std::mutex> lk2(shared->mu);
            // The thread that would have lowered these counts does not exist, so they are taken
            // back here.
            --shared->active;
            auto it = shared->per_client.find(text);
            if (it != shared->per_client.end() && --it->second == 0) shared->per_client.erase(it);
        }
    }
    std::lock_guard<std::mutex> lk(loop_mu_);
    // Tells a waiting shutdown that the loop no longer uses the listening socket.
    looping_ = false;
    loop_cv_.notify_all();
}

// Returns once the accept loop has ended, or at once if none is running. Connections already
// accepted are left alone; those are the business of server_close.
void HttpServer::shutdown() {
    stop_.store(true);
    if (wake_[1] >= 0) {
        char b = 1;
        // The result does not matter: if the pipe is full, the bytes in it wake the loop anyway.
        [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    std::unique_lock<std::mutex> lk(loop_mu_);
    loop_cv_.wait(lk, [&] { return !looping_; });
}

void HttpServer::server_close() {
    // Set here as well, so that a later serve_forever returns at once.
    stop_.store(true);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    // Connection threads keep their own share of the state alive; unblock their sockets so
    // they end soon, and give them a moment to do so.
    std::unique_lock<std::mutex> lk(shared_->mu);
    // Ends idle threads now instead of after their 30 seconds.
    shared_->closing = true;
    shared_->work_cv.notify_all();
    for (Connection* c : shared_->open) c->abort();
    // The wait gives up the mutex, which the threads need to sign off. After 2 seconds it returns
    // even if some are still busy; they go on with their own share of the state.
    shared_->cv.wait_for(lk, std::chrono::seconds(2), [&] { return shared_->active == 0; });
}

}  // namespace zandrel_home_api
