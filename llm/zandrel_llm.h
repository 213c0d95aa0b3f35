// Client of the local OpenAI-compatible LLM servers (primary, secondary for reading tasks,
// optional small model): endpoint choice, blocking chat and pull-based streamed chat, with
// the 503 wait-and-retry and the one "peg-native" resample, tool-call validation and reply
// sanitising.
//
// Failures of the network or the server never throw into the caller: they come back as an
// assistant message whose content is an error marker ("[Connection error]",
// "[Server error N]", "Error: empty response.").
//
// Messages, replies and tool calls are Json objects in the chat-completions wire form.
// Thread safety: settings are fixed after construction except the active model, which is an
// atomic flag, and whether the secondary refuses connections (another, for its log line);
// `chat` and `chat_stream` may run on several threads at once.
#pragma once

#include "platform/chat_context.h"
#include "platform/json_text.h"
#include "platform/server_detour.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace http {
class HttpSession;
}

namespace zandrel_llm {

// Default stop list sent with every request.
extern const std::vector<std::string> STOP_TOKENS;
// Turn-boundary markers cut by sanitize_reply (not the same list as STOP_TOKENS).
extern const std::vector<std::string> _TURN_MARKERS;

// Cuts a reply before its earliest turn-boundary marker and removes trailing white space;
// returns the text unchanged when nothing would remain. Empty or absent text is returned as is.
std::string sanitize_reply(std::string_view text);
std::optional<std::string> sanitize_reply(const std::optional<std::string>& text);

// One item of a streamed chat.
struct StreamEvent {
    std::string type;  // "content", "done" or "error"
    std::string text;  // "content": the raw piece as the server sent it
    Json message;      // "done"/"error": the assistant Chat message
    // "error": the server refused the request for its size (the prompt outgrew its context),
    // with the sizes it named. "done": the sizes hold the prompt's tokens the server reported.
    bool refused_for_size = false;
    chat_context::Sizes sizes;
    // "error": llama-server's "peg-native" grammar failure inside the stream; a resample may
    // well succeed.
    bool peg_native = false;
    // "error": nothing listens at the server (the connection was refused); see `detour`.
    bool unreachable = false;
};

class ZandrelLLM;

// The pull-based sequence of one streamed chat. Nothing is sent until the first `next()`;
// events are delivered on the pulling thread. Dropping the object (or destroying it) releases
// the connection; the server sees the client disconnect. Not thread-safe: one consumer.
class ChatStream {
public:
    ChatStream(ChatStream&&) noexcept;
    ChatStream& operator=(ChatStream&&) noexcept;
    ~ChatStream();

