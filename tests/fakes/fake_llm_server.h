// A scripted OpenAI-compatible LLM server on 127.0.0.1 (a free port), for tests and
// benchmarks that need what a real model cannot produce on demand.
//
//   GET  /health               {"status":"ok"}
//   GET  /v1/models            {"object":"list","data":[{"id":<model>,...}]}
//   POST /v1/chat/completions  the next scripted reply (or the default reply when the script
//                              is empty): a JSON body with any status, or a server-sent-events
//                              body whose chunks are written as given, optionally ending with
//                              "data: [DONE]", with a dropped connection, or with a stall that
//                              lasts until the client goes away.
//                              With a context limit, a request whose prompt is longer is
//                              refused first, with llama-server's 400 answer, a reply
//                              longer than the room the prompt leaves is cut there with
//                              "finish_reason" "length", and an answer reports the prompt's
//                              size (usage.prompt_tokens; a stream's last record).
//   GET  /props, POST /tokenize  when told to answer them: the context limit as "n_ctx", and
//                              the content's tokens as this fake counts them.
//
// Every chat request is recorded (path, headers, body). Client disconnects seen while a
// streamed reply is written are counted and can be awaited. Thread-safe: script and inspect
// from the test thread while the server answers on its own threads.
#pragma once

#include "platform/json_text.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fakes {

struct FakeLlmReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;  // whole body of a non-streamed reply

    bool sse = false;
    std::vector<std::string> chunks;  // raw pieces of an event-stream body, written in order
    bool send_done = true;            // append "data: [DONE]\n\n"
    enum class End { Normal, Drop, Stall } end = End::Normal;
    // Write every chunk with its own write (default: chunks are batched up to 16 KB).
    bool flush_each = false;
    // Answer only once release_stalls() is called (or the server goes away): a request the
    // client waits on for as long as the test needs.
    bool hold = false;

    // A 200 chat-completion JSON answer whose message is `message`.
    static FakeLlmReply json_message(const Json& message);
    // A 200 answer with this assistant content.
    static FakeLlmReply text(const std::string& content);
    // Any status with a raw body.
    static FakeLlmReply status_body(int status, std::string body);
    // An event stream of these raw pieces (use the data_* helpers for typical pieces).
    static FakeLlmReply stream(std::vector<std::string> chunks, bool send_done = true);
    // An event stream of content deltas.
    static FakeLlmReply stream_text(const std::vector<std::string>& pieces, bool send_done = true);
};

// "data: {json}\n\n" for a chunk with this delta.
std::string data_delta(const Json& delta);
// A content delta.
std::string data_content(const std::string& piece);
// A tool-call fragment delta; absent parts are left out of the fragment.
std::string data_tool_fragment(std::optional<int> index, std::optional<std::string> id,
                               std::optional<std::string> name, std::optional<std::string> arguments);
// "data: <raw>\n\n".
std::string data_raw(const std::string& raw);

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
    std::optional<Json> json;  // body parsed, when it is JSON
};

class FakeLlmServer {
public:
    FakeLlmServer();  // starts listening on 127.0.0.1 with a free port
    // Listens on this port of 127.0.0.1 (where the program under test looks for a server);
    // throws when it cannot be bound.
    explicit FakeLlmServer(int port);
    ~FakeLlmServer();
    FakeLlmServer(const FakeLlmServer&) = delete;
    FakeLlmServer& operator=(const FakeLlmServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;                      // http://127.0.0.1:<port>
    std::string chat_url() const;                      // base_url() + "/v1/chat/completions"

    void push(FakeLlmReply reply);                     // appended to the script
    void push_repeated(const FakeLlmReply& reply, int times);
    // Used when the script is empty (default: text "Hello from the fake." / a short stream).
    void set_default(std::optional<FakeLlmReply> reply);
    // The text of that default, in either form (whole, or streamed as one piece).
    void set_default_text(std::string text);
    void set_model_id(std::string id);
    // Refuses every chat request whose prompt takes more than `tokens` (see prompt_tokens)
    // as llama-server does (400, "exceed_context_size_error"); the script is kept for the
    // next request that fits. No value: no limit.
    void set_context_limit(std::optional<int> tokens);
    // The prompt's size as this fake counts it: of the messages' contents and tool calls and
    // the tool definitions, ASCII bytes four to a token (rounded up) and every character
    // outside ASCII one token.
    static int prompt_tokens(const Json& body);
    // Counts text as a tokenizer of another make does: ASCII `ascii_chars_per_token` characters
    // to a token, every other character `tokens_per_other_char` tokens (default 4 and 1). The
    // limit, the cut, the reported count and /tokenize all follow it.
    void set_token_rates(int ascii_chars_per_token, double tokens_per_other_char);
    // The prompt's size at this server's rates.
    int counted_prompt_tokens(const Json& body) const;
    int tokenize_requests() const;                     // /tokenize requests answered
    // Answers /tokenize only once release_stalls() is called (or the server goes away).
    void set_hold_tokenize(bool hold);
    int refusals() const;                              // requests refused for their size
    // Answer /props and /tokenize as llama-server does (default: 404, as a server without them).
    void set_answer_props(bool answer);
    int cut_replies() const;                           // replies cut at the context's end

    std::vector<RecordedRequest> requests() const;     // chat requests, oldest first
    std::size_t request_count() const;
    int disconnects() const;                           // streams the client abandoned
    // Waits until at least `count` disconnects were seen; false on time-out.
    bool wait_for_disconnects(int count, std::chrono::milliseconds timeout) const;
    // When the latest streamed reply wrote its first body bytes (for latency measurements).
    std::optional<std::chrono::steady_clock::time_point> last_first_write() const;
    // Releases stalled streams (they then end normally) and held answers — also done by the
    // destructor.
    void release_stalls();

    // A loopback port with nothing listening (for connection-refused cases), kept so while the
    // test process runs.
    static int closed_port();

private:
    std::shared_ptr<const FakeLlmReply> next_reply(bool wants_stream);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<FakeLlmReply> script_;
    std::shared_ptr<const FakeLlmReply> default_;
    std::optional<std::string> default_text_;
    std::string model_id_ = "fake-model";
    std::optional<int> context_limit_;
    int refusals_ = 0;
    bool answer_props_ = false;
    int cut_replies_ = 0;
    int ascii_per_token_ = 4;
    double tokens_per_other_ = 1.0;
    int tokenize_requests_ = 0;
    bool hold_tokenize_ = false;
    std::vector<RecordedRequest> requests_;
    int disconnects_ = 0;
    bool released_ = false;
    std::optional<std::chrono::steady_clock::time_point> first_write_;
};

// A stand-in on this port that tells its context (/props) and holds to it, answering `reply`
// to every chat request: the model server as it is restarted with another `-c`.
std::unique_ptr<FakeLlmServer> context_standin(int port, int context, const FakeLlmReply& reply);

}  // namespace fakes
