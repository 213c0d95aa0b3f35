// A chat history as a model server reads it: turns that alternate, and a length that leaves
// the server's context room for the reply. A history is a list of chat-completions messages
// whose element 0 is the system message; a turn is a user message and the assistant and tool
// messages that follow it; the turn in progress runs from the last user message to the end.
// Thread safety: the free functions are pure; one ContextBook serves many threads.
#pragma once

#include "platform/json_text.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chat_context {

// Whether an answer refuses the request for its size: status 400 with the error of a prompt
// longer than the server's context ("exceed_context_size_error", or the older wording
// "... exceeds the available context size ...").
bool refused_for_size(int status, std::string_view body);

// Whether a server's error text is llama-server's grammar failure ("... does not match the
// expected peg-native format"): the sampler went astray, and sampling again may well succeed.
bool grammar_mismatch(std::string_view error_text);

// The sizes a refusal names (llama-server's "n_prompt_tokens" and "n_ctx"), or of an answer
// the prompt's tokens as the server counted them; 0 where it names none.
struct Sizes {
    long long n_prompt_tokens = 0;
    long long n_ctx = 0;
    // Of an answer the server ended at its context's end without counting its prompt: the
    // reply's pieces it gave (a token each at most), so the prompt took the rest of the context.
    long long reply_pieces_at_context_end = 0;
};
// The sizes of a refusal for size; no value for any other answer.
std::optional<Sizes> refusal_sizes(int status, std::string_view body);

// The prompt's tokens as an answer (or a stream's chunk) reports them: "usage.prompt_tokens",
// else "timings.prompt_n" with the cached "timings.cache_n" (only when both are given); 0 when
// it says nothing.
long long reported_prompt_tokens(const Json& answer);

// Whether a server's error text inside a stream is llama-server's end of a reply that filled
// the context ("Context size has been exceeded."): the reply so far is the reply, cut.
bool context_end_error(std::string_view error_text);

// Removes the oldest turn before index `keep_from`: the entries from index 1 up to the next
// user message (or up to `keep_from`). The system message and everything from `keep_from`
// on stay. False when nothing before `keep_from` is left to remove.
bool drop_oldest_turn(Json& history, std::size_t keep_from);

// Index of the last user message; the history's size when it holds none.
std::size_t turn_in_progress(const Json& history);

// Tells an assistant message that stands for no reply (for example a stored fallback text).
using NoReply = std::function<bool(const Json& assistant_message)>;

// The history as templates that want user and assistant to alternate accept it: element 0,
// then each finished turn as its user message and its last assistant message with content,
// then the turn in progress whole (its tool calls beside their results). Entries before the
// first user message, and finished turns without a reply (none, empty, or one `no_reply`
// names), are left out. A history whose element 0 is no system message keeps it as a turn.
Json alternating(const Json& history, const NoReply& no_reply = {});

// The server's address without the chat path ("http://host:port" for
// "http://host:port/v1/chat/completions"), where "/props" and "/tokenize" answer.
std::string server_address(const std::string& completions_url);

// The characters a server tokenizes of these messages: their contents and tool calls.
std::size_t prompt_chars(const Json& history);

// The weight of these messages (and of the tool definitions sent beside them) for the
// estimate of their tokens: each ASCII character one unit, any other character four, as
// most tokenizers give other scripts about a token a character and English one per four.
std::size_t prompt_units(const Json& history, const Json& tools = Json());

// One request to the server, as the caller's road reports it.
struct Attempt {
    bool refused_for_size = false;
    Sizes sizes;               // of the refusal; of an answer, the prompt's tokens it reported
    bool answered = false;     // a reply came (no failure, no refusal)
    bool unreachable = false;  // no connection to the server
};

// What the context left for a reply when that was less than asked for.
struct Room {
    long long context = 0;  // the server's context in tokens
    long long prompt = 0;   // the prompt's tokens (as the server counted them, else estimated)
    long long left = 0;     // context - prompt
};

