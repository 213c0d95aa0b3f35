/*
 * Builds the three receipt tools as thin handlers over a shared ReceiptStore. Each handler reads
 * its arguments from JSON, calls the store inside guarded with a mask of the error kinds it
 * handles, and shapes the result as a small JSON value. The upload path adds two steps before the
 * store is reached: inbox_file settles which file may be read, and metadata_arg normalises the
 * metadata.
 */
#include "agentic/connectors/receipt_tools.h"

#include "agentic/connectors/tool_args.h"
#include "platform/text.h"

namespace agentic::connectors::vadez {

namespace fs = std::filesystem;

namespace {

// Accepts an object or a list of two-element pairs and always yields an object. Missing or unset
// metadata becomes an empty object, so the store does not receive null from here.
Json metadata_arg(const Json& args) {
    auto it = args.find("metadata");
    if (it == args.end() || !json_text::is_set(*it)) return Json::object();
    if (it->is_object()) return *it;
    if (it->is_array()) {
        Json out = Json::object();
        for (const Json& pair : *it) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
                throw ValueError("metadata pairs must be [name, value]");
            // A repeated name keeps its last value: [["a", 1], ["a", 2]] becomes {"a": 2}.
            out[pair[0].get<std::string>()] = pair[1];
        }
        return out;
    }
    throw TypeError("metadata must be a mapping");
}

}  // namespace

// Derived from the receipt root, so the inbox follows the same environment variables:
// base/KELVA/receipts leads to base/KELVA/inbox.
fs::path default_receipt_inbox() { return _default_receipt_root().parent_path() / "inbox"; }

// Both sides are resolved before they are compared, because is_within only matches components and
// would not see through links or dot steps. With the inbox /in, "a.pdf" becomes /in/a.pdf, while
// "../a.pdf" becomes /a.pdf and is refused.
fs::path inbox_file(const fs::path& inbox, const std::string& path) {
    fs::path root = resolve_path(inbox);
    fs::path given(path);
    fs::path resolved = resolve_path(given.is_absolute() ? given : root / given);
    // is_within also accepts the folder itself, so the root needs its own test. An empty path
    // would likewise name the inbox, possibly with a trailing separator that makes it differ from
    // root, hence the separate check.
    if (path.empty() || resolved == root || !is_within(resolved, root))
        throw ValueError("receipt file is outside the receipt inbox");
    // The extension is taken from the resolved name, so a link called x.pdf is judged by its
    // target. Lower-casing is needed because the list is lower case and compared exactly.
    if (!is_receipt_extension(text::lower(path_suffix(resolved.filename().string()))))
        throw ValueError("unsupported receipt file type");
    return resolved;
}

// The handler captures the shared pointer by value, so the store lives at least as long as the
// tool.
ToolPtr receipt_search_tool(std::shared_ptr<ReceiptStore> store) {
    Json params = object_schema({{"query", schema_of("string")},
                                 {"limit", schema_of("integer", {{"minimum", 1}, {"maximum", 200}})}},
                                {"query"});
    return make_tool({.name = "receipt_search",
                      .description = "Search the configured local receipt store. Returns metadata only, never OCR text.",
                      .capability = "receipts.read",
                      .parameters = params},
                     [store](Json args, Json) -> FunctionTool::Return {
                         return guarded(kCatchType | kCatchValue | kCatchLocalHttp, [&]() -> Json {
                             Json out = Json::array();
                             // Rows are built field by field: a field added to ReceiptRecord does
                             // not appear in the answer until it is listed here, and original_name
                             // is left out.
                             for (const ReceiptRecord& r : store->search(text_arg(args, "query", ""), int_arg(args, "limit", 20)))
                                 out.push_back({{"id", r.id},
                                                {"source", r.source},
                                                {"title", r.title},
                                                {"sha256", r.sha256},
                                                {"mime_type", r.mime_type},
                                                {"metadata", r.metadata}});
                             return out;
                         });
                     });
}

ToolPtr receipt_upload_tool(std::shared_ptr<ReceiptStore> store, fs::path inbox) {
    Json params = object_schema({{"path", schema_of("string")}, {"metadata", schema_of("object")}}, {"path"});
    return make_tool({.name = "receipt_upload",
                      .description = "Store an original receipt in the configured local receipt store.",
                      .capability = "receipts.write",
                      .parameters = params,
                      .risk = "medium",
                      .requires_confirmation = true,
                      .resource_argument = "path"},
                     [store, inbox](Json args, Json) -> FunctionTool::Return {
                         return guarded(kCatchOs | kCatchType | kCatchValue | kCatchLocalHttp, [&]() -> Json {
                             // Runs before the store is called, so a refused path means no upload.
                             // The metadata is converted before the call too, and a malformed
                             // value stops it the same way.
                             fs::path file = inbox_file(inbox, text_arg(args, "path", ""));
                             ReceiptRecord r = store->upload(file, metadata_arg(args));
                             return Json{{"id", r.id}, {"source", r.source}, {"sha256", r.sha256}, {"title", r.title}};
                         });
                     });
}

ToolPtr receipt_stable_uri_tool(std::shared_ptr<ReceiptStore> store) {
    Json params = object_schema({{"document_id", schema_of("string")}}, {"document_id"});
    return make_tool({.name = "receipt_stable_uri",
                      .description = "Create or resolve a stable local copy of a receipt for GnuCash attachment.",
                      .capability = "receipts.link",
                      .parameters = params,
                      .resource_argument = "document_id"},
                     [store](Json args, Json) -> FunctionTool::Return {
                         // This mask is the only one of the three with kCatchKey. The source in
                         // the answer is a fixed label, whichever store serves the call.
                         return guarded(kCatchKey | kCatchOs | kCatchType | kCatchValue | kCatchLocalHttp, [&]() -> Json {
                             return Json{{"uri", store->stable_uri(text_arg(args, "document_id", ""))},
                                         {"source", "vadez-stable-copy"}};
                         });
                     });
}

// ConnectorRuntime::wire_receipts fetches the tools again by their registered names, so a renamed
// tool must be renamed there as well.
void wire_receipt_tools(ToolRegistry& registry, std::shared_ptr<ReceiptStore> store, fs::path inbox) {
    registry.register_tool(receipt_search_tool(store));
    registry.register_tool(receipt_upload_tool(store, inbox));
    registry.register_tool(receipt_stable_uri_tool(store));
}

}  // namespace agentic::connectors::vadez
