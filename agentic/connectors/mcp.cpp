/*
 * Runs an MCP server as a child process and exchanges JSON-RPC messages with it, one per line,
 * over its pipes. A call first makes sure the child is started and initialized, then _request
 * writes a line and waits on a MessageQueue. A reader thread fills that queue from the child's
 * stdout, while a second thread drains stderr. The threads share the queue, the id of the waiting
 * request and a wake pipe that ends the readers. close() stops the child in rising steps and joins
 * the readers; a later call can then start a new child.
 */
#include "agentic/connectors/mcp.h"

#include "platform/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace agentic::connectors::mcp {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Matched anywhere in the lower-cased name, so "MY_TOKEN_FILE" is refused as well as "token".
const char* const kSecretKeyHints[] = {"token", "secret", "password", "authorization", "credential", "api_key", "apikey"};
constexpr const char* kTooLarge = "MCP response too large";

// Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends this whole process.
// Ignored, it lets write() fail with EPIPE, which write_line turns into an McpError. A handler the
// host program has installed is left alone.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current{};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    });
}

// JSON escapes line breaks inside strings, so the newline added by _send is the only one in the
// message and marks its end.
std::string compact(const Json& message) {
    json_text::DumpOptions o;
    o.ensure_ascii = false;
    o.item_separator = ",";
    o.key_separator = ":";
    return json_text::dumps(message, o);
}

// Sorted keys give equal results the same text, whatever order the child used.
std::string sorted_json(const Json& value) {
    json_text::DumpOptions o;
    o.sort_keys = true;
    return json_text::dumps(value, o);
}

// A child may echo id 7 as 7 or as 7.0, and both match. The string "7" does not.
bool same_id(const Json& id, long long want) {
    if (id.is_number_integer()) return id.get<long long>() == want;
    if (id.is_number_unsigned()) return id.get<unsigned long long>() == static_cast<unsigned long long>(want);
    if (id.is_number_float()) return id.get<double>() == static_cast<double>(want);
    return false;
}

std::string exited_text(const std::string& method) {
    return method.empty() ? "MCP process exited" : "MCP process exited: " + method;
}

// The bridge's own words as an error text. An exception carries its text as a C string, so a
// NUL would end it there: every control is blanked, the NUL like the rest, and all is kept.
std::string bridge_text(const std::string& words) { return text::blank_controls(words); }

std::string error_text(const Json& error) {
    if (error.is_object()) {
        auto it = error.find("message");
        return bridge_text(json_text::text_form(it == error.end() ? error : *it));
    }
    return bridge_text(json_text::text_form(error));
}

}  // namespace

// ---- policy -------------------------------------------------------------------------------

McpProcessPolicy::McpProcessPolicy(McpProcessPolicyFields fields) : f_(std::move(fields)) {
    // Written as a negated comparison so that NaN is refused too; "timeout <= 0" would be false
    // for NaN and let it in.
    if (!(f_.timeout > 0)) throw ValueError("timeout must be positive");
    if (f_.max_message_bytes <= 0) throw ValueError("max_message_bytes must be positive");
    for (const auto& [name, value] : f_.extra_env) {
        std::string lower = text::lower(name);
        for (const char* hint : kSecretKeyHints)
            if (lower.find(hint) != std::string::npos) throw ValueError("refusing secret-like MCP env key: " + name);
        if (value.find_first_of("\r\n") != std::string::npos) throw ValueError("invalid MCP env value for " + name);
    }
}

// ---- queue --------------------------------------------------------------------------------

