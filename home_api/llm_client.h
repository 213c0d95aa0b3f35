// The home API's own client of the local OpenAI-compatible LLM servers (a primary and an
// optional secondary that takes document-reading requests). Every completion request asks for
// a server-sent-events answer: `chat` reads it to the end (with load retries), `chat_stream`
// hands each content piece to the caller as it arrives. Settings are fixed at construction;
// the only state is whether the secondary refuses connections (for its log line): one
// instance serves all request threads; each call opens its own connection.
//
// Failures: LLMError (with the HTTP status for the phone) for upstream answers, its kind
// LLMContextExceeded when the server refused the request for its size, "LLM unavailable: ..."
// for a server that cannot be reached (LLMUnreachable when nothing listens there); a streamed
// request its caller cancelled ends as LLMTransportError.
#pragma once

#include "platform/chat_context.h"
#include "platform/json_text.h"
#include "platform/server_detour.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_home_api {

extern const std::vector<std::string> DEFAULT_STOP_TOKENS;
extern const std::vector<std::string> DEFAULT_PDF_KEYWORDS;

// The HTTP client's own failure (refused, time-out, broken stream) passed on unchanged.
struct LLMTransportError : std::runtime_error {
    explicit LLMTransportError(const std::string& what, bool refused_ = false)
        : std::runtime_error(what), refused(refused_) {}
    bool refused;  // nothing listens at the server
};

// Lets another thread abort a streamed request in progress (e.g. when the phone has hung
// up while the LLM is still thinking). Safe to call cancel() repeatedly and early.
class StreamCancel {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    // Used by the client around its transfer.
    void attach(void* session);
    void detach();

private:
    std::mutex mu_;
    void* session_ = nullptr;
    std::atomic<bool> cancelled_{false};
};

struct LLMClientOptions {
    std::string model = "local-model";
    double temperature = 0.65;
    long long max_tokens = 400;
    double timeout_s = 120.0;
    int load_retries = 12;
    double load_retry_delay_s = 5.0;
    std::vector<std::string> stop_tokens;   // empty: DEFAULT_STOP_TOKENS
    std::vector<std::string> pdf_keywords;  // empty: DEFAULT_PDF_KEYWORDS
};

// Splits an event-stream body into its "data:" payloads as bytes arrive (LF, CR LF or CR
// line ends; empty lines, other fields and comments skipped; each payload trimmed).
class SseDataReader {
public:
    // Calls on_payload for every complete data line in `bytes`; stops (and returns false)
    // when on_payload returns false.
    bool feed(std::string_view bytes, const std::function<bool(const std::string&)>& on_payload);
    bool finish(const std::function<bool(const std::string&)>& on_payload);

private:
    bool line(const std::string& raw, const std::function<bool(const std::string&)>& on_payload);
    std::string pending_;
    bool after_cr_ = false;
};

class LLMClient {
public:
    explicit LLMClient(const std::string& primary_url, const std::optional<std::string>& secondary_url = std::nullopt,
                       LLMClientOptions options = {});

    std::string choose_completions_url(const std::string& user_text) const;
    Json _base_payload(const Json& messages, bool stream) const;

    // Accumulated answer {"content", "model", "tool_calls", "finish_reason"}; throws LLMError
    // (at once for a server that cannot be reached). `counted`, when given, gets the prompt's
    // tokens as the server reported them (0: not reported), or of a reply the server ended at
    // its context's end without a count, the pieces it gave.
    Json chat(const Json& messages, const std::string& user_text = "", chat_context::Sizes* counted = nullptr) const;
    // The same, asking the server at this completions URL.
    Json chat_at(const std::string& url, const Json& messages, chat_context::Sizes* counted = nullptr) const;
    // Hands each content piece to on_piece in arrival order; on_piece returning false stops
    // reading and closes the upstream connection. Throws LLMError (a server that cannot be
    // reached among them) or, for a request `cancel` ended, LLMTransportError.
    void chat_stream(const Json& messages, const std::string& user_text,
                     const std::function<bool(const std::string&)>& on_piece, StreamCancel* cancel = nullptr,
                     chat_context::Sizes* counted = nullptr) const;
    void chat_stream_at(const std::string& url, const Json& messages,
                        const std::function<bool(const std::string&)>& on_piece, StreamCancel* cancel = nullptr,
                        chat_context::Sizes* counted = nullptr) const;
    // Where to ask again after `url` failed with LLMUnreachable: the primary for the
    // secondary, said once at INFO each time the secondary stops listening; no value for the
    // primary. Every request tries the secondary again.
    std::optional<std::string> detour(const std::string& url) const { return detour_->instead_of(url); }
    // {"primary", "secondary", "detail"}; never throws.
    Json health() const;

    std::string primary_completions, primary_health;
    std::optional<std::string> secondary_completions, secondary_health;
    std::string model;
    double temperature;
    long long max_tokens;
    double timeout_s;
    int load_retries;
    double load_retry_delay_s;
    std::vector<std::string> stop_tokens;
    std::set<std::string> pdf_keywords;

private:
    std::unique_ptr<server_detour::Detour> detour_;
};

}  // namespace zandrel_home_api
