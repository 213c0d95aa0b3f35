/*
 * Builds the tool objects through which an agent reads and changes a ledger. Each handler unpacks
 * its JSON arguments, calls one ledger operation inside guarded(), which is told the kinds of
 * exception to catch, and returns the resulting JSON. Rules such as the balance of an entry sit in
 * the ledgers, not in the schemas. Handlers hold their ledger through a shared pointer, so it
 * lives as long as a tool that uses it.
 */
#include "agentic/connectors/ledger_tools.h"

#include "agentic/connectors/tool_args.h"
#include "platform/clock.h"


namespace agentic::connectors::gnucash {

namespace {

// Both writing tools share this list, so a new source is added only here. Their fallbacks,
// "paperless" for adding and "vadez" for attaching, must stay in it.
Json source_enum() { return Json::array({"vadez", "paperless", "lumfold"}); }

// Missing or unset splits become an empty array, which JsonLedger::add then refuses as unbalanced.
// The elements are not looked at here; balanced() throws on one that is no mapping.
Json splits_arg(const Json& args) {
    auto it = args.find("splits");
    if (it == args.end() || !json_text::is_set(*it)) return Json::array();
    if (!it->is_array()) throw TypeError("splits must be a list of mappings");
    return *it;
}

}  // namespace

// The lambda returns by value, so the tool gets its own copy although JsonLedger::add returns a
// reference to its argument.
AddEntry add_to(std::shared_ptr<JsonLedger> ledger) {
    return [ledger](const LedgerEntry& e) { return ledger->add(e); };
}

AddEntry add_to(std::shared_ptr<GnuCashCsvLedger> ledger) {
    return [ledger](const LedgerEntry& e) { return ledger->add(e); };
}

std::string today_iso() { return clock_util::strftime_local("%Y-%m-%d"); }

ToolPtr gnucash_add_transaction_tool(AddEntry ledger) {
    // date and receipt_source are not in the required list because the handler has a fallback for
    // each.
    Json params = connectors::object_schema(
        {{"date", connectors::schema_of("string")},
         {"description", connectors::schema_of("string")},
         {"splits", connectors::schema_of("array", {{"items", {{"type", "object"}}}})},
         {"receipt_id", connectors::schema_of("string")},
         {"receipt_source", connectors::schema_of("string", {{"enum", source_enum()}})}},
        {"description", "splits", "receipt_id"});
    return connectors::make_tool(
        {.name = "gnucash_add_transaction",
         .description = "Add a balanced double-entry transaction linked to a receipt id.",
         .capability = "ledger.write",
         .parameters = params,
         .risk = "medium",
         .requires_confirmation = true,
         .resource_argument = "receipt_id"},
        [ledger](Json args, Json) -> FunctionTool::Return {
            // Today's date is worked out on each call, not when the tool is built, so a process
            // running past midnight books under the new day.
            std::string date = connectors::text_arg(args, "date", today_iso(), true);
            // An unbalanced entry raises a value error and a malformed split a type error, and the
            // mask names both.
            return connectors::guarded(connectors::kCatchType | connectors::kCatchValue, [&]() -> Json {
                // Each new LedgerEntry draws its own id, so repeating a call on a JsonLedger books
                // a second entry instead of replacing the first.
                LedgerEntry e;
                e.date = date;
                e.description = connectors::text_arg(args, "description", "");
                e.splits = splits_arg(args);
                e.receipt_id = connectors::text_arg(args, "receipt_id", "");
                e.receipt_source = connectors::text_arg(args, "receipt_source", "paperless", true);
                return ledger(e).to_json();
            });
        });
}

ToolPtr gnucash_attach_receipt_tool(std::shared_ptr<GnuCashMcpLedger> ledger) {
    Json params = connectors::object_schema({{"transaction_guid", connectors::schema_of("string")},
                                             {"uri", connectors::schema_of("string")},
                                             {"receipt_id", connectors::schema_of("string")},
                                             {"source", connectors::schema_of("string", {{"enum", source_enum()}})}},
                                            {"transaction_guid", "uri"});
    return connectors::make_tool(
        {.name = "gnucash_attach_receipt",
         .description = "Attach a stable local receipt copy or Vadez loopback URL to a GnuCash transaction by writing "
                        "its assoc_uri document link.",
         .capability = "ledger.attach",
         .parameters = params,
         .risk = "medium",
         .requires_confirmation = true,
         .resource_argument = "transaction_guid"},
        [ledger](Json args, Json) -> FunctionTool::Return {
            using namespace connectors;
            // A failed gnucash-mcp call arrives as RuntimeError, so the live-ledger tools name
            // that kind as well.
            return guarded(kCatchRuntime | kCatchType | kCatchValue, [&]() -> Json {
                return ledger->attach_receipt(text_arg(args, "transaction_guid", ""), text_arg(args, "uri", ""),
                                              text_arg(args, "receipt_id", ""), text_arg(args, "source", "vadez", true));
            });
        });
}

ToolPtr gnucash_search_transactions_tool(std::shared_ptr<GnuCashMcpLedger> ledger) {
    // The field choices repeat SEARCH_FIELDS from gnucash_mcp.h and must be kept in step with it.
    // limit runs from 1 to 250, with 50 as the fallback in the handler.
    Json params = connectors::object_schema(
        {{"query", connectors::schema_of("string")},
         {"field", connectors::schema_of("string", {{"enum", {"description", "memo", "notes", "num", "amount"}}})},
         {"limit", connectors::schema_of("integer", {{"minimum", 1}, {"maximum", 250}})}},
        {"query"});
    return connectors::make_tool(
        {.name = "gnucash_search_transactions",
         .description = "Search GnuCash transactions for reconciliation candidates.",
         .capability = "ledger.read",
         .parameters = params},
        [ledger](Json args, Json) -> FunctionTool::Return {
            using namespace connectors;
            return guarded(kCatchRuntime | kCatchType | kCatchValue, [&]() -> Json {
                return ledger->search_transactions(text_arg(args, "query", ""),
                                                   text_arg(args, "field", "description", true),
                                                   int_arg(args, "limit", 50));
            });
        });
}

// Takes no arguments: the schema has no properties and the handler ignores what it is passed. Like
// the search tool it only reads, so it asks for no confirmation here.
ToolPtr gnucash_get_book_summary_tool(std::shared_ptr<GnuCashMcpLedger> ledger) {
    return connectors::make_tool(
        {.name = "gnucash_get_book_summary",
         .description = "Return a small summary of the configured wrapped GnuCash book.",
         .capability = "ledger.read",
         .parameters = connectors::object_schema(Json::object())},
        [ledger](Json, Json) -> FunctionTool::Return {
            using namespace connectors;
            return guarded(kCatchRuntime | kCatchType | kCatchValue, [&]() -> Json { return ledger->get_book_summary(); });
        });
}

// The three tools share one ledger and through it one client. The add tool is not among them; it
// has to be registered separately with an AddEntry from add_to().
void wire_ledger_tools(ToolRegistry& registry, std::shared_ptr<GnuCashMcpLedger> ledger) {
    registry.register_tool(gnucash_get_book_summary_tool(ledger));
    registry.register_tool(gnucash_search_transactions_tool(ledger));
    registry.register_tool(gnucash_attach_receipt_tool(ledger));
}

}  // namespace agentic::connectors::gnucash
