// Install of the custom model file the maker's portal assigns to this device.
#pragma once

#include <filesystem>

namespace zandrel_app {
class App;
}

namespace zandrel_custom_models {

// Downloads, verifies and installs the assigned model into models_dir unless switched off or
// already there; logs its progress and failures itself and never throws.
void _download_custom_models(zandrel_app::App& app, const std::filesystem::path& models_dir);

}  // namespace zandrel_custom_models