void MessageQueue::push(QueuedMessage m) {
    {
        std::lock_guard lock(mu_);
        // Makes room by dropping the oldest messages. With a maximum of 100 and 60 + 30 bytes
        // queued, a new message of 50 pushes out the 60 and leaves 80. The loop also ends on an
        // empty queue, so a message larger than the maximum is still taken, alone.
        while (!items_.empty() && bytes_ + m.bytes > max_bytes_) {
            bytes_ -= items_.front().bytes;
            items_.pop_front();
            ++dropped_;
        }
        bytes_ += m.bytes;
        items_.push_back(std::move(m));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    cv_.notify_one();
}

// Returns nothing for three reasons: the deadline passed, a stop was requested, or the queue ended
// and is empty. The caller has to tell them apart, as _request does. Messages queued before end()
// are still handed out after it.
std::optional<QueuedMessage> MessageQueue::pop_until(Clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, stop, deadline, [&] { return !items_.empty() || ended_; })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    QueuedMessage m = std::move(items_.front());
    items_.pop_front();
    bytes_ -= m.bytes;
    return m;
}

// Wakes every waiter, since no further message will come to release them one by one.
void MessageQueue::end() {
    {
        std::lock_guard lock(mu_);
        ended_ = true;
    }
    cv_.notify_all();
}

// Clears only the end mark. Messages left from an earlier child stay queued, but request ids keep
// counting up across restarts, so _request skips them as not its own.
void MessageQueue::reopen() {
    std::lock_guard lock(mu_);
    ended_ = false;
}

bool MessageQueue::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

std::size_t MessageQueue::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

// Sum of the sizes given to push, not the memory the parsed objects take.
std::size_t MessageQueue::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::size_t MessageQueue::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

// ---- construction and start ---------------------------------------------------------------

StdioMcpClient::StdioMcpClient(std::vector<std::string> command, std::optional<McpProcessPolicy> policy)
    : command_(std::move(command)),
      policy_(policy.value_or(McpProcessPolicy{})),
      messages_(static_cast<std::size_t>(std::max<long long>(4 * policy_.max_message_bytes(), 1 << 20))) {
    if (command_.empty() || command_[0].empty()) throw ValueError("MCP command must not be empty");
    ignore_sigpipe_once();
    int fds[2];
    // The wake pipe lets stop_readers interrupt a reader blocked in poll(). Being non-blocking, it
    // can be emptied without hanging; close-on-exec keeps it out of the child.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw OSError(std::string("pipe: ") + std::strerror(errno));
    wake_read_ = fds[0];
    wake_write_ = fds[1];
}

StdioMcpClient::~StdioMcpClient() {
    // close() throws when the child outlives the kill, and a destructor must not let that out. The
    // fallback still joins the readers, because destroying a joinable std::thread ends the
    // program. The wake pipe is closed last, as the readers poll it until they are joined.
    try {
        close();
    } catch (...) {
        if (_process) {
            _process->kill();
            _process->wait(std::chrono::milliseconds(1000));
        }
        stop_readers();
        _process.reset();
    }
    ::close(wake_read_);
    ::close(wake_write_);
}

std::optional<int> StdioMcpClient::pid() const {
    if (!_process) return std::nullopt;
    return _process->pid();
}

std::vector<std::string> StdioMcpClient::resolve_argv() const {
    const std::string& exe = command_[0];
    std::optional<fs::path> resolved = process::which(exe);
    std::error_code ec;
    // A name the search did not find is tried as a file path. With ec, canonical returns an empty
    // path on failure instead of throwing, and the next check turns that into FileNotFoundError.
    if (!resolved && fs::exists(exe, ec)) resolved = fs::canonical(fs::absolute(exe), ec);
    if (!resolved || resolved->empty()) throw FileNotFoundError("MCP executable not found: " + exe);
    std::vector<std::string> argv{resolved->string()};
    argv.insert(argv.end(), command_.begin() + 1, command_.end());
    return argv;
}

std::map<std::string, std::string> StdioMcpClient::child_environment() const {
    // Starts empty, so the child inherits only the variables named in allowed_env that are set
    // here. The order matters: extra_env overrides inherited values, and the fixed entry comes
    // last so that neither source can change it.
    std::map<std::string, std::string> env;
    for (const auto& name : policy_.fields().allowed_env)
        if (const char* v = std::getenv(name.c_str())) env[name] = v;
    for (const auto& [k, v] : policy_.fields().extra_env) env[k] = v;
    env["KELVA_MCP_NETWORK"] = "0";
    return env;
}

