/*
 * Turns a web-search attempt into one audit record holding a shortened query, digests of the full
 * query and result, and the outcome. The record_web_search functions run through guarded, which
 * fetches the one shared SearchAuditLog and turns exceptions into a warning and an empty optional.
 * The JSON overload of record checks and converts its named arguments, then joins the typed
 * overload, which builds the detail and appends it. g_mu covers creating and resetting the shared
 * log, not the appends.
 */
#include "llm/search_audit.h"

#include "branding/zandrel_config.h"
#include "branding/zandrel_branding.h"
#include "platform/crypto.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace zandrel_search {

namespace fs = std::filesystem;

namespace {

logging::Logger& logger() { return logging::get_logger("Zandrel.Search"); }

// Stored texts are cleaned of invalid UTF-8 so the canonical line can always be written.
std::string clean(std::string_view s) { return text::sanitize_utf8(s); }

using zandrel_config::truthy;

// Strings come back unquoted, while numbers, lists and mappings become compact JSON. The replace
// handler substitutes invalid UTF-8 where dump would otherwise throw.
std::string as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Text of an optional argument: "" when none.
std::string text_or_empty(const Json& v) { return v.is_null() ? std::string() : as_text(v); }

// Converts by type: true gives 1, 2.9 gives 2, -2.9 gives -2 and "12" gives 12, while "1.5", null
// and lists throw.
long long to_count(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Must come before the cast, since converting NaN or infinity to an integer is undefined.
        if (!std::isfinite(d)) throw std::invalid_argument("result_count is not a finite number");
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string s = text::strip(v.get_ref<const std::string&>());
        // Skips one sign, so "+" alone or an empty string leaves no digits and is rejected below.
        std::size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
        bool digits = start < s.size();
        for (std::size_t i = start; i < s.size() && digits; ++i) digits = s[i] >= '0' && s[i] <= '9';
        long long out = 0;
        if (digits && text::parse_int(s, out)) return out;
        throw std::invalid_argument("invalid literal for int() with base 10: " + text::repr(v.get<std::string>()));
    }
    throw std::invalid_argument("result_count must be a number, not " + std::string(v.type_name()));
}

std::mutex g_mu;
std::unique_ptr<SearchAuditLog> g_search_audit;

// The lock spans both the check and the creation, so two first callers cannot build two logs. If
// the constructor throws, the pointer stays empty.
SearchAuditLog& shared_audit() {
    std::lock_guard lock(g_mu);
    if (!g_search_audit) g_search_audit = std::make_unique<SearchAuditLog>();
    return *g_search_audit;
}

template <typename Fn>
std::optional<agentic::AuditRecord> guarded(Fn&& fn) {
    // shared_audit() is called inside the try, so a log that cannot be created is reported the
    // same way as a failed append.
    try {
        return fn(shared_audit());
    } catch (const std::exception& e) {
        logger().warning(std::string("Could not record web search audit: ") + e.what());
    } catch (...) {
        logger().warning("Could not record web search audit: unknown error");
    }
    return std::nullopt;
}

}  // namespace

// The environment variable wins even over a path given by the caller.
fs::path SearchAuditLog::_choose_path(const std::optional<fs::path>& path) {
    std::optional<fs::path> configured;
    if (const char* env = std::getenv("KELVA_SEARCH_AUDIT_PATH"); env && *env)
        configured = fs::path(env);
    else if (path && !path->empty())
        configured = *path;
    if (!configured) return zandrel_branding::documents_dir() / "search_audit.jsonl";
    std::error_code ec;
    // A name ending in .jsonl is taken as a file without looking at the disk. Any other name
    // counts as a folder only if that directory exists already; otherwise it becomes the file
    // itself. The error code keeps a failed lookup from throwing.
    if (text::lower(configured->extension().string()) != ".jsonl" && fs::is_directory(*configured, ec))
        return *configured / "search_audit.jsonl";
    return *configured;
}

// path_ is declared before _log and so is initialised first; the log is opened from it, so keep
// that order.
SearchAuditLog::SearchAuditLog(std::optional<fs::path> path)
    : path_(_choose_path(path)), _log(std::make_unique<agentic::AuditLog>(path_)) {}

