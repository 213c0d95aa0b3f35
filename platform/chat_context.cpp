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

// The server's address without the chat path, where "/props" and "/tokenize" answer.
std::string base_of(const std::string& completions_url) {
    for (std::string_view tail : {"/v1/chat/completions", "/chat/completions"}) {
        if (text::ends_with(completions_url, tail)) return completions_url.substr(0, completions_url.size() - tail.size());
    }
    return text::rstrip_chars(completions_url, "/");
}

std::string joined_contents(const Json& history) {
    std::string out;
    for (const auto& m : history) {
        if (!m.is_object()) continue;
        if (auto c = m.find("content"); c != m.end() && c->is_string()) out += c->get<std::string>() + "\n";
    }
    return out;
}

long long number_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace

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
    auto add = [&](std::string_view t) {
        for (unsigned char c : t) {
            if (c < 0x80) ++units;
            else if ((c & 0xC0) != 0x80) units += 4;  // the lead byte of another character
        }
    };
    if (history.is_array()) {
        for (const auto& m : history) {
            if (!m.is_object()) continue;
            if (auto c = m.find("content"); c != m.end() && c->is_string()) add(c->get_ref<const std::string&>());
            if (has_calls(m)) add(json_text::dumps_unicode(m["tool_calls"]));
        }
    }
    if (tools.is_array() && !tools.empty()) add(json_text::dumps_unicode(tools));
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

ContextBook::Server ContextBook::learn_before(const std::string& base, const Json& history) {
    Server s;
    {
        std::lock_guard lk(mu_);
        s = servers_[base];
    }
    if (!ask_servers_) return s;
    if (!s.props_asked) {
        auto resp = http::get(base + "/props", kProbeTimeout);
        // A server still starting (or not yet listening) is asked again next time.
        const bool settled = (resp.answered() && resp.status != 503) || resp.error_kind == http::ErrorKind::Timeout;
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
        Server& kept = servers_[base];
        kept.props_asked = kept.props_asked || settled;
        // What the server says now outranks what an earlier server said.
        if (n_ctx) kept.n_ctx = n_ctx;
        s = kept;
    }
    if (s.n_ctx && !s.tokens_per_unit && !s.tokenize_asked) {
        const std::string sample = joined_contents(history);
        const std::size_t units = prompt_units(Json::array({Json::object({{"content", sample}})}));
        std::optional<double> ratio;
        if (units > 0) {
            Json body = Json::object({{"content", sample}});
            auto resp = http::post_json(base + "/tokenize", json_text::dumps_unicode(body), kProbeTimeout);
            if (resp.ok()) {
                if (auto doc = json_text::try_parse(resp.body); doc && doc->is_object()) {
                    auto tokens = doc->find("tokens");
                    if (tokens != doc->end() && tokens->is_array() && !tokens->empty())
                        ratio = static_cast<double>(tokens->size()) / static_cast<double>(units);
                }
            }
        }
        std::lock_guard lk(mu_);
        Server& kept = servers_[base];
        kept.tokenize_asked = units > 0;
        if (ratio && !kept.tokens_per_unit) kept.tokens_per_unit = ratio;
        s = kept;
    }
    return s;
}

// The server's own count of a prompt it was sent (an answer's or a refusal's) sets the rate
// of tokens per unit: the template's text and the tool definitions are in it.
ContextBook::Server ContextBook::learn_count(const std::string& base, const Sizes& sizes, const Json& sent,
                                             const Json& tools, bool answered) {
    std::lock_guard lk(mu_);
    Server& s = servers_[base];
    if (sizes.n_ctx > 0) s.n_ctx = sizes.n_ctx;
    const std::size_t units = prompt_units(sent, tools);
    if (sizes.n_prompt_tokens > 0 && units > 0) {
        const long long framing = kTokensPerMessage * static_cast<long long>(sent.size());
        const long long counted = std::max(sizes.n_prompt_tokens - framing, sizes.n_prompt_tokens / 2);
        // A count far below any tokenizer's for this much text counts something else (a
        // placeholder, a part); taking it would let every prompt look small.
        if (static_cast<double>(counted) < static_cast<double>(units) * kDefaultTokensPerChar / 4) return s;
        s.tokens_per_unit = static_cast<double>(counted) / static_cast<double>(units);
        if (answered) s.answered_tokens_per_unit = s.tokens_per_unit;
    }
    return s;
}

