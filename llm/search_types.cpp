/*
 * Turns the outcome of a web search into the plain text the model reads: a failure notice, a
 * no-results notice, or a numbered list with one block per hit. Hits are read through one lenient
 * helper, so a missing or oddly typed key still renders instead of throwing.
 */
#include "llm/search_types.h"

namespace zandrel_search {

namespace {

// Only an absent key, or an entry that is no object, gives the fallback; a key present with null
// gives the text "None", and numbers or nested values come out as compact JSON.
std::string field(const Json& entry, const char* key, const char* fallback) {
    if (!entry.is_object()) return fallback;
    auto it = entry.find(key);
    if (it == entry.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_null()) return "None";
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string SearchResult::as_text() const {
    if (!success) {
        std::string t = "SEARCH FAILED: web search could not be performed";
        t += error.empty() ? std::string(".") : " (" + error + ").";
        t += " You do NOT have any search results. Do NOT answer the user's question from general knowledge or make up "
             "facts \u2014 tell the user you could not look that up right now.";
        return t;
    }
    if (results.empty()) {
        return "The search engine responded but found NO results for this query. Do NOT invent facts \u2014 tell the "
               "user nothing was found.";
    }
    std::string out;
    int i = 0;
    for (const auto& e : results) {
        if (i > 0) out += '\n';
        ++i;
        std::string date = field(e, "date", "");
        out += std::to_string(i) + ". " + field(e, "title", "");
        if (!date.empty()) out += " [" + date + "]";
        out += " (source: " + field(e, "source", "web") + ")";
        out += "\n   " + field(e, "url", "");
        std::string content = field(e, "content", "");
        if (!content.empty()) out += "\n   " + content;
    }
    return out;
}

}  // namespace zandrel_search
