/*
 * Drives a gnucash-mcp server through an MCP client to read a GnuCash book and link receipts to
 * its transactions. The config constructor rejects contradictory or destructive settings, so the
 * ledger built from it can rely on them. Tool requests go through _call, which checks the
 * allow-list, turns protocol failures and errors reported inside the answer into RuntimeError, and
 * hands back JSON. Attaching a receipt first validates the transaction guid and then the link,
 * which must be a loopback download URL or an existing file under the receipt root; the server is
 * contacted after both pass.
 */
#include "agentic/connectors/gnucash_mcp.h"

#include "agentic/connectors/receipts.h"
#include "platform/text.h"
#include "platform/url.h"

#include <algorithm>

namespace agentic::connectors::gnucash {

namespace fs = std::filesystem;

namespace {

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The scheme of a URL by the split rules: letters first, then letters, digits, "+-.".
std::string scheme_of(const std::string& s) {
    // A Windows path such as "C:\r\a.pdf" yields the scheme "c", which validate_uri treats as a
    // local path because it is neither http nor https.
    auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return "";
    for (std::size_t i = 0; i < colon; ++i) {
        char c = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
    }
    return url_util::ascii_lower(s.substr(0, colon));
}

// Accepts two path shapes whose id is one or more ASCII digits, such as "/download/42" and
// "/api/documents/42/download".
bool loopback_download_path(const std::string& path) {
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view p = path;
    if (text::starts_with(p, "/download/")) return digits(p.substr(10));
    // The prefix is 15 characters and the suffix 9, so a size above 24 leaves at least one
    // character for the id. It also keeps the two from overlapping: "/api/documents/download" (23
    // characters) matches both ends. For "/api/documents/42/download" (26) the slice is 2 long,
    // "42".
    if (text::starts_with(p, "/api/documents/") && text::ends_with(p, "/download") && p.size() > 24)
        return digits(p.substr(15, p.size() - 24));
    return false;
}

// blobs followed by sha256 as path components, any case, either separator.
bool is_cas_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            parts.push_back(url_util::ascii_lower(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last component has no separator after it, so it is added here; otherwise a path ending
    // in "blobs/sha256" would be missed.
    parts.push_back(url_util::ascii_lower(cur));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] == "blobs" && parts[i + 1] == "sha256") return true;
    return false;
}

// The failure an answer reports inside its JSON, if any.
std::optional<std::string> reported_error(const Json& answer) {
    // An answer that is an array at the top level is never taken as a failure.
    if (!answer.is_object()) return std::nullopt;
    auto text_of = [](const Json& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_object() && v.contains("message")) return json_text::text_form(v["message"]);
        return json_text::dumps(v);
    };
    if (auto it = answer.find("error"); it != answer.end() && json_text::is_set(*it)) return text_of(*it);
    if (auto it = answer.find("errors"); it != answer.end() && json_text::is_set(*it))
        return it->is_array() ? text_of(it->front()) : text_of(*it);
    // Just a boolean false counts here, not a string or a number. {"ok": false, "message": "book
    // locked"} gives "book locked"; without a message the fixed text is used.
    for (const char* flag : {"success", "ok"})
        if (auto it = answer.find(flag); it != answer.end() && it->is_boolean() && !it->get<bool>())
            return answer.contains("message") ? text_of(answer["message"]) : std::string("the server reported a failure");
    return std::nullopt;
}

// The default folder is created if absent, while a configured one is not. Both pass through
// resolve_path, as the candidate file does in validate_local_path, so is_within compares paths in
// the same form.
fs::path ledger_receipt_root(const std::optional<fs::path>& configured) {
    if (configured && !configured->empty()) return vadez::resolve_path(*configured);
    fs::path folder = vadez::_default_receipt_root();
    fs::create_directories(folder);
    return vadez::resolve_path(folder);
}

}  // namespace

GnuCashMcpConfig::GnuCashMcpConfig(GnuCashMcpConfigFields fields) : f_(std::move(fields)) {
    // Equal emptiness means both are set or neither is; both cases are refused.
    if (f_.book_path.empty() == f_.book_uri.empty()) throw ValueError("set exactly one of book_path or book_uri");
    if (f_.modules.empty()) throw ValueError("at least one gnucash-mcp module is required");
    if (!has(f_.allowed_tools, "update_transactions"))
        throw ValueError("update_transactions is required for receipt attachment");
    // The hints match anywhere in the lowercased name, so "Force_Save" is refused and so is
    // "undelete_entry". One such name rejects the whole configuration.
    for (const auto& tool : f_.allowed_tools) {
        std::string low = text::lower(tool);
        for (const char* hint : {"force", "restore", "delete"})
            if (low.find(hint) != std::string::npos) throw ValueError("destructive gnucash-mcp tools are not allowed");
    }
}

std::vector<std::pair<std::string, std::string>> gnucash_mcp_environment(const GnuCashMcpConfig& config) {
    const auto& f = config.fields();
    std::vector<std::pair<std::string, std::string>> env = {{"GNUCASH_MCP_MODULES", text::join(f.modules, ",")}};
    // Relies on the constructor having let exactly one of the two through, so the other branch has
    // a URI to pass.
    if (!f.book_path.empty()) env.emplace_back("GNUCASH_BOOK_PATH", f.book_path);
    else env.emplace_back("GNUCASH_BOOK_URI", f.book_uri);
    return env;
}

// The receipt root is read from the config_ member because the parameter has been moved from by
// then. Members are initialised in declaration order, so config_ must stay declared before
// receipt_root_ in the class.
GnuCashMcpLedger::GnuCashMcpLedger(std::shared_ptr<mcp::McpClient> client, GnuCashMcpConfig config)
    : client_(std::move(client)), config_(std::move(config)), receipt_root_(ledger_receipt_root(config_.fields().receipt_root)) {}

