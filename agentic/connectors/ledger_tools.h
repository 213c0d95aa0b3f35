// The four ledger tools: gnucash_add_transaction over a file ledger (JSON or CSV), and
// gnucash_get_book_summary, gnucash_search_transactions and gnucash_attach_receipt over the
// live ledger. Each factory returns a new FunctionTool with a fresh argument schema; the
// handler shares the ledger with the caller and reads nothing from the context.
//
// wire_ledger_tools registers the three live-ledger tools in the runtime's order.
#pragma once

#include "agentic/connectors/csv_ledger.h"
#include "agentic/connectors/gnucash_mcp.h"
#include "agentic/tools.h"

#include <functional>
#include <memory>

namespace agentic::connectors::gnucash {

// What gnucash_add_transaction books into: the add() of a JsonLedger or a GnuCashCsvLedger.
using AddEntry = std::function<LedgerEntry(const LedgerEntry&)>;
AddEntry add_to(std::shared_ptr<JsonLedger> ledger);
AddEntry add_to(std::shared_ptr<GnuCashCsvLedger> ledger);

// Today's local date, "YYYY-MM-DD".
std::string today_iso();

ToolPtr gnucash_add_transaction_tool(AddEntry ledger);
ToolPtr gnucash_attach_receipt_tool(std::shared_ptr<GnuCashMcpLedger> ledger);
ToolPtr gnucash_search_transactions_tool(std::shared_ptr<GnuCashMcpLedger> ledger);
ToolPtr gnucash_get_book_summary_tool(std::shared_ptr<GnuCashMcpLedger> ledger);

void wire_ledger_tools(ToolRegistry& registry, std::shared_ptr<GnuCashMcpLedger> ledger);

}  // namespace agentic::connectors::gnucash