void StdioMcpClient::start() {
    // _process stays set after the child exits by itself. Requests then keep failing until close()
    // clears it, and only after that does this start a new child.
    if (_process) return;
    if (policy_.stop().stop_requested()) throw McpError("MCP client is stopping");
    process::SpawnOptions options;
    // Resolved before anything is spawned, so a missing executable leaves the client unstarted.
    std::vector<std::string> argv = resolve_argv();
    options.env = child_environment();
    const auto& cwd = policy_.fields().cwd;
    if (cwd && !cwd->empty()) options.cwd = fs::weakly_canonical(fs::absolute(*cwd));
    options.stdin_mode = options.stdout_mode = options.stderr_mode = "pipe";
    options.close_other_fds = true;
    // A wrapper script's program must end with the bridge: signals go to the whole group.
    options.new_process_group = true;
    // Should this process die without closing, the bridge is asked to stop; the rest of its
    // group sees its input end.
    options.parent_death_signal = SIGTERM;
    // The last child's reader left the queue ended, which would fail the first request as
    // "exited". This must come before start_readers, or it could wipe out the end mark of a new
    // child that dies at once.
    messages_.reopen();
    _process = process::spawn(argv, options);
    // With a blocking pipe, write() could hang on a child that does not read, and write_line could
    // keep neither its deadline nor a stop request.
    int flags = ::fcntl(_process->stdin_fd(), F_GETFL);
    ::fcntl(_process->stdin_fd(), F_SETFL, flags | O_NONBLOCK);
    start_readers();
}

// The handshake has two steps: the request, which is answered, and a notification, which has no id
// and gets no answer. _initialized is set only after both went through, so a failed handshake is
// tried again by the next _ensure_ready.
Json StdioMcpClient::initialize(const std::string& client_name, const std::string& client_version) {
    start();
    Json params = {{"protocolVersion", kProtocolVersion},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", client_name}, {"version", client_version}}}};
    Json result = _request("initialize", params);
    _send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}});
    _initialized = true;
    return result;
}

void StdioMcpClient::_ensure_ready() {
    start();
    if (!_initialized) initialize();
}

// ---- readers ------------------------------------------------------------------------------

void StdioMcpClient::start_readers() {
    // The descriptors are handed to the threads by value, so the readers need not touch _process.
    int out = _process->stdout_fd(), err = _process->stderr_fd();
    stdout_reader_ = std::thread([this, out] { _read_stdout(out); });
    stderr_reader_ = std::thread([this, err] { _read_stderr(err); });
}

void StdioMcpClient::stop_readers() {
    if (!stdout_reader_.joinable() && !stderr_reader_.joinable()) return;
    // One byte wakes both readers: neither of them reads it, so the pipe stays readable until both
    // have returned.
    char one = 1;
    [[maybe_unused]] auto n = ::write(wake_write_, &one, 1);
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    char buf[64];
    // Emptied only after both joins. A byte left behind would end the next child's readers as soon
    // as they started.
    while (::read(wake_read_, buf, sizeof buf) > 0) {
    }
}

namespace {

// Reads what is there; 0 at the end of the stream or when woken, -1 to retry.
ssize_t read_some(int fd, int wake, char* buf, std::size_t size) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    // Any poll failure other than an interrupted call is treated as the end of the stream, which
    // ends the reader.
    if (rc < 0) return errno == EINTR ? -1 : 0;
    // The wake is looked at before the data, so a child that writes without pause cannot hold up
    // stop_readers.
    if (fds[1].revents) return 0;
    ssize_t n = ::read(fd, buf, size);
    if (n < 0) return (errno == EINTR || errno == EAGAIN) ? -1 : 0;
    return n;
}

}  // namespace

