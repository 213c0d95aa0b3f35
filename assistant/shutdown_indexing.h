// Memory indexing at zandrel-core's shutdown: distils the conversation logs not yet
// processed into the biography through the LLM server already in use (within the
// configured budget), then embeds the biography's new or changed sections; when that cannot
// be set up, runs over its budget, or neither step gets anywhere, it starts the memory
// indexer (tallowmere --now) in the background and returns without waiting for it.
//
// The background indexer is taken only from inside the install folder (the indexer/
// subfolder of zandrel-core's folder, zandrel-core's folder, or the indexer/ folder beside
// it, as the build tree and the installed layout have it), runs in its own session with its standard streams
// on the null device and no other inherited descriptor, and is told through its environment
// not to reuse the servers that stop with the assistant.
// Runs synchronously on the caller's thread (the main thread during shutdown).
#pragma once

#include "branding/zandrel_config.h"
#include "platform/logging.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace zandrel_shutdown_indexing {

namespace fs = std::filesystem;

struct Context {
    const zandrel_config::ConfigRecord& config;
    fs::path user_root;          // the Documents data folder
    fs::path documents_dir;      // the user's Documents folder
    fs::path conversations_dir;  // the daily conversation logs
    fs::path script_dir;         // zandrel-core's own folder, the install folder
    std::string llm_primary;     // the LLM server in use
    std::function<void(const std::string&)> log;
    std::function<void(const std::string&)> logd;
    logging::Logger* logger = nullptr;  // warnings and errors
    std::function<void(const std::string&)> speak;
    // The app's stop: requested before or during the distillation, it abandons the inline
    // run as an over-budget one is (nothing archived, the background indexer started), so a
    // stopped program ends at once; so does one requested while the embedding waits for
    // another writer of the vector store (a nightly indexer embedding).
    std::stop_token stop{};
};

// The whole operation; failures of its steps are logged, not raised.
void kick_off_indexer(const Context& ctx);

// The indexer program to start: indexer/tallowmere in script_dir, else tallowmere there, else
// indexer/tallowmere in script_dir's parent (the install root). A candidate counts when it is
// a regular file whose real path stays inside the folder it was looked for in: script_dir
// for the first two, the install root for the third.
std::optional<fs::path> find_indexer_program(const fs::path& script_dir);

}  // namespace zandrel_shutdown_indexing
