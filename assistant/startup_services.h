// Pieces of zandrel-core's start-up that are more than one call: the legacy model folder
// repair, the assistant's name, the settled server URLs and the start-up model probe.
#pragma once

#include "branding/zandrel_config.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel_startup {

namespace fs = std::filesystem;
using LogFn = std::function<void(const std::string&)>;

// Rewrites models_dir when it still names the old per-user models folder (token or resolved
// form, slashes and letter case ignored); persists the new value and logs whether it was written.
void _migrate_models_dir(zandrel_config::ConfigRecord& config, const LogFn& log);
// Copies (or with the marker moves) models left in the legacy folder to the shared one and
// warns about GGUF files still missing there.
void _warn_stranded_models(const LogFn& log, const LogFn& logd);

// ai_name when set, else the wake word without a leading "hey ", "okay " or "ok " in title
// case, else the brand's app name.
std::string derive_ai_name(const std::string& ai_name_setting, const std::string& wake_word,
                           const std::string& app_name);
std::string title_case(const std::string& s);

// One probe target per server: ("primary", url) and ("small", url) when that differs.
std::vector<std::pair<std::string, std::string>> probe_targets(const std::string& primary, const std::string& small);
// Logs the model ids each server reports on /v1/models (runs on its own thread at start).
void _log_active_llm_model(const std::vector<std::pair<std::string, std::string>>& targets, const LogFn& log,
                           const LogFn& logd);

// A configured value of the wrong kind (a number: also NaN, an infinity or, for a whole
// number, one outside the int range): logged and replaced by the default.
std::string cfg_text_or_default(const zandrel_config::ConfigRecord& config, const std::string& key,
                                const std::string& def, const LogFn& warn);
double cfg_number_or_default(const zandrel_config::ConfigRecord& config, const std::string& key, double def,
                             const LogFn& warn);
// A whole-number setting (reals are truncated toward zero).
int cfg_int_or_default(const zandrel_config::ConfigRecord& config, const std::string& key, int def,
                       const LogFn& warn);

}  // namespace zandrel_startup
