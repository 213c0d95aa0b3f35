#include "home_api/llm_client.h"

#include "home_api/errors.h"
#include "platform/chat_context.h"
#include "platform/http_client.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace zandrel_home_api {

const std::vector<std::string> DEFAULT_STOP_TOKENS = {"</s>", "[INST]", "<|im_end|>", "<|eot_id|>", "<|end|>"};
const std::vector<std::string> DEFAULT_PDF_KEYWORDS = {"pdf", "book", "chapter", "page", "read", "summarize", "explain"};

namespace {

logging::Logger& home_logger() { return logging::get_logger("Zandrel.HomeAPI"); }

std::string without_trailing_slashes(const std::string& url) { return text::rstrip_chars(url, "/"); }

bool nonempty_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && !it->empty();
}

std::chrono::milliseconds seconds_ms(double s) { return std::chrono::milliseconds(static_cast<long long>(s * 1000)); }

void pause(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(seconds_ms(seconds));
}

// One chunk's "delta" of its first choice, or no value when the chunk has no choices.
std::optional<Json> first_delta(const Json& chunk, Json* choice_out = nullptr) {
    if (!chunk.is_object()) throw std::runtime_error("stream chunk is not an object");
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || choices->is_null() || choices->empty()) return std::nullopt;
    if (!choices->is_array() || !(*choices)[0].is_object()) throw std::runtime_error("stream choices are not records");
    const Json& choice = (*choices)[0];
    if (choice_out) *choice_out = choice;
    auto d = choice.find("delta");
    if (d == choice.end() || d->is_null()) return Json::object();
    if (!d->is_object()) throw std::runtime_error("stream delta is not a record");
    return *d;
}

// Assembles a streamed answer into the reply record.
struct ReplyAssembler {
    std::string content;
    Json model = nullptr, finish_reason = nullptr;
    Json tool_calls = Json::array();
    chat_context::Sizes counted;  // as the stream's last record reports it
    long long pieces = 0;

    // Whether any of the reply (text or a tool call) has come.
    bool arrived() const { return !content.empty() || !tool_calls.empty(); }

    void payload(const Json& chunk) {
        if (long long n = chat_context::reported_prompt_tokens(chunk); n > 0) counted.n_prompt_tokens = n;
        if (chunk.is_object() && nonempty_text(chunk, "model")) model = chunk["model"];
        Json choice;
        auto delta = first_delta(chunk, &choice);
        if (!delta) return;
        if (nonempty_text(choice, "finish_reason")) finish_reason = choice["finish_reason"];
        if (nonempty_text(*delta, "content")) {
            content += (*delta)["content"].get<std::string>();
            ++pieces;
        }
        auto calls = delta->find("tool_calls");
        if (calls == delta->end() || calls->is_null()) return;
        for (const auto& entry : *calls) tool_fragment(entry);
    }

    void tool_fragment(const Json& entry) {
        std::size_t index = tool_calls.size();
        if (entry.contains("index") && entry["index"].is_number_integer()) index = entry["index"].get<std::size_t>();
        while (tool_calls.size() <= index)
            tool_calls.push_back(Json::object(
                {{"id", ""}, {"type", "function"}, {"function", Json::object({{"name", ""}, {"arguments", ""}})}}));
        Json& call = tool_calls[index];
        if (nonempty_text(entry, "id")) call["id"] = entry["id"];
        auto fn = entry.find("function");
        if (fn == entry.end() || !fn->is_object()) return;
        if (nonempty_text(*fn, "name")) call["function"]["name"] = call["function"]["name"].get<std::string>() + (*fn)["name"].get<std::string>();
        if (nonempty_text(*fn, "arguments"))
            call["function"]["arguments"] = call["function"]["arguments"].get<std::string>() + (*fn)["arguments"].get<std::string>();
    }

    Json result() const {
        Json r = Json::object();
        r["content"] = content;
        r["model"] = model;
        r["tool_calls"] = tool_calls.empty() ? Json(nullptr) : tool_calls;
        r["finish_reason"] = finish_reason;
        return r;
    }
};

// One streamed POST: the status, the error body of a non-200 answer, and the 200 body fed
// to on_payload line by line. An exception thrown by on_payload is carried out of the
// transfer and rethrown.
struct StreamOutcome {
    int status = 0;
    std::string error_body;
    http::Response response;
};

