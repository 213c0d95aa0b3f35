// Model roles and the router that sends each request to the client registered for its role.
//
// Every kind of model work has a named role, so that different jobs get different rights:
// guard, reader, memory and sentinel work without tools; only the planner may name tools,
// and those it reaches only through the broker. StaticModelClient answers with a fixed or
// computed value (no language model stands behind the roles here) and records every request
// it got. parse_json_response reads JSON out of a model answer and never fails on it.
//
// Thread safety: none; a router and its clients are used from one thread at a time.
// Ownership: the router shares its clients with whoever registered them.
// Errors: MissingModelError for a role without a client; std::invalid_argument for a request
// whose role is not the router role.
#pragma once

#include "platform/json_text.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agentic {

enum class ModelRole { GUARD, READER, PLANNER, CODER, MEMORY, SENTINEL };

// "guard", "reader", "planner", "coder", "memory", "sentinel".
std::string_view role_value(ModelRole role);
// Exact, case-sensitive match on a role's value.
std::optional<ModelRole> role_from_value(std::string_view value);

struct ModelRequest {
    ModelRole role;
    std::string prompt;
    std::string schema_hint = "";
    int max_tokens = 1024;
    Json metadata = Json::object();
};

struct ModelResponse {
    ModelRole role;
    std::string text;
    std::string model = "static";
    std::optional<Json> data = std::nullopt;  // the answer as an object when the client holds it so
};

class ModelClient {
public:
    virtual ~ModelClient() = default;
    virtual ModelResponse complete(const ModelRequest& request) = 0;
};

using ModelClientPtr = std::shared_ptr<ModelClient>;

struct MissingModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ModelRouter {
public:
    // A client already registered for the role is replaced.
    void register_client(ModelRole role, ModelClientPtr client);
    ModelResponse invoke(ModelRole role, const ModelRequest& request);
    // Values of the registered roles, ascending.
    std::vector<std::string> roles() const;

private:
    std::map<ModelRole, ModelClientPtr> _clients;
};

// Deterministic client: a fixed text, a fixed object, or a function of the request. An
// object answer (also one a function returns) is written as JSON text and kept as data;
// anything else answers with its text form.
class StaticModelClient : public ModelClient {
public:
    using AnswerFn = std::function<Json(const ModelRequest&)>;
    using Response = std::variant<std::string, Json, AnswerFn>;

    explicit StaticModelClient(Response response, std::string model = "static");

    ModelResponse complete(const ModelRequest& request) override;

    std::string model;
    std::vector<ModelRequest> requests;

private:
    Response _response;
};

// Best-effort JSON of a model answer: the whole text when it is one JSON document, else the
// span from the first "{" or "[" to the last matching closer, else an empty object.
Json parse_json_response(std::optional<std::string_view> text);

}  // namespace agentic