agentic::AuditRecord SearchAuditLog::record(std::string_view query, std::string_view result_text, bool success,
                                            const SearchAuditOptions& options) {
    std::string q = clean(query);
    std::string r = clean(result_text);
    Json urls = Json::array();
    if (options.urls) {
        for (std::size_t i = 0; i < options.urls->size() && i < 6; ++i)
            urls.push_back(text::head(clean((*options.urls)[i]), 300));
    }
    Json detail = Json::object();
    detail["query"] = text::head(q, 500);
    // Digests cover the whole cleaned text, so queries that share their first 500 units still
    // differ here. To compare a text with a stored digest, clean it first.
    detail["query_sha256"] = crypto::sha256_hex(q);
    detail["result_sha256"] = crypto::sha256_hex(r);
    detail["success"] = success;
    detail["reason"] = clean(options.reason);
    detail["result_count"] = options.result_count;
    detail["error"] = text::head(clean(options.error), 300);
    detail["top_urls"] = std::move(urls);

    agentic::AuditAppend a;
    a.resource = text::head(q, 240);
    // An empty decision becomes "allow" whatever success says, so a failed search can be recorded
    // as allowed.
    a.decision = options.decision.empty() ? std::string("allow") : clean(options.decision);
    a.detail = std::move(detail);
    agentic::AuditRecord rec = _log->append("web_search", "web.search", a);

    std::string hash = rec.contains("hash") && rec["hash"].is_string() ? rec["hash"].get<std::string>() : "";
    logger().debug("Web search audit recorded: seq=" + as_text(rec.value("seq", Json())) +
                   " hash=" + hash.substr(0, 12));
    return rec;
}

// All checks and conversions finish before the typed overload is called, so a bad argument throws
// with nothing appended.
agentic::AuditRecord SearchAuditLog::record(const Json& query, const Json& result_text, const Json& named) {
    if (!named.is_object()) throw std::invalid_argument("named arguments must be a mapping");
    static const char* const known[] = {"success", "decision", "reason", "result_count", "error", "urls"};
    for (auto it = named.begin(); it != named.end(); ++it) {
        bool ok = false;
        for (const char* k : known) ok = ok || it.key() == k;
        if (!ok) throw std::invalid_argument("record() got an unexpected keyword argument '" + it.key() + "'");
    }
    if (!named.contains("success")) throw std::invalid_argument("record() missing required argument: 'success'");

    SearchAuditOptions o;
    // A decision that truthy rejects keeps the default "allow", whereas a null reason or error
    // becomes empty text.
    if (auto it = named.find("decision"); it != named.end() && truthy(*it)) o.decision = as_text(*it);
    if (auto it = named.find("reason"); it != named.end()) o.reason = text_or_empty(*it);
    if (auto it = named.find("result_count"); it != named.end()) o.result_count = to_count(*it);
    if (auto it = named.find("error"); it != named.end()) o.error = text_or_empty(*it);
    // Null counts as not given; a null inside the list is kept as "None".
    if (auto it = named.find("urls"); it != named.end() && !it->is_null()) {
        if (!it->is_array()) throw std::invalid_argument("urls must be a list");
        std::vector<std::string> urls;
        for (const auto& u : *it) urls.push_back(as_text(u));
        o.urls = std::move(urls);
    }
    // Tests truthy first because as_text would turn a null query into the word "None".
    auto text_of = [](const Json& v) { return truthy(v) ? as_text(v) : std::string(); };
    return record(text_of(query), text_of(result_text), truthy(named.at("success")), o);
}

std::optional<agentic::AuditRecord> record_web_search(std::string_view query, std::string_view result_text,
                                                      bool success, const SearchAuditOptions& options) {
    return guarded([&](SearchAuditLog& a) { return a.record(query, result_text, success, options); });
}

std::optional<agentic::AuditRecord> record_web_search(const Json& query, const Json& result_text, const Json& named) {
    return guarded([&](SearchAuditLog& a) { return a.record(query, result_text, named); });
}

std::optional<agentic::AuditRecord> record_web_search(const WebSearchRecord& r) {
    // Filled by position, so this must follow the field order of SearchAuditOptions; swapping
    // decision and reason would still compile.
    SearchAuditOptions o{r.decision, r.reason, r.result_count, r.error, r.urls};
    return record_web_search(r.query, r.result_text, r.success, o);
}

WebSearchRecorder web_search_recorder() {
    // The result is dropped, so the hook's caller learns of a failure only through the logged
    // warning.
    return [](const WebSearchRecord& r) { record_web_search(r); };
}

// Destroys the log that shared_audit() hands out by reference, so no recording may be in progress
// when this is called.
void _reset_search_audit() {
    std::lock_guard lock(g_mu);
    g_search_audit.reset();
}

}  // namespace zandrel_search