namespace {

// The id of an answer whose line was too large to keep: JSON-RPC answers name it up front.
std::optional<long long> leading_id(std::string_view prefix) {
    auto at = prefix.find("\"id\"");
    if (at == std::string_view::npos) return std::nullopt;
    // Skips the four characters of "id" with its quotes. From {"jsonrpc":"2.0","id":42,"result":
    // the loops pass the colon and read 42.
    std::size_t i = at + 4;
    while (i < prefix.size() && (prefix[i] == ' ' || prefix[i] == ':')) ++i;
    long long id = 0;
    std::size_t digits = 0;
    // Eighteen digits always fit in a long long, so the sum cannot overflow. A quoted id has no
    // digit here and gives no value.
    for (; i < prefix.size() && std::isdigit(static_cast<unsigned char>(prefix[i])) && digits < 18; ++i, ++digits)
        id = id * 10 + (prefix[i] - '0');
    return digits ? std::optional<long long>(id) : std::nullopt;
}

}  // namespace

// Splits the stream into lines ended by \n, \r or \r\n and hands each to deliver_line. The line
// state lives outside the read loop because a line may span several reads. Text without a line end
// when the stream closes is not delivered.
void StdioMcpClient::_read_stdout(int fd) {
    if (fd < 0) return;
    const std::size_t limit = static_cast<std::size_t>(policy_.max_message_bytes());
    std::string line, prefix;
    bool oversized = false, after_cr = false, started = false;
    long long owner = 0;  // the request waiting when the line began
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read_some(fd, wake_read_, buf.data(), buf.size());
        if (n < 0) continue;
        if (n == 0) {
            // The child can answer nothing more: a waiting request need not run to its deadline.
            messages_.end();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[static_cast<std::size_t>(i)];
            // The \n of a \r\n pair belongs to the line already delivered, even if it arrives in
            // the next read: "a\r\nb\n" gives "a" and "b" with no empty line between.
            if (after_cr && c == '\n') {
                after_cr = false;
                continue;
            }
            after_cr = c == '\r';
            if (!started) {
                started = true;
                // Taken at the first byte, because another request may be waiting by the time a
                // long line ends.
                owner = waiting_id_.load();
            }
            if (c == '\n' || c == '\r') {
                // An id found in the text is better evidence than who was waiting. If the late,
                // oversized answer to request 3 arrives while 4 waits, the marker names 3 and does
                // not fail 4.
                if (oversized) owner = leading_id(prefix).value_or(owner);
                deliver_line(line, oversized, owner);
                line.clear();
                oversized = started = false;
            } else if (!oversized) {
                line += c;
                // The line end counts as one byte: max_message_bytes - 1 bytes of text pass.
                if (line.size() >= limit) {
                    oversized = true;
                    prefix = line.substr(0, 256);
                    // The swap gives the memory back, which clear() need not do. The rest of the
                    // line is then skipped up to its end; the prefix is kept for leading_id.
                    std::string().swap(line);
                }
            }
        }
    }
}

void StdioMcpClient::deliver_line(std::string& line, bool oversized, long long owner) {
    const std::size_t limit = static_cast<std::size_t>(policy_.max_message_bytes());
    std::string textline = oversized ? std::string() : text::sanitize_utf8(line);
    // The limit is checked again because the sanitised text may differ in length from the raw
    // line.
    if (oversized || textline.size() + 1 > limit) {
        // A marker is queued in place of the answer so that the request fails at once instead of
        // waiting for its deadline. It counts as a nominal 64 bytes.
        messages_.push({Json{{"_mcp_error", kTooLarge}}, 64, owner});
        return;
    }
    auto parsed = json_text::try_parse(textline);
    // Log output and other lines that are not a JSON object are skipped without failing the
    // request.
    if (!parsed || !parsed->is_object()) return;
    // Notifications and the child's own requests are answers to nobody: every request would
    // drop them, so they never take room a real answer needs.
    if (parsed->contains("method")) return;
    messages_.push({std::move(*parsed), textline.size() + 1, 0});
}

