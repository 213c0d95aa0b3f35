/*
 * Sends queries to the metasearch server's JSON endpoint and turns the answer into a SearchResult
 * whose entries share one fixed set of members. search does the whole round trip: it sends the
 * request under the session mutex, then checks transport, status, JSON and shape in that order and
 * returns the first failure as an unsuccessful result. quick_search and TierLimitedSearch both go
 * through it and use results_limit, the former only when its caller gives no count.
 */
#include "llm/zandrel_search.h"

#include "platform/logging.h"
#include "platform/text.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zandrel_search {

namespace {

logging::Logger& logger() { return logging::get_logger("Zandrel.Search"); }

// How a member shows up in a log line.
std::string shown(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    // The replace handler substitutes invalid UTF-8 where the default one would throw. search logs
    // outside its try blocks, so such a throw would reach its caller.
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Absent, null, empty text and empty containers count as not filled, while a number or boolean
// counts as filled even when it is 0 or false. With publishedDate "" and pubdate "Monday",
// make_search_entry therefore takes pubdate.
bool present_and_filled(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    if (it->is_array() || it->is_object()) return !it->empty();
    return true;
}

SearchResult failure(std::string error) {
    SearchResult r;
    r.success = false;
    r.error = std::move(error);
    return r;
}

long long at_least_one(long long v) { return v < 1 ? 1 : v; }

}  // namespace

Json make_search_entry(const Json& element) {
    if (!element.is_object()) throw std::invalid_argument("result entry is not an object");
    Json entry = Json::object();
    auto member_or = [&](const char* key, const char* fallback) -> Json {
        auto it = element.find(key);
        return it == element.end() ? Json(fallback) : *it;
    };
    // The fallback covers a missing key only. A member that is present keeps its own type, so
    // title and url may be null or a number afterwards.
    entry["title"] = member_or("title", "");
    entry["url"] = member_or("url", "");
    // A null or non-text content is treated as no content, so one odd entry cannot sink the
    // whole answer.
    auto c = element.find("content");
    entry["content"] = (c != element.end() && c->is_string()) ? text::head(c->get_ref<const std::string&>(), 500)
                                                               : std::string();
    entry["source"] = member_or("source", "web");
    if (present_and_filled(element, "publishedDate"))
        entry["date"] = element.at("publishedDate");
    else if (present_and_filled(element, "pubdate"))
        entry["date"] = element.at("pubdate");
    else
        entry["date"] = "";
    return entry;
}

ZandrelSearch::ZandrelSearch(std::string base_url, long long results_limit)
    : base_url_(text::rstrip_chars(base_url, "/")), results_limit_(results_limit) {
    session_.default_headers().set("User-Agent", "Zandrel-Voice-Assistant");
}

void ZandrelSearch::set_stop_token(std::stop_token stop) {
    std::lock_guard lock(session_mu_);
    stop_ = std::move(stop);
}

SearchResult ZandrelSearch::search(const std::string& query, const std::string& categories,
                                   const std::string& language, std::optional<long long> limit) {
    http::Request req;
    req.method = "GET";
    req.url = base_url_ + "/search";
    req.params = {{"q", query}, {"format", "json"}, {"categories", categories}, {"language", language}, {"pageno", "1"}};
    req.connect_timeout = timeout;
    req.read_timeout = timeout;

    http::Response resp;
    {
        // The mutex is held for the whole exchange, so a set_stop_token call made meanwhile waits
        // and its token applies from the next request. Requesting a stop on the token already
        // copied into req does not need this lock.
        std::lock_guard lock(session_mu_);
        req.stop = stop_;
        resp = session_.request(req);
    }
    if (!resp.answered()) {
        std::string msg = resp.error.empty() ? std::string("no answer from ") + req.url : resp.error;
        logger().warning("SearXNG request failed: " + msg);
        return failure("request failed: " + msg);
    }
    if (resp.status != 200) {
        logger().warning("SearXNG HTTP " + std::to_string(resp.status) + " for query " + text::repr(query));
        return failure("HTTP " + std::to_string(resp.status));
    }

    // Invalid UTF-8 in a page becomes U+FFFD, so a single bad byte neither rejects the answer
    // nor reaches the model or the audit line.
    Json payload;
    try {
        payload = json_text::parse(text::sanitize_utf8(resp.body));
    } catch (const std::exception& e) {
        logger().warning(std::string("SearXNG request failed: ") + e.what());
        return failure(std::string("request failed: ") + e.what());
    }

    SearchResult result;
    try {
        if (!payload.is_object()) throw std::invalid_argument("payload is not an object");
        // Stays an empty array when the payload has no "results", so that answer ends as a success
        // with zero entries, whereas a "results" of another type is a failure.
        Json items = Json::array();
        if (auto it = payload.find("results"); it != payload.end()) {
            if (!it->is_array()) throw std::invalid_argument("\"results\" is not a list");
            items = *it;
        }
        std::size_t keep = items.size();
        // The sign is tested before the cast because a negative limit would turn into a huge
        // unsigned count and keep everything. Of 20 items, a limit of 8 keeps 8, -3 keeps none and
        // no limit keeps 20.
        if (limit) keep = *limit <= 0 ? 0 : std::min<std::size_t>(keep, static_cast<std::size_t>(*limit));
        // One kept element that is not an object makes make_search_entry throw, and the catch
        // below then gives up the entries already built. Elements beyond keep are not examined.
        for (std::size_t i = 0; i < keep; ++i) result.results.push_back(make_search_entry(items[i]));
    } catch (const std::exception& e) {
        logger().error(std::string("SearXNG error: ") + e.what());
        return failure(std::string("error: ") + e.what());
    }

    auto& log = logger();
    log.info("SearXNG: Found " + std::to_string(result.results.size()) + " results for query");
    if (log.is_enabled_for(logging::DEBUG)) {
        json_text::DumpOptions opts;
        opts.ensure_ascii = false;
        log.debug("SearXNG payload [" + query + "]: " + text::head(json_text::dumps(payload, opts), 2000));
    }
    if (!result.results.empty()) {
        // make_search_entry sets title and url on every entry. The const operator[] used below
        // depends on that, since it cannot add a missing key.
        const Json& top = result.results.front();
        log.info("SearXNG top result [" + query + "]: " + text::head(shown(top["title"]), 80) + " | " +
                 text::head(shown(top["url"]), 120));
    }
    result.success = true;
    return result;
}

std::string ZandrelSearch::quick_search(const std::string& query, std::optional<long long> limit) {
    return search(query, "general", "en", limit ? *limit : results_limit()).as_text();
}

void ZandrelSearch::set_results_limit(long long limit) { results_limit_.store(at_least_one(limit)); }

void ZandrelSearch::set_results_limit(double limit) {
    if (!std::isfinite(limit)) throw std::invalid_argument("results limit is not a finite number");
    // The fraction is cut before the range test: 7.9 stores 7, while 0.4 becomes 0 and is raised
    // to 1. The largest long long rounds up to 2^63 as a double, which no longer fits, hence >= in
    // the test.
    double t = std::trunc(limit);
    if (t >= static_cast<double>(std::numeric_limits<long long>::max()))
        results_limit_.store(std::numeric_limits<long long>::max());
    else
        results_limit_.store(at_least_one(static_cast<long long>(t)));
}

void ZandrelSearch::set_results_limit(std::string_view limit) {
    long long v = 0;
    std::string s = text::strip(limit);
    bool digits = !s.empty();
    std::size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // A sign with nothing after it is refused here, as the loop would have no character to reject.
    // " +12 " stores 12, and "-5" passes as a number but is stored as 1.
    if (start == s.size()) digits = false;
    for (std::size_t i = start; i < s.size() && digits; ++i) digits = s[i] >= '0' && s[i] <= '9';
    if (!digits || !text::parse_int(s, v))
        throw std::invalid_argument("invalid literal for int() with base 10: " + text::repr(limit));
    set_results_limit(v);
}

SearchResult TierLimitedSearch::search(const std::string& query, const std::string& categories,
                                       const std::string& language, std::optional<int> /*limit*/) {
    // The limit is read at each call, so a changed setting counts from the next search.
    return client_.search(query, categories, language, client_.results_limit());
}

}  // namespace zandrel_search
