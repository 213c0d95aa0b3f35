// The three receipt tools over any ReceiptStore: receipt_search (metadata only, never
// document text), receipt_upload and receipt_stable_uri. Each factory returns a new
// FunctionTool with a fresh argument schema; the handler shares the store with the caller.
//
// receipt_upload is a writing tool that sends a local file to the store, so it reads only
// files inside the receipt inbox (resolved, links followed, by whole components; a relative
// path is taken inside the inbox) with a receipt extension, and it asks for confirmation.
//
// wire_receipt_tools registers the three tools in the runtime's order.
#pragma once

#include "agentic/connectors/receipts.h"
#include "agentic/tools.h"

#include <filesystem>
#include <memory>

namespace agentic::connectors::vadez {

// KELVA/inbox beside the default receipt folder. Not created.
std::filesystem::path default_receipt_inbox();

ToolPtr receipt_search_tool(std::shared_ptr<ReceiptStore> store);
ToolPtr receipt_upload_tool(std::shared_ptr<ReceiptStore> store, std::filesystem::path inbox);
ToolPtr receipt_stable_uri_tool(std::shared_ptr<ReceiptStore> store);

// The inbox file an upload may read: ValueError "receipt file is outside the receipt inbox"
// or "unsupported receipt file type".
std::filesystem::path inbox_file(const std::filesystem::path& inbox, const std::string& path);

void wire_receipt_tools(ToolRegistry& registry, std::shared_ptr<ReceiptStore> store, std::filesystem::path inbox);

}  // namespace agentic::connectors::vadez
