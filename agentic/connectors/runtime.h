// ConnectorRuntime: the one object through which the agent commands reach the local
// connectors. From a ConnectorConfig it builds every enabled connector (only while the
// master switch is on), registers their tools in one ToolRegistry and, at the end, closes the
// MCP clients it created itself.
//
// Public API (what the agent commands use):
//   ConnectorRuntime rt(config, staging_root, clients);  // starts nothing, sends nothing
//   rt.tools()          the ToolRegistry handed to the broker (same object every time)
//   rt.capabilities()   capability names of all registered tools
//   rt.config()         the configuration (thunderbird.folders, all_folders, max_results)
//   rt.close()          closes every owned MCP client, then reports the first failure
//
// Ownership: the runtime owns its registry and the clients it created (the mail bridge's,
// then gnucash-mcp's). Objects handed in through ProvidedClients stay the caller's and are
// never closed here. A child process starts at the first tool call that needs it; close()
// ends it (a later call starts a new one). The destructor closes what is still open, so no
// child outlives the runtime.
//
// Thread safety: none of its own; built, used and closed on the agent command's thread.
// Errors: the constructor passes on every error of building a connector (ConnectorConfigError,
// ValueError, LocalHttpError); nothing is started before such an error.
#pragma once

#include "agentic/connectors/connector_config.h"
#include "agentic/connectors/local_http.h"
#include "agentic/connectors/mcp.h"
#include "agentic/tools.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace agentic::connectors {

namespace vadez {
class ReceiptStore;  // the receipt store contract of the receipt connector
}

// Ready objects that take the place of what the runtime would build; null means absent.
struct ProvidedClients {
    std::shared_ptr<mcp::McpClient> thunderbird;
    std::shared_ptr<mcp::McpClient> gnucash;
    std::shared_ptr<vadez::ReceiptStore> vadez;
};

// A token provider reading the environment variable `name` on every call;
// LocalHttpError "missing token environment variable: <name>" when it is unset or empty.
local_http::TokenProvider _env_token(std::string name);

// Whether a receipt-store tool may be registered under the configured scopes: the upload
// tool needs "documents:write", the read and link tools need "documents:read".
bool receipt_tool_in_scope(const std::string& tool_name, const std::vector<std::string>& scopes);

// The one receipt folder both sections name: empty when neither sets one; ConnectorConfigError
// when the two settings name different folders.
std::string shared_receipt_root(const ConnectorConfig& config);

class ConnectorRuntime {
public:
    // stop: when requested, every request of the connectors the runtime builds ends at once.
    explicit ConnectorRuntime(ConnectorConfig config, std::optional<std::filesystem::path> staging_root = std::nullopt,
                              ProvidedClients clients = {}, std::stop_token stop = {});
    ~ConnectorRuntime();
    ConnectorRuntime(const ConnectorRuntime&) = delete;
    ConnectorRuntime& operator=(const ConnectorRuntime&) = delete;

    const ConnectorConfig& config() const { return config_; }
    ToolRegistry& tools() { return registry_; }
    const ToolRegistry& tools() const { return registry_; }
    std::set<std::string> capabilities() const;
    const std::filesystem::path& staging_root() const { return staging_root_; }

    // Closes every owned client, also after one fails; then rethrows the first failure.
    void close();

    // The clients of the MCP connectors (provided or owned); null when the block did not run.
    std::shared_ptr<mcp::McpClient> mail_client() const { return mail_client_; }
    std::shared_ptr<mcp::McpClient> ledger_client() const { return ledger_client_; }
    // The receipt store's loopback HTTP client (when the runtime built it) and the receipt
    // folder of stable copies.
    std::shared_ptr<local_http::LocalHttpClient> receipt_http() const { return receipt_http_; }
    const std::string& receipt_root() const { return receipt_root_; }
    const std::vector<std::shared_ptr<mcp::McpClient>>& _owned_clients() const { return owned_; }

    // Registers the four mail tools over `client` (the mail block calls it once).
    void _wire_thunderbird(std::shared_ptr<mcp::McpClient> client, const ThunderbirdConnectorConfig& config);

private:
    void wire_mail();
    void wire_ledger();
    void wire_receipts();

    ConnectorConfig config_;
    ToolRegistry registry_;
    std::filesystem::path staging_root_;
    ProvidedClients provided_;
    std::stop_token stop_;
    std::vector<std::shared_ptr<mcp::McpClient>> owned_;
    std::shared_ptr<mcp::McpClient> mail_client_, ledger_client_;
    std::shared_ptr<local_http::LocalHttpClient> receipt_http_;
    std::string receipt_root_;
};

}  // namespace agentic::connectors