    // The next event, or no value once the final (done/error) event has been delivered.
    std::optional<StreamEvent> next();

private:
    friend class ZandrelLLM;
    struct State;
    explicit ChatStream(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

class ZandrelLLM {
public:
    // Base URLs lose trailing "/" and get "/v1/chat/completions"; an empty small_url means no
    // small-model server. No stop list (or an empty one) means STOP_TOKENS.
    explicit ZandrelLLM(std::string primary_url = "http://127.0.0.1:8080",
                        std::string secondary_url = "http://127.0.0.1:8081",
                        std::string small_url = "",
                        std::string model = "local-model",
                        double temperature = 0.65,
                        int max_tokens = 400,
                        std::optional<std::vector<std::string>> stop_tokens = std::nullopt);
    ZandrelLLM(const ZandrelLLM&) = delete;
    ZandrelLLM& operator=(const ZandrelLLM&) = delete;

    // Full chat-completions URL for a request about `text` (reading keywords win, then the
    // active small model, else the primary).
    std::string choose_endpoint(std::string_view text) const;
    // "small" activates the small model when a small URL exists; anything else the primary.
    void set_model(std::string_view name);
    // "small" or "large".
    std::string get_model_name() const;
    // "primary" or "small".
    std::string active() const;
    bool model_has_tools() const { return true; }

    // One blocking chat completion. `messages` is the caller's list: a "tool_calls" member of
    // its first element is removed in place before sending. Returns {"message": {...}}.
    // A stop requested on `stop` ends the exchange (and any retry wait) at once; the reply is
    // then the "[Connection error]" marker and the caller tests the token.
    // `refused_for_size`, when given, tells whether the server refused the request for its
    // size (the reply is then the server-error marker); `sizes` gets the sizes it named, or
    // of an answer the prompt's tokens the server reported. A reply to a request whose server
    // refused the connection also holds "unreachable": true beside "message" (see `detour`).
    Json chat(Json& messages, const std::optional<Json>& tools = std::nullopt,
              const std::optional<std::string>& endpoint = std::nullopt, std::stop_token stop = {},
              bool* refused_for_size = nullptr, chat_context::Sizes* sizes = nullptr);

    // The streamed form. The caller's `messages` list and this client must outlive the first
    // pull, which builds and posts the request (and applies the first-message clean-up).
    // A stop requested on `stop` ends the stream with an error event at once.
    ChatStream chat_stream(Json& messages, const std::optional<Json>& tools = std::nullopt,
                           const std::optional<std::string>& endpoint = std::nullopt,
                           std::stop_token stop = {});

    // Where to ask again after `endpoint` refused the connection (the reply or the stream's
    // error said "unreachable"): the primary URL for the secondary's, said once at INFO each
    // time the secondary stops listening; no value for any other endpoint. Every request tries
    // the secondary again.
    std::optional<std::string> detour(const std::string& endpoint) { return detour_.instead_of(endpoint); }
    // Whether `detour` leads away from this endpoint.
    bool has_detour(const std::string& endpoint) const { return detour_.leads_away(endpoint); }

    // Replaces the waits of the retry rules (seconds); tests record them instead of sleeping.
    void set_sleeper(std::function<void(double seconds)> sleeper) { sleeper_ = std::move(sleeper); }

    const std::string primary_url;
    const std::string secondary_url;
    const std::string small_url;
    const std::string model;
    const double temperature;
    const int max_tokens;
    const std::vector<std::string> stop_tokens;
    const bool is_dual;

    // Outcome of the post step: a 200 answer, or the error marker "server:<status>".
    struct PostResult {
        int status = 0;
        std::string body;          // the answer's body (empty for a streamed 200)
        bool refused_for_size = false;  // a 400 for a prompt longer than the server's context
        chat_context::Sizes sizes;      // the sizes that refusal named
        std::string error_marker;  // empty on a 200
    };
    using ChunkSink = std::function<bool(std::string_view chunk)>;
    using CancelCheck = std::function<bool()>;

    // The post step: up to 12 attempts while the server answers 503 (5 s apart), then one
    // resample after 1 s on a 500 whose body contains "peg-native". With `on_chunk`, a 200
    // body is streamed to it instead of being buffered. Throws std::runtime_error when the
    // exchange itself fails (no connection, time-out, broken transfer).
    // `session` defaults to one per calling thread. A stop on `stop` aborts the transfer and
    // the waits like `cancelled`.
    PostResult _post(const std::string& url, const std::string& payload, double timeout_s = 180.0,
                     const ChunkSink& on_chunk = {}, const CancelCheck& cancelled = {},
                     http::HttpSession* session = nullptr, std::stop_token stop = {}) const;

    // Builds the request body in wire order.
    std::string build_body(const Json& messages, const std::optional<Json>& tools, bool stream) const;

private:
    friend class ChatStream;
    enum class Active { Primary, Small };
    void wait(double seconds, const CancelCheck& cancelled) const;

    std::atomic<Active> active_{Active::Primary};
    std::function<void(double)> sleeper_;
    mutable server_detour::Detour detour_;
};

// Tool-call validation shared by the blocking and the streamed chat: keeps calls whose
// "function.arguments" is non-blank JSON text, dropping the others with a warning. Throws
// std::runtime_error for a call or function part of the wrong kind.
Json validate_tool_calls(const Json& calls);

// Removes a "tool_calls" member of the first message when it is a record.
void first_message_cleanup(Json& messages);

}  // namespace zandrel_llm
