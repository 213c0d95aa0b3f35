/*
 * Declares the four tools offered to the model and runs the calls made to them. TOOLS holds the
 * function schemas; execute matches a call's name to a handler, which checks the arguments, does
 * the work or passes it to the search, history or calculator code, and returns text for the model.
 * The handlers share the executor's state: the search and fts services, either of which may be
 * absent, the recording callback and the stored volume level.
 */
#include "llm/zandrel_tools.h"

#include "branding/zandrel_config.h"

#include "llm/calculator.h"
#include "llm/py_text.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zandrel_tools {

namespace {

// Wraps one function schema in the form the chat-completions "tools" list expects. Without a value
// for required the key is left out altogether, which is how set_volume leaves its level optional.
Json tool(const char* name, const char* description, Json properties, std::optional<std::vector<std::string>> required) {
    Json params = Json::object();
    params["type"] = "object";
    params["properties"] = std::move(properties);
    if (required) params["required"] = *required;
    Json fn = Json::object();
    fn["name"] = name;
    fn["description"] = description;
    fn["parameters"] = std::move(params);
    Json t = Json::object();
    t["type"] = "function";
    t["function"] = std::move(fn);
    return t;
}

Json prop(const char* type, const char* description) {
    Json p = Json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
}

// The names given here must match the strings compared in execute, and the property names must
// match the keys the handlers look up. A name changed on one side only makes execute answer "not
// found".
Json make_tools() {
    Json list = Json::array();
    list.push_back(tool("web_search",
                        "Search the web using SearXNG. Use for current events, facts, recommendations, live prices, "
                        "weather, sports scores, news, or anything time-sensitive.",
                        Json::object({{"query", prop("string", "Search query (e.g. 'weather Denver Colorado', "
                                                               "'Yankees score today', 'latest AI news')")}}),
                        std::vector<std::string>{"query"}));
    list.push_back(tool("set_volume", "Set system volume 0-100",
                        Json::object({{"level", prop("integer", "Volume level 0-100")}}), std::nullopt));
    list.push_back(tool(
        "session_search",
        "Search PAST conversation history (previous days/weeks). Use ONLY when the user explicitly asks to recall an "
        "earlier discussion \u2014 phrases like 'we discussed', 'we discussed last night', 'remember when', 'last "
        "time we talked', 'you said earlier', 'what did I tell you before'. Do NOT call during normal chatting, and "
        "do NOT use it for web/factual questions (use web_search instead).",
        Json::object({{"query", prop("string", "Search terms (e.g. 'bedtime story robot', 'project deadline', "
                                               "'235 70R16 tire prices')")}}),
        std::vector<std::string>{"query"}));
    list.push_back(tool("calculate",
                        "Do exact arithmetic for prices, totals, discounts, unit conversions, and any "
                        "multiplication/division. Call this instead of doing money math in your head; then use the "
                        "returned number in the answer.",
                        Json::object({{"expression", prop("string", "Simple arithmetic expression, e.g. '1.50 * 5' or "
                                                                    "'(19.99 + 4.25) * 2'")}}),
                        std::vector<std::string>{"expression"}));
    return list;
}

// args must be an object. The pointer refers into args, so it is valid only while args lives
// unchanged; null means the key is absent, while a key holding JSON null still gives a pointer.
const Json* member(const Json& args, const char* key) {
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// Whole-number conversion of a volume level; no value when it cannot be converted.
std::optional<long long> to_level(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) ? std::numeric_limits<long long>::max()
                                                                                          : static_cast<long long>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        double t = std::trunc(d);
        // Both bounds lie inside the range of long long, so the cast below is defined for whatever
        // passes them. The extreme values returned here end as 100 or 0 once _set_volume clamps
        // them.
        if (t > 1e18) return std::numeric_limits<long long>::max();
        if (t < -1e18) return std::numeric_limits<long long>::min();
        return static_cast<long long>(t);
    }
    if (v.is_string()) {
        // Optional sign, decimal digits with single underscores between them, blanks around.
        std::string s = text::strip(v.get<std::string>());
        std::size_t i = 0;
        bool neg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
        // Empty text and a sign on its own hold no digits and cannot be converted.
        if (i >= s.size()) return std::nullopt;
        long long val = 0;
        bool prev_digit = false;
        for (; i < s.size(); ++i) {
            char c = s[i];
            if (c >= '0' && c <= '9') {
                // Once val reaches 10^15 further digits are still checked but no longer added,
                // which keeps the multiplication from overflowing. The value is by then far above
                // 100, so the clamped volume is the same.
                if (val < 1000000000000000LL) val = val * 10 + (c - '0');
                prev_digit = true;
            } else if (c == '_' && prev_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
                // An underscore is accepted only between two digits: "1_0" gives 10, while "_10",
                // "10_" and "1__0" give no value.
                prev_digit = false;
            } else {
                return std::nullopt;
            }
        }
        return neg ? -val : val;
    }
    return std::nullopt;
}

}  // namespace

// Initialised at program start. Static initialisers in other source files may run earlier, so they
// must not read it.
const Json TOOLS = make_tools();

