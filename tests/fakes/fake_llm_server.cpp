/*
 * Answers OpenAI-style chat requests over loopback HTTP with replies chosen by the test, and acts
 * out a model server's limits and failures. A chat request is parsed, measured and recorded, then
 * either refused for its size or given a reply, which may be cut and given a token count before it
 * is sent whole or handed to a chunk writer. Handlers and the test's setters and getters share one
 * mutex, which is not kept locked during waits or socket writes. Releasing stalls is a one-way
 * switch, and the destructor throws it before it stops the server and joins the listening thread.
 */
#include "fakes/fake_llm_server.h"

#include "support/server_process.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace fakes {

namespace {

Json chat_completion(const Json& message) {
    Json choice = Json::object();
    choice["index"] = 0;
    choice["message"] = message;
    // The mere presence of the key decides, so a message with an empty "tool_calls" list also
    // finishes with "tool_calls".
    choice["finish_reason"] = message.contains("tool_calls") ? "tool_calls" : "stop";
    Json body = Json::object();
    body["id"] = "chatcmpl-fake";
    body["object"] = "chat.completion";
    body["choices"] = Json::array({choice});
    // Placeholder numbers; with_prompt_count() overwrites prompt_tokens once a context limit is
    // set.
    body["usage"] = Json::object({{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}});
    return body;
}

// llama-server's answer to a prompt longer than its context, in its own words.
std::string context_refusal(int prompt, int n_ctx) {
    Json err = Json::object();
    err["code"] = 400;
    err["message"] = "request (" + std::to_string(prompt) + " tokens) exceeds the available context size (" +
                     std::to_string(n_ctx) + " tokens), try increasing it";
    err["type"] = "exceed_context_size_error";
    err["n_prompt_tokens"] = prompt;
    err["n_ctx"] = n_ctx;
    return Json::object({{"error", err}}).dump();
}

// The content of a chunk's first delta (or of a whole answer's message), when it has one.
std::string* content_in(Json& doc, const char* part) {
    // Each level is checked before it is indexed, because replies are raw text from a test and may
    // hold any JSON.
    if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array() || doc["choices"].empty()) return nullptr;
    Json& choice = doc["choices"][0];
    if (!choice.is_object() || !choice.contains(part) || !choice[part].is_object()) return nullptr;
    // Indexing a missing "content" adds it to the document as null, so absent and null content
    // both end in a null pointer. Callers then go on with the reply's original text, not with this
    // altered document.
    Json& c = choice[part]["content"];
    return c.is_string() ? c.get_ptr<std::string*>() : nullptr;
}

// The reply as llama-server ends it when its context is full: the content cut after `room`
// tokens (`bytes_per_token` ASCII bytes each) and "finish_reason" "length". No value when the
// reply fits.
std::optional<FakeLlmReply> cut_at_context_end(const FakeLlmReply& r, int room, int bytes_per_token) {
    // A negative room counts as none. With a room of 2 tokens at 4 bytes each, 8 bytes of content
    // may still go out.
    std::size_t left = static_cast<std::size_t>(std::max(room, 0)) * static_cast<std::size_t>(bytes_per_token);
    if (!r.sse) {
        auto doc = json_text::try_parse(r.body);
        std::string* content = doc ? content_in(*doc, "message") : nullptr;
        // Content that exactly fills the room counts as fitting. A body that is not a chat answer
        // with string content is left alone, whatever its length.
        if (!content || content->size() <= left) return std::nullopt;
        content->resize(left);
        (*doc)["choices"][0]["finish_reason"] = "length";
        FakeLlmReply cut = r;
        cut.body = doc->dump();
        return cut;
    }
    FakeLlmReply cut = r;
    cut.chunks.clear();
    for (const auto& chunk : r.chunks) {
        std::optional<Json> doc;
        // A chunk is measured only when it is one whole event: a piece that starts otherwise, or
        // whose rest does not parse as JSON, passes through unchanged and uses up no room.
        if (chunk.rfind("data: ", 0) == 0) doc = json_text::try_parse(chunk.substr(6));
        std::string* content = doc ? content_in(*doc, "delta") : nullptr;
        if (!content) {
            cut.chunks.push_back(chunk);
            continue;
        }
        if (content->size() <= left) {
            // With 8 bytes left, the pieces "Hello" and " from" go like this: the first takes 5
            // and leaves 3, the second is longer than 3 and is cut to " fr" below.
            left -= content->size();
            cut.chunks.push_back(chunk);
            continue;
        }
        content->resize(left);
        cut.chunks.push_back(data_raw(doc->dump()));
        // The finish reason travels in a chunk of its own with an empty delta. The reply's
        // remaining chunks are dropped, while its send_done and end settings stay in force through
        // the copy.
        Json end = Json::object({{"index", 0}, {"delta", Json::object()}, {"finish_reason", "length"}});
        cut.chunks.push_back(data_raw(Json::object({{"object", "chat.completion.chunk"}, {"choices", Json::array({end})}}).dump()));
        return cut;
    }
    return std::nullopt;
}