// The bytes are thrown away, but they must be read: a full stderr pipe would block the child in
// its own write and stall its answers.
void StdioMcpClient::_read_stderr(int fd) {
    if (fd < 0) return;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read_some(fd, wake_read_, buf.data(), buf.size());
        if (n == 0) return;
    }
}

// ---- exchange -----------------------------------------------------------------------------

void StdioMcpClient::write_line(const std::string& line, const std::string& method) {
    int fd = _process->stdin_fd();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(policy_.timeout()));
    std::size_t done = 0;
    // write() may take only part of the line, so done records how far it got.
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is full. Waiting in slices of at most 100 ms lets a stop request be noticed
        // long before the deadline.
        if (n < 0 && errno == EAGAIN) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (policy_.stop().stop_requested()) throw McpError("MCP request cancelled: " + method);
            if (left <= 0) throw McpError("MCP request timed out: " + method);
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
            continue;
        }
        // Saved now, because the wait below may change errno.
        const int error = errno;
        // A pipe that nobody reads any more is most often a child that has exited.
        const bool exited = error == EPIPE && _process->wait(std::chrono::milliseconds(200)).has_value();
        try {
            // Thrown only to be caught at once: throw_with_nested attaches the exception being
            // handled, so the system's reason travels inside the McpError.
            throw OSError(std::strerror(error));
        } catch (...) {
            std::throw_with_nested(McpError(exited ? exited_text(method) : "MCP process closed stdin"));
        }
    }
}

void StdioMcpClient::_send(const Json& message, const std::string& method) {
    if (!_process || _process->stdin_fd() < 0) throw McpError("MCP process is not running");
    std::string line = compact(message);
    // Checked before the newline is added, so a request of exactly max_message_bytes still goes
    // out.
    if (line.size() > static_cast<std::size_t>(policy_.max_message_bytes())) throw McpError("MCP request too large");
    line += '\n';
    // Held until the whole line is written, so lines from two threads cannot mix, even when a line
    // needs several writes.
    std::lock_guard lock(_lock);
    write_line(line, method);
}

Json StdioMcpClient::answer_of(const Json& object, const std::string& method) {
    (void)method;
    // An error entry wins over a result in the same message.
    if (object.contains("error")) throw McpError(error_text(object["error"]));
    auto it = object.find("result");
    // A missing result counts as an empty object. Callers use find() on what they get, so any
    // other kind of value is refused.
    if (it == object.end()) return Json::object();
    if (!it->is_object()) throw McpError("MCP response was not an object");
    return *it;
}

Json StdioMcpClient::_request(const std::string& method, const Json& params) {
    long long id;
    {
        // Held just for the counter and released before _send, which takes the same lock itself.
        std::lock_guard lock(_lock);
        id = _next_request++;
    }
    // Resets the slot to 0, meaning nobody waits, on each way out of this method, exceptions
    // included.
    struct Waiting {
        std::atomic<long long>& slot;
        ~Waiting() { slot.store(0); }
    } waiting{waiting_id_};
    // Set before sending, so the reader already sees this id if the child answers at once.
    waiting_id_.store(id);
    if (policy_.stop().stop_requested()) throw McpError("MCP request cancelled: " + method);
    _send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}, method);
    // This clock starts once the line is written, and write_line keeps a deadline of its own, so
    // one request can take up to about twice the timeout.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(policy_.timeout()));
    for (;;) {
        if (policy_.stop().stop_requested()) throw McpError("MCP request cancelled: " + method);
        std::optional<QueuedMessage> m = messages_.pop_until(deadline, policy_.stop());
        // Asked before the timeout so that a dead child is reported as exited. If only a stop
        // ended the wait, the loop goes round and its first check throws.
        if (!m && messages_.ended()) throw McpError(exited_text(method));
        if (!m && Clock::now() >= deadline) throw McpError("MCP request timed out: " + method);
        if (!m) continue;  // the checks above name the reason
        auto marker = m->object.find("_mcp_error");
        if (marker != m->object.end() && json_text::is_set(*marker)) {
            // A marker left from a line no request waited for belongs to nobody.
            if (m->marker_for == id) throw McpError(json_text::text_form(*marker));
            continue;
        }
        auto got = m->object.find("id");
        // Drops answers meant for others: if request 5 timed out and its answer comes while 6
        // waits, it is skipped here and the wait goes on.
        if (got == m->object.end() || !same_id(*got, id)) continue;
        return answer_of(m->object, method);
    }
}