// Throws for arguments that are not an object, because the handlers' key lookups need one, but
// answers an unknown name with text. Names are compared exactly, including case.
std::string ToolExecutor::execute(const std::string& name, const Json& args) {
    if (!args.is_object()) throw std::invalid_argument("tool arguments must be a mapping");
    if (name == "web_search") return _web_search(args);
    if (name == "set_volume") return _set_volume(args);
    if (name == "session_search") return _session_search(args);
    if (name == "calculate") return _calculate(args);
    return "Tool " + name + " not found";
}

void ToolExecutor::record(zandrel_search::WebSearchRecord r) {
    if (!record_web_search) return;
    try {
        record_web_search(r);
    } catch (...) {
        // Recording never changes the tool's answer.
    }
}

// Each return path files one record, with "deny" for a call turned away before searching, "error"
// for a failed search and "allow" for a successful one, even with no hits. The query length is
// tested before the service, so a short query is reported as short even when search is absent.
std::string ToolExecutor::_web_search(const Json& args) {
    const Json* q = member(args, "query");
    std::string query = text::strip(q ? py_str(*q) : std::string());
    if (text::length(query) < 2) {
        record({query, "Error: Query too short.", false, "deny", "query_too_short", 0, "", std::nullopt});
        return "Error: Query too short.";
    }
    if (!search) {
        record({query, "Search not available.", false, "deny", "search_unavailable", 0, "", std::nullopt});
        return "Search not available.";
    }
    // The 8 holds only for a service that honours its limit; TierLimitedSearch ignores it and uses
    // its client's results_limit.
    zandrel_search::SearchResult res = search->search(query, "general", "en", 8);
    std::string out = res.as_text();
    std::vector<std::string> urls;
    for (const auto& e : res.results) {
        if (!e.is_object()) continue;
        const Json* u = member(e, "url");
        // An entry without a url adds an empty string rather than being skipped, so the list stays
        // in step with the object entries in res.results.
        urls.push_back(u ? (u->is_string() ? u->get<std::string>() : py_str(*u)) : std::string());
    }
    record({query, out, res.success, res.success ? "allow" : "error", res.success ? "" : res.error,
            static_cast<long long>(res.results.size()), res.error, std::move(urls)});
    return out;
}

std::string ToolExecutor::_set_volume(const Json& args) {
    const Json* l = member(args, "level");
    long long level = 75;
    // A level that cannot be converted gets the same 75 as a missing one. The number 72.9 is cut
    // to 72, but the text "72.9" fails at the point and gives 75.
    if (l) level = to_level(*l).value_or(75);
    // Clamping comes before the narrowing to int, so even the extreme values from to_level fit:
    // 150 becomes 100 and -5 becomes 0.
    level = std::clamp<long long>(level, 0, 100);
    int lv = static_cast<int>(level);
    // Compared after clamping, so asking for 150 when the level is already 100 counts as no
    // change. The reply then steers the model back to the user's question.
    if (lv == _current_volume) {
        return "Volume is already at " + std::to_string(lv) +
               "%. The user's question has NOT been answered yet \u2014 please respond to it now.";
    }
    _current_volume = lv;
    // Only the stored level changes; no audio device is touched, so the text must not claim it.
    return "Volume level set to " + std::to_string(lv) + "%.";
}

std::string ToolExecutor::_session_search(const Json& args) {
    const Json* q = member(args, "query");
    Json query = q ? *q : Json("");
    if (!zandrel_config::truthy(query)) return "Error: Query too short.";
    // Unlike _web_search, which turns a non-text query into text, this handler throws for one that
    // passed the truthy test. A missing query was replaced by empty text above and ends as too
    // short.
    if (!query.is_string()) throw std::invalid_argument("session_search query must be text");
    // A reference into the local copy query, which must stay unchanged until the reply is built.
    // The trimmed text is what gets searched, while the replies quote the query as it was given.
    const std::string& raw = query.get_ref<const std::string&>();
    std::string trimmed = text::strip(raw);
    if (text::length(trimmed) < 2) return "Error: Query too short.";
    if (!fts) return "Session search not available.";
    std::vector<Json> hits = fts->search(trimmed, 5);
    if (hits.empty()) {
        return "No past conversations found matching '" + raw +
               "'. Answer the user conversationally \u2014 do NOT improvise facts about the topic.";
    }
    std::string out = "Past conversation results for '" + raw + "':";
    for (const auto& h : hits) {
        auto get = [&](const char* key, const char* fallback) -> std::string {
            if (!h.is_object()) return fallback;
            const Json* v = member(h, key);
            return v ? py_str(*v) : std::string(fallback);
        };
        // The presence of "snippet" decides, not its content: an empty snippet is used as it is,
        // and "content" serves only when the key is missing. A hit that is not an object yields
        // the fallbacks and prints as "[?] ?: ".
        std::string snippet = h.is_object() && h.contains("snippet") ? get("snippet", "") : get("content", "");
        // Keeps one long hit from filling the reply: 420 characters become the first 300 plus
        // "...", while exactly 300 stay whole.
        if (text::length(snippet) > 300) snippet = text::head(snippet, 300) + "...";
        out += "\n[" + get("session_date", "?") + "] " + get("role", "?") + ": " + snippet;
    }
    return out;
}

// The whole argument object is passed on, so checking "expression" is left to zandrel_calc.
std::string ToolExecutor::_calculate(const Json& args) { return zandrel_calc::calculate(args); }

}  // namespace zandrel_tools