// Tokens as this fake counts them: ASCII bytes `ascii_per_token` to a token (rounded up), each
// character outside ASCII `per_other` tokens (rounded up over the text).
int count_tokens(std::string_view text, int ascii_per_token = 4, double per_other = 1.0) {
    std::size_t ascii = 0, other = 0;
    for (unsigned char c : text) {
        if (c < 0x80) ++ascii;
        else if ((c & 0xC0) != 0x80) ++other;
    }
    const auto per = static_cast<std::size_t>(ascii_per_token);
    // Five ASCII bytes at 4 to a token give (5 + 3) / 4 = 2, and three other characters at 0.5
    // give 1.5, rounded up to 2: 4 tokens in all. The divisor must not be 0, which
    // set_token_rates() ensures by keeping it at 1 or more.
    return static_cast<int>((ascii + per - 1) / per + static_cast<std::size_t>(std::ceil(static_cast<double>(other) * per_other)));
}

// The text of a chat body this fake counts: the messages' contents and tool calls and the tool
// definitions, as templates of tool-capable models render them into the prompt.
std::string counted_text(const Json& body) {
    // The parts are joined without separators and roles are left out, so rounding happens once
    // over the whole prompt: two messages of two ASCII bytes each make one token, not two.
    std::string text;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
        for (const auto& m : body["messages"]) {
            if (!m.is_object()) continue;
            // Content that is not a string, such as a list of parts, adds nothing to the count.
            if (m.contains("content") && m["content"].is_string()) text += m["content"].get_ref<const std::string&>();
            if (m.contains("tool_calls") && m["tool_calls"].is_array()) text += m["tool_calls"].dump();
        }
    }
    if (body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty())
        text += body["tools"].dump();
    return text;
}

// The answer as a server that counted its prompt reports it: usage.prompt_tokens of a whole
// answer, a last usage record before the end of a stream.
std::shared_ptr<const FakeLlmReply> with_prompt_count(const std::shared_ptr<const FakeLlmReply>& r, int prompt) {
    // Works on a copy, because the reply may be the shared default that later requests are
    // answered with too.
    FakeLlmReply out = *r;
    if (!out.sse) {
        auto doc = json_text::try_parse(out.body);
        // An answer without a usage record, such as a raw body a test supplied, goes out exactly
        // as given.
        if (!doc || !doc->is_object() || !doc->contains("usage")) return r;
        (*doc)["usage"]["prompt_tokens"] = prompt;
        out.body = doc->dump();
    } else {
        Json usage = Json::object({{"prompt_tokens", prompt}, {"completion_tokens", 1}, {"total_tokens", prompt + 1}});
        // Being an ordinary chunk, the record is written after the content and before "[DONE]",
        // and also before a drop or a stall.
        out.chunks.push_back(data_raw(
            Json::object({{"object", "chat.completion.chunk"}, {"choices", Json::array()}, {"usage", usage}}).dump()));
    }
    return std::make_shared<const FakeLlmReply>(std::move(out));
}

}  // namespace

FakeLlmReply FakeLlmReply::json_message(const Json& message) {
    FakeLlmReply r;
    r.body = chat_completion(message).dump();
    return r;
}

FakeLlmReply FakeLlmReply::text(const std::string& content) {
    return json_message(Json::object({{"role", "assistant"}, {"content", content}}));
}

