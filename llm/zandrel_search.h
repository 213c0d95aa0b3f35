// Client of the local metasearch server (GET /search?format=json). A search never throws for
// a failed request: an unreachable server, an HTTP error or an unreadable payload comes back
// as an unsuccessful SearchResult, kept apart from a genuine empty answer so the text for the
// model can say which it was.
//
// Thread safety: one conversation turn searches at a time; the HTTP session is still guarded
// by a mutex so a stray second caller cannot share the connection. results_limit is atomic
// (set from the window's thread, read on the conversation thread).
#pragma once

#include "llm/search_types.h"
#include "platform/http_client.h"
#include "platform/json_text.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zandrel_search {

// Builds one result entry (title, url, content cut to 500 characters, source, date) from an
// element of the server's "results" array. Throws std::invalid_argument when the element is
// not an object.
Json make_search_entry(const Json& element);

class ZandrelSearch {
public:
    explicit ZandrelSearch(std::string base_url = "http://127.0.0.1:8888", long long results_limit = 6);
    ZandrelSearch(const ZandrelSearch&) = delete;
    ZandrelSearch& operator=(const ZandrelSearch&) = delete;

    // limit: no value keeps every entry.
    SearchResult search(const std::string& query, const std::string& categories = "general",
                        const std::string& language = "en", std::optional<long long> limit = 8);
    // search with results_limit (or the given limit), rendered for the model.
    std::string quick_search(const std::string& query, std::optional<long long> limit = std::nullopt);

    // max(1, integer value of limit). The text form accepts an optional sign and digits with
    // surrounding white space and throws std::invalid_argument otherwise.
    void set_results_limit(long long limit);
    void set_results_limit(double limit);
    void set_results_limit(std::string_view limit);

    long long results_limit() const { return results_limit_.load(); }
    const std::string& base_url() const { return base_url_; }

    // Connect and read time-out of each request.
    std::chrono::milliseconds timeout{12000};

    // A stop requested on this token ends a search in progress (and fails later ones) at
    // once, as a failed request.
    void set_stop_token(std::stop_token stop);

private:
    std::string base_url_;
    std::atomic<long long> results_limit_;
    std::mutex session_mu_;
    http::HttpSession session_;
    std::stop_token stop_;  // guarded by session_mu_
};

// What the web-search tool is handed: the client's search with the active tier's result limit
// (results_limit) in place of the tool's fixed count, so the search-result setting governs the
// model's searches too. The client must outlive the adapter.
class TierLimitedSearch : public WebSearchService {
public:
    explicit TierLimitedSearch(ZandrelSearch& client) : client_(client) {}
    SearchResult search(const std::string& query, const std::string& categories, const std::string& language,
                        std::optional<int> limit) override;

private:
    ZandrelSearch& client_;
};

}  // namespace zandrel_search