StreamOutcome post_stream(const std::string& url, const Json& body, double timeout_s,
                          const std::function<bool(const std::string&)>& on_payload, StreamCancel* cancel = nullptr) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.set("Content-Type", "application/json");
    req.body = json_text::dumps_unicode(body);
    req.connect_timeout = seconds_ms(timeout_s);
    req.read_timeout = seconds_ms(timeout_s);
    StreamOutcome out;
    SseDataReader reader;
    std::exception_ptr failure;
    bool stopped = false;
    auto guarded = [&](const std::string& p) {
        try {
            if (!on_payload(p)) {
                stopped = true;
                return false;
            }
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    };
    http::HttpSession session;
    if (cancel) {
        if (cancel->cancelled()) throw LLMTransportError("request cancelled");
        cancel->attach(&session);
    }
    out.response = session.stream(
        req,
        [&](std::string_view chunk) {
            if (out.status != 200) {
                out.error_body.append(chunk);
                return true;
            }
            return reader.feed(chunk, guarded);
        },
        [&](int status, const http::Headers&) {
            out.status = status;
            return true;
        });
    if (cancel) cancel->detach();
    if (failure) std::rethrow_exception(failure);
    if (stopped) return out;
    if (out.response.error_kind != http::ErrorKind::None)
        throw LLMTransportError(out.response.error, out.response.error_kind == http::ErrorKind::ConnectionRefused);
    if (out.status == 200) {
        reader.finish(guarded);
        if (failure) std::rethrow_exception(failure);
    }
    return out;
}

// post_stream, where a server that cannot be reached (or breaks off) is the LLMError the phone
// is told, as the whole-answer road says it (LLMUnreachable when nothing listens there); a
// request the caller cancelled stays a transport failure of its own. A refusal the caller
// takes round to the primary is logged quietly: the detour says it once.
StreamOutcome post_unless_unreachable(const std::string& url, const Json& body, double timeout_s,
                                      const std::function<bool(const std::string&)>& on_payload, StreamCancel* cancel,
                                      server_detour::Detour& detour) {
    try {
        StreamOutcome out = post_stream(url, body, timeout_s, on_payload, cancel);
        detour.reached(url);
        return out;
    } catch (const LLMTransportError& e) {
        if (cancel && cancel->cancelled()) throw;
        const std::string line = text::format("LLM request failed: %s", e.what());
        if (e.refused && detour.leads_away(url)) home_logger().debug(line);
        else home_logger().error(line);
        const std::string what = std::string("LLM unavailable: ") + e.what();
        if (e.refused) throw LLMUnreachable(what);
        throw LLMError(what);
    }
}

// The "[DONE]" payload ends an answer.
bool is_done(const std::string& payload) { return payload == "[DONE]"; }

// The error a server reports inside the stream (llama-server's grammar failure among them);
// no value for any other chunk.
std::optional<Json> stream_error(const Json& chunk) {
    if (!chunk.is_object()) return std::nullopt;
    auto err = chunk.find("error");
    if (err == chunk.end() || err->is_null()) return std::nullopt;
    return *err;
}

bool is_peg_native(const std::optional<Json>& error) {
    return error && chat_context::grammar_mismatch(error->is_string() ? error->get<std::string>() : error->dump());
}

// The message of a server's error value (a text, or a record's "message"), without its JSON.
std::optional<std::string> message_of(const Json& err) {
    if (err.is_string()) return err.get<std::string>();
    if (err.is_object()) {
        auto m = err.find("message");
        if (m != err.end() && m->is_string()) return m->get<std::string>();
    }
    return std::nullopt;
}

constexpr double kResampleDelayS = 1.0;

// The prompt's size a stream told: its last record's count, or where the server ended the
// reply at its context's end without one, the pieces it gave.
chat_context::Sizes counted_reply(chat_context::Sizes reported, const std::optional<Json>& error, long long pieces) {
    if (reported.n_prompt_tokens <= 0 && error &&
        chat_context::context_end_error(error->is_string() ? error->get<std::string>() : error->dump()))
        reported.reply_pieces_at_context_end = pieces;
    return reported;
}

// What a server's error body says: the message of a JSON error, else the body's head.
std::string server_error_text(const std::string& body) {
    const std::string clean = text::sanitize_utf8(body);
    if (auto doc = json_text::try_parse(clean); doc && doc->is_object()) {
        if (auto err = doc->find("error"); err != doc->end()) {
            if (auto m = message_of(*err)) return text::head(*m, 300);
        }
    }
    return text::head(clean, 300);
}

// One streamed answer, read as far as it goes, and the error value the server ended it with.
struct Sampled {
    StreamOutcome out;
    std::optional<Json> failed;
};