FakeLlmReply FakeLlmReply::status_body(int status, std::string body) {
    FakeLlmReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FakeLlmReply FakeLlmReply::stream(std::vector<std::string> chunks, bool send_done) {
    FakeLlmReply r;
    r.sse = true;
    r.content_type = "text/event-stream";
    r.chunks = std::move(chunks);
    r.send_done = send_done;
    return r;
}

FakeLlmReply FakeLlmReply::stream_text(const std::vector<std::string>& pieces, bool send_done) {
    std::vector<std::string> chunks;
    // The opening delta carries the role and a null content. As null is not a string,
    // cut_at_context_end() passes it on without charging it to the room.
    chunks.push_back(data_delta(Json::object({{"role", "assistant"}, {"content", nullptr}})));
    for (const auto& p : pieces) chunks.push_back(data_content(p));
    return stream(std::move(chunks), send_done);
}

std::string data_raw(const std::string& raw) { return "data: " + raw + "\n\n"; }

std::string data_delta(const Json& delta) {
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = delta;
    choice["finish_reason"] = nullptr;
    Json chunk = Json::object();
    chunk["id"] = "chatcmpl-fake";
    chunk["object"] = "chat.completion.chunk";
    chunk["choices"] = Json::array({choice});
    return data_raw(chunk.dump());
}

std::string data_content(const std::string& piece) { return data_delta(Json::object({{"content", piece}})); }

std::string data_tool_fragment(std::optional<int> index, std::optional<std::string> id, std::optional<std::string> name,
                               std::optional<std::string> arguments) {
    Json frag = Json::object();
    if (index) frag["index"] = *index;
    if (id) frag["id"] = *id;
    // The type goes with the id, so a fragment that only continues the arguments carries neither.
    if (id) frag["type"] = "function";
    Json fn = Json::object();
    if (name) fn["name"] = *name;
    if (arguments) fn["arguments"] = *arguments;
    // Left out altogether when neither a name nor arguments were given, rather than sent as an
    // empty object.
    if (!fn.empty()) frag["function"] = fn;
    return data_delta(Json::object({{"tool_calls", Json::array({frag})}}));
}

FakeLlmServer::FakeLlmServer() : FakeLlmServer(0) {}

FakeLlmServer::FakeLlmServer(int port) : server_(std::make_unique<httplib::Server>()) {
    // A client that goes away must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // One request per connection: an idle keep-alive connection would hold stop() for seconds.
    server_->set_keep_alive_max_count(1);

    server_->Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server_->Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
        std::string id;
        {
            std::lock_guard lk(mu_);
            id = model_id_;
        }
        Json m = Json::object({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
        res.set_content(Json::object({{"object", "list"}, {"data", Json::array({m})}}).dump(), "application/json");
    });
    server_->Get("/props", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lk(mu_);
        if (!answer_props_) {
            res.status = 404;
            return;
        }
        Json settings = Json::object();
        // Without a limit the settings object stays empty; "n_ctx" is missing, not 0.
        if (context_limit_) settings["n_ctx"] = *context_limit_;
        res.set_content(Json::object({{"default_generation_settings", settings}}).dump(), "application/json");
    });
    server_->Post("/tokenize", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lk(mu_);
            if (!answer_props_) {
                res.status = 404;
                return;
            }
        }
        auto doc = json_text::try_parse(req.body);
        // A body that is not a JSON object, or whose "content" is not a string, is counted as
        // empty text and answered with no tokens.
        std::string content = doc && doc->is_object() && (*doc)["content"].is_string() ? (*doc)["content"].get<std::string>() : "";
        int count = 0;
        {
            std::unique_lock lk(mu_);
            count = count_tokens(content, ascii_per_token_, tokens_per_other_);
            // Counted before the wait, so a test can see that a held request has arrived.
            ++tokenize_requests_;
            // The wait gives up mu_, so other requests and the test's own calls go on meanwhile.
            if (hold_tokenize_) cv_.wait(lk, [&] { return released_; });
        }
        Json tokens = Json::array();
        // The ids just cycle through 1000 to 1006, so nine tokens end in 1000 and 1001 again; the
        // length of the list is what tells the count.
        for (int i = 0; i < count; ++i) tokens.push_back(1000 + i % 7);
        res.set_content(Json::object({{"tokens", tokens}}).dump(), "application/json");
    });
    server_->Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.content_type = req.get_header_value("Content-Type");
        rec.body = req.body;
        rec.json = json_text::try_parse(req.body);
        bool wants_stream = rec.json && rec.json->is_object() && rec.json->value("stream", false);
        std::shared_ptr<const FakeLlmReply> shared;
        {
            std::lock_guard lk(mu_);
            // Has to come before rec is moved into requests_. A body that is not JSON counts as a
            // prompt of 0 tokens, so a limit of 0 or more does not refuse it.
            const int prompt = rec.json ? count_tokens(counted_text(*rec.json), ascii_per_token_, tokens_per_other_) : 0;
            // Recorded ahead of the size check, so refused requests show up in requests() too.
            requests_.push_back(std::move(rec));
            // A prompt of exactly the limit is let through, but leaves a room of 0, so a chat
            // reply with any text is then cut to an empty one.
            if (context_limit_ && prompt > *context_limit_) {
                ++refusals_;
                res.status = 400;
                res.set_content(context_refusal(prompt, *context_limit_), "application/json; charset=utf-8");
                return;
            }
            // Taken from the script only after the refusal above, which is what keeps the reply
            // for the next request that fits.
            shared = next_reply(wants_stream);
            // Replies with another status are neither cut nor given a count.
            if (context_limit_ && shared->status == 200) {
                if (auto cut = cut_at_context_end(*shared, *context_limit_ - prompt, ascii_per_token_)) {
                    ++cut_replies_;
                    shared = std::make_shared<const FakeLlmReply>(std::move(*cut));
                }
                // Runs after the cut, so the usage record is added behind the "length" chunk and
                // cannot be dropped with the rest.
                shared = with_prompt_count(shared, prompt);
            }
        }
        // The reply has already left the script here, so requests that arrive during the hold get
        // the ones after it.
        if (shared->hold) {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return released_; });
        }
        res.status = shared->status;
        if (!shared->sse) {
            res.set_content(shared->body, shared->content_type);
            return;
        }
        // The provider writes the body after this handler has returned. It therefore owns a share
        // of the reply, which stays alive even if the test replaces the default in the meantime.
        res.set_chunked_content_provider(shared->content_type, [this, shared](std::size_t, httplib::DataSink& sink) {
            const FakeLlmReply& r = *shared;
            std::string batch;
            bool first = true;
            auto flush = [&] {
                if (batch.empty()) return true;
                if (first) {
                    first = false;
                    std::lock_guard lk(mu_);
                    // Stamped just before the write, so time spent blocked on the socket is not
                    // part of the measured latency. The lock covers the stamp alone.
                    first_write_ = std::chrono::steady_clock::now();
                }
                bool ok = sink.write(batch.data(), batch.size());
                batch.clear();
                return ok;
            };
            // Counts a failed write as a disconnect and wakes wait_for_disconnects(). The false it
            // returns makes the server give up the connection.
            auto gone = [&] {
                std::lock_guard lk(mu_);
                ++disconnects_;
                cv_.notify_all();
                return false;
            };
            for (const auto& c : r.chunks) {
                batch += c;
                // Small chunks gather until 16384 bytes are reached, and the flush after the loop
                // sends what remains. With flush_each, each chunk that is not empty gets a write
                // of its own.
                if (r.flush_each || batch.size() >= 16384) {
                    if (!flush()) return gone();
                }
            }
            if (!flush()) return gone();
            // This ending is the server's own doing and is not counted in disconnects_.
            if (r.end == FakeLlmReply::End::Drop) return false;  // closes without the final chunk
            if (r.end == FakeLlmReply::End::Stall) {
                // Silent apart from comment lines, which clients ignore; a failed write means
                // the client went away.
                for (;;) {
                    {
                        std::unique_lock lk(mu_);
                        // Wakes at once on release and leaves the loop, after which the stream
                        // ends normally; otherwise a comment line goes out about every 20 ms to
                        // find out whether the client is still there.
                        if (cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return released_; })) break;
                    }
                    const char ping[] = ": stall\n\n";
                    // The minus one keeps the string's closing NUL out of the stream.
                    if (!sink.write(ping, sizeof ping - 1)) return gone();
                }
            }
            if (r.send_done) {
                const std::string done = "data: [DONE]\n\n";
                if (!sink.write(done.data(), done.size())) return gone();
            }
            // Ends the chunked body properly, which is what sets this ending apart from a dropped
            // one.
            sink.done();
            return true;
        });
    });

    if (port != 0) {
        // A given port may still hold connections of an earlier server in TIME_WAIT, as the
        // real servers' ports do (they bind with SO_REUSEADDR too), and may be a held port.
        server_->set_socket_options([](socket_t sock) { testsupport::share_held_port(sock); });
    }
    // Binding to a free port yields its number, binding to a given one only success or failure, so
    // both are brought to one form: the port, or -1.
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : server_->bind_to_port("127.0.0.1", port) ? port : -1;
    // Thrown before the thread is started, so there is no running thread to clean up.
    if (port_ <= 0) throw std::runtime_error("fake LLM server: cannot bind a loopback port");
    // The port is bound already, so port_ is final before the thread runs. The wait that follows
    // means a caller can connect as soon as the constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeLlmServer::~FakeLlmServer() {
    // Must come first: a handler still waiting on cv_ would keep the server from winding down, and
    // the join below would not return.
    release_stalls();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeLlmServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeLlmServer::chat_url() const { return base_url() + "/v1/chat/completions"; }

