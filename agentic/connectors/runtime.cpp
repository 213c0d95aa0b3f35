/*
 * Wires the enabled connectors into one tool registry. The constructor first settles the receipt
 * folder shared by ledger and store, then wires mail, ledger and receipts in that order. Each step
 * uses a provided client or builds its own; MCP clients built here also go into owned_, the list
 * that close() walks. The stop token is handed to every client built here, so one request reaches
 * them all.
 */
#include "agentic/connectors/runtime.h"

#include "agentic/connectors/ledger_tools.h"
#include "agentic/connectors/mail_tools.h"
#include "agentic/connectors/receipt_tools.h"
#include "agentic/connectors/vadez_client.h"

#include <cstdlib>
#include <exception>

namespace agentic::connectors {

namespace fs = std::filesystem;

// Only the name is captured. The value is read at each call, so a changed variable takes effect
// without rebuilding the client.
local_http::TokenProvider _env_token(std::string name) {
    return [name = std::move(name)]() -> std::string {
        const char* value = std::getenv(name.c_str());
        if (!value || !*value) throw LocalHttpError("missing token environment variable: " + name);
        return value;
    };
}

bool receipt_tool_in_scope(const std::string& tool_name, const std::vector<std::string>& scopes) {
    auto has = [&](const char* scope) { return std::find(scopes.begin(), scopes.end(), scope) != scopes.end(); };
    if (tool_name == "receipt_upload") return has("documents:write");
    // Every name other than receipt_upload falls under the read scope, so a new writing tool needs
    // its own case above.
    return has("documents:read");
}

namespace {
// Compares by spelling alone, without touching the disk: "/data/./receipts/" and "/data/receipts"
// give the same key, but a link to that folder does not. The size test keeps a lone "/" from
// becoming empty.
std::string folder_key(const std::string& p) {
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}
}  // namespace

std::string shared_receipt_root(const ConnectorConfig& config) {
    const std::string& ledger = config.gnucash.receipt_root;
    const std::string& store = config.vadez.receipt_root;
    // Two folders conflict only when both are set; if one is empty, the other serves both
    // connectors.
    if (!ledger.empty() && !store.empty() && folder_key(ledger) != folder_key(store))
        throw ConnectorConfigError(
            "gnucash.receipt_root and vadez.receipt_root must name the same folder (the receipt store writes the "
            "copies that the ledger links)");
    return ledger.empty() ? store : ledger;
}

ConnectorRuntime::ConnectorRuntime(ConnectorConfig config, std::optional<fs::path> staging_root, ProvidedClients clients,
                                   std::stop_token stop)
    : config_(std::move(config)),
      staging_root_(staging_root && !staging_root->empty() ? *staging_root : fs::path("agentic_state")),
      provided_(std::move(clients)),
      stop_(std::move(stop)) {
    if (!config_.enabled) return;
    // Must come before wire_ledger, which reads receipt_root_. With only one of the two connectors
    // enabled, the other's folder setting is not compared.
    if (config_.gnucash.enabled && config_.vadez.enabled) receipt_root_ = shared_receipt_root(config_);
    if (config_.thunderbird.enabled) wire_mail();
    if (config_.gnucash.enabled) wire_ledger();
    if (config_.vadez.enabled) wire_receipts();
}

// An exception leaving a destructor would end the program, so a failure from close() is swallowed
// here.
ConnectorRuntime::~ConnectorRuntime() {
    try {
        close();
    } catch (...) {
        // Each client's own destructor still ends its child.
    }
}

std::set<std::string> ConnectorRuntime::capabilities() const {
    std::set<std::string> out;
    for (const auto& name : registry_.names()) out.insert(registry_.get(name)->spec().capability());
    return out;
}

// The clients stay in owned_, so a second close() calls each of them again.
void ConnectorRuntime::close() {
    std::exception_ptr first;
    for (const auto& client : owned_) {
        try {
            client->close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void ConnectorRuntime::_wire_thunderbird(std::shared_ptr<mcp::McpClient> client, const ThunderbirdConnectorConfig& config) {
    register_mail_tools(registry_, std::move(client), config);
}

void ConnectorRuntime::wire_mail() {
    mail_client_ = provided_.thunderbird;
    if (!mail_client_) {
        mcp::McpProcessPolicy policy({.extra_env = {{"BREVAKIN_MCP_READ_ONLY", "1"}}, .stop = stop_});
        mail_client_ = std::make_shared<mcp::StdioMcpClient>(config_.thunderbird.command, policy);
        // Reached only for a client built here; a provided one is never added, which is what keeps
        // close() away from it.
        owned_.push_back(mail_client_);
    }
    _wire_thunderbird(mail_client_, config_.thunderbird);
}

void ConnectorRuntime::wire_ledger() {
    ledger_client_ = provided_.gnucash;
    // The shared folder wins, so a folder set only in the vadez section also reaches the ledger
    // when both connectors are enabled.
    std::string root = receipt_root_.empty() ? config_.gnucash.receipt_root : receipt_root_;
    gnucash::GnuCashMcpConfig ledger_config({.book_path = config_.gnucash.book_path,
                                             .allowed_tools = config_.gnucash.allowed_tools,
                                             .receipt_root = root.empty() ? std::nullopt : std::optional<fs::path>(root)});
    if (!ledger_client_) {
        // The child's environment and the ledger wrapper below come from the same ledger_config,
        // so a setting changed there reaches both.
        mcp::McpProcessPolicy policy({.extra_env = gnucash::gnucash_mcp_environment(ledger_config), .stop = stop_});
        ledger_client_ = std::make_shared<mcp::StdioMcpClient>(config_.gnucash.command, policy);
        owned_.push_back(ledger_client_);
    }
    gnucash::wire_ledger_tools(registry_, std::make_shared<gnucash::GnuCashMcpLedger>(ledger_client_, ledger_config));
}

void ConnectorRuntime::wire_receipts() {
    // Still empty when the ledger is disabled or neither section names a folder; the store's own
    // setting then applies.
    if (receipt_root_.empty()) receipt_root_ = config_.vadez.receipt_root;
    std::shared_ptr<vadez::ReceiptStore> store = provided_.vadez;
    if (!store) {
        // Checked only when the client is built here; a provided store needs no token setting.
        if (config_.vadez.token_env.empty()) throw ConnectorConfigError("vadez.token_env is required");
        std::optional<fs::path> root = receipt_root_.empty() ? std::nullopt : std::optional<fs::path>(receipt_root_);
        auto client = std::make_shared<vadez::VadezClient>(config_.vadez.base_url, _env_token(config_.vadez.token_env),
                                                           vadez::VadezClientOptions{.receipt_root = root, .stop = stop_});
        // Kept for receipt_http(), which therefore returns null when the store was provided.
        receipt_http_ = client->http();
        store = client;
    }
    fs::path inbox = config_.vadez.receipt_inbox.empty() ? vadez::default_receipt_inbox() : fs::path(config_.vadez.receipt_inbox);
    // Each receipt tool joins only when the configured scopes allow it.
    ToolRegistry scoped;
    // All three tools go into a scratch registry first, and the permitted ones are then copied
    // over. With only documents:read, search and stable_uri join; with only documents:write, just
    // the upload does.
    vadez::wire_receipt_tools(scoped, store, inbox);
    for (const auto& name : {"receipt_search", "receipt_upload", "receipt_stable_uri"})
        if (receipt_tool_in_scope(name, config_.vadez.scopes)) registry_.register_tool(scoped.get(name));
}

}  // namespace agentic::connectors
