// The start-up stage that resets or syncs the wake-word model before anything reads
// wake_word, ai_name or oww_model_path. Runs on the main thread; a failure is logged at debug
// level and start-up goes on with the configuration as it stands.
#pragma once

#include "branding/zandrel_config.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zandrel_morvane {
class DeviceManager;
}

namespace zandrel_startup {

using LogFn = std::function<void(const std::string&)>;

// wake_word_source "default": the reset; else, with oww_sync_enabled on, the portal sync.
// `portal` absent: the process-wide portal client.
void reset_or_sync_wake_word(zandrel_config::ConfigRecord& config, const std::optional<std::filesystem::path>& config_path,
                             const zandrel_morvane::DeviceManager* portal, const LogFn& log, const LogFn& logd);

}  // namespace zandrel_startup
