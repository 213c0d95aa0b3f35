// The capability broker: the only path from an agent's decision, or a user's command, to a
// real tool. For every call it checks the task token, the tool, the grants for the call's
// resource and, for risky tools, a confirmation; it writes each refusal, confirmation and
// execution to the audit log and runs the tool with a narrow invocation context (task_id,
// principal, resource, actor), never with credentials.
//
// A refused call reaches execute()'s caller as a failed ToolResult; authorize() throws Denial.
// A tool's failure text may carry a peer's own words: it is cleaned and cut
// (untrusted_error_text) before the audit log or the caller sees it.
// Thread safety: the broker holds only its four references and takes no lock of its own;
// TokenService and AuditLog serialise themselves.
#pragma once

#include "agentic/audit.h"
#include "agentic/capabilities.h"
#include "agentic/tools.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace agentic {

// A tool call that is not authorised; the message is the refusal text.
struct Denial : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// (tool name, a copy of the call's arguments, the tool's prompt spec) -> approve this call.
using ConfirmationCallback = std::function<bool(const std::string& tool_name, const Json& args, const Json& prompt_spec)>;

struct AgentBrokerOptions {
    std::shared_ptr<TokenService> token_service = nullptr;
    std::shared_ptr<ToolRegistry> tool_registry = nullptr;
    std::shared_ptr<AuditLog> audit = nullptr;
    ConfirmationCallback confirmation = nullptr;  // none
};

class AgentBroker {
public:
    explicit AgentBroker(AgentBrokerOptions options);

    const std::shared_ptr<TokenService> tokens;
    const std::shared_ptr<ToolRegistry> tools;
    const std::shared_ptr<AuditLog> audit;
    const ConfirmationCallback confirmation;

    // Text of the tool's resource argument; absent when none, missing, null or "".
    std::optional<std::string> resource_for(std::string_view tool_name, const Json& args) const;
    // A given confirmation replaces the broker's default for this call. Throws Denial.
    std::pair<TaskTokenPtr, ToolPtr> authorize(const std::string& tool_name, const Json& args,
                                               std::string_view token_value,
                                               const ConfirmationCallback& confirmation = {}) const;
    // Refusals come back as failed results; errors of the tool itself, of a confirmation
    // function or of the audit log reach the caller.
    ToolResult execute(const std::string& tool_name, const Json& args, std::string_view token_value,
                       const ConfirmationCallback& confirmation = {}) const;
};

}  // namespace agentic
