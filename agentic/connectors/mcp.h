// The MCP client: runs a local MCP server program as a child process and speaks
// newline-delimited JSON-RPC 2.0 with it over the child's standard streams.
//
// Server programs are untrusted plug-ins: the child starts without a shell, with an
// environment built from an allow-list (never the parent's whole environment, never a
// secret-like name), with KELVA_MCP_NETWORK=0, and every message in either direction is
// bounded. The first list_tools or call_tool starts the child and runs the handshake.
//
// Ownership and threads: a StdioMcpClient owns its child, the three pipes and two reader
// threads (standard output into a bounded queue, standard error drained and dropped). The
// child leads a process group of its own, so a wrapper script's program is part of it. close()
// ends the whole group (closed input, then SIGTERM, then SIGKILL to the group, 5 s each; once
// the policy's stop is requested, also while close() waits, the first two end within a
// quarter second of it) and joins the readers, so no thread outlives the client; the
// destructor closes. If this process dies without closing, the child gets SIGTERM and every
// member of the group sees its input end.
// A request waits on the queue with a deadline and drops what is not its answer; once the
// child's output has ended, a request fails at once ("MCP process exited: <method>"). One
// caller thread at a time per client, and the thread that started the child must outlive it.
// Writing to a child that has gone never raises SIGPIPE (the process ignores it).
//
// Errors: McpError / McpToolError for the exchange; ValueError for a bad policy or command;
// FileNotFoundError "MCP executable not found: ..."; process::ProcessError when the child
// cannot be created; TimeoutError when a child outlives its kill. Once the policy's stop was
// requested no child is started ("MCP client is stopping").
#pragma once

#include "agentic/connectors/errors.h"
#include "platform/json_text.h"
#include "platform/process.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace agentic::connectors::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";

class McpClient {
public:
    virtual ~McpClient() = default;
    virtual Json initialize(const std::string& client_name = "KELVA", const std::string& client_version = "1.0") = 0;
    virtual std::vector<Json> list_tools() = 0;
    virtual std::string call_tool(const std::string& name, const Json& arguments = nullptr) = 0;
    virtual void close() = 0;
};

struct McpProcessPolicyFields {
    std::optional<std::filesystem::path> cwd = std::nullopt;
    std::vector<std::string> allowed_env = {"PATH", "SYSTEMROOT", "TEMP", "TMP", "USERPROFILE", "LOCALAPPDATA", "HOME"};
    std::vector<std::pair<std::string, std::string>> extra_env = {};
    double timeout = 30.0;
    long long max_message_bytes = 2097152;
    // A stop ends a waiting request at once ("MCP request cancelled: <method>") and cuts each
    // wait of close() before the kill to a short grace from the stop on.
    std::stop_token stop = {};
};

class McpProcessPolicy {
public:
    // ValueError: "timeout must be positive", "max_message_bytes must be positive",
    // "refusing secret-like MCP env key: <name>", "invalid MCP env value for <name>".
    explicit McpProcessPolicy(McpProcessPolicyFields fields = {});
    const McpProcessPolicyFields& fields() const { return f_; }
    double timeout() const { return f_.timeout; }
    long long max_message_bytes() const { return f_.max_message_bytes; }
    const std::stop_token& stop() const { return f_.stop; }

private:
    McpProcessPolicyFields f_;
};

// What the stdout reader hands to requests: a parsed object, or an error marker.
struct QueuedMessage {
    Json object;
    std::size_t bytes = 0;
    // For a marker: the request the oversized line answers (its leading id, else the request
    // that was waiting when the line began; 0: none).
    long long marker_for = 0;
};

// First-in first-out hand-over with a byte bound; when full, the oldest entries go (a flood
// of notifications while no request waits must not grow memory without end).
class MessageQueue {
public:
    explicit MessageQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}
    void push(QueuedMessage m);
    // No value when nothing came before the deadline or the stop, or when the queue is empty
    // and ended.
    std::optional<QueuedMessage> pop_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});
    // No more entries will come (the producer's stream ended) / they will again (a new child).
    void end();
    void reopen();
    bool ended() const;
    std::size_t size() const;
    std::size_t bytes() const;
    std::size_t dropped() const;

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<QueuedMessage> items_;
    std::size_t bytes_ = 0;
    std::size_t max_bytes_;
    std::size_t dropped_ = 0;
    bool ended_ = false;
};

class StdioMcpClient : public McpClient {
public:
    // ValueError "MCP command must not be empty". Starts nothing.
    explicit StdioMcpClient(std::vector<std::string> command, std::optional<McpProcessPolicy> policy = std::nullopt);
    ~StdioMcpClient() override;
    StdioMcpClient(const StdioMcpClient&) = delete;
    StdioMcpClient& operator=(const StdioMcpClient&) = delete;

    const std::vector<std::string>& command() const { return command_; }
    const McpProcessPolicy& policy() const { return policy_; }

    void start();
    Json initialize(const std::string& client_name = "KELVA", const std::string& client_version = "1.0") override;
    std::vector<Json> list_tools() override;
    std::string call_tool(const std::string& name, const Json& arguments = nullptr) override;
    void close() override;

    // Pid of the running child, if any (for diagnostics and tests).
    std::optional<int> pid() const;
    // Entries waiting in the queue and how many were dropped for space.
    std::size_t queued_messages() const { return messages_.size(); }
    std::size_t queued_bytes() const { return messages_.bytes(); }
    std::size_t dropped_messages() const { return messages_.dropped(); }

    void _ensure_ready();
    Json _request(const std::string& method, const Json& params);
    void _send(const Json& message, const std::string& method = "");

private:
    std::vector<std::string> resolve_argv() const;
    std::map<std::string, std::string> child_environment() const;
    void start_readers();
    void stop_readers();
    void _read_stdout(int fd);
    void _read_stderr(int fd);
    void deliver_line(std::string& line, bool oversized, long long owner);
    void write_line(const std::string& line, const std::string& method);
    bool wait_for_exit(std::chrono::milliseconds limit);
    Json answer_of(const Json& object, const std::string& method);

    std::vector<std::string> command_;
    McpProcessPolicy policy_;
    std::optional<process::Child> _process;
    MessageQueue messages_;
    long long _next_request = 1;
    bool _initialized = false;
    std::recursive_mutex _lock;
    std::atomic<long long> waiting_id_{0};
    int wake_read_ = -1, wake_write_ = -1;  // wakes the readers when close() gives up on EOF
    std::thread stdout_reader_, stderr_reader_;
};

}  // namespace agentic::connectors::mcp
