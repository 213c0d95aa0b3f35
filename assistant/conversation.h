// The conversation core: one call of process_text is one turn, from a user text to the shown,
// spoken and logged reply. It refreshes the system prompt (ambient context, recall, biography),
// streams the model's answer while speaking finished sentences, runs the tool loop with its
// gates, screens the final reply, appends the daily conversation log line and finally tests
// the user's text for a shutdown phrase.
//
// Turns never overlap: the caller (text prompt, voice loop or window worker) hands over one
// text at a time, so the history and the language memory need no lock. A stop requested on
// Settings::stop (from any thread) ends the turn in progress with Interrupted: its model and
// search requests are dropped at once and the late reply is neither spoken, shown nor logged.
#pragma once

#include "assistant/ambience.h"
#include "branding/zandrel_config.h"
#include "llm/search_types.h"
#include "platform/chat_context.h"
#include "platform/json_text.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_llm {
class ZandrelLLM;
}
namespace zandrel_tools {
class ToolExecutor;
}
namespace zandrel_net {
class NetworkState;
}

namespace zandrel_conversation {

namespace fs = std::filesystem;

// Thrown by process_text after a shutdown phrase outside the window: the input loop ends.
struct ExitRequest : std::exception {
    const char* what() const noexcept override { return "exit requested"; }
};
// Thrown by process_text when a stop was requested on Settings::stop (Ctrl+C, console close).
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

inline constexpr const char* FALLBACK_REPLY = "I am not sure how to help with that.";
inline constexpr const char* FAREWELL = "Catch you later!";
inline constexpr const char* SHORT_TEXT_APOLOGY = "Sorry, I did not catch that.";

extern const std::vector<std::string> RECALL_PHRASES;
extern const std::vector<std::string> _RECALL_STOPWORDS;

bool _is_recall_request(std::string_view text);
std::string _recall_query(std::string_view text);
// Whether two normalised web-search queries are substantively the same.
bool _similar(const std::string& a, const std::string& b);
// The LLM client's own error markers: "[Connection error]", "[Server error N]",
// "Error: empty response.".
bool is_client_error_marker(std::string_view reply);
// The history as sent to a server: every assistant tool call is answered by a tool message
// and every tool message answers a call of the assistant message it follows (past turns'
// calls lose their removed results; calls made from text are attached from extra_calls).
Json mend_wire_history(const Json& history, const std::map<std::string, Json>& extra_calls = {});
// One Conversation log line (without the line end).
std::string conversation_log_line(const std::string& timestamp, const Json& context);

// Result of one model call.
struct ChatReply {
    Json message = Json::object();
    bool streamed = false;  // the keys below are present (the streamed path)
    bool stream_spoken = false;
    std::optional<double> stream_tts_start;
    // Clock reading when the first streamed content piece arrived (for timing).
    std::optional<double> first_content_at;
    // The server refused the request for its size (the message is the server-error marker),
    // with the sizes it named.
    bool refused_for_size = false;
    chat_context::Sizes sizes;
    // Nothing listened at the server (the message is the connection-error marker).
    bool unreachable = false;
};

struct Settings {
    std::string ai_name = "Tavio";
    std::string model_tier = "large";
    std::string asr_language = "auto";
    double max_context_chars = 24000;
    fs::path conversations_dir;
    bool gui_enabled = false;
    // `speak` shows what it says (the text prompt prints it), so a reply that goes whole
    // through `speak` gets no console line of its own.
    bool speak_shows_text = false;
    // Requested when the program is told to stop; never requested by default.
    std::stop_token stop;
};

struct Hooks {
    std::function<void(const std::string&)> log;
    std::function<void(const std::string&)> logd;
    std::function<void(const std::string&, double)> timing;
    // Short texts (text mode prints them).
    std::function<void(const std::string&, const std::string&)> speak;
    // Speech output's batch speaking (absent: nothing is spoken that way).
    std::function<void(const std::vector<std::string>&, const std::string&)> speak_chunks;
    // The window's transcript and goodbye countdown; absent without a window.
    std::function<void(const std::string&)> push_transcript;
    std::function<void()> request_goodbye;
    // Without a window: shows the console line of a reply ("<name>: <reply>").
    std::function<void(const std::string&)> show_reply;
    // Biography context (query, top_k, min_similarity); absent without the memory.
    std::function<std::string(const std::string&, int, double)> bio_context;
    // Past-conversation search; absent without the full-text store.
    zandrel_memory_api::FtsSearchService* fts = nullptr;
    zandrel_search::WebSearchRecorder record_web_search;
    std::function<double()> clock;
};

class Conversation {
public:
    Conversation(zandrel_config::ConfigRecord& config, zandrel_net::NetworkState* net, zandrel_llm::ZandrelLLM* llm,
                 zandrel_tools::ToolExecutor* tools, zandrel_ambience::Ambience* ambience, Settings settings,
                 Hooks hooks);

