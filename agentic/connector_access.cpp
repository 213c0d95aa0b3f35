/*
 * Adapts the connector subsystem to the interface the agent commands use. load_config copies the
 * settings a command reads and carries the whole parsed configuration along in `native`;
 * make_runtime takes it out again to build the runtime. Settings without that record make the
 * any_cast throw std::bad_any_cast.
 */
#include "agentic/connector_access.h"

#include "agentic/connectors/connector_config.h"
#include "agentic/connectors/runtime.h"

namespace agentic {

namespace {

namespace cx = connectors;

ConnectorSettings settings_of(const cx::ConnectorConfig& c) {
    ConnectorSettings s;
    s.enabled = c.enabled;
    s.thunderbird.enabled = c.thunderbird.enabled;
    s.thunderbird.folders = c.thunderbird.folders;
    s.thunderbird.all_folders = c.thunderbird.all_folders;
    // The loader holds max_results to 1 to 200, so narrowing it to int loses nothing.
    s.thunderbird.max_results = static_cast<int>(c.thunderbird.max_results);
    s.gnucash_enabled = c.gnucash.enabled;
    s.vadez_enabled = c.vadez.enabled;
    s.native = c;
    return s;
}

class ConnectorCommandRuntime final : public CommandRuntime {
public:
    ConnectorCommandRuntime(ConnectorSettings settings, const std::filesystem::path& staging_root, std::stop_token stop)
        : settings_(std::move(settings)),
          runtime_(std::make_shared<cx::ConnectorRuntime>(std::any_cast<const cx::ConnectorConfig&>(settings_.native),
                                                          staging_root, cx::ProvidedClients{}, std::move(stop))) {}

    const ConnectorSettings& config() const override { return settings_; }
    // Shares ownership with the runtime, so the registry lives as long as anyone holds it.
    std::shared_ptr<ToolRegistry> tools() const override {
        // The aliasing constructor keeps runtime_'s control block, so releasing the result never
        // deletes the registry on its own.
        return std::shared_ptr<ToolRegistry>(runtime_, &runtime_->tools());
    }
    std::set<std::string> capabilities() const override { return runtime_->capabilities(); }
    void close() override { runtime_->close(); }

private:
    // Must stay declared before runtime_: members are built in declaration order, and runtime_ is
    // built from settings_.native.
    ConnectorSettings settings_;
    std::shared_ptr<cx::ConnectorRuntime> runtime_;
};

}  // namespace

ConnectorAccess connector_access() {
    ConnectorAccess access;
    access.load_config = [](const std::filesystem::path& source) {
        try {
            return settings_of(cx::load_connector_config(source));
        } catch (const cx::ConnectorConfigError& e) {
            // The text passes on unchanged; a parser error nested in `e` is not carried over.
            throw ConnectorFileRefused(e.what());
        }
    };
    access.make_runtime = [](const ConnectorSettings& settings, const std::filesystem::path& staging_root,
                             std::stop_token stop) {
        return std::unique_ptr<CommandRuntime>(
            std::make_unique<ConnectorCommandRuntime>(settings, staging_root, std::move(stop)));
    };
    return access;
}

}  // namespace agentic
