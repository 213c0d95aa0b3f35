// The typed /agentic and /receipts commands: gated, user-invoked connector work.
//
// run_command turns one typed line into a reply: a status report of the configured
// connectors, a read-only mail search whose findings pass the untrusted-content pipeline,
// a stable local copy of a stored receipt (link), or, after the user's explicit "confirm",
// a receipt written into a ledger transaction's document link (attach). A slash command is
// the user's own trusted input; everything read from a connector is untrusted. Tools are
// reached only through a fresh broker per command, under one task token for the principal
// "user-command" (120 s, idle 60 s) that grants only what the command needs and is revoked
// with "command_complete" before the command returns, whatever the outcome. No language model
// takes part: every role is answered by a fixed client (_static_router).
//
// Nothing lives from one command to the next; the audit log (<appdata>/agentic/audit.jsonl)
// and the staging folder (<appdata>/agentic/staging) are what lasts.
// Thread safety: synchronous on the caller's thread; no locks of its own.
// Errors: expected refusals are replies; anything unexpected reaches the caller after the
// runtime has been closed.
#pragma once

#include "agentic/audit.h"
#include "agentic/broker.h"
#include "agentic/capabilities.h"
#include "agentic/command_runtime.h"
#include "agentic/models.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace agentic {

// A test's stand-in for make_runtime: gets the loaded configuration and the state root.
using RuntimeFactory =
    std::function<std::unique_ptr<CommandRuntime>(const ConnectorSettings& config, const std::filesystem::path& state_root)>;

// The reply, or no value when the text is not an /agentic or /receipts command. A stop
// requested on `stop` ends the connectors' requests at once; the command then has no reply.
std::optional<std::string> run_command(std::optional<std::string_view> text, const std::filesystem::path& appdata_dir,
                                       const std::filesystem::path& config_path, bool enabled,
                                       const ConnectorAccess& connectors, const RuntimeFactory& runtime_factory = {},
                                       std::stop_token stop = {});

// Pretty JSON (indent 2, UTF-8 kept), cut after 6000 code points with "\n... (truncated)".
std::string _format(const Json& payload);
std::string _status(const CommandRuntime& runtime, const std::filesystem::path& config_path);

struct CommandSecurity {
    std::shared_ptr<AgentBroker> broker;
    std::shared_ptr<AuditLog> audit;
    std::shared_ptr<TokenService> tokens;
};
CommandSecurity _new_broker(const CommandRuntime& runtime, const std::filesystem::path& state_root);
std::shared_ptr<ModelRouter> _static_router();

std::string _search(const CommandRuntime& runtime, const std::string& query, const std::filesystem::path& state_root);
std::string _link(const CommandRuntime& runtime, const std::string& document_id, const std::filesystem::path& state_root);
std::string _attach(const CommandRuntime& runtime, const std::string& document_id, const std::string& transaction_guid,
                    bool confirmed, const std::filesystem::path& state_root);

}  // namespace agentic
