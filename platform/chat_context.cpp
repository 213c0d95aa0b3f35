#include "platform/chat_context.h"

#include "platform/http_client.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace chat_context {

namespace {

// Tokens a template adds around each message, and a little slack for the estimate's error.
constexpr long long kTokensPerMessage = 8;
constexpr long long kSlackTokens = 16;
constexpr long long kLeastReplyTokens = 16;  // room for any reply at all
constexpr double kSlackFactor = 1.05;
// Before the server has said anything: about three characters a token, on the safe side.
constexpr double kDefaultTokensPerChar = 1.0 / 3.0;
constexpr std::chrono::milliseconds kProbeTimeout{2000};

std::string role_of(const Json& m) {
    if (!m.is_object()) return "";
    auto r = m.find("role");
    return r != m.end() && r->is_string() ? r->get<std::string>() : "";
}

bool has_text(const Json& m) {
    auto c = m.find("content");
    return c != m.end() && c->is_string() && !text::strip(c->get<std::string>()).empty();
}

bool has_calls(const Json& m) {
    auto c = m.find("tool_calls");
    return c != m.end() && c->is_array() && !c->empty();
}


std::string joined_contents(const Json& history) {
    std::string out;
    for (const auto& m : history) {
        if (!m.is_object()) continue;
        if (auto c = m.find("content"); c != m.end() && c->is_string()) out += c->get<std::string>() + "\n";
    }
    return out;
}

// The text of a message the server tokenizes: its content and its tool calls.
std::string tokenized_text(const Json& m) {
    std::string out;
    if (!m.is_object()) return out;
    if (auto c = m.find("content"); c != m.end() && c->is_string()) out = c->get<std::string>();
    if (has_calls(m)) out += json_text::dumps_unicode(m["tool_calls"]);
    return out;
}

std::size_t units_of(std::string_view t) {
    std::size_t units = 0;
    for (unsigned char c : t) {
        if (c < 0x80) ++units;
        else if ((c & 0xC0) != 0x80) units += 4;  // the lead byte of another character
    }
    return units;
}

long long number_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace

// The server's address without the chat path, where "/props" and "/tokenize" answer.
std::string server_address(const std::string& completions_url) {
    for (std::string_view tail : {"/v1/chat/completions", "/chat/completions"}) {
        if (text::ends_with(completions_url, tail)) return completions_url.substr(0, completions_url.size() - tail.size());
    }
    return text::rstrip_chars(completions_url, "/");
}

bool refused_for_size(int status, std::string_view body) {
    if (status != 400) return false;
    auto doc = json_text::try_parse(body);
    if (!doc || !doc->is_object()) return false;
    auto err = doc->find("error");
    if (err == doc->end() || !err->is_object()) return false;
    auto type = err->find("type");
    if (type != err->end() && type->is_string() && type->get<std::string>() == "exceed_context_size_error") return true;
    auto message = err->find("message");
    return message != err->end() && message->is_string() &&
           message->get<std::string>().find("exceeds the available context size") != std::string::npos;
}

bool grammar_mismatch(std::string_view error_text) {
    return error_text.find("peg-native") != std::string_view::npos;
}

bool context_end_error(std::string_view error_text) {
    return error_text.find("Context size has been exceeded") != std::string_view::npos;
}

std::optional<Sizes> refusal_sizes(int status, std::string_view body) {
    if (!refused_for_size(status, body)) return std::nullopt;
    const Json err = json_text::parse(body)["error"];
    return Sizes{number_member(err, "n_prompt_tokens"), number_member(err, "n_ctx")};
}

bool drop_oldest_turn(Json& history, std::size_t keep_from) {
    if (!history.is_array()) return false;
    keep_from = std::min(keep_from, history.size());
    if (keep_from <= 1) return false;
    std::size_t end = 2;
    while (end < keep_from && role_of(history[end]) != "user") ++end;
    history.erase(history.begin() + 1, history.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
}

std::size_t turn_in_progress(const Json& history) {
    if (!history.is_array()) return 0;
    for (std::size_t i = history.size(); i-- > 0;)
        if (role_of(history[i]) == "user") return i;
    return history.size();
}

Json alternating(const Json& history, const NoReply& no_reply) {
    Json out = Json::array();
    if (!history.is_array() || history.empty()) return out;
    std::size_t i = 0;
    if (role_of(history[0]) == "system") out.push_back(history[i++]);
    const std::size_t current = turn_in_progress(history);
    while (i < current) {
        if (role_of(history[i]) != "user") {
            ++i;
            continue;
        }
        const std::size_t user = i++;
        std::optional<std::size_t> answer;
        for (; i < current && role_of(history[i]) != "user"; ++i) {
            const Json& m = history[i];
            if (role_of(m) == "assistant" && has_text(m) && !(no_reply && no_reply(m))) answer = i;
        }
        if (!answer) continue;
        out.push_back(history[user]);
        Json reply = history[*answer];
        // Its calls' results are no longer beside it.
        if (reply.is_object()) reply.erase("tool_calls");
        out.push_back(std::move(reply));
    }
    for (i = current; i < history.size(); ++i) out.push_back(history[i]);
    return out;
}

std::size_t prompt_chars(const Json& history) {
    std::size_t chars = 0;
    if (!history.is_array()) return 0;
    for (const auto& m : history) {
        if (!m.is_object()) continue;
        if (auto c = m.find("content"); c != m.end() && c->is_string()) chars += text::length(c->get<std::string>());
        if (has_calls(m)) chars += m["tool_calls"].dump().size();
    }
    return chars;
}

std::size_t prompt_units(const Json& history, const Json& tools) {
    std::size_t units = 0;
    if (history.is_array())
        for (const auto& m : history) units += units_of(tokenized_text(m));
    if (tools.is_array() && !tools.empty()) units += units_of(json_text::dumps_unicode(tools));
    return units;
}

long long reported_prompt_tokens(const Json& answer) {
    if (!answer.is_object()) return 0;
    if (auto u = answer.find("usage"); u != answer.end() && u->is_object()) {
        if (long long n = number_member(*u, "prompt_tokens"); n > 0) return n;
    }
    // Without the cached part the count is of the new tokens alone, a handful on a long prompt.
    if (auto t = answer.find("timings"); t != answer.end() && t->is_object() && t->contains("cache_n")) {
        const long long n = number_member(*t, "prompt_n") + number_member(*t, "cache_n");
        if (n > 0) return n;
    }
    return 0;
}

std::string too_long_text(const Fitted& f, std::string_view server) {
    const std::string name(server);
    if (f.system_too_long)
        return text::format("The system prompt leaves no room for a reply in the %s's context "
                            "(the request took %lld tokens; the context holds %lld): a larger context for the %s helps",
                            name.c_str(), f.sizes.n_prompt_tokens, f.sizes.n_ctx, name.c_str());
    return text::format("The message is too long for the %s's context (%lld tokens; the context holds %lld)", name.c_str(),
                        f.sizes.n_prompt_tokens, f.sizes.n_ctx);
}

std::string short_room_text(const Room& r, long long max_tokens, std::string_view server) {
    const std::string name(server);
    return text::format("The %s's context (%lld tokens) leaves %lld tokens for a reply after the prompt (%lld tokens), "
                        "less than max_tokens (%lld): replies may be cut; a larger context for the %s, or a smaller "
                        "max_tokens, helps",
                        name.c_str(), r.context, r.left, r.prompt, max_tokens, name.c_str());
}

// ---------------------------------------------------------------- ContextBook

namespace {

// The server's count of `content`, or no value when it gave none. `missing` is set when the
// server has no tokenizer to ask (an answer other than a 5xx), or one too slow to wait for on
// every request.
std::optional<long long> tokenize(http::HttpSession& session, const std::string& base, const std::string& content,
                                  bool& missing) {
    http::Request req;
    req.method = "POST";
    req.url = base + "/tokenize";
    req.body = json_text::dumps_unicode(Json::object({{"content", content}}));
    req.headers.set("Content-Type", "application/json");
    req.total_timeout = kProbeTimeout;
    const http::Response resp = session.request(req);
    if (resp.ok()) {
        if (auto doc = json_text::try_parse(resp.body); doc && doc->is_object()) {
            auto tokens = doc->find("tokens");
            if (tokens != doc->end() && tokens->is_array()) return static_cast<long long>(tokens->size());
        }
    }
    missing = (resp.answered() && resp.status < 500) || resp.error_kind == http::ErrorKind::Timeout;
    return std::nullopt;
}

// Texts kept counted per server: beyond this the oldest conversation's are dropped with the rest.
constexpr std::size_t kMaxCountedBytes = 8u << 20;

}  // namespace

// The server's context, asked every request: a server restarted with another context between
// two requests is used at its new size, larger or smaller, before a reply is cut. A server
// that does not answer /props (or takes too long) is not asked again until a request fails.
ContextBook::Server* ContextBook::learn_before(const std::string& base) {
    Server* s;
    {
        std::lock_guard lk(mu_);
        s = &servers_[base];
        if (!ask_servers_ || s->props_settled) return s;
    }
    auto resp = http::get(base + "/props", kProbeTimeout);
    std::optional<long long> n_ctx;
    if (resp.ok()) {
        if (auto doc = json_text::try_parse(resp.body); doc && doc->is_object()) {
            auto settings = doc->find("default_generation_settings");
            long long n = settings != doc->end() && settings->is_object() ? number_member(*settings, "n_ctx") : 0;
            if (n <= 0) n = number_member(*doc, "n_ctx");
            if (n > 0) n_ctx = n;
        }
    }
    std::lock_guard lk(mu_);
    // A server still starting (503) or not listening is asked again next time; one that has
    // no /props, or is too slow to answer it, only after a failed request.
    s->props_settled = !n_ctx && ((resp.answered() && resp.status != 503) || resp.error_kind == http::ErrorKind::Timeout);
    if (n_ctx && s->n_ctx && *n_ctx != *s->n_ctx) {
        // Restarted, maybe with another model: what its tokenizer counted is asked afresh.
        s->tokens.clear();
        s->tokens_bytes = 0;
        s->tools = Json();
        s->tokenize_missing = false;
    }
    // What the server says now outranks what an earlier server said.
    if (n_ctx) s->n_ctx = n_ctx;
    return s;
}

// The size of each message of `history` and of the tools: the server's count where it was
// asked before or is asked now, else the weight for the estimate. The newest messages are
// counted first, and only as many as the context can hold: older ones are left out anyway.
ContextBook::Measured ContextBook::measure(const std::string& base, Server* s, const Json& history, const Json& tools) {
    Measured m;
    const std::size_t n = history.is_array() ? history.size() : 0;
    m.messages.resize(n);
    std::vector<std::string> owned(n);
    std::vector<std::string_view> texts(n);
    std::vector<std::size_t> ask;  // indexes to count, in the order to ask them
    bool tools_known = false;
    std::string tools_text;
    long long limit = 0;
    double rate = kDefaultTokensPerChar;
    {
        std::lock_guard lk(mu_);
        const bool can_ask = ask_servers_ && s->n_ctx && !s->tokenize_missing;
        limit = s->n_ctx.value_or(0);
        rate = s->tokens_per_unit.value_or(kDefaultTokensPerChar);
        for (std::size_t i = 0; i < n; ++i) {
            const Json& h = history[i];
            if (has_calls(h)) {
                owned[i] = tokenized_text(h);
                texts[i] = owned[i];
            } else if (h.is_object()) {
                if (auto c = h.find("content"); c != h.end() && c->is_string()) texts[i] = c->get_ref<const std::string&>();
            }
            m.messages[i].units = units_of(texts[i]);
            if (auto it = s->tokens.find(texts[i]); it != s->tokens.end()) m.messages[i].tokens = it->second;
        }
        if (tools.is_array() && !tools.empty()) {
            if (s->tools == tools && (s->tools_part.tokens || !can_ask)) {
                m.tools = s->tools_part;
                tools_known = true;
            } else {
                tools_text = json_text::dumps_unicode(tools);
                m.tools.units = units_of(tools_text);
            }
        } else {
            tools_known = true;
        }
        if (can_ask) {
            // The system message first, then from the newest back while the context holds them.
            long long held = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = k == 0 ? 0 : n - k;
                const Part& p = m.messages[i];
                held += p.tokens ? *p.tokens : static_cast<long long>(static_cast<double>(p.units) * rate);
                if (!p.tokens && !texts[i].empty()) ask.push_back(i);
                if (held > limit) break;
            }
        }
        if (!can_ask) tools_text.clear();
    }
    if (ask.empty() && (tools_known || tools_text.empty())) {
        if (!tools_known) {
            std::lock_guard lk(mu_);
            s->tools = tools;
            s->tools_part = m.tools;
        }
        return m;
    }
    http::HttpSession session;
    bool missing = false;
    std::vector<std::pair<std::size_t, long long>> counted;
    for (std::size_t i : ask) {
        auto t = tokenize(session, base, std::string(texts[i]), missing);
        if (!t) break;
        counted.emplace_back(i, *t);
    }
    // After a failed count the tools are not asked either: that would only be a second wait.
    std::optional<long long> tools_tokens;
    if (counted.size() == ask.size() && !tools_text.empty()) tools_tokens = tokenize(session, base, tools_text, missing);
    std::lock_guard lk(mu_);
    if (missing) s->tokenize_missing = true;
    if (s->tokens_bytes > kMaxCountedBytes) {
        s->tokens.clear();
        s->tokens_bytes = 0;
    }
    for (const auto& [i, t] : counted) {
        m.messages[i].tokens = t;
        // Another request may have counted the same text meanwhile.
        if (s->tokens.emplace(std::string(texts[i]), t).second) s->tokens_bytes += texts[i].size();
    }
    if (tools_tokens) m.tools.tokens = tools_tokens;
    if (!tools_known && (tools_tokens || missing || tools_text.empty())) {
        s->tools = tools;
        s->tools_part = m.tools;
    }
    return m;
}

namespace {

double part_tokens(const ContextBook::Part& p, double rate) {
    if (p.tokens) return static_cast<double>(*p.tokens);
    return static_cast<double>(p.units) * rate * kSlackFactor;
}

}  // namespace

// The server's own count of a prompt it was sent (an answer's or a refusal's): beyond the
// messages' counted tokens the rest is the template's framing; where messages were only
// weighed, it sets the rate of tokens per unit (the template's text and the tools in it).
void ContextBook::learn_count(Server& s, const Sizes& sizes, const Measured& sent, bool answered) {
    if (sizes.n_ctx > 0) s.n_ctx = sizes.n_ctx;
    if (sizes.n_prompt_tokens <= 0) return;
    long long known = 0;
    std::size_t units = 0;
    auto add = [&](const Part& p) {
        if (p.tokens) known += *p.tokens;
        else units += p.units;
    };
    for (const auto& p : sent.messages) add(p);
    add(sent.tools);
    const long long framing = kTokensPerMessage * static_cast<long long>(sent.messages.size());
    if (units == 0) {
        // A count below the messages' own is of something else (a cached part, a placeholder).
        if (sizes.n_prompt_tokens >= known) s.framing = std::max(0LL, sizes.n_prompt_tokens - known - framing);
        return;
    }
    const long long rest = sizes.n_prompt_tokens - known;
    const long long counted = std::max(rest - framing - s.framing, rest / 2);
    // A count far below any tokenizer's for this much text counts something else (a
    // placeholder, a part); taking it would let every prompt look small.
    if (static_cast<double>(counted) < static_cast<double>(units) * kDefaultTokensPerChar / 4) return;
    s.tokens_per_unit = static_cast<double>(counted) / static_cast<double>(units);
    if (answered) s.answered_tokens_per_unit = s.tokens_per_unit;
}

long long ContextBook::estimate(const Server& s, const Measured& m) {
    const double rate = s.tokens_per_unit.value_or(kDefaultTokensPerChar);
    double content = part_tokens(m.tools, rate);
    for (const auto& p : m.messages) content += part_tokens(p, rate);
    return static_cast<long long>(std::ceil(content)) + s.framing +
           kTokensPerMessage * static_cast<long long>(m.messages.size()) + kSlackTokens;
}

// Leaves out the oldest finished turns, as drop_oldest_turn does one at a time, until the
// estimate fits: one pass, with each message's size measured once.
bool ContextBook::shorten_to_fit(Json& history, Measured& m, const Server& s, long long reply_tokens) {
    if (!s.n_ctx) return false;
    const long long budget = *s.n_ctx - std::max(0LL, reply_tokens);
    const double rate = s.tokens_per_unit.value_or(kDefaultTokensPerChar);
    const std::size_t keep = std::min(turn_in_progress(history), m.messages.size());
    double over = static_cast<double>(estimate(s, m) - budget);
    std::size_t end = 1;
    while (over > 0 && end < keep) {
        std::size_t next = end + 1;
        while (next < keep && role_of(history[next]) != "user") ++next;
        for (std::size_t i = end; i < next; ++i)
            over -= part_tokens(m.messages[i], rate) + static_cast<double>(kTokensPerMessage);
        end = next;
    }
    if (end <= 1) return false;
    history.erase(history.begin() + 1, history.begin() + static_cast<std::ptrdiff_t>(end));
    m.messages.erase(m.messages.begin() + 1, m.messages.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
}

// The room an answered request left for its reply, when that was less than asked for; said
// once per book. The prompt is the server's count where it gave one.
std::optional<Room> ContextBook::short_room(const Server& s, const Sizes& counted, const Measured& sent,
                                            long long reply_tokens) {
    if (!s.n_ctx || reply_tokens <= 0) return std::nullopt;
    Room r;
    r.context = *s.n_ctx;
    r.prompt = counted.n_prompt_tokens > 0 ? counted.n_prompt_tokens : estimate(s, sent);
    r.left = std::max(0LL, r.context - r.prompt);
    if (r.left >= reply_tokens || told_short_room_.exchange(true)) return std::nullopt;
    return r;
}

Fitted ContextBook::ask(Json& history, const std::string& completions_url, long long reply_tokens,
                        const std::function<Attempt(const Json&)>& call, const Json& tools) {
    const std::string base = server_address(completions_url);
    Server* server = learn_before(base);
    Measured m = measure(base, server, history, tools);
    Fitted f;
    bool shortened;
    {
        std::lock_guard lk(mu_);
        shortened = shorten_to_fit(history, m, *server, reply_tokens);
    }
    for (;;) {
        const Attempt a = call(history);
        std::unique_lock lk(mu_);
        Server& s = *server;
        // A server that could not be reached may come back with another context, or as
        // another server with a tokenizer to ask.
        if (a.unreachable) {
            s.props_settled = false;
            s.tokenize_missing = false;
        }
        if (!a.refused_for_size) {
            if (a.answered) {
                Sizes counted = a.sizes;
                // A reply ended at the context's end: the prompt took the context but the reply.
                if (counted.n_prompt_tokens <= 0 && counted.reply_pieces_at_context_end > 0 && s.n_ctx)
                    counted.n_prompt_tokens = std::max(0LL, *s.n_ctx - counted.reply_pieces_at_context_end);
                // Answered past the context on record: the server was restarted with a larger one.
                const long long size = counted.n_prompt_tokens > 0 ? counted.n_prompt_tokens : estimate(s, m);
                if (s.n_ctx && size > *s.n_ctx) {
                    s.n_ctx.reset();
                    s.props_settled = false;
                }
                learn_count(s, counted, m, true);
                f.first_short_room = short_room(s, counted, m, reply_tokens);
            }
            f.shortened = shortened;
            if (a.answered && shortened) f.first_shortened_answer = !told_shortened_.exchange(true);
            return f;
        }
        f.sizes = a.sizes;
        learn_count(s, a.sizes, m, false);
        bool dropped = shorten_to_fit(history, m, s, reply_tokens);
        // Sizes the estimate thinks fit were still refused: one turn more goes.
        if (!dropped) {
            const std::size_t before = history.size();
            dropped = drop_oldest_turn(history, turn_in_progress(history));
            if (dropped) {
                const std::size_t gone = before - history.size();
                m.messages.erase(m.messages.begin() + 1, m.messages.begin() + 1 + static_cast<std::ptrdiff_t>(gone));
            }
        }
        if (!dropped) {
            f.refused_for_size = true;
            // Blamed on the system prompt only when it alone, counted without the estimate's
            // slack, leaves no room for even a short reply; a system prompt that leaves less
            // than max_tokens still lets ordinary messages through, so then it is the message
            // that does not fit. The rate of an answered request is the better one here: a
            // refused message may be of a much denser text.
            const double rate = s.answered_tokens_per_unit ? *s.answered_tokens_per_unit
                                                           : s.tokens_per_unit.value_or(kDefaultTokensPerChar);
            auto plain = [&](const Part& p) {
                return p.tokens ? static_cast<double>(*p.tokens) : static_cast<double>(p.units) * rate;
            };
            const double system_tokens = (m.messages.empty() ? 0.0 : plain(m.messages[0])) + plain(m.tools);
            const long long least_reply = std::min(std::max(0LL, reply_tokens), kLeastReplyTokens);
            f.system_too_long =
                s.n_ctx && system_tokens + static_cast<double>(least_reply) > static_cast<double>(*s.n_ctx);
            return f;
        }
        shortened = true;
    }
}

std::optional<long long> ContextBook::context_size(const std::string& completions_url) {
    std::lock_guard lk(mu_);
    auto it = servers_.find(server_address(completions_url));
    if (it == servers_.end()) return std::nullopt;
    return it->second.n_ctx;
}

}  // namespace chat_context
