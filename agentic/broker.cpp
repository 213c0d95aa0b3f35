/*
 * Each call passes through a fixed chain of gates, and the first one that fails writes its own
 * audit record and throws, so later gates can rely on a live token and a known tool. execute()
 * runs that chain through authorize(), turns a refusal into a failed result, then invokes the tool
 * and records the outcome. Both derive the resource with resource_for() from the same arguments,
 * so the text matched against the grants is also the text the tool receives in its context.
 */
#include "agentic/broker.h"

#include "agentic/staging.h"
#include "platform/text.h"

namespace agentic {

namespace {

// Arguments that are not an object become {}, which agrees with resource_for(): it finds no
// resource in them either.
Json args_copy(const Json& args) { return args.is_object() ? args : Json::object(); }

}  // namespace

AgentBroker::AgentBroker(AgentBrokerOptions options)
    : tokens(std::move(options.token_service)),
      tools(std::move(options.tool_registry)),
      audit(std::move(options.audit)),
      confirmation(std::move(options.confirmation)) {
    // The members are tested, not the options, because the initialisers have already moved the
    // pointers out. A missing confirmation is accepted here and matters only once a tool needs
    // one.
    if (!tokens || !tools || !audit) throw std::invalid_argument("broker needs a token service, tool registry and audit log");
}

std::optional<std::string> AgentBroker::resource_for(std::string_view tool_name, const Json& args) const {
    ToolPtr tool = tools->get(tool_name);
    if (!tool) return std::nullopt;
    const std::string& arg = tool->spec().resource_argument();
    if (arg.empty() || !args.is_object()) return std::nullopt;
    auto it = args.find(arg);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        // An empty string counts as no resource, so it is matched like a missing argument and not
        // as a resource named "".
        if (s.empty()) return std::nullopt;
        return s;
    }
    // An integer becomes its decimal digits: 42 gives "42" and so matches a grant that lists "42".
    if (it->is_number_integer()) return it->dump();
    // Other kinds: their compact JSON text.
    return json_text::dumps_canonical(*it);
}

std::pair<TaskTokenPtr, ToolPtr> AgentBroker::authorize(const std::string& tool_name, const Json& args,
                                                        std::string_view token_value,
                                                        const ConfirmationCallback& per_call) const {
    // A successful lookup also restarts the token's idle period, even if a later gate refuses the
    // call.
    TaskTokenPtr token = tokens->get(token_value);
    if (!token) {
        audit->append("broker", "tool.authorize",
                      {.resource = tool_name, .decision = "deny", .detail = {{"reason", "invalid_or_expired_token"}}});
        throw Denial("invalid or expired task token");
    }
    ToolPtr tool = tools->get(tool_name);
    if (!tool) {
        audit->append("broker", "tool.authorize",
                      {.resource = tool_name, .decision = "deny", .task_id = token->task_id,
                       .detail = {{"reason", "unknown_tool"}}});
        throw Denial("unknown tool: " + tool_name);
    }
    const ToolSpec& spec = tool->spec();
    std::optional<std::string> resource = resource_for(tool_name, args);
    std::string record_resource = resource.value_or(tool_name);
    if (!token->allows(spec.capability(), resource)) {
        // Asking for something outside the grants costs the whole token, not just this call: the
        // next call with the same value already fails at the token lookup.
        tokens->revoke(token->value, "capability_violation");
        Json grants = Json::array();
        for (const auto& g : token->grants) grants.push_back(g.capability());
        audit->append("broker", "tool.authorize",
                      {.resource = record_resource, .decision = "deny", .task_id = token->task_id,
                       .detail = {{"reason", "capability_violation"}, {"required", spec.capability()},
                                  {"grants", grants}}});
        throw Denial("token does not grant " + spec.capability() + " for " + text::repr(record_resource));
    }
    // Either condition is enough: a "high" risk tool needs confirmation even without the flag,
    // while a "medium" one without it passes straight through.
    if (!spec.requires_confirmation() && spec.risk() != "high") return {token, tool};

    const ConfirmationCallback& confirm = per_call ? per_call : confirmation;
    if (!confirm) {
        audit->append("broker", "tool.confirm",
                      {.resource = record_resource, .decision = "deny", .task_id = token->task_id,
                       .detail = {{"reason", "confirmation_required"}}});
        throw Denial("confirmation required for " + tool_name);
    }
    // Declining refuses this call only; the token stays usable, unlike after a capability
    // violation.
    if (!confirm(tool_name, args_copy(args), spec.as_prompt_spec())) {
        audit->append("user", "tool.confirm",
                      {.resource = record_resource, .decision = "deny", .task_id = token->task_id,
                       .detail = {{"reason", "user_declined"}}});
        throw Denial("user declined " + tool_name);
    }
    audit->append("user", "tool.confirm", {.resource = record_resource, .decision = "allow", .task_id = token->task_id});
    return {token, tool};
}

ToolResult AgentBroker::execute(const std::string& tool_name, const Json& args, std::string_view token_value,
                                const ConfirmationCallback& per_call) const {
    TaskTokenPtr token;
    ToolPtr tool;
    // Only Denial becomes a failed result; other exceptions from authorize() pass through.
    try {
        std::tie(token, tool) = authorize(tool_name, args, token_value, per_call);
    } catch (const Denial& denial) {
        return ToolResult::fail(denial.what());
    }
    std::optional<std::string> resource = resource_for(tool_name, args);
    Json context = Json::object();
    context["task_id"] = token->task_id;
    context["principal"] = token->principal;
    // The key is present even without a resource, with null as its value.
    context["resource"] = resource ? Json(*resource) : Json(nullptr);
    context["actor"] = "tool:" + tool_name;
    ToolResult result = tool->invoke(args_copy(args), context);
    // A failure text may be a bridge's or a service's own words.
    if (!result.success) result.error = untrusted_error_text(result.error);
    // Restarts the idle period once the tool has returned, so its running time does not count as
    // idleness. This neither extends expires_at nor lifts a revocation.
    token->touch();
    audit->append(context["actor"].get<std::string>(), "tool.execute",
                  {.resource = resource.value_or(tool_name), .decision = result.success ? "allow" : "error",
                   .task_id = token->task_id, .detail = {{"tool", tool_name}, {"error", result.error}}});
    return result;
}

}  // namespace agentic