// Joins the text items of the result with newlines and skips other content types. An item of type
// text without a text field still adds an empty part.
std::string StdioMcpClient::call_tool(const std::string& name, const Json& arguments) {
    _ensure_ready();
    Json args = arguments.is_object() && !arguments.empty() ? arguments : Json::object();
    Json result = _request("tools/call", {{"name", name}, {"arguments", args}});
    std::vector<std::string> parts;
    if (auto c = result.find("content"); c != result.end() && c->is_array()) {
        for (const auto& item : *c) {
            if (!item.is_object()) continue;
            auto type = item.find("type");
            if (type == item.end() || !type->is_string() || type->get<std::string>() != "text") continue;
            auto t = item.find("text");
            parts.push_back(t == item.end() ? std::string() : json_text::text_form(*t));
        }
    }
    std::string joined = text::join(parts, "\n");
    // Looked at before the text is returned, since a failed tool puts its error message in the
    // same content items.
    auto is_error = result.find("isError");
    if (is_error != result.end() && json_text::is_set(*is_error))
        throw McpToolError(joined.empty() ? "MCP tool returned an error" : bridge_text(joined));
    if (!joined.empty()) return joined;
    // Without text the whole result is returned as JSON, so an empty result arrives as "{}" rather
    // than as an empty string.
    return sorted_json(result);
}

// Entries that are not objects are left out, and a result without a tools list gives an empty
// vector.
std::vector<Json> StdioMcpClient::list_tools() {
    _ensure_ready();
    Json result = _request("tools/list", Json::object());
    std::vector<Json> tools;
    if (auto t = result.find("tools"); t != result.end() && t->is_array())
        for (const auto& item : *t)
            if (item.is_object()) tools.push_back(item);
    return tools;
}

// ---- close --------------------------------------------------------------------------------

// Up to `limit`; from the moment a stop is requested, also one that lands during the wait, at
// most the stop's short grace more: the user is leaving.
bool StdioMcpClient::wait_for_exit(std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds kStopGrace(250), kSlice(50);
    auto deadline = Clock::now() + limit;
    bool stopping = false;
    for (;;) {
        if (!stopping && policy_.stop().stop_requested()) {
            stopping = true;
            // The minimum means a stop can shorten the wait but not lengthen it. With a limit of 5
            // s and a stop after 1 s, the wait ends at about 1.25 s.
            deadline = std::min(deadline, Clock::now() + kStopGrace);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return !_process->running();
        // Short slices bring the loop back to the stop check every 50 ms.
        if (_process->wait(std::min(left, kSlice))) return true;
    }
}

void StdioMcpClient::close() {
    if (!_process) return;
    constexpr std::chrono::seconds kGrace(5);
    // The end of its input is the usual sign for a stdio server to finish. A child that ignores it
    // for 5 s is terminated, and after 5 s more killed.
    _process->close_stdin();
    bool gone = wait_for_exit(kGrace);
    if (!gone) {
        _process->terminate();
        gone = wait_for_exit(kGrace);
    }
    if (!gone) {
        _process->kill();
        // A killed group is gone in moments; no stop shortens this wait.
        gone = _process->wait(kGrace).has_value();
    }
    // Thrown before anything is reset, so _process and the readers stay in place and close() can
    // be called again.
    if (!gone) throw TimeoutError("MCP process did not exit after kill");
    // The readers use the child's descriptors, so they are joined before the process object goes.
    stop_readers();
    _process.reset();
    // The next child knows nothing of the old handshake and needs its own.
    _initialized = false;
}

}  // namespace agentic::connectors::mcp