// Returns the parsed JSON when the answer is an object or array, and otherwise wraps the
// unstripped answer as {"text": ...}. Callers thus get JSON even for plain prose or for text that
// merely starts with a bracket.
Json GnuCashMcpLedger::_call(const std::string& tool, const Json& arguments) {
    if (!has(config_.fields().allowed_tools, tool)) throw ValueError("gnucash-mcp tool not allowed: " + tool);
    std::string answer;
    try {
        answer = client_->call_tool(tool, arguments);
    } catch (const mcp::McpError& e) {
        throw RuntimeError("gnucash-mcp " + tool + " failed: " + e.what());
    }
    std::string stripped = text::strip(answer);
    if (stripped.empty() || (stripped[0] != '{' && stripped[0] != '[')) return Json{{"text", answer}};
    auto parsed = json_text::try_parse(stripped);
    if (!parsed) return Json{{"text", answer}};
    // Blanked before it is an exception's text, which a NUL would end.
    if (auto error = reported_error(*parsed))
        throw RuntimeError("gnucash-mcp " + tool + " failed: " + text::blank_controls(*error));
    return *parsed;
}

Json GnuCashMcpLedger::get_book_summary() { return _call("get_book_summary", Json::object()); }

Json GnuCashMcpLedger::search_transactions(const std::string& query, const std::string& field, long long limit) {
    if (!has(SEARCH_FIELDS, field)) throw ValueError("unsupported search field: " + field);
    // The limit is clamped rather than refused: 0 becomes 1 and 1000 becomes 250.
    Json args = {{"query", query}, {"field", field}, {"limit", std::clamp(limit, 1LL, 250LL)}, {"verbose", true}};
    return _call("search_transactions", args);
}

// Besides the length, the hex check keeps tabs and line breaks out of the guid, which
// attach_receipt writes unescaped into a tab-separated table.
void GnuCashMcpLedger::_validate_guid(const std::string& guid) {
    if (guid.size() < 8 || guid.size() > 32 || !std::all_of(guid.begin(), guid.end(), is_hex))
        throw ValueError("transaction guid must be 8-32 hexadecimal characters");
}

Json GnuCashMcpLedger::get_transaction(const std::string& guid) {
    _validate_guid(guid);
    return _call("get_transaction", Json{{"guid", guid}});
}

std::string GnuCashMcpLedger::validate_uri(const std::string& uri) const {
    std::string t = text::strip(uri);
    // Stripping removes such characters at the ends; one left inside would split the row that
    // attach_receipt builds into extra columns or rows.
    if (t.empty() || t.find_first_of("\r\n\t") != std::string::npos)
        throw ValueError("receipt URI is empty or contains control characters");
    std::string scheme = scheme_of(t);
    if (scheme == "http" || scheme == "https") return validate_url(t);
    return validate_local_path(t);
}

std::string GnuCashMcpLedger::validate_url(const std::string& t) const {
    std::string rest = t.substr(t.find(':') + 1);
    // Refuses forms without an authority part, such as "http:/download/1", before parsing.
    if (!text::starts_with(rest, "//")) throw ValueError("receipt URL must use a loopback host");
    std::optional<url_util::UrlParts> parts = url_util::parse(t);
    if (!parts) throw ValueError("receipt URL cannot be split: " + t);
    if (parts->host != "localhost" && parts->host != "127.0.0.1" && parts->host != "::1")
        throw ValueError("receipt URL must use a loopback host");
    if ((parts->user && !parts->user->empty()) || (parts->password && !parts->password->empty()))
        throw ValueError("credentials in receipt URL are not allowed");
    if (!loopback_download_path(parts->path)) throw ValueError("receipt URL must be a Vadez document download");
    return t;
}

std::string GnuCashMcpLedger::validate_local_path(const std::string& t) const {
    fs::path p(t);
    if (!p.is_absolute()) throw ValueError("local receipt path must be absolute");
    // The checks below look at the resolved path, not the text given, so ".." segments cannot hide
    // where the file lies. The resolved form is also what is returned and stored as the link.
    fs::path resolved = vadez::resolve_path(p);
    if (is_cas_path(resolved.string())) throw ValueError("raw Vadez CAS paths are not stable receipt links");
    if (!vadez::is_within(resolved, receipt_root_))
        throw ValueError("local receipt path is outside the KELVA receipt directory");
    if (!vadez::is_linkable_extension(text::lower(vadez::path_suffix(resolved.filename().string()))))
        throw ValueError("unsupported receipt file type");
    std::error_code ec;
    // With the error_code overload a file system error yields false, so it ends in the same
    // ValueError as a missing file instead of a filesystem_error.
    if (!fs::is_regular_file(resolved, ec)) throw ValueError("receipt file does not exist");
    return resolved.string();
}

Json GnuCashMcpLedger::attach_receipt(const std::string& guid, const std::string& uri, const std::string& receipt_id,
                                      const std::string& source) {
    _validate_guid(guid);
    std::string link = validate_uri(uri);
    // A header line and one data row. The link used is the validated one, which may differ from
    // the uri passed in.
    std::string updates = "guid\tlink\n" + guid + "\t" + link + "\n";
    Json result = _call("update_transactions", Json{{"updates", updates}, {"on_error", "abort"}, {"force", false}});
    // Reached when _call has not thrown. The receipt id and source are not sent to the server;
    // they are echoed here for the caller, with an empty source reported as "vadez".
    return Json{{"transaction_guid", guid},
                {"assoc_uri", link},
                {"receipt_id", receipt_id},
                {"source", source.empty() ? "vadez" : source},
                {"result", result}};
}

}  // namespace agentic::connectors::gnucash
