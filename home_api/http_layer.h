// A small HTTP/1.1 server on POSIX sockets: the layer under the home API.
//
// One request per connection: every answer closes the connection. Each accepted connection
// runs on its own detached thread; the number of such threads is bounded (further
// connections wait in the listen queue until a thread is free). The layer reads the request
// line and headers with a per-wait time-out and a deadline, refuses methods outside the
// accepted set with 501 itself, and hands the handler a Connection through which it reads
// the body (capped: 413) and writes one answer, either whole or streamed piece by piece.
// Every answer the layer writes carries the configured "Server" header and a "Date" header.
//
// Thread safety: serve_forever runs on one thread; shutdown may be called from any other.
// Handlers run concurrently on connection threads and must share only thread-safe state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel_home_api {

// A socket failure while reading or writing a connection (the peer went away, time-out).
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A request body over the layer's cap.
struct BodyTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// An OS failure while binding or listening; carries errno.
struct BindError : std::system_error {
    BindError(const std::string& what, int err) : std::system_error(err, std::generic_category(), what) {}
};

struct HttpLayerOptions {
    std::string server_header = "KELVA-AI-HomeAPI/ ";
    std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH"};
    std::size_t max_connections = 128;     // connection threads at once
    // Connections of one client address at once; more are answered 429 at once, so one slow
    // client cannot hold the threads every other client needs.
    std::size_t max_connections_per_client = 8;
    std::size_t max_header_bytes = 64 * 1024;
    std::size_t max_body_bytes = 1024 * 1024;
    std::chrono::milliseconds io_timeout{10000};      // each wait for bytes or for a write
    std::chrono::milliseconds request_deadline{30000}; // whole request line, headers and body
    // After an answer sent before the request was read whole: how long, and how many bytes,
    // the rest is read and dropped, so that closing does not reset the connection (a reset
    // can destroy the answer before the client has read it).
    std::chrono::milliseconds linger{2000};
    std::size_t max_discard_bytes = 1024 * 1024;
    // Receives the layer's own log lines (access line, error reports).
    std::function<void(const std::string&)> log;
};

// One accepted connection carrying one request.
class Connection {
public:
    Connection(int fd, std::string peer, const HttpLayerOptions& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Request, as parsed by the layer.
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    const std::string& request_line() const { return request_line_; }
    const std::string& peer() const { return peer_; }
    // First occurrence of a header, names matched without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;

    // Reads exactly n body bytes (fewer when the peer closes first). Throws BodyTooLarge over
    // the cap and ConnectionError on a time-out. A client that asked "Expect: 100-continue"
    // is told to go on first.
    std::string read_body(std::size_t n);

    // A whole answer: status line, Server, Date, the given headers, Content-Length, body.
    void send_answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view body);
    // A streamed answer: status line and headers now (no Content-Length); then pieces, each
    // written at once. Throws ConnectionError when the peer has gone.
    void start_stream(int status, const std::vector<std::pair<std::string, std::string>>& headers);
    void write_piece(std::string_view bytes);

    // Waits up to timeout for the connection to fail (reset or error); true when it has. A
    // peer that only closed its sending side (half-close) still reads the answer.
    bool peer_gone(std::chrono::milliseconds timeout) const;
    // True once the peer has closed its sending side (it may still read).
    bool peer_stopped_sending() const;

    bool answered() const { return status_ != 0; }
    int status() const { return status_; }

    // Layer internals (used by the server loop).
    enum class ParseResult { Ok, Closed, Bad, TooLarge, Timeout };
    ParseResult read_head();
    void send_layer_error(int status, const std::string& message);
    void abort();  // shuts the socket down so blocked reads and writes return
    // Ends the connection once the answer is out: when request bytes are still unread, the
    // sending side is closed and the rest read and dropped (bounded) before the close.
    void finish();

private:
    std::size_t recv_some(char* buf, std::size_t cap);
    void send_all(std::string_view bytes);
    std::string status_head(int status, const std::vector<std::pair<std::string, std::string>>& headers);

    int fd_;
    std::string peer_;
    const HttpLayerOptions& options_;
    std::chrono::steady_clock::time_point deadline_;
    std::string buffer_;  // bytes received beyond the head
    std::string method_, target_, request_line_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::size_t body_read_ = 0;     // body bytes handed to the handler
    bool continue_sent_ = false;
    int status_ = 0;
};

std::string reason_phrase(int status);
// "Sat, 26 Dec 2026 12:49:08 GMT"
std::string http_date();

using RequestHandler = std::function<void(Connection&)>;

class HttpServer {
public:
    // Binds an IPv4 TCP socket with address reuse and listens. Throws BindError.
    HttpServer(const std::string& host, int port, RequestHandler handler, HttpLayerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Accepts and dispatches connections until shutdown(); blocks the calling thread.
    void serve_forever();
    // Stops the loop and waits until serve_forever has returned (from another thread).
    void shutdown();
    // Closes the listening socket; aborts connections still open and waits briefly for them.
    void server_close();

    std::pair<std::string, int> server_address() const { return {host_, port_}; }
    std::size_t active_connections() const;

    struct Shared;

private:
    void run_connection(int fd, std::string peer);

    std::shared_ptr<Shared> shared_;
    std::string host_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::mutex loop_mu_;
    std::condition_variable loop_cv_;
    bool looping_ = false;
};

}  // namespace zandrel_home_api
