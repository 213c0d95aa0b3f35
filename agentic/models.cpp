/*
 * Sends model requests to the client held for their role, offers a client with prepared answers,
 * and extracts JSON from free text. The router compares the request's own role with the one asked
 * for before it calls the client. A single role table serves error messages, listings and parsing.
 */
#include "agentic/models.h"

#include "platform/text.h"

#include <algorithm>

namespace agentic {

namespace {

// Both lookups read this table. A role left out of it would have an empty name and could not be
// found by its value.
constexpr std::pair<ModelRole, std::string_view> kRoles[] = {
    {ModelRole::GUARD, "guard"},   {ModelRole::READER, "reader"}, {ModelRole::PLANNER, "planner"},
    {ModelRole::CODER, "coder"},   {ModelRole::MEMORY, "memory"}, {ModelRole::SENTINEL, "sentinel"},
};

std::string quoted_role(ModelRole role) { return "'" + std::string(role_value(role)) + "'"; }

// The JSON of a mapping answer: insertion order, ", " and ": ", ASCII escapes, one line.
std::string answer_text(const Json& mapping) { return json_text::dumps(mapping); }

}  // namespace

std::string_view role_value(ModelRole role) {
    for (const auto& [r, v] : kRoles)
        if (r == role) return v;
    return "";
}

std::optional<ModelRole> role_from_value(std::string_view value) {
    for (const auto& [r, v] : kRoles)
        if (v == value) return r;
    return std::nullopt;
}

void ModelRouter::register_client(ModelRole role, ModelClientPtr client) { _clients[role] = std::move(client); }

ModelResponse ModelRouter::invoke(ModelRole role, const ModelRequest& request) {
    auto it = _clients.find(role);
    // A null client can be registered but counts as missing here. This check comes first, so a
    // request with the wrong role for an unregistered one reports the missing model.
    if (it == _clients.end() || !it->second)
        throw MissingModelError("no model registered for role " + quoted_role(role));
    if (request.role != role)
        throw std::invalid_argument("request role " + quoted_role(request.role) + " does not match router role " +
                                    quoted_role(role));
    return it->second->complete(request);
}

std::vector<std::string> ModelRouter::roles() const {
    std::vector<std::string> out;
    for (const auto& [role, client] : _clients) out.emplace_back(role_value(role));
    // The map runs in enum order, which starts with guard; sorting by name puts coder ahead of it.
    std::sort(out.begin(), out.end());
    return out;
}

StaticModelClient::StaticModelClient(Response response, std::string model_)
    : model(std::move(model_)), _response(std::move(response)) {}

ModelResponse StaticModelClient::complete(const ModelRequest& request) {
    // Recorded before the answer is computed, so a request whose function throws is still in the
    // list.
    requests.push_back(request);
    Json answer;
    if (const auto* fn = std::get_if<AnswerFn>(&_response)) {
        answer = (*fn)(request);
    } else if (const auto* fixed = std::get_if<Json>(&_response)) {
        answer = *fixed;
    } else {
        // A fixed text is passed on untouched and never parsed, so data stays empty even if the
        // text holds JSON.
        return ModelResponse{request.role, std::get<std::string>(_response), model, std::nullopt};
    }
    if (answer.is_object()) return ModelResponse{request.role, answer_text(answer), model, answer};
    return ModelResponse{request.role, json_text::text_form(answer), model, std::nullopt};
}

Json parse_json_response(std::optional<std::string_view> text) {
    const auto options = json_text::ParseOptions::classic();
    std::string raw = text::strip(text.value_or(std::string_view{}));
    if (raw.empty()) return Json::object();
    // Any whole document counts, so the text "42" gives a number and callers cannot rely on
    // getting an object.
    if (auto whole = json_text::try_parse(raw, options)) return *whole;
    std::size_t brace = raw.find('{'), bracket = raw.find('[');
    if (brace == std::string::npos && bracket == std::string::npos) return Json::object();
    // npos is the largest size value, so the minimum picks the opener that exists when the other
    // is absent.
    std::size_t start = std::min(brace, bracket);
    char closer = raw[start] == '{' ? '}' : ']';
    // In 'Sure: {"a": 1} ok' the opener is at 6 and the last closer at 13, giving a span of 8
    // characters. For '{"a":1} {"b":2}' the span covers both objects, does not parse, and the
    // result is an empty object.
    std::size_t end = raw.rfind(closer);
    // The last closer can stand before the opener, as in "} {", which leaves no span to read.
    if (end == std::string::npos || end <= start) return Json::object();
    if (auto span = json_text::try_parse(std::string_view(raw).substr(start, end - start + 1), options)) return *span;
    return Json::object();
}

}  // namespace agentic
