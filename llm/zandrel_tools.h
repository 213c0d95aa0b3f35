// The tools the language model may call and the executor that runs them: web_search (the
// metasearch service, audited through the web-search recorder), set_volume (a stored level),
// session_search (the full-text store of past conversations) and calculate (exact decimal
// arithmetic). Every result is a plain text for the model; refusals are texts too.
//
// The executor owns none of its services; they must outlive it. One conversation turn runs at
// a time, so the executor takes no lock.
#pragma once

#include "llm/search_types.h"
#include "llm/tool_parsing.h"
#include "platform/json_text.h"

#include <string>

namespace zandrel_tools {

// The four tool schemas in the function-tool form: web_search, set_volume, session_search,
// calculate.
extern const Json TOOLS;

class ToolExecutor {
public:
    explicit ToolExecutor(zandrel_search::WebSearchService* search_client = nullptr,
                          zandrel_memory_api::FtsSearchService* fts_client = nullptr)
        : search(search_client), fts(fts_client) {}

    // Runs one tool by name. Throws (std::invalid_argument) when `args` is not a mapping or a
    // session_search query is not text, and passes on errors of the full-text store.
    std::string execute(const std::string& name, const Json& args);
    int get_volume() const { return _current_volume; }

    zandrel_search::WebSearchService* search;
    zandrel_memory_api::FtsSearchService* fts;
    // Where web-search decisions are recorded; without one nothing is recorded.
    zandrel_search::WebSearchRecorder record_web_search;

private:
    std::string _web_search(const Json& args);
    std::string _set_volume(const Json& args);
    std::string _session_search(const Json& args);
    std::string _calculate(const Json& args);
    void record(zandrel_search::WebSearchRecord r);

    int _current_volume = 75;
};

}  // namespace zandrel_tools