void FakeLlmServer::push(FakeLlmReply reply) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(reply));
}

void FakeLlmServer::push_repeated(const FakeLlmReply& reply, int times) {
    std::lock_guard lk(mu_);
    for (int i = 0; i < times; ++i) script_.push_back(reply);
}

void FakeLlmServer::set_default(std::optional<FakeLlmReply> reply) {
    std::lock_guard lk(mu_);
    // No value clears the default, and next_reply() falls back to the default text or the built-in
    // one.
    default_ = reply ? std::make_shared<const FakeLlmReply>(std::move(*reply)) : nullptr;
}

void FakeLlmServer::set_default_text(std::string text) {
    std::lock_guard lk(mu_);
    // Has no effect while a whole default reply is set, since next_reply() looks at that first.
    default_text_ = std::move(text);
}

void FakeLlmServer::set_model_id(std::string id) {
    std::lock_guard lk(mu_);
    model_id_ = std::move(id);
}

void FakeLlmServer::set_context_limit(std::optional<int> tokens) {
    std::lock_guard lk(mu_);
    context_limit_ = tokens;
}

// Uses the standard rates whatever a server was set to; counted_prompt_tokens() follows
// set_token_rates().
int FakeLlmServer::prompt_tokens(const Json& body) { return count_tokens(counted_text(body)); }

