// Result record of a metasearch query and its rendering for the model, plus the service
// interfaces the tool executor reaches: the metasearch client, the web-search audit hook and
// the full-text store of past conversations. The concrete services live elsewhere and plug
// in through these interfaces.
#pragma once

#include "platform/json_text.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zandrel_search {

// One query's outcome. `results` holds SearchEntry mappings with the keys "title", "url",
// "content", "source" and "date", in the server's order.
struct SearchResult {
    bool success = false;
    std::string error;
    std::vector<Json> results;

    // The text handed to the language model as the tool result.
    std::string as_text() const;
};

// The metasearch client as the web-search tool uses it. Implementations never throw for a
// failed request: they report it as an unsuccessful SearchResult.
class WebSearchService {
public:
    virtual ~WebSearchService() = default;
    virtual SearchResult search(const std::string& query, const std::string& categories = "general",
                                const std::string& language = "en", std::optional<int> limit = 8) = 0;
};

// One web-search decision for the search audit.
struct WebSearchRecord {
    std::string query;
    std::string result_text;
    bool success = false;
    std::string decision = "allow";
    std::string reason;
    long long result_count = 0;
    std::string error;
    std::optional<std::vector<std::string>> urls;
};

// Appends a record to the search audit; must never throw (failures are logged and dropped).
using WebSearchRecorder = std::function<void(const WebSearchRecord&)>;

}  // namespace zandrel_search

namespace zandrel_memory_api {

// The full-text store of past conversation messages as the session-search tool uses it.
// Hits are Transcript hit mappings ("id", "session_date", "role", "content",
// "session_timestamp", "snippet"). Errors of the store are thrown to the caller.
class FtsSearchService {
public:
    virtual ~FtsSearchService() = default;
    virtual std::vector<Json> search(const std::string& query, int limit = 5) = 0;
};

}  // namespace zandrel_memory_api
