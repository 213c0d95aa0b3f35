// The four read-only Thunderbird mail tools over the mail bridge's MCP client.
//
// Everything the bridge answers is untrusted: its text is parsed into plain values, only rows
// under known keys are used, every string is cut to 1000 characters and passed through the
// staging sanitiser, every list is cut to 100 items, and the sanitiser's flags come back beside
// the data. A search is confined to one allowed folder. Bridge tools outside the section's
// allowed_tools are never called. A bridge that reports an error as plain text (instead of a
// JSON answer) fails the tool rather than looking like an empty result.
//
// Thread safety: the tools share nothing mutable; each call runs on the caller's thread.
#pragma once

#include "agentic/connectors/connector_config.h"
#include "agentic/connectors/mcp.h"
#include "agentic/tools.h"

#include <memory>
#include <string>
#include <vector>

namespace agentic::connectors {

inline const std::vector<std::string> _ROW_KEYS = {"folders", "accounts", "messages", "results", "transactions"};

// A mapping, a list or another JSON value; plain text becomes {"text": its clean form}.
Json _parse_json(const std::string& text);
// The mapping rows of a parsed answer.
std::vector<Json> _rows(const Json& payload);
// Cut and sanitised copy; flag names are appended to `flags`.
Json _sanitize_value(const Json& value, std::vector<std::string>& flags);

// Registers thunderbird_list_accounts, thunderbird_list_folders, thunderbird_search_receipts
// and thunderbird_search_mail, in that order.
void register_mail_tools(ToolRegistry& registry, std::shared_ptr<mcp::McpClient> client,
                         const ThunderbirdConnectorConfig& config);

}  // namespace agentic::connectors