int FakeLlmServer::counted_prompt_tokens(const Json& body) const {
    std::lock_guard lk(mu_);
    return count_tokens(counted_text(body), ascii_per_token_, tokens_per_other_);
}

void FakeLlmServer::set_token_rates(int ascii_chars_per_token, double tokens_per_other_char) {
    std::lock_guard lk(mu_);
    // Raised to at least 1, because count_tokens() divides by it.
    ascii_per_token_ = std::max(1, ascii_chars_per_token);
    tokens_per_other_ = tokens_per_other_char;
}

void FakeLlmServer::set_hold_tokenize(bool hold) {
    std::lock_guard lk(mu_);
    hold_tokenize_ = hold;
}

int FakeLlmServer::tokenize_requests() const {
    std::lock_guard lk(mu_);
    return tokenize_requests_;
}

void FakeLlmServer::set_answer_props(bool answer) {
    std::lock_guard lk(mu_);
    answer_props_ = answer;
}

int FakeLlmServer::cut_replies() const {
    std::lock_guard lk(mu_);
    return cut_replies_;
}

int FakeLlmServer::refusals() const {
    std::lock_guard lk(mu_);
    return refusals_;
}

// The caller must hold mu_. Scripted and default replies are served in the form they were made,
// even when the request asked for the other one; the fallback texts follow wants_stream.
std::shared_ptr<const FakeLlmReply> FakeLlmServer::next_reply(bool wants_stream) {
    if (!script_.empty()) {
        auto r = std::make_shared<const FakeLlmReply>(std::move(script_.front()));
        script_.pop_front();
        return r;
    }
    if (default_) return default_;
    if (default_text_) {
        return std::make_shared<const FakeLlmReply>(wants_stream ? FakeLlmReply::stream_text({*default_text_})
                                                                 : FakeLlmReply::text(*default_text_));
    }
    if (wants_stream) return std::make_shared<const FakeLlmReply>(FakeLlmReply::stream_text({"Hello", " from", " the fake."}));
    return std::make_shared<const FakeLlmReply>(FakeLlmReply::text("Hello from the fake."));
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::size_t FakeLlmServer::request_count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

int FakeLlmServer::disconnects() const {
    std::lock_guard lk(mu_);
    return disconnects_;
}

bool FakeLlmServer::wait_for_disconnects(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // The count is a total since the server started: after three disconnects, waiting for one more
    // means passing 4.
    return cv_.wait_for(lk, timeout, [&] { return disconnects_ >= count; });
}

std::optional<std::chrono::steady_clock::time_point> FakeLlmServer::last_first_write() const {
    std::lock_guard lk(mu_);
    // Empty until a stream has written something; each later stream overwrites it, and whole
    // answers leave it as it was.
    return first_write_;
}

void FakeLlmServer::release_stalls() {
    std::lock_guard lk(mu_);
    // Nothing sets this back, so holds and stalls that begin later on the same server end at once.
    released_ = true;
    cv_.notify_all();
}

// Held for the rest of the test process: no other test's server, started meanwhile, can come
// to listen on it.
int FakeLlmServer::closed_port() {
    static std::mutex mu;
    static std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
    auto port = std::make_unique<testsupport::HeldLoopbackPort>();
    // Read before the move below, which leaves the pointer empty.
    const int number = port->port();
    std::lock_guard lk(mu);
    held.push_back(std::move(port));
    return number;
}

std::unique_ptr<FakeLlmServer> context_standin(int port, int context, const FakeLlmReply& reply) {
    auto s = std::make_unique<FakeLlmServer>(port);
    s->set_answer_props(true);
    s->set_context_limit(context);
    s->set_default(reply);
    return s;
}

}  // namespace fakes
