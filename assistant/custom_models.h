// Install of the custom model file the maker's portal assigns to this device: only the one
// assigned file is fetched (over https, verified against its SHA-256), into the shared models
// folder that the bootstrapper and the memory indexer read; a small model is pinned in
// active_small.txt for the bootstrapper's next launch.
//
// Runs once on the window's worker thread before it starts listening; blocks for the whole
// download. Nothing else in zandrel-core writes the models folder meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace zandrel_app {
class App;
}

namespace zandrel_custom_models {

// The shared models folder (the bootstrapper's and the memory indexer's): the folder the
// window's worker hands to _download_custom_models. The per-user models folder is read by
// neither, so a model put there would never be used.
std::filesystem::path shared_models_dir();

// The decision road: switched off, no portal, no assignment, an assignment that cannot be
// honoured (not in the catalogue, not a .gguf, no https address, no SHA-256), an installed
// file that matches, or a download. Each outcome is logged; the portal's failures and the
// download's failures at debug level, as is any other failure (models_dir cannot be made).
// Never throws.
void _download_custom_models(zandrel_app::App& app, const std::filesystem::path& models_dir);

// SHA-256 of the whole file as 64 lower-case hex digits, or no value when a stop on `stop`
// came before the end; throws when the file cannot be opened or read.
std::optional<std::string> _custom_model_sha256(const std::filesystem::path& path, const std::stop_token& stop = {});

// Writes dest's file stem into models_dir/active_small.txt and logs it; never throws (a
// failure is logged at debug level).
void _pin_custom_small_model(zandrel_app::App& app, const std::filesystem::path& models_dir,
                             const std::filesystem::path& dest);

}  // namespace zandrel_custom_models