// What fitting a history to a server's context came to.
struct Fitted {
    bool refused_for_size = false;  // refused with nothing older left to leave out
    Sizes sizes;                    // of the latest refusal
    bool shortened = false;         // older turns were left out of the answered request
    // The first shortened request of this book that was answered: the place to say once
    // that a conversation outgrew the server's context.
    bool first_shortened_answer = false;
    // With refused_for_size: the system message and the tools alone leave no room for a
    // reply, so it is not the message that is too long.
    bool system_too_long = false;
    // The first answered request of this book whose prompt left less than the reply's tokens:
    // the place to say once why replies are cut.
    std::optional<Room> first_short_room;
};

// The log line for a request refused with nothing left to leave out: the message is named
// only when it is what does not fit. `server` names the server ("model server").
std::string too_long_text(const Fitted& f, std::string_view server);
// The log line for a context that leaves less than `max_tokens` for a reply, with what helps.
std::string short_room_text(const Room& r, long long max_tokens, std::string_view server);

// What the servers' contexts hold, learnt from their "/props", "/tokenize" and refusals,
// and the one request that asks with a fitting history. Thread-safe; `call` runs unlocked.
// The context is asked every request (a server may have been restarted with another), and
// the tokens of each message by the server's tokenizer once (kept while the server stays
// the same); a server without "/tokenize" is estimated at the rate its answers teach.
class ContextBook {
public:
    // `ask_servers`: false learns from refusals alone (no /props or /tokenize requests).
    explicit ContextBook(bool ask_servers = true) : ask_servers_(ask_servers) {}
    ContextBook(const ContextBook&) = delete;
    ContextBook& operator=(const ContextBook&) = delete;

    // Leaves out the oldest finished turns of `history` (an alternating history) until the
    // prompt, the `tools` sent with it and `reply_tokens` fit the context of the server behind
    // `completions_url`, asks with `call`, and on a refusal for size shortens by the sizes the
    // server named and asks again. Every answer's own count of its prompt (or, of a reply
    // ended at the context's end, the context less its pieces) sets what the next estimate
    // adds to the messages' counted tokens, or the rate of those only weighed. The system
    // message and the turn in progress always stay; `history` ends as the last request sent.
    Fitted ask(Json& history, const std::string& completions_url, long long reply_tokens,
               const std::function<Attempt(const Json&)>& call, const Json& tools = Json());

    // The server's context size as known now (for tests and logs).
    std::optional<long long> context_size(const std::string& completions_url);

    // The tokens of a message (or of the tool definitions) as the server's tokenizer counts
    // them, or no value where the server was not asked; the weight of its text beside.
    struct Part {
        std::optional<long long> tokens;
        std::size_t units = 0;
    };

private:
    struct Server {
        bool props_settled = false;  // /props needs no asking until a request fails
        bool tokenize_missing = false;  // no /tokenize (or a slow one) until a request fails
        std::optional<long long> n_ctx;
        std::optional<double> tokens_per_unit;
        std::optional<double> answered_tokens_per_unit;  // of the latest answered request
        long long framing = 0;  // what the template adds beyond the messages' own tokens
        std::map<std::string, long long, std::less<>> tokens;  // of each text counted
        std::size_t tokens_bytes = 0;
        Json tools;  // the definitions last measured, and their size
        Part tools_part;
    };
    struct Measured {
        std::vector<Part> messages;
        Part tools;
    };
    Server* learn_before(const std::string& base);
    Measured measure(const std::string& base, Server* s, const Json& history, const Json& tools);
    void learn_count(Server& s, const Sizes& sizes, const Measured& sent, bool answered);
    static long long estimate(const Server& s, const Measured& m);
    static bool shorten_to_fit(Json& history, Measured& m, const Server& s, long long reply_tokens);
    std::optional<Room> short_room(const Server& s, const Sizes& counted, const Measured& sent, long long reply_tokens);

    const bool ask_servers_;
    std::mutex mu_;
    std::map<std::string, Server> servers_;
    std::atomic<bool> told_shortened_{false};
    std::atomic<bool> told_short_room_{false};
};

}  // namespace chat_context
