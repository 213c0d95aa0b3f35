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
        if (n_ctx && !kept.n_ctx) kept.n_ctx = n_ctx;
        s = kept;
    }
    if (s.n_ctx && !s.tokens_per_char && !s.tokenize_asked) {
        const std::string sample = joined_contents(history);
        const std::size_t chars = text::length(sample);
        std::optional<double> ratio;
        if (chars > 0) {
            Json body = Json::object({{"content", sample}});
            auto resp = http::post_json(base + "/tokenize", json_text::dumps_unicode(body), kProbeTimeout);
            if (resp.ok()) {
                if (auto doc = json_text::try_parse(resp.body); doc && doc->is_object()) {
                    auto tokens = doc->find("tokens");
                    if (tokens != doc->end() && tokens->is_array() && !tokens->empty())
                        ratio = static_cast<double>(tokens->size()) / static_cast<double>(chars);
                }
            }
        }
        std::lock_guard lk(mu_);
        Server& kept = servers_[base];
        kept.tokenize_asked = chars > 0;
        if (ratio && !kept.tokens_per_char) kept.tokens_per_char = ratio;
        s = kept;
    }
    return s;
}

void ContextBook::learn_refusal(const std::string& base, const Sizes& sizes, const Json& sent) {
    std::lock_guard lk(mu_);
    Server& s = servers_[base];
    if (sizes.n_ctx > 0) s.n_ctx = sizes.n_ctx;
    const std::size_t chars = prompt_chars(sent);
    if (sizes.n_prompt_tokens > 0 && chars > 0)
        s.tokens_per_char = static_cast<double>(sizes.n_prompt_tokens) / static_cast<double>(chars);
}

// An answer to a prompt larger than the context on record: the server was restarted with a
// larger one. What it holds is asked afresh.
void ContextBook::forget_if_outgrown(const std::string& base, const Json& answered) {
    std::lock_guard lk(mu_);
    Server& s = servers_[base];
    if (!s.n_ctx) return;
    const double tokens = static_cast<double>(prompt_chars(answered)) * s.tokens_per_char.value_or(kDefaultTokensPerChar);
    if (tokens <= static_cast<double>(*s.n_ctx)) return;
    s.n_ctx.reset();
    s.props_asked = false;
}

long long ContextBook::estimate(const Server& s, const Json& history) {
    const double ratio = s.tokens_per_char.value_or(kDefaultTokensPerChar);
    const double content = std::ceil(static_cast<double>(prompt_chars(history)) * ratio * kSlackFactor);
    return static_cast<long long>(content) + kTokensPerMessage * static_cast<long long>(history.size()) + kSlackTokens;
}

bool ContextBook::shorten_to_fit(Json& history, const Server& s, long long reply_tokens) {
    if (!s.n_ctx) return false;
    const long long budget = *s.n_ctx - std::max(0LL, reply_tokens);
    bool dropped = false;
    while (estimate(s, history) > budget && drop_oldest_turn(history, turn_in_progress(history))) dropped = true;
    return dropped;
}

Fitted ContextBook::ask(Json& history, const std::string& completions_url, long long reply_tokens,
                        const std::function<Attempt(const Json&)>& call) {
    const std::string base = base_of(completions_url);
    Server s = learn_before(base, history);
    Fitted f;
    bool shortened = shorten_to_fit(history, s, reply_tokens);
    for (;;) {
        const Attempt a = call(history);
        if (!a.refused_for_size) {
            if (a.answered) forget_if_outgrown(base, history);
            f.shortened = shortened;
            if (a.answered && shortened) f.first_shortened_answer = !told_shortened_.exchange(true);
            return f;
        }
        f.sizes = a.sizes;
        learn_refusal(base, a.sizes, history);
        {
            std::lock_guard lk(mu_);
            s = servers_[base];
        }
        bool dropped = shorten_to_fit(history, s, reply_tokens);
        // Sizes the estimate thinks fit were still refused: one turn more goes.
        if (!dropped) dropped = drop_oldest_turn(history, turn_in_progress(history));
        if (!dropped) {
            f.refused_for_size = true;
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