    // The history with the first system prompt (empty biography and recall).
    void init_history();
    void process_text(const std::string& text, const std::string& speaker_name = "Unknown");

    std::string build_system_prompt(const std::string& bio_context = "", const std::string& recall_context = "");
    ChatReply _llm_chat(const Json& messages, const Json& tools, const std::string& endpoint, bool allow_stream,
                        const std::string& user_text);
    void _remember_user_language(const std::string& text);
    std::string _tool_evidence_text() const;
    std::pair<std::string, std::vector<std::string>> _screen_final_reply(const std::string& reply,
                                                                         const std::string& user_text);
    Json active_tools() const;
    // The screen with the evidence given (the turn's tool results).
    std::pair<std::string, std::vector<std::string>> screen_with_evidence(const std::string& reply,
                                                                          const std::string& user_text,
                                                                          const std::string& evidence);

    Json CONVERSATION_HISTORY = Json::array();
    std::string LAST_USER_LANGUAGE;
    Settings settings;
    Hooks hooks;

private:
    friend class ConversationTestPeer;

    // What the steps of one turn share.
    struct Turn {
        std::string text;                    // the user's text, cleaned
        std::string endpoint;                // model server chosen once for the turn
        Json msg = Json::object();           // the latest assistant message
        bool stream_spoken = false;          // the latest model call spoke its answer
        std::optional<double> stream_tts_start;
        int model_calls = 0;                 // made inside the tool loop
        int search_count = 0;
        std::vector<std::string> searched_queries;
        int idle_passes = 0;                 // tool passes in a row without new results
        std::optional<std::string> reply;    // the answer the tool loop settled on
        std::string final_reply;             // cleaned, screened, or the fallback text
        std::vector<std::string> flagged;    // claims the screening flagged
        std::string evidence;                // the turn's tool results, for the screening
        bool refused_for_size = false;       // the latest model call did not fit even shortened
        chat_context::Sizes sizes;           // what the server named when it refused it
    };
    // One tool call as the intake reads it.
    struct ToolCall {
        Json name;
        std::string name_text;
        Json args;
        bool is_web = false;
        Json id;
    };
    enum class CallOutcome { Next, Answered };
    // State of one streamed model call.
    struct StreamCall {
        std::string speak_lang;          // read once, when the call starts
        std::string content_buf;         // everything streamed
        std::string pending;             // streamed, not yet spoken
        std::vector<std::string> spoken;
        bool speech_enabled = true;      // off for good at the first sign of a tool call
        std::optional<double> first_spoken_at;
        std::optional<double> first_content_at;
        std::optional<Json> done_msg;
        bool refused_for_size = false;
        chat_context::Sizes sizes;
        bool peg_native = false;         // the server's grammar failure inside the stream
        bool unreachable = false;        // nothing listened at the server
        bool asked_elsewhere = false;    // ... and another server is asked instead
    };