// Posts the request and hands each JSON chunk of the answer to on_chunk (false: stop reading)
// up to "[DONE]", the answer's end, or an error record of the server. The server's grammar
// failure before any of the reply came (`arrived` false) is sampled once more; once some has,
// what came is the reply and the failure only ends it.
Sampled read_sampled(const std::string& url, const Json& body, double timeout_s,
                     const std::function<bool(const Json&)>& on_chunk, const std::function<bool()>& arrived,
                     StreamCancel* cancel, server_detour::Detour& detour) {
    Sampled s;
    for (int sample = 0; sample < 2; ++sample) {
        bool ended = false;
        s.failed.reset();
        s.out = post_unless_unreachable(url, body, timeout_s, [&](const std::string& p) {
            if (ended) return false;
            if (is_done(p)) {
                ended = true;
                return false;
            }
            auto chunk = json_text::try_parse(p);
            if (!chunk) return true;
            if ((s.failed = stream_error(*chunk))) return false;
            return on_chunk(*chunk);
        }, cancel, detour);
        if (!is_peg_native(s.failed) || arrived() || sample > 0) break;
        home_logger().warning("LLM grammar mismatch inside the stream; resampling once");
        pause(kResampleDelayS);
    }
    return s;
}

// An answer the server ended with an error record: the reply is what came before it; with
// nothing before it the phone is told the server's message in the node's own words.
void settle_failed_stream(const Json& failed, bool arrived) {
    const std::string why = text::head(message_of(failed).value_or("the server reported an error"), 300);
    if (!arrived) throw LLMError("LLM stream error: " + why);
    home_logger().warning("The LLM server ended its answer with an error; the text before it is the reply: " + why);
}

// The failure of an answer with a status other than 200 and 503.
[[noreturn]] void throw_http_failure(const StreamOutcome& out) {
    const std::string what = "LLM HTTP " + std::to_string(out.status) + ": " + server_error_text(out.error_body);
    if (auto sizes = chat_context::refusal_sizes(out.status, out.error_body))
        throw LLMContextExceeded(what, sizes->n_prompt_tokens, sizes->n_ctx);
    throw LLMError(what);
}

}  // namespace

// --- StreamCancel -------------------------------------------------------------------

void StreamCancel::cancel() {
    cancelled_.store(true);
    std::lock_guard<std::mutex> lk(mu_);
    if (session_) static_cast<http::HttpSession*>(session_)->cancel();
}

void StreamCancel::attach(void* session) {
    std::lock_guard<std::mutex> lk(mu_);
    session_ = session;
}

void StreamCancel::detach() {
    std::lock_guard<std::mutex> lk(mu_);
    session_ = nullptr;
}

// --- SseDataReader ------------------------------------------------------------------

bool SseDataReader::feed(std::string_view bytes, const std::function<bool(const std::string&)>& on_payload) {
    for (char c : bytes) {
        if (c == '\n') {
            if (after_cr_) {
                after_cr_ = false;
                continue;
            }
            if (!line(pending_, on_payload)) return false;
            pending_.clear();
        } else if (c == '\r') {
            after_cr_ = true;
            if (!line(pending_, on_payload)) return false;
            pending_.clear();
        } else {
            after_cr_ = false;
            pending_.push_back(c);
        }
    }
    return true;
}

bool SseDataReader::finish(const std::function<bool(const std::string&)>& on_payload) {
    if (pending_.empty()) return true;
    std::string last = std::move(pending_);
    pending_.clear();
    return line(last, on_payload);
}

bool SseDataReader::line(const std::string& raw, const std::function<bool(const std::string&)>& on_payload) {
    if (raw.empty()) return true;
    std::string s = text::strip(text::sanitize_utf8(raw));
    if (!text::starts_with(s, "data:")) return true;
    return on_payload(text::strip(std::string_view(s).substr(5)));
}

// --- LLMClient ----------------------------------------------------------------------

LLMClient::LLMClient(const std::string& primary_url, const std::optional<std::string>& secondary_url,
                     LLMClientOptions o)
    : primary_completions(without_trailing_slashes(primary_url) + "/v1/chat/completions"),
      primary_health(without_trailing_slashes(primary_url) + "/health"),
      model(o.model),
      temperature(o.temperature),
      max_tokens(o.max_tokens),
      timeout_s(o.timeout_s),
      load_retries(o.load_retries),
      load_retry_delay_s(o.load_retry_delay_s),
      stop_tokens(o.stop_tokens.empty() ? DEFAULT_STOP_TOKENS : o.stop_tokens) {
    if (secondary_url && !secondary_url->empty()) {
        secondary_completions = without_trailing_slashes(*secondary_url) + "/v1/chat/completions";
        secondary_health = without_trailing_slashes(*secondary_url) + "/health";
    }
    detour_ = std::make_unique<server_detour::Detour>(secondary_completions.value_or(""), primary_completions,
                                                      home_logger(), "the phone's requests");
    const auto& kw = o.pdf_keywords.empty() ? DEFAULT_PDF_KEYWORDS : o.pdf_keywords;
    pdf_keywords = std::set<std::string>(kw.begin(), kw.end());
}