// An answer to a prompt larger than the context on record: the server was restarted with a
// larger one. What it holds is asked afresh.
void ContextBook::forget_if_outgrown(const std::string& base, const Json& answered, const Json& tools) {
    std::lock_guard lk(mu_);
    Server& s = servers_[base];
    if (!s.n_ctx) return;
    const double tokens = static_cast<double>(prompt_units(answered, tools)) * s.tokens_per_unit.value_or(kDefaultTokensPerChar);
    if (tokens <= static_cast<double>(*s.n_ctx)) return;
    s.n_ctx.reset();
    s.props_asked = false;
}

// A server that could not be reached may come back with another context: it is asked again
// before the next request, and until it answers the size on record stands.
void ContextBook::forget_context(const std::string& base) {
    std::lock_guard lk(mu_);
    servers_[base].props_asked = false;
}

long long ContextBook::estimate(const Server& s, const Json& history, const Json& tools) {
    const double ratio = s.tokens_per_unit.value_or(kDefaultTokensPerChar);
    const double content = std::ceil(static_cast<double>(prompt_units(history, tools)) * ratio * kSlackFactor);
    return static_cast<long long>(content) + kTokensPerMessage * static_cast<long long>(history.size()) + kSlackTokens;
}

bool ContextBook::shorten_to_fit(Json& history, const Server& s, long long reply_tokens, const Json& tools) {
    if (!s.n_ctx) return false;
    const long long budget = *s.n_ctx - std::max(0LL, reply_tokens);
    bool dropped = false;
    while (estimate(s, history, tools) > budget && drop_oldest_turn(history, turn_in_progress(history))) dropped = true;
    return dropped;
}

// The room an answered request left for its reply, when that was less than asked for; said
// once per book.
std::optional<Room> ContextBook::short_room(const Server& s, const Attempt& a, const Json& sent, const Json& tools,
                                            long long reply_tokens) {
    if (!s.n_ctx || reply_tokens <= 0) return std::nullopt;
    Room r;
    r.context = *s.n_ctx;
    r.prompt = a.sizes.n_prompt_tokens > 0 ? a.sizes.n_prompt_tokens : estimate(s, sent, tools);
    r.left = std::max(0LL, r.context - r.prompt);
    if (r.left >= reply_tokens || told_short_room_.exchange(true)) return std::nullopt;
    return r;
}

Fitted ContextBook::ask(Json& history, const std::string& completions_url, long long reply_tokens,
                        const std::function<Attempt(const Json&)>& call, const Json& tools) {
    const std::string base = base_of(completions_url);
    Server s = learn_before(base, history);
    Fitted f;
    bool shortened = shorten_to_fit(history, s, reply_tokens, tools);
    for (;;) {
        const Attempt a = call(history);
        if (a.unreachable) forget_context(base);
        if (!a.refused_for_size) {
            if (a.answered) {
                forget_if_outgrown(base, history, tools);
                s = learn_count(base, a.sizes, history, tools, true);
                f.first_short_room = short_room(s, a, history, tools, reply_tokens);
            }
            f.shortened = shortened;
            if (a.answered && shortened) f.first_shortened_answer = !told_shortened_.exchange(true);
            return f;
        }
        f.sizes = a.sizes;
        s = learn_count(base, a.sizes, history, tools, false);
        bool dropped = shorten_to_fit(history, s, reply_tokens, tools);
        // Sizes the estimate thinks fit were still refused: one turn more goes.
        if (!dropped) dropped = drop_oldest_turn(history, turn_in_progress(history));
        if (!dropped) {
            f.refused_for_size = true;
            // Blamed on the system prompt only when it alone, counted without the estimate's
            // slack, leaves no room for even a short reply; a system prompt that leaves less
            // than max_tokens still lets ordinary messages through, so then it is the message
            // that does not fit. The rate of an answered request is the better one here: a
            // refused message may be of a much denser text.
            const Json system_only = Json::array({history.empty() ? Json::object() : history[0]});
            const double rate = s.answered_tokens_per_unit ? *s.answered_tokens_per_unit
                                                           : s.tokens_per_unit.value_or(kDefaultTokensPerChar);
            const double system_tokens = static_cast<double>(prompt_units(system_only, tools)) * rate;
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
    auto it = servers_.find(base_of(completions_url));
    if (it == servers_.end()) return std::nullopt;
    return it->second.n_ctx;
}

}  // namespace chat_context
