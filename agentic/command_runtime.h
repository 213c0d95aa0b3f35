// The connector runtime as the agent commands reach it: the narrow interface between the
// commands (zandrel_agentic.h) and the connector subsystem.
//
// A command loads the connector file through ConnectorAccess::load_config, builds one
// CommandRuntime for itself through ConnectorAccess::make_runtime (or a test's factory),
// reads the configuration's switches and mail settings, hands tools() to its broker (which
// looks tools up and calls them by name), and closes the runtime when it ends, also after a
// failure. Nothing else of the runtime is used.
//
// Ownership: the command owns its runtime; the registry stays valid while the runtime lives.
// Thread safety: a runtime is built, used and closed on the command's thread.
#pragma once

#include "agentic/errors.h"
#include "agentic/tools.h"

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace agentic {

// What the commands read of a loaded connector configuration.
struct ConnectorSettings {
    struct Thunderbird {
        bool enabled = false;
        std::vector<std::string> folders = {};  // the folder allow-list, in configured order
        bool all_folders = false;
        int max_results = 20;                   // 1 to 200
    };
    bool enabled = false;
    Thunderbird thunderbird = {};
    bool gnucash_enabled = false;
    bool vadez_enabled = false;
    // The connector subsystem's own configuration record, handed back to make_runtime.
    std::any native = {};
};

class CommandRuntime {
public:
    virtual ~CommandRuntime() = default;
    virtual const ConnectorSettings& config() const = 0;
    // The registry of every enabled connector's tools.
    virtual std::shared_ptr<ToolRegistry> tools() const = 0;
    // Capability names of the registered tools, unordered.
    virtual std::set<std::string> capabilities() const = 0;
    // Ends the connector child processes the runtime started; a failure is thrown.
    virtual void close() = 0;
};

// The connector file was refused (unreadable, invalid JSON, unsafe or malformed content);
// the message is meant for the user.
struct ConnectorFileRefused : ValueError {
    using ValueError::ValueError;
};

struct ConnectorAccess {
    // Reads the connector file: a missing file gives a disabled configuration; a refused
    // one throws ConnectorFileRefused.
    std::function<ConnectorSettings(const std::filesystem::path& source)> load_config;
    // Builds the runtime of one command with the given staging root; starts no process. A
    // stop requested on `stop` ends the connectors' requests at once.
    std::function<std::unique_ptr<CommandRuntime>(const ConnectorSettings& config,
                                                  const std::filesystem::path& staging_root, std::stop_token stop)>
        make_runtime;
};

}  // namespace agentic