std::string LLMClient::choose_completions_url(const std::string& user_text) const {
    if (secondary_completions) {
        const std::string lowered = text::lower(user_text);
        for (const auto& k : pdf_keywords)
            if (text::contains(lowered, k)) return *secondary_completions;
    }
    return primary_completions;
}

Json LLMClient::_base_payload(const Json& messages, bool stream) const {
    Json copied = Json::array();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        Json m = messages[i];
        if (i == 0 && m.is_object()) m.erase("tool_calls");
        copied.push_back(std::move(m));
    }
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = std::move(copied);
    body["temperature"] = temperature;
    body["max_tokens"] = max_tokens;
    body["top_p"] = 0.92;
    body["stream"] = stream;
    body["stop"] = stop_tokens;
    return body;
}

Json LLMClient::chat(const Json& messages, const std::string& user_text, chat_context::Sizes* counted) const {
    return chat_at(choose_completions_url(user_text), messages, counted);
}

Json LLMClient::chat_at(const std::string& url, const Json& messages, chat_context::Sizes* counted) const {
    const Json body = _base_payload(messages, true);
    const double timeout = std::max(timeout_s, 5.0);
    // A refused connection is known at once and a time-out has had its time: neither is
    // asked again, as that would only keep the phone waiting.
    std::string last_error = "unknown";
    for (int attempt = 0; attempt < load_retries; ++attempt) {
        ReplyAssembler reply;
        const Sampled s = read_sampled(
            url, body, timeout,
            [&](const Json& chunk) {
                reply.payload(chunk);
                return true;
            },
            [&] { return reply.arrived(); }, nullptr, *detour_);
        if (s.out.status == 503) {
            last_error = "503 Loading model: " + text::head(text::sanitize_utf8(s.out.error_body), 300);
            home_logger().warning(text::format("LLM not ready (503); retry %d/%d", attempt + 1, load_retries));
            pause(load_retry_delay_s);
            continue;
        }
        if (s.out.status != 200) throw_http_failure(s.out);
        if (counted) *counted = counted_reply(reply.counted, s.failed, reply.pieces);
        if (s.failed) settle_failed_stream(*s.failed, reply.arrived());
        return reply.result();
    }
    throw LLMError("LLM unavailable: " + last_error);
}

void LLMClient::chat_stream(const Json& messages, const std::string& user_text,
                            const std::function<bool(const std::string&)>& on_piece, StreamCancel* cancel,
                            chat_context::Sizes* counted) const {
    chat_stream_at(choose_completions_url(user_text), messages, on_piece, cancel, counted);
}

void LLMClient::chat_stream_at(const std::string& url, const Json& messages,
                               const std::function<bool(const std::string&)>& on_piece, StreamCancel* cancel,
                               chat_context::Sizes* counted) const {
    const Json body = _base_payload(messages, true);
    bool handed_on = false;
    chat_context::Sizes reported;
    long long pieces = 0;
    const Sampled s = read_sampled(
        url, body, std::max(timeout_s, 5.0),
        [&](const Json& chunk) {
            if (long long n = chat_context::reported_prompt_tokens(chunk); n > 0) reported.n_prompt_tokens = n;
            auto delta = first_delta(chunk);
            if (delta && nonempty_text(*delta, "content")) {
                handed_on = true;
                ++pieces;
                return on_piece((*delta)["content"].get<std::string>());
            }
            return true;
        },
        [&] { return handed_on; }, cancel, *detour_);
    if (counted) *counted = counted_reply(reported, s.failed, pieces);
    if (s.failed) settle_failed_stream(*s.failed, handed_on);
    if (s.out.status == 503) {
        home_logger().warning("LLM not ready (503 stream); retry after " + json_text::float_repr(load_retry_delay_s) + "s");
        pause(load_retry_delay_s);
        throw LLMError("LLM loading");
    }
    if (s.out.status != 200 && s.out.status != 0) throw_http_failure(s.out);
}

Json LLMClient::health() const {
    Json report = Json::object({{"primary", false}, {"secondary", false}, {"detail", Json::object()}});
    std::vector<std::pair<std::string, std::string>> targets = {{"primary", primary_health}};
    if (secondary_health) targets.emplace_back("secondary", *secondary_health);
    for (const auto& [label, url] : targets) {
        auto resp = http::get(url, std::chrono::milliseconds(2000));
        if (resp.answered()) {
            report[label] = resp.status == 200;
            report["detail"][label] = Json::object({{"status_code", resp.status}, {"url", url}});
        } else {
            report[label] = false;
            report["detail"][label] = Json::object({{"error", resp.error}, {"url", url}});
        }
    }
    return report;
}

}  // namespace zandrel_home_api
