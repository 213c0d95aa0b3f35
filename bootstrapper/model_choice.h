// The model tier and the model files of one launch, from the shared models folder.
//
// Tier: a command-line choice ("large", "small" or "dual") wins; otherwise "large" with at
// least 32 GiB of physical RAM, else "small". Large models are the three known 8B file names
// (exact comparison); every other GGUF in the folder is a small model. The small model is the
// one active_small.txt pins when that file is on disk, else (after a warning when the marker
// names a missing file) the first small model by lower-cased name. A file named *.gguf that
// does not begin with "GGUF" is skipped, with a line saying so. A tier whose model is missing
// falls back to what is installed, with a line saying so.
// Thread-safe: plain functions; `say` receives the lines for the console log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace boot {

namespace fs = std::filesystem;

using Say = std::function<void(const std::string&)>;

// "large", "small" or "dual"; no value for any other text.
std::optional<std::string> parse_tier(std::string_view text);
// The tier for ram_bytes (no value: unknown, which counts as too little).
std::string tier_for_ram(std::optional<std::uint64_t> ram_bytes);

struct ModelPlan {
    std::string tier;                 // passed to zandrel-core as --model-tier
    std::optional<fs::path> primary;  // served at --llm-url
    std::optional<fs::path> small;    // dual tier only: served at --llm-url-small
};

// Chooses the files for `tier` from models_dir; `override_model` (a file named by the user)
// replaces the primary model. No primary means no language model is installed.
ModelPlan plan_models(const fs::path& models_dir, const std::string& tier,
                      const std::optional<fs::path>& override_model, const Say& say);

}  // namespace boot