    // Parts of _llm_chat. The wire history is what a server reads of the history: tool calls
    // beside their results, turns alternating, failed turns left out.
    Json wire_history(const Json& history) const;
    ChatReply chat_on_wire(const Json& wire, const Json& tools, const std::string& endpoint, bool allow_stream);
    void stream_with_resample(StreamCall& s, const Json& wire, const Json& tools, const std::string& endpoint);
    void pause_before_resample() const;
    ChatReply blocking_chat(Json& wire, const Json& tools, const std::string& endpoint);
    void read_stream(StreamCall& s, Json& wire, const Json& tools, const std::string& endpoint);
    void maybe_emit(StreamCall& s, bool force);
    ChatReply finish_stream(StreamCall& s);

    // Steps of process_text, in turn order.
    std::string clean_user_text(const std::string& text_in) const;
    void refresh_system_prompt(const Turn& t);
    std::string biography_context(const std::string& text, double min_similarity) const;
    std::string recall_context(const std::string& text) const;
    void append_user_message(const std::string& text);
    void compact_history();
    void first_model_call(Turn& t);
    // A model call of the turn with a wire history that leaves the server's context room for
    // the reply.
    ChatReply ask_model(Turn& t, bool allow_stream);
    ChatReply ask_fitted(Turn& t, const Json& wire, bool allow_stream);
    void run_tool_loop(Turn& t);
    void settle_reply(Turn& t);
    void drop_tool_messages();
    void keep_turn_reply();
    void deliver_reply(const Turn& t);
    void append_log_line();
    void end_on_shutdown_phrase(const std::string& text);

    // The tool loop's parts.
    Json collect_tool_calls(Turn& t);
    Json native_tool_calls(const Json& msg) const;
    Json text_tool_calls(Turn& t);
    // Runs the pass's calls; true when one of them settled the answer.
    bool run_tool_round(Turn& t, const Json& calls, bool& progress);
    CallOutcome handle_tool_call(Turn& t, const Json& call, bool& progress);
    ToolCall read_tool_call(const Json& call) const;
    std::optional<std::string> refused_arguments(const ToolCall& c) const;
    bool answer_beside_refused_call(Turn& t) const;
    void reask_after_refused_call(Turn& t, const ToolCall& c, const std::string& reason);
    std::optional<std::string> gate_tool_call(Turn& t, const ToolCall& c);
    std::string execute_tool(const ToolCall& c, bool& progress);
    void append_tool_result(const ToolCall& c, const std::string& result);
    // False when the pass made no progress for the third time in a row.
    bool count_progress(Turn& t, bool progress);
    void clean_error_markers();
    void next_model_call(Turn& t);
    void take_model_reply(Turn& t, const ChatReply& resp);
    void log_model_reply(const Json& msg, std::optional<int> pass) const;
    void set_msg_content(Turn& t, const Json& value);
    void audit_search_refusal(const std::string& query, const std::string& result, const std::string& decision,
                              const std::string& reason, const std::string& error) const;

    // Delivery's parts.
    void deliver_unstreamed(const Turn& t);
    void deliver_streamed(const Turn& t);
    void push_transcript_line(const std::string& reply) const;
    void show_console_line(const std::string& reply, bool spoken_whole) const;
    std::string reply_language() const;

    void throw_if_interrupted() const;
    void logd(const std::string& m) const;
    void log(const std::string& m) const;
    void timing(const std::string& label, double t0) const;
    double now() const;
    bool online() const;
    void speak(const std::string& t, const std::string& lang) const;
    void speak_chunks(const std::vector<std::string>& c, const std::string& lang) const;

    zandrel_config::ConfigRecord& config_;
    zandrel_net::NetworkState* net_;
    zandrel_llm::ZandrelLLM* llm_;
    zandrel_tools::ToolExecutor* tools_;
    zandrel_ambience::Ambience* ambience_;
    // Calls of this turn that no assistant message carries natively (written as text,
    // refused, or given a fresh id), by id, so the wire history can pair them with results.
    std::map<std::string, Json> turn_calls_;
    chat_context::ContextBook context_book_;
};

}  // namespace zandrel_conversation
